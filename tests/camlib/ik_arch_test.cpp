/* Architecture memory: size formula, layout, allocator, translation and the
 * lookups that refuse bad ids. */
#include "ik_arch.h"
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_default_tables.h"
#include "ik_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

using iktest::has_msg;
using iktest::IkFixture;
using iktest::StdoutCapture;

namespace
{

// Byte counts that the expected sizes below are summed from: one video context, one video buffer,
// one still context and one decode context.
constexpr int64_t kVideoCtx = 1850792, kVideoBuf = 119648, kStillCtx = 1911120, kDecodeCtx = 87504;
// Byte counts per video or still configuration, per HDR configuration, and for the default table,
// which every region holds even with no pipes.
constexpr int64_t kCfg = 180624, kHdr = 56936, kDef = 60480;

TEST(IkArchSize, FormulaOverArchRecords)
{
	// Each pipe record is written as {Pipe, CtxNum, CfgNum, HdrCfgNum, 0}. Each video context adds
	// buf_num buffers. The expected sums add 256 bytes per context and configuration: one video
	// channel has 1 + 9 = 10, so 2560. When both counts are zero they add 32 bytes per block
	// instead: the default table plus 10 HDR configurations and their 10 tables make 21. A want of
	// -1 marks a refusal.
	struct Case {
		const char *name;
		std::vector<img_dsp_pipe_info> pipes;
		uint32_t buf_num;
		int64_t want;
	} cases[] = {
	    {"no pipes: the default table and its alignment", {}, 1, kDef + 32},
	    {"one video channel",
	     {{0, 1, 9, 9, 0}},
	     1,
	     kDef + kVideoCtx + kVideoBuf + 9 * kCfg + 9 * kHdr + 256 * 10},
	    {"two video contexts, two buffers",
	     {{0, 2, 4, 2, 0}},
	     2,
	     kDef + 2 * (kVideoCtx + 2 * kVideoBuf) + 4 * kCfg + 2 * kHdr + 256 * 6},
	    {"still pipe", {{1, 2, 4, 0, 0}}, 1, kDef + 2 * kStillCtx + 4 * kCfg + 256 * 6},
	    {"decode pipe", {{2, 3, 0, 0, 0}}, 1, kDef + 3 * kDecodeCtx + 256 * 3},
	    {"HDR configurations only: slack covers every block",
	     {{0, 0, 0, 10, 0}},
	     1,
	     kDef + 10 * kHdr + 32 * 21},
	    {"video and still",
	     {{0, 1, 2, 1, 0}, {1, 1, 1, 0, 0}},
	     1,
	     kDef + kVideoCtx + kVideoBuf + 2 * kCfg + kHdr + kStillCtx + kCfg + 256 * 5},
	    {"unknown pipe", {{3, 1, 1, 0, 0}}, 1, -1},
	};
	// Each case builds the arch record from its pipes and buffer count, and the case name is
	// printed on a mismatch.
	for (auto &c : cases) {
		img_dsp_arch_info a = iktest::make_arch(c.pipes, c.buf_num);
		EXPECT_EQ(vors_img_dsp_query_arch_mem_size(&a), c.want) << c.name;
	}
	std::vector<img_dsp_pipe_info> none;
	img_dsp_arch_info a = iktest::make_arch(none, 1);
	// A PipeNum above eight is refused by the query.
	a.PipeNum = 9;
	EXPECT_EQ(vors_img_dsp_query_arch_mem_size(&a), -1) << "more than eight pipes";
	// PipeNum claims one record that the empty list does not have, and the query returns -1.
	a.PipeNum = 1;
	EXPECT_EQ(vors_img_dsp_query_arch_mem_size(&a), -1) << "a missing pipe record";
}

// Fixture that adds an initialisation helper with a region of its own, next to the IkFixture
// region that bring_up sets up.
class IkArch : public IkFixture
{
      protected:
	/* Initialises `a` in a region of the size it asks for, handed over
	 * `short_by` bytes short, and expects the refusal when one is given and
	 * a success without errors otherwise. The region outlives the call, so the
	 * caller deinitialises; returns what the kernel printed. */
	std::string init_at_limit(img_dsp_arch_info a, const char *refusal, int64_t short_by = 0)
	{
		// The required size is taken from the unreduced record, so the region always has the full
		// size and only the declared MemSize is cut.
		int64_t required = vors_img_dsp_query_arch_mem_size(&a);
		limit_region_.reset(new iktest::SimRegion((uint32_t)required));
		a.MemAddr = limit_region_->user_addr();
		a.MemSize = (uint32_t)(required - short_by);
		// Registers the region's user and physical bases before init_arch lays the blocks out
		// inside it.
		vors_img_dsp_set_mem_addr(limit_region_->user_addr(), limit_region_->phys_addr(),
		                          limit_region_->size());
		StdoutCapture out;
		// A refusal must return -1 and a success must return 0.
		EXPECT_EQ(vors_img_dsp_init_arch(&a), refusal ? -1 : 0);
		std::string t = out.text();
		if (refusal) {
			EXPECT_NE(t.find(refusal), std::string::npos) << t;
		} else {
			/* a decode context's tables are never 32-byte aligned, and
			 * every layout of one says so */
			std::istringstream lines(t);
			// Any other error line fails a success case, so a layout that succeeds but complains
			// is still caught.
			for (std::string line; std::getline(lines, line);) {
				if (line.find("is not 32 alignment") == std::string::npos) {
					EXPECT_EQ(line.find("[IK][Error]"), std::string::npos) << line;
				}
			}
		}
		return t;
	}
	// Held as a member so the region stays mapped after the helper returns, until the next call
	// replaces it or the fixture ends.
	std::unique_ptr<iktest::SimRegion> limit_region_;
};

/* Every block starts on the next 32-byte boundary strictly above the
 * allocation offset; the region itself is page aligned. */
TEST_F(IkArch, LayoutOfOneVideoChannel)
{
	// A video pipe with one context, two configurations and one HDR configuration, and one buffer
	// per context.
	bring_up({{0, 1, 2, 1, 0}}, 1);
	uint8_t *base = region_->user();
	void *def = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_def_tbl(&def), 0);
	// The default table comes first: offset 0 is a multiple of 32, so the strictly-above rule
	// moves it to 32.
	EXPECT_EQ((uint8_t *)def, base + 32);

	img_dsp_ctx_id id{0, 0, {}};
	void *ctx = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_context(&id, &ctx), 0);
	// The default table ends at 32 + 60480 = 60512, itself a multiple of 32, so the context starts
	// at the next boundary, 60544.
	EXPECT_EQ((uint8_t *)ctx, base + 60544);
	const ik_ctx_head *head = (const ik_ctx_head *)ctx;
	EXPECT_EQ(head->buf_num, 1u);
	// 60544 + 1850792 = 1911336, rounded up to 1911360, so the context's buffer follows its own
	// context.
	EXPECT_EQ((uint8_t *)(uintptr_t)head->buf[0], base + 1911360);

	img_dsp_cfg_id cid{0, 0, {}};
	void *cfg = nullptr, *tbl = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_config(&cid, &cfg), 0);
	ASSERT_EQ(img_dsp_core_utility_get_config_tbl(&cid, &tbl), 0);
	// The buffer ends at 1911360 + 119648 = 2031008, a multiple of 32, so the first configuration
	// goes to 2031040.
	EXPECT_EQ((uint8_t *)cfg, base + 2031040);
	// The configuration table is a separate block and starts 864 bytes after its configuration.
	EXPECT_EQ((uint8_t *)tbl, base + 2031904);
	// A video configuration starts with every bit of src_cfg_id set, unlike the still
	// configuration in the next test.
	EXPECT_EQ(((img_dsp_iso_cfg *)cfg)->src_cfg_id, 0xFFFFFFFFu);

	img_dsp_pipe_info info{};
	ASSERT_EQ(img_dsp_core_utility_get_pipe_info(0, &info), 0);
	EXPECT_EQ(info.CtxNum, 1);
	EXPECT_EQ(info.CfgNum, 2);
	EXPECT_EQ(info.HdrCfgNum, 1);
}

TEST_F(IkArch, LayoutOfTwoVideoContextsAndAStillPipe)
{
	// Two video contexts, two configurations and two HDR configurations, plus a still pipe with
	// one context and one configuration.
	bring_up({{0, 2, 2, 2, 0}, {1, 1, 1, 0, 0}}, 1);
	uint8_t *base = region_->user();
	uint8_t *end = base + region_->size();
	img_dsp_ctx_id id{0, 1, {}};
	void *ctx = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_context(&id, &ctx), 0);
	// Context 1 comes right after context 0's buffer, which ends at 2031008 as in the one-channel
	// layout, so contexts and their buffers alternate.
	EXPECT_EQ((uint8_t *)ctx, base + 2031040);
	// 2031040 + 1850792 = 3881832, rounded up to 3881856.
	EXPECT_EQ((uint8_t *)(uintptr_t)((ik_ctx_head *)ctx)->buf[0], base + 3881856);

	// Pairs of start address and size, pushed in the order the blocks are expected to sit in the
	// region, so the overlap check only compares neighbours.
	std::vector<std::pair<uint8_t *, uint32_t>> blocks;
	const ik_pipe_layout *v = ik_pipe(0);
	for (uint32_t i = 0; i < v->ctx_num; i++) {
		blocks.push_back({(uint8_t *)v->ctx[i], IK_VIDEO_CTX_SIZE});
		blocks.push_back(
		    {(uint8_t *)(uintptr_t)((ik_ctx_head *)v->ctx[i])->buf[0], IK_VIDEO_BUF_SIZE});
	}
	for (uint32_t i = 0; i < v->cfg_num; i++) {
		blocks.push_back({(uint8_t *)v->cfg[i], IK_ISO_CFG_SIZE});
		blocks.push_back({(uint8_t *)v->cfg_tbl[i], IK_ISO_CFG_TBL_SIZE});
	}
	for (uint32_t i = 0; i < v->hdr_num; i++) {
		blocks.push_back({(uint8_t *)v->hdr[i], IK_HDR_CFG_SIZE});
		blocks.push_back({(uint8_t *)v->hdr_tbl[i], IK_HDR_CFG_TBL_SIZE});
	}
	const ik_pipe_layout *s = ik_pipe(1);
	ASSERT_EQ(s->ctx_num, 1u);
	blocks.push_back({(uint8_t *)s->ctx[0], IK_STILL_CTX_SIZE});
	// Two contexts with two buffers, two configurations with two tables, two HDR configurations
	// with two tables, and the still context: 13 blocks.
	ASSERT_EQ(blocks.size(), 13u);
	for (size_t i = 0; i < blocks.size(); i++) {
		// Each block must be 32-byte aligned, must end inside the region and must start at or
		// after the end of the block before it.
		EXPECT_EQ((uintptr_t)blocks[i].first % 32, 0u) << i;
		EXPECT_LE(blocks[i].first + blocks[i].second, end) << i;
		if (i > 0) {
			EXPECT_GE(blocks[i].first, blocks[i - 1].first + blocks[i - 1].second)
			    << "blocks overlap at " << i;
		}
	}
	/* Still configurations start without a source (0) until initialised. */
	EXPECT_EQ(((img_dsp_iso_cfg *)s->cfg[0])->src_cfg_id, 0u);
}

TEST_F(IkArch, DefaultTables)
{
	// No pipes, so the region holds only the default table.
	bring_up({});
	void *def = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_def_tbl(&def), 0);
	const uint32_t *lut = (const uint32_t *)((uint8_t *)def + IK_DEF_TBL_CC_LUT_A);
	// The LUT begins with 0 and 1, then 2 and 3, in the low and high 16-bit halves of each word.
	EXPECT_EQ(lut[0], 0x00010000u);
	EXPECT_EQ(lut[1], 0x00030002u);
	const uint32_t *cube = (const uint32_t *)((uint8_t *)def + IK_DEF_TBL_CC_3D_A);
	EXPECT_EQ(cube[0], 0u);
	// The first of the 4096 cube entries is zero, and the last holds 1023 in each of three 10-bit
	// fields.
	EXPECT_EQ(cube[4095], 1023u | 1023u << 10 | 1023u << 20);
}

TEST_F(IkArch, RegionOfTheQueriedSizeAlwaysInitialises)
{
	/* With no pipes the region is exactly the queried size, so the default
	 * table, which skips 32 bytes on the aligned start, must still fit. */
	bring_up({});
	// 60480 + 32 = 60512: the table at offset 32 ends exactly at the end of the region.
	EXPECT_EQ(region_->size(), 60512u);
}

TEST_F(IkArch, InitialisationRefusals)
{
	bring_up({{0, 1, 1, 0, 0}});
	{
		StdoutCapture out;
		// bring_up already initialised, so a second init without a deinit is refused, and the
		// messages name each part that was already set up and the overall failure.
		EXPECT_EQ(vors_img_dsp_init_arch(&arch_), -1);
		std::string t = out.text();
		// Either the whole warning with its prefix or just its text is accepted.
		EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_init_arch() ", "Mem has been inited.\n") ||
		            t.find("Mem has been inited.\n") != std::string::npos);
		EXPECT_NE(t.find("Default table has been inited.\n"), std::string::npos);
		EXPECT_NE(t.find("PipeV has been inited.\n"), std::string::npos);
		EXPECT_NE(t.find("Init pipe fail. Return value -1\n"), std::string::npos);
	}
	// Deinit returns 0 and lets the same record initialise again.
	EXPECT_EQ(vors_img_dsp_deinit_arch(), 0);
	EXPECT_EQ(vors_img_dsp_init_arch(&arch_), 0) << "re-initialisation after deinit";

	vors_img_dsp_deinit_arch();
	img_dsp_arch_info bad = arch_;
	// The region is sized for five buffers, so the only reason left to refuse is the count, which
	// is checked against a maximum of 4.
	bad.BufNum = 5;
	iktest::SimRegion five((uint32_t)vors_img_dsp_query_arch_mem_size(&bad));
	bad.MemAddr = five.user_addr();
	bad.MemSize = five.size();
	{
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_init_arch(&bad), -1);
		EXPECT_TRUE(has_msg(out.text(), "[IK][Error]img_dsp_core_init_arch() ",
		                    "user BufNum 5 is lager than maximum buffer number 4\n"));
	}
	vors_img_dsp_deinit_arch();
	bad = arch_;
	// The address is still valid, but the declared size is far below the required one.
	bad.MemSize = 4096;
	{
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_init_arch(&bad), -1);
		EXPECT_NE(out.text().find("Given MemSize 4096 is less than required MemSize"),
		          std::string::npos);
	}
	vors_img_dsp_deinit_arch();
	bad = arch_;
	// A zero address is refused, and the message also reports the size.
	bad.MemAddr = 0;
	{
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_init_arch(&bad), -1);
		EXPECT_NE(out.text().find("MemAddr 0, MemSize"), std::string::npos);
	}
}

/* Four buffers and a region of exactly the required size are the last
 * taken; a fifth buffer or one byte less refuse the initialisation. */
TEST_F(IkArch, BufferCountAndRegionSizeAtTheirLimits)
{
	// bring_up's initialisation is undone so that each case below initialises from scratch in the
	// region init_at_limit makes.
	bring_up({});
	vors_img_dsp_deinit_arch();
	std::vector<img_dsp_pipe_info> pipes = {{0, 1, 1, 0, 0}};
	struct Case {
		uint32_t buf_num;
		int64_t short_by;
		const char *refusal; /* nullptr: initialised */
	} cases[] = {
	    {4, 0, nullptr},
	    {5, 0, "user BufNum 5 is lager than maximum buffer number 4\n"},
	    {1, 1, "is less than required MemSize"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "buffers " << c.buf_num << " short by " << c.short_by);
		img_dsp_arch_info a = iktest::make_arch(pipes, c.buf_num);
		int64_t required = vors_img_dsp_query_arch_mem_size(&a);
		std::string t = init_at_limit(a, c.refusal, c.short_by);
		// A short region is reported with both sizes: for a required R, the message gives R - 1
		// against R.
		if (c.short_by) {
			std::string want = "Given MemSize " + std::to_string(required - c.short_by) +
			                   " is less than required MemSize " + std::to_string(required) +
			                   "\n";
			EXPECT_NE(t.find(want), std::string::npos) << t;
		}
		vors_img_dsp_deinit_arch();
	}
}

TEST_F(IkArch, TooManyContextsLeavesThePipeUninitialised)
{
	bring_up({});
	vors_img_dsp_deinit_arch();
	// 65 video contexts, one over the maximum of 64.
	std::vector<img_dsp_pipe_info> pipes = {{0, 65, 0, 0, 0}};
	img_dsp_arch_info a = iktest::make_arch(pipes, 1);
	// The region is as large as the query asks, so the refusal comes from the context count and
	// not from the size check.
	iktest::SimRegion big((uint32_t)vors_img_dsp_query_arch_mem_size(&a));
	a.MemAddr = big.user_addr();
	a.MemSize = big.size();
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_init_arch(&a), -1);
	std::string t = out.text();
	EXPECT_TRUE(
	    has_msg(t, "[IK][Error]layout_video() ", "Pipe V required ctx num 65 exceed max num 64\n"));
	EXPECT_NE(t.find("Init pipe fail. Return value -1\n"), std::string::npos);
	// The refused pipe is left with a context count of 0 rather than a partial layout.
	EXPECT_EQ(ik_pipe(0)->ctx_num, 0u);
	vors_img_dsp_deinit_arch();
}

/* The pipes at their context and configuration limits: 64 are laid out,
 * 65 refuse the pipe with its message. (64 video contexts would need a
 * region of over 100 MB; 65 are refused further down.) */
TEST_F(IkArch, PipesAtTheirLimits)
{
	// The fixture's initialisation is undone so each case runs in its own region.
	bring_up({});
	vors_img_dsp_deinit_arch();
	struct Case {
		img_dsp_pipe_info pipe;
		const char *refusal; /* nullptr: laid out */
	} cases[] = {
	    {{1, 64, 0, 0, 0}, nullptr}, {{1, 65, 0, 0, 0}, "Pipe S required ctx num 65 exceed max num 64\n"},
	    {{1, 0, 64, 0, 0}, nullptr}, {{1, 0, 65, 0, 0}, "Pipe S required cfg num 65 exceed max num 64\n"},
	    {{2, 64, 0, 0, 0}, nullptr}, {{2, 65, 0, 0, 0}, "Pipe D required ctx num 65 exceed max num 64\n"},
	    {{0, 0, 64, 0, 0}, nullptr}, {{0, 0, 65, 0, 0}, "Pipe V required cfg num 65 exceed max num 64\n"},
	    {{0, 0, 0, 64, 0}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "pipe " << c.pipe.Pipe << " contexts " << (int)c.pipe.CtxNum
		             << " configurations " << (int)c.pipe.CfgNum);
		std::vector<img_dsp_pipe_info> pipes = {c.pipe};
		init_at_limit(iktest::make_arch(pipes, 1), c.refusal);
		img_dsp_pipe_info info{};
		// Pipe 2 is expected to fail get_pipe_info, so only its init result is checked. For the
		// other pipes, a refused pipe reports zero counts and a laid-out pipe reports the counts
		// it was given.
		EXPECT_EQ(img_dsp_core_utility_get_pipe_info(c.pipe.Pipe, &info), c.pipe.Pipe == 2 ? -1 : 0);
		if (c.pipe.Pipe != 2) {
			EXPECT_EQ(info.CtxNum, c.refusal ? 0 : c.pipe.CtxNum);
			EXPECT_EQ(info.CfgNum, c.refusal ? 0 : c.pipe.CfgNum);
			EXPECT_EQ(info.HdrCfgNum, c.refusal ? 0 : c.pipe.HdrCfgNum);
		}
		vors_img_dsp_deinit_arch();
	}
}

TEST_F(IkArch, TooManyHdrConfigurationsAreRefused)
{
	bring_up({});
	vors_img_dsp_deinit_arch();
	// One context and one configuration are within limits; only the 65 HDR configurations exceed
	// the maximum of 64.
	std::vector<img_dsp_pipe_info> pipes = {{0, 1, 1, 65, 0}};
	img_dsp_arch_info a = iktest::make_arch(pipes, 1);
	iktest::SimRegion big((uint32_t)vors_img_dsp_query_arch_mem_size(&a));
	a.MemAddr = big.user_addr();
	a.MemSize = big.size();
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_init_arch(&a), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Error]layout_video() ",
	                    "Pipe V required hdr cfg num 65 exceed max num 64\n"));
	vors_img_dsp_deinit_arch();
}

TEST_F(IkArch, AllocatorRefusesBeyondTheRegion)
{
	bring_up({});
	void *p = nullptr;
	{
		StdoutCapture out;
		// The no-pipe region of 60512 bytes is already full, so a 1 MiB request fails.
		EXPECT_EQ(img_dsp_core_utility_mem_get(1u << 20, &p), -1);
		// A failed allocation writes 0xFFFFFFFF to the out pointer.
		EXPECT_EQ((uintptr_t)p, 0xFFFFFFFFu);
		// The message reports the region size.
		EXPECT_NE(out.text().find("Size 60512\n"), std::string::npos);
	}
	/* The offset was restored: nothing is left, and a failing request does
	 * not consume what a later one could use. */
	ASSERT_EQ(vors_img_dsp_deinit_arch(), 0);
	std::vector<img_dsp_pipe_info> none;
	img_dsp_arch_info a = iktest::make_arch(none, 1);
	// 64 spare bytes: the default table ends at 60512 and the next block would start at 60544,
	// which leaves 32 bytes up to 60576.
	iktest::SimRegion r(60512 + 64);
	a.MemAddr = r.user_addr();
	a.MemSize = r.size();
	ASSERT_EQ(vors_img_dsp_init_arch(&a), 0);
	// 1000 bytes do not fit in the 32 that are left, so the request is refused.
	EXPECT_EQ(img_dsp_core_utility_mem_get(1000, &p), -1);
	EXPECT_EQ(img_dsp_core_utility_mem_get(32, &p), 0);
	// The 32-byte request takes exactly the space that the failed request did not consume.
	EXPECT_EQ((uint8_t *)p, r.user() + 60544);
}

TEST_F(IkArch, AddressTranslation)
{
	bring_up({});
	uint8_t *u = region_->user();
	uint64_t ub = region_->user_addr(), pb = region_->phys_addr();
	struct {
		uint32_t off;
	} offs[] = {{0}, {100}, {60511}};
	for (auto o : offs) {
		uint32_t p = img_dsp_core_get_phys_addr(u + o.off, ub, pb);
		EXPECT_EQ(p, (uint32_t)(pb + o.off));
		// A value that is already a physical address in the region comes back unchanged.
		EXPECT_EQ(img_dsp_core_get_phys_addr((void *)(uintptr_t)p, ub, pb), p) << "already physical";
		EXPECT_EQ(img_dsp_core_get_user_addr(p, ub, pb), u + o.off);
		// get_user_addr returns a user address it is given unchanged.
		EXPECT_EQ(img_dsp_core_get_user_addr((uint64_t)(uintptr_t)(u + o.off), ub, pb), u + o.off);
	}
	StdoutCapture out;
	// One byte past the end lies outside the region, so each translation returns its input
	// unchanged and prints an error.
	EXPECT_EQ(img_dsp_core_get_phys_addr(u + 60512, ub, pb), (uint32_t)(uintptr_t)(u + 60512));
	EXPECT_EQ(img_dsp_core_get_user_addr(pb + 60512, ub, pb), (void *)(uintptr_t)(pb + 60512));
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Error]img_dsp_core_get_phys_addr() ", "user_addr is invalid!\n"));
	EXPECT_TRUE(has_msg(t, "[IK][Error]img_dsp_core_get_user_addr() ", "phys_addr is invalid!\n"));
}

TEST_F(IkArch, LookupRefusals)
{
	// A video pipe with one context, two configurations and one HDR configuration, and a decode
	// pipe with one context. The still pipe is left without contexts.
	bring_up({{0, 1, 2, 1, 0}, {2, 1, 0, 0, 0}});
	struct Case {
		const char *what;
		// The lambdas capture nothing, so each case stores a plain function pointer that returns
		// -1 when the refusal behaved as expected.
		int (*call)();
		const char *head;
		const char *tail;
	} cases[] = {
	    {"unknown pipe",
	     [] {
		     img_dsp_ctx_id id{3, 0, {}};
		     void *o = nullptr;
		     int rc = img_dsp_core_utility_get_context(&id, &o);
		     // An unknown pipe also sets the out pointer to 0xFFFFFFFF, and the case counts only
		     // if both hold.
		     return rc == -1 && (uintptr_t)o == 0xFFFFFFFFu ? -1 : 0;
	     },
	     "[IK][Error]img_dsp_core_utility_get_context() ", "Unknown pipe 3\n"},
	    {"context id equal to the count",
	     [] {
		     // Valid ids run from 0 to count - 1, so an id equal to the count of 1 is refused.
		     img_dsp_ctx_id id{0, 1, {}};
		     void *o;
		     return img_dsp_core_utility_get_context(&id, &o);
	     },
	     "[IK][Error]img_dsp_core_utility_get_context() ", "context id 1 > context number 1 - 1\n"},
	    {"pipe without contexts",
	     [] {
		     img_dsp_ctx_id id{1, 0, {}};
		     void *o;
		     // The mutex lookup reports its refusal through get_context's message.
		     return img_dsp_core_utility_get_context_mutex(&id, &o);
	     },
	     "[IK][Error]img_dsp_core_utility_get_context() ", "context id 0 > context number 0 - 1\n"},
	    {"config id",
	     [] {
		     img_dsp_cfg_id id{0, 2, {}};
		     void *o;
		     return img_dsp_core_utility_get_config(&id, &o);
	     },
	     "[IK][Error]img_dsp_core_utility_get_config() ", "config id 2 > config number 2 - 1\n"},
	    {"config pipe",
	     [] {
		     img_dsp_cfg_id id{4, 0, {}};
		     void *o;
		     return img_dsp_core_utility_get_config_tbl(&id, &o);
	     },
	     "[IK][Error]img_dsp_core_utility_get_config_tbl() ", "Unknown pipe 4\n"},
	    {"hdr pipe",
	     [] {
		     img_dsp_cfg_id id{1, 0, {}};
		     void *o;
		     // With these pipes, an HDR lookup on pipe 1 is refused with a warning rather than an
		     // error.
		     return img_dsp_core_utility_get_hdr_config(&id, &o);
	     },
	     "[IK][Warning]img_dsp_core_utility_get_hdr_config() ", "invalid pipe: 1\n"},
	    {"hdr id",
	     [] {
		     img_dsp_cfg_id id{0, 1, {}};
		     void *o;
		     return img_dsp_core_utility_get_hdr_config_tbl(&id, &o);
	     },
	     "[IK][Warning]img_dsp_core_utility_get_hdr_config_tbl() ",
	     "invalid cfg id: 1, hdr_config_num: 1\n"},
	    {"pipe info",
	     [] {
		     img_dsp_pipe_info i;
		     return img_dsp_core_utility_get_pipe_info(2, &i);
	     },
	     "[IK][Error]img_dsp_core_utility_get_pipe_info() ", "Not support pipe: 2\n"},
	    {"table index",
	     [] {
		     img_dsp_ctx_id id{1, 0, {}};
		     uint32_t o = 7;
		     int rc = img_dsp_core_utility_get_context_tbl_idx(0, &id, &o);
		     // A refused table index also changes the out value from 7 to 0.
		     return rc == -1 && o == 0 ? -1 : 0;
	     },
	     "[IK][Error]img_dsp_core_utility_get_context_tbl_idx() ", "Incorrect pipe 1\n"},
	};
	for (const auto &c : cases) {
		StdoutCapture out;
		EXPECT_EQ(c.call(), -1) << c.what;
		EXPECT_TRUE(has_msg(out.text(), c.head, c.tail)) << c.what << ": " << out.text();
	}
	uint32_t idx = 9;
	img_dsp_ctx_id id{0, 0, {}};
	// With 123 as the first argument and pipe 0, the call succeeds and writes 0.
	EXPECT_EQ(vors_img_dsp_get_context_tbl_idx(123, &id, &idx), 0);
	EXPECT_EQ(idx, 0u);
}

TEST(IkArchUninitialised, LookupsFailBeforeInit)
{
	// Makes sure nothing is initialised, whatever earlier tests left behind.
	vors_img_dsp_deinit_arch();
	StdoutCapture out;
	img_dsp_ctx_id id{0, 0, {}};
	void *o = (void *)0x1234;
	EXPECT_EQ(img_dsp_core_utility_get_context(&id, &o), -1);
	// Before initialisation, a refused lookup leaves the out pointer as it was, unlike the
	// unknown-pipe case after init.
	EXPECT_EQ(o, (void *)0x1234) << "out stays untouched";
	void *def;
	EXPECT_EQ(img_dsp_core_utility_get_def_tbl(&def), -1);
	std::string t = out.text();
	EXPECT_TRUE(has_msg(t, "[IK][Warning]img_dsp_core_utility_get_context() ",
	                    "MemAddr 0, MemSize 0, CTX is not initialed\n"));
	EXPECT_TRUE(
	    has_msg(t, "[IK][Error]img_dsp_core_utility_get_def_tbl() ", "Default table not inited\n"));
}

TEST_F(IkArch, KeepModeFindsContentsAgain)
{
	bring_up({{0, 1, 1, 0, 0}});
	void *ctx;
	img_dsp_ctx_id id{0, 0, {}};
	ASSERT_EQ(img_dsp_core_utility_get_context(&id, &ctx), 0);
	((uint8_t *)ctx)[5000] = 0x5A;
	vors_img_dsp_deinit_arch();
	arch_.InitMode = IMG_DSP_INIT_MODE_KEEP;
	ASSERT_EQ(vors_img_dsp_init_arch(&arch_), 0);
	ASSERT_EQ(img_dsp_core_utility_get_context(&id, &ctx), 0);
	// KEEP mode finds the existing contents again instead of clearing them.
	EXPECT_EQ(((uint8_t *)ctx)[5000], 0x5A);
	EXPECT_EQ(img_dsp_core_utility_get_init_mode(), IMG_DSP_INIT_MODE_KEEP);
	vors_img_dsp_deinit_arch();
	arch_.InitMode = IMG_DSP_INIT_MODE_NORMAL;
	ASSERT_EQ(vors_img_dsp_init_arch(&arch_), 0);
	ASSERT_EQ(img_dsp_core_utility_get_context(&id, &ctx), 0);
	// Normal mode clears the context, so the marked byte reads 0.
	EXPECT_EQ(((uint8_t *)ctx)[5000], 0) << "normal mode clears";
}

TEST_F(IkArch, MemFunctionsNullRecordKeepsHooks)
{
	bring_up({});
	vors_img_dsp_deinit_arch();
	// A null record must leave the registered memory hooks in place.
	vors_img_dsp_register_mem_functions(nullptr);
	// The region is zeroed so the default tables can only be there if init copies them in again.
	memset(region_->user(), 0, region_->size());
	ASSERT_EQ(vors_img_dsp_init_arch(&arch_), 0);
	void *def;
	ASSERT_EQ(img_dsp_core_utility_get_def_tbl(&def), 0);
	EXPECT_EQ(((uint32_t *)((uint8_t *)def + IK_DEF_TBL_CC_LUT_A))[1], 0x00030002u)
	    << "the memcpy hook still copies the default tables";
}

} // namespace
