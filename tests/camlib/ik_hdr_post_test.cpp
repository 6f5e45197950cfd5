/* The HDR configuration built from the HDR setters and posted through the
 * simulated "/dev/qvd", frame after frame. */
#include "ik_arch.h"
#include "ik_context.h"
#include "ik_ctx.h"
#include "ik_hdr.h"
#include "ik_test_support.h"
#include "qvd_ioctl.h"
#include "simsoc.h"
#include "simsoc_qvd.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using iktest::has_msg;
using iktest::StdoutCapture;

namespace
{

typedef std::vector<uint8_t> Bytes;

// Forwards the request unchanged to the system ioctl; SetUp registers it so the library's posts
// reach the "/dev/qvd" descriptor opened there.
int real_ioctl(int fd, unsigned long req, void *arg)
{
	return ioctl(fd, req, arg);
}

// Copies four bytes instead of dereferencing, so odd offsets such as p.part + 4 + 8 * b can be
// read without alignment concerns; the value comes back in host byte order.
uint32_t rd32(const void *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// Command code that closes every queue: codes() stops after it, and a queue with nothing to do
// holds only this word.
const uint32_t kBatch = 0x09006004u;

// Each test starts from a one-pipe architecture placed in simulated memory, with contexts 0 and 1
// of pipe 0 initialised, the device open, the post history empty and no refusal armed; m_
// addresses context 0, configuration 0.
class IkHdrPost : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		iktest::register_host_functions();
		vors_img_dsp_register_ioctl(real_ioctl);
		arch_ = iktest::make_arch(pipes_, 1);
		// The size must be queried before allocating, and a non-positive result stops the test
		// before any memory is used.
		int32_t size = vors_img_dsp_query_arch_mem_size(&arch_);
		ASSERT_GT(size, 0);
		size_ = (uint32_t)size;
		region_ = simsoc_mem_alloc(size_, &phys_);
		ASSERT_NE(region_, nullptr);
		// The library receives the virtual address in MemAddr and the physical base separately;
		// both must be set before init_arch.
		arch_.MemAddr = (uint64_t)(uintptr_t)region_;
		arch_.MemSize = size_;
		vors_img_dsp_set_mem_addr(arch_.MemAddr, phys_, size_);
		ASSERT_EQ(vors_img_dsp_init_arch(&arch_), 0);
		// Both contexts are initialised because RecordQueuesAndRing and TwoChannelsFromTwoThreads
		// post to context 1 as well as context 0.
		for (uint8_t c = 0; c < 2; c++) {
			img_dsp_ctx_id cid{0, c, {}};
			ASSERT_EQ(vors_img_dsp_init_ctx(0, &cid, &cid), 0);
		}
		fd_ = open("/dev/qvd", O_RDWR);
		ASSERT_GE(fd_, 0);
		// Clears the record left by earlier tests and disarms refusals, using the same (-1, 0)
		// call the tests use to stop a refusal.
		simsoc_qvd_posts_clear();
		simsoc_qvd_fail_kind(-1, 0);
		m_.Pipe = 0;
		m_.AlgoMode = DSP_IMG_CORE_ALGO_MODE_LISO;
		m_.FuncMode = IMG_DSP_FUNC_NO_HDR;
		m_.BatchId = IMG_DSP_BATCH_NONE;
		img_dsp_ctx_id cid{0, 0, {}};
		void *c = nullptr;
		// body_ and buf_ point into context 0's own storage, so tests can raise flags, poke
		// section bytes and fill table buffers without going through a setter.
		ASSERT_EQ(img_dsp_core_utility_get_context(&cid, &c), 0);
		body_ = ik_body(0, c);
		buf_ = (uint8_t *)(uintptr_t)((ik_ctx_head *)c)->buf[0];
	}
	void TearDown() override
	{
		if (fd_ >= 0)
			close(fd_);
		// The architecture is torn down before its backing region is freed, because the library's
		// memory lives inside region_.
		vors_img_dsp_deinit_arch();
		simsoc_mem_free(region_);
		simsoc_qvd_fail_kind(-1, 0);
	}
	// Sets the blending number, then clears every update flag, so the posts that follow carry only
	// the commands for flags raised afterwards; the empty queues in RecordQueuesAndRing depend on
	// this.
	void blends(uint8_t n)
	{
		img_dsp_hdr_blending_info b{n, {}};
		ASSERT_EQ(vors_img_dsp_set_hdr_blending_info(fd_, &m_, &b), 0);
		memset(body_->update_flags, 0, IK_UPDATE_FLAG_BYTES);
	}
	/* Posts one frame; returns the driver's copy of it. */
	simsoc_qvd_post_rec post(const img_dsp_mode &m)
	{
		// Counts posts before the call and expects exactly one more, then reads that new entry at
		// index before; captured output is attached to the failure message.
		size_t before = simsoc_qvd_posts();
		StdoutCapture out;
		int rc = vors_img_dsp_set_hdr_video_post_proc(fd_, &m);
		std::string t = out.text();
		EXPECT_EQ(rc, 0) << t;
		simsoc_qvd_post_rec p{};
		EXPECT_EQ(simsoc_qvd_posts(), before + 1);
		EXPECT_EQ(simsoc_qvd_post(before, &p), 0);
		return p;
	}
	// Returns the host address of the given configuration's table block; tests compare its
	// physical address with the pointers found in a post.
	uint8_t *table_block(uint8_t id)
	{
		img_dsp_cfg_id cid{0, id, {}};
		void *t = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_hdr_config_tbl(&cid, &t), 0);
		return (uint8_t *)t;
	}
	// Returns the HDR configuration record itself, whose host address a post carries in addr and
	// whose prev_cfg and next_cfg links ARefusedPostIsNotInTheHistory checks.
	img_dsp_hdr_cfg *record(uint8_t id)
	{
		img_dsp_cfg_id cid{0, id, {}};
		void *t = nullptr;
		EXPECT_EQ(img_dsp_core_utility_get_hdr_config(&cid, &t), 0);
		return (img_dsp_hdr_cfg *)t;
	}
	/* Command codes of a queue as the DSP finds it, up to the batch end. */
	static std::vector<uint32_t> codes(const uint8_t *q)
	{
		std::vector<uint32_t> c;
		for (unsigned i = 0; i < IK_HDR_QUEUE_CMDS; i++) {
			c.push_back(rd32(q + 128 * i));
			if (c.back() == kBatch)
				break;
		}
		return c;
	}
	// Turns a physical address taken from a post back into a host pointer, so a queue named only
	// by its physical address can be read.
	static const uint8_t *at(uint32_t phys)
	{
		return (const uint8_t *)simsoc_mem_virt(phys);
	}
	uint32_t phys(const void *p) const
	{
		return simsoc_mem_phys(p);
	}

	/* two contexts of two HDR configurations each */
	std::vector<img_dsp_pipe_info> pipes_{{0, 2, 2, 4, 0}};
	img_dsp_arch_info arch_{};
	void *region_ = nullptr;
	uint32_t size_ = 0, phys_ = 0;
	int fd_ = -1;
	img_dsp_mode m_{};
	ik_ctx_body *body_ = nullptr;
	uint8_t *buf_ = nullptr;
};

TEST_F(IkHdrPost, RecordQueuesAndRing)
{
	blends(1);
	img_dsp_hdr_raw_offset raw{{1, 2, 3, 4}, {10, 20, 30, 40}};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_hdr_raw_offset(fd_, &m_, &raw), 0);
	quiet.text();

	simsoc_qvd_post_rec p = post(m_);
	EXPECT_EQ(p.request, QVD_IOC_IMG_SET_MULTI_CHAN_CFG);
	EXPECT_EQ(p.ctx_id, 0u);
	EXPECT_EQ(p.kind, 1u);
	// addr carries the host address of configuration 0's record, not its physical address.
	EXPECT_EQ(p.addr, (uint64_t)(uintptr_t)record(0));
	EXPECT_EQ(p.update_mask, 0u);
	EXPECT_EQ(rd32(p.part), 0x179u);
	const uint32_t t = phys(table_block(0));
	// For each of the three steps, four queue addresses sit in the part at offsets 4, 8, 28 and 32
	// plus 8 * b; for step 1, the offset-4 queue is expected at t + 1024.
	for (uint32_t b = 0; b < 3; b++) {
		EXPECT_EQ(rd32(p.part + 4 + 8 * b), t + 1024 * b) << b;
		EXPECT_EQ(rd32(p.part + 8 + 8 * b), t + 9344 + 1024 * b) << b;
		EXPECT_EQ(rd32(p.part + 28 + 8 * b), t + 3072 + 1024 * b) << b;
		EXPECT_EQ(rd32(p.part + 32 + 8 * b), t + 6144 + 1024 * b) << b;
		// The index expression reproduces those four offsets: q = 0 gives 4, q = 1 gives 8, q = 2
		// gives 28, q = 3 gives 32, each plus 8 * b.
		for (unsigned q = 0; q < 4; q++)
			EXPECT_EQ(codes(at(rd32(p.part + 4 + 24 * (q / 2) + 4 * (q % 2) + 8 * b))),
			          std::vector<uint32_t>{kBatch})
			    << "no flag: every queue only ends, step " << b << " queue " << q;
	}
	EXPECT_EQ(rd32(p.queue[0]), kBatch);
	EXPECT_EQ(p.queue_phys[1], t + 6144);
	// Only the second array of the raw offset, 10 to 40, is checked; it lands word by word from
	// part + 52.
	for (unsigned e = 0; e < 4; e++)
		EXPECT_EQ(rd32(p.part + 52 + 4 * e), 10u * (e + 1));

	/* the ring of context 0 is blocks 0 and 1; later posts update */
	const uint32_t ring[3] = {phys(table_block(1)), t, phys(table_block(1))};
	for (uint32_t next : ring) {
		p = post(m_);
		EXPECT_EQ(p.request, QVD_IOC_IMG_UPDATE_MULTI_CHAN_CFG);
		EXPECT_EQ(rd32(p.part + 4), next);
	}
	// Context 1 never got a blending number from blends(), which set context 0 only, so its part
	// word differs from context 0's.
	img_dsp_mode other = m_;
	other.ContextId = 1;
	other.ConfigId = 1;
	p = post(other);
	EXPECT_EQ(p.ctx_id, 1u);
	EXPECT_EQ(rd32(p.part + 4), phys(table_block(2))) << "context 1 starts at its own first block";
	EXPECT_EQ(rd32(p.part), 0xF8u) << "no blending number set: no step, one exposure";
}

TEST_F(IkHdrPost, Refusals)
{
	blends(1);
	/* the first post sets; once one went out, a failure names the update */
	for (const char *request : {"QVD_IOC_IMG_SET_MULTI_CHAN_CFG", "QVD_IOC_IMG_UPDATE_MULTI_CHAN_CFG"}) {
		// Arms the simulator to refuse posts of kind 1, which RecordQueuesAndRing shows these
		// posts carry, failing them with EIO.
		simsoc_qvd_fail_kind(1, EIO);
		StdoutCapture out;
		int rc = vors_img_dsp_set_hdr_video_post_proc(fd_, &m_);
		std::string t = out.text();
		EXPECT_EQ(rc, -1);
		EXPECT_TRUE(has_msg(t, "[IK][Error]vors_img_dsp_set_hdr_video_post_proc() ",
		                    std::string("call ioctl ") + request + " fail\n"))
		    << t;
		simsoc_qvd_fail_kind(-1, 0);
		// Only the first pass adds a successful post; it makes the second pass's refusal name the
		// update request rather than the set request.
		if (simsoc_qvd_posts() == 0)
			post(m_);
	}
	img_dsp_mode still = m_, bad_cfg = m_;
	// Pipe 1 lies outside the single pipe built in SetUp, and configuration 9 lies past the
	// configurations pipes_ declares; both calls return -1, and the posts check below expects
	// nothing new from them.
	still.Pipe = 1;
	bad_cfg.ConfigId = 9;
	StdoutCapture out;
	EXPECT_EQ(vors_img_dsp_set_hdr_video_post_proc(fd_, &still), -1);
	EXPECT_EQ(vors_img_dsp_set_hdr_video_post_proc(fd_, &bad_cfg), -1)
	    << "nothing rebuilt: nothing posted";
	out.text();
	EXPECT_EQ(simsoc_qvd_posts(), 1u) << "only the one that went through";
}

// A post the driver refused leaves the history as it was, so the retry of
// the same configuration sets (or updates) as the refused one would have
// and never links the configuration to itself.
TEST_F(IkHdrPost, ARefusedPostIsNotInTheHistory)
{
	blends(1);
	img_dsp_mode second = m_;
	second.ConfigId = 1;
	// For m_ the retry still sets, since nothing went out before; for configuration 1 the retry
	// updates, because configuration 0's post went through first.
	for (const img_dsp_mode *m : {&m_, &second}) {
		simsoc_qvd_fail_kind(1, EIO);
		StdoutCapture out;
		EXPECT_EQ(vors_img_dsp_set_hdr_video_post_proc(fd_, m), -1);
		out.text();
		simsoc_qvd_fail_kind(-1, 0);
		simsoc_qvd_post_rec p = post(*m);
		EXPECT_EQ(p.request,
		          m == &m_ ? QVD_IOC_IMG_SET_MULTI_CHAN_CFG : QVD_IOC_IMG_UPDATE_MULTI_CHAN_CFG);
	}
	// The two records are linked both ways by physical address: 0 is first and 1 is last, and
	// neither points to itself.
	EXPECT_EQ(record(0)->prev_cfg, 0u);
	EXPECT_EQ(record(0)->next_cfg, (uint64_t)phys(record(1)));
	EXPECT_EQ(record(1)->prev_cfg, (uint64_t)phys(record(0)));
	EXPECT_EQ(record(1)->next_cfg, 0u);
}

TEST_F(IkHdrPost, DigitalGainsPerExposure)
{
	blends(1);
	// The two exposures get different gains, so the queue words show where each exposure's values
	// land.
	img_dsp_front_end_wb_gain e0{8192, 4096, 6144}, e1{4096, 4096, 4096};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_front_end_wb_gain(fd_, &m_, &e0, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_front_end_wb_gain(fd_, &m_, &e1, 1), 0);
	quiet.text();
	simsoc_qvd_post_rec p = post(m_);
	ASSERT_EQ(codes(p.queue[0]), (std::vector<uint32_t>{0x09002019u, kBatch}));
	// The expected words put exposure 0's first and third gains, 8192 and 6144, at words 5 and 6;
	// every other gain word is 4096.
	const uint32_t want[9] = {0x09002019u, 4096, 4096, 4096, 4096, 8192, 6144, 4096, 4096};
	for (unsigned w = 0; w < 9; w++)
		EXPECT_EQ(rd32(p.queue[0] + 4 * w), want[w]) << w;
	EXPECT_EQ(codes(p.queue[1]), (std::vector<uint32_t>{0x09002019u, kBatch})) << "the HDS blend too";

	/* a gain the DSP cannot hold stays at the largest it can */
	body_->blk.wb_gain.AeGain = 0xFFFFFF;
	body_->blk.wb_gain.GlobalDGain = 0xFFFFFF;
	p = post(m_);
	EXPECT_EQ(rd32(p.queue[0] + 4), 0xFFFFFFFFu);
	EXPECT_EQ(rd32(p.queue[0] + 20), 0xFFFFFFFFu);
}

TEST_F(IkHdrPost, EveryOptionFillsTheMainBlendQueue)
{
	blends(1);
	std::vector<uint16_t> lut0(IMG_DSP_AMP_LINEAR_ENTRIES), lut1(IMG_DSP_AMP_LINEAR_ENTRIES);
	for (unsigned i = 0; i < IMG_DSP_AMP_LINEAR_ENTRIES; i++) {
		// The two exposures' tables differ by a factor of two, so each packed copy can be told
		// apart from the other.
		lut0[i] = (uint16_t)(4 * ik_hdr_grid_code(i));
		lut1[i] = (uint16_t)(2 * ik_hdr_grid_code(i));
	}
	img_dsp_amp_linearization a0{1, 0, (uint64_t)(uintptr_t)lut0.data()};
	img_dsp_amp_linearization a1{1, 0, (uint64_t)(uintptr_t)lut1.data()};
	img_dsp_amp_linearization_blend thres{9, {}};
	img_dsp_static_black_level black{-100, -200, 300, 400};
	img_dsp_front_end_wb_gain gain{4096, 4096, 4096};
	img_dsp_hdr_dgain_saturation_level sat{1, 2, 3, 4, 5, 6, 7, 8};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_amp_linearization(fd_, &m_, &a0, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization(fd_, &m_, &a1, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization_blend(fd_, &m_, &thres, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_static_black_level(fd_, &m_, &black, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_static_black_level(fd_, &m_, &black, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_front_end_wb_gain(fd_, &m_, &gain, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_dgain_saturation_level(fd_, &m_, &sat, 0), 0);
	quiet.text();
	/* the vignette filter's tables and its HDR flag */
	uint8_t *vig = ik_sec_bytes(body_->sec, IK_SEC_VIGNETTE);
	vig[IK_SECB_VIGNETTE_ENABLE] = 1;
	vig[IK_SECB_VIGNETTE_SHIFT] = 3;
	buf_[IK_VBUF_VIG_BLUE + 2179] = 0x77;
	ik_flag_set(body_->update_flags, IK_UPD_HDR_VIGNETTE);

	// Successive frames alternate table blocks, so frame 0 is checked against block 0 and frame 1
	// against block 1.
	for (int frame = 0; frame < 2; frame++) {
		simsoc_qvd_post_rec p = post(m_);
		const uint8_t *tbl = table_block((uint8_t)frame);
		const uint32_t t = phys(tbl);
		ASSERT_EQ(codes(p.queue[0]),
		          (std::vector<uint32_t>{0x09002001u, 0x0900200Du, 0x0900200Eu, 0x09001003u,
		                                 0x09002019u, 0x09002018u, 0x09002016u, kBatch}))
		    << "frame " << frame;
		// Entry 3, command 0x09001003, holds the amplitude linearisation record.
		const uint8_t *amp = p.queue[0] + 3 * 128;
		EXPECT_EQ(Bytes(amp + 4, amp + 12), (Bytes{1, 1, 1, 0, 0, 0, 0, 0}));
		const uint8_t *lut = buf_ + IK_VBUF_AMPLINEAR_LUT;
		// Exposure 1's 14-byte header comes before exposure 0's, each copied from byte 706 of its
		// packed table.
		EXPECT_EQ(memcmp(amp + 12, lut + IK_AMP_LINEAR_STRIDE + 706, 14), 0) << "exposure 1's header";
		EXPECT_EQ(memcmp(amp + 26, lut + 706, 14), 0) << "exposure 0's header";
		EXPECT_EQ(rd32(amp + 72), 9u);
		// Each packed table is copied four times, 736 bytes apart: for k = 2, exposure 1's copy
		// starts at t + 12288 + 1472.
		for (unsigned k = 0; k < 4; k++) {
			EXPECT_EQ(rd32(amp + 40 + 4 * k), t + 12288 + 736 * k);
			EXPECT_EQ(rd32(amp + 56 + 4 * k), t + 21120 + 736 * k);
			EXPECT_EQ(memcmp(tbl + 12288 + 736 * k, lut + IK_AMP_LINEAR_STRIDE, 706), 0) << k;
			EXPECT_EQ(memcmp(tbl + 21120 + 736 * k, lut, 706), 0) << k;
		}
		// Entry 6, command 0x09002016, is the vignette record.
		const uint8_t *v = p.queue[0] + 6 * 128;
		EXPECT_EQ(Bytes(v + 4, v + 7), (Bytes{1, 1, 3}));
		// A shift of 3 selects the fourth 2208-byte table, at t + 48000 + 6624, and the 0x77
		// written to the blue buffer shows up at byte 2179 of it.
		EXPECT_EQ(rd32(v + 20), t + 48000 + 3 * 2208);
		EXPECT_EQ(tbl[48000 + 3 * 2208 + 2179], 0x77);
		/* the HDR input's offsets in pattern 0 */
		const uint8_t *hdr_bl = p.queue[0] + 2 * 128;
		EXPECT_EQ((int32_t)rd32(hdr_bl + 4), -100);
		EXPECT_EQ((int32_t)rd32(hdr_bl + 16), 400);
	}
}

TEST_F(IkHdrPost, HdsBlendTakesTheHdsSetOnlyWhenBothAreOn)
{
	blends(1);
	std::vector<uint16_t> hdr_lut(IMG_DSP_AMP_LINEAR_ENTRIES), hds_lut(IMG_DSP_AMP_LINEAR_ENTRIES);
	for (unsigned i = 0; i < IMG_DSP_AMP_LINEAR_ENTRIES; i++) {
		hdr_lut[i] = (uint16_t)i;
		hds_lut[i] = (uint16_t)(3 * i);
	}
	img_dsp_amp_linearization hdr{1, 0, (uint64_t)(uintptr_t)hdr_lut.data()};
	img_dsp_amp_linearization hds{1, 0, (uint64_t)(uintptr_t)hds_lut.data()};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_amp_linearization(fd_, &m_, &hdr, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization(fd_, &m_, &hdr, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_amp_linearization_hds(fd_, &m_, &hds, 0), 0);
	quiet.text();
	const uint8_t *hdr_packed = buf_ + IK_VBUF_AMPLINEAR_LUT + IK_AMP_LINEAR_STRIDE;
	const uint8_t *hds_packed = buf_ + IK_VBUF_AMPLINEAR_HDS_LUT + IK_AMP_LINEAR_STRIDE;
	// In the first pass only HDS exposure 0 is enabled, so the mismatch is logged and the HDS
	// queue uses the HDR table; once exposure 1 is enabled too, it uses the HDS table.
	for (int both = 0; both < 2; both++) {
		if (both) {
			StdoutCapture q;
			ASSERT_EQ(vors_img_dsp_set_amp_linearization_hds(fd_, &m_, &hds, 1), 0);
			q.text();
		}
		size_t before = simsoc_qvd_posts();
		StdoutCapture out;
		int rc = vors_img_dsp_set_hdr_video_post_proc(fd_, &m_);
		std::string t = out.text();
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(has_msg(t, "[IK][Error]img_dsp_core_hdr_two_exp_post_exe_hds_blend_queue() ",
		                  "amplinear_hds[0].amplinear_ena 1 != amplinear_hds[1].amplinear_ena 0\n"),
		          both == 0)
		    << t;
		simsoc_qvd_post_rec p{};
		ASSERT_EQ(simsoc_qvd_post(before, &p), 0);
		ASSERT_EQ(codes(p.queue[1]), (std::vector<uint32_t>{0x09001003u, kBatch}));
		// Each pass is one post, so pass 0 reads block 0 and pass 1 reads block 1.
		const uint8_t *tbl = table_block((uint8_t)both);
		EXPECT_EQ(rd32(p.queue[1] + 40), phys(tbl + 30144));
		EXPECT_EQ(rd32(p.queue[1] + 56 + 12), phys(tbl + 38976 + 3 * 736));
		EXPECT_EQ(rd32(p.queue[1] + 72), 16u);
		EXPECT_EQ(memcmp(tbl + 30144 + 736, both ? hds_packed : hdr_packed, 706), 0) << both;
	}
}

TEST_F(IkHdrPost, PreblendQueues)
{
	blends(1);
	img_dsp_vin_sensor_info vin{};
	vin.Pattern = 2;
	img_dsp_hdr_alpha_calc_cfg cfg{2, 1, 3, 0, 1, 2, 3, 4};
	img_dsp_hdr_alpha_calc_thresh th{{1000, 2000, 3000, 4000}};
	img_dsp_hdr_alpha_calc_black_level abl{-100, -200, 300, 400};
	img_dsp_static_black_level black{-100, -200, 300, 400};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_vin_sensor_info(&m_, &vin), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(fd_, &m_, &cfg, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(fd_, &m_, &th, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_black_level(fd_, &m_, &abl, 0), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_static_black_level(fd_, &m_, &black, 0), 0);
	quiet.text();
	for (int frame = 0; frame < 2; frame++) {
		simsoc_qvd_post_rec p = post(m_);
		const uint8_t *tbl = table_block((uint8_t)frame);
		// part + 4 is step 0's first queue, which holds the HDR pre-blend commands.
		const uint8_t *pre = at(rd32(p.part + 4));
		ASSERT_EQ(codes(pre), (std::vector<uint32_t>{0x0900500Bu, 0x0900500Fu, 0x0900500Cu,
		                                             0x0900500Du, kBatch}));
		// Entry 1's word at +8 points at the block's copy at offset 29952, not at the context
		// buffer.
		EXPECT_EQ(rd32(pre + 128 + 8), phys(tbl + 29952))
		    << "the alpha record names the block's copy";
		uint16_t w3;
		memcpy(&w3, tbl + 29952 + 6, 2);
		EXPECT_EQ(w3, 0x3300u);
		// Read as 16-bit little-endian values, these are 2000, 1000, 4000 and 3000: the thresholds
		// are swapped within each pair.
		EXPECT_EQ(Bytes(pre + 256 + 4, pre + 256 + 12),
		          (Bytes{0xD0, 0x07, 0xE8, 0x03, 0xA0, 0x0F, 0xB8, 0x0B}));

		/* two exposures, HDS thresholds unset: from the HDR input's offsets
		 * plus 2048, back in R, Gr, Gb, B order */
		const uint8_t *hds = at(rd32(p.part + 8));
		ASSERT_EQ(codes(hds), (std::vector<uint32_t>{0x0900500Bu, 0x0900500Fu, 0x0900500Cu,
		                                             0x0900500Du, kBatch}));
		EXPECT_EQ(rd32(hds + 128 + 8), phys(tbl + 29952));
		// Tracing the first value: the offset -100 plus 2048 gives 1948; -200, 300 and 400 give
		// 1848, 2348 and 2448.
		uint16_t v[4];
		memcpy(v, hds + 256 + 4, 8);
		EXPECT_EQ(v[0], 1948u);
		EXPECT_EQ(v[1], 1848u);
		EXPECT_EQ(v[2], 2348u);
		EXPECT_EQ(v[3], 2448u);
	}
	img_dsp_hdr_alpha_calc_thresh hth{{10, 20, 30, 40}};
	StdoutCapture quiet2;
	ASSERT_EQ(vors_img_dsp_set_hds_alpha_calc_thresh(fd_, &m_, &hth, 0), 0);
	quiet2.text();
	simsoc_qvd_post_rec p = post(m_);
	const uint8_t *hds = at(rd32(p.part + 8));
	// Once set, the HDS thresholds 10 to 40 replace the derived values and get the same pairwise
	// swap as the HDR record: 20, 10, 40, 30.
	EXPECT_EQ(Bytes(hds + 256 + 4, hds + 256 + 12), (Bytes{20, 0, 10, 0, 40, 0, 30, 0}))
	    << "the HDS record";
}

TEST_F(IkHdrPost, ThreeExposuresHdsPreblend)
{
	// A blending number of 2 adds step 1, and its HDS pre-blend queue is read at part + 8 + 8 * 1.
	blends(2);
	img_dsp_hdr_alpha_calc_cfg cfg{1, 1, 0, 0, 5, 6, 7, 8};
	img_dsp_hdr_alpha_calc_thresh th{{1000, 2000, 3000, 4000}};
	StdoutCapture quiet;
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_cfg(fd_, &m_, &cfg, 1), 0);
	ASSERT_EQ(vors_img_dsp_set_hdr_alpha_calc_thresh(fd_, &m_, &th, 0), 0);
	quiet.text();
	simsoc_qvd_post_rec p = post(m_);
	EXPECT_EQ(rd32(p.part), 0x1FBu);
	const uint8_t *tbl = table_block(0);
	const uint8_t *step1 = at(rd32(p.part + 8 + 8));
	ASSERT_EQ(codes(step1), (std::vector<uint32_t>{0x0900500Bu, 0x0900500Fu, kBatch}));
	EXPECT_EQ(Bytes(step1 + 4, step1 + 12), (Bytes{2, 1, 1, 0, 5, 5, 5, 5}));
	EXPECT_EQ(rd32(step1 + 128 + 8), phys(tbl + 47808 + 64));
	uint16_t w[32];
	memcpy(w, tbl + 47808 + 64, 64);
	EXPECT_EQ(w[31], 0x00FFu);
	EXPECT_EQ(w[3], 0x8800u) << "rows 12 and 13 of column 0, then rows 0 and 1 of column 1";
	const uint8_t *step0 = at(rd32(p.part + 8));
	ASSERT_EQ(codes(step0), (std::vector<uint32_t>{0x0900500Cu, kBatch}));
	// Each threshold is divided by four: 1000 gives 250, 2000 gives 500 (0x1F4), 3000 gives 750
	// (0x2EE) and 4000 gives 1000 (0x3E8).
	EXPECT_EQ(Bytes(step0 + 4, step0 + 12), (Bytes{250, 0, 0xF4, 1, 0xEE, 2, 0xE8, 3}))
	    << "the HDR thresholds over four";
	// part + 20 is step 2's first queue; with only two steps used, it holds just kBatch.
	EXPECT_EQ(codes(at(rd32(p.part + 4 + 16))), std::vector<uint32_t>{kBatch}) << "step 2 is not active";
}

/* Each channel's thread sets and posts its own context. */
TEST_F(IkHdrPost, TwoChannelsFromTwoThreads)
{
	const int frames = 40;
	// Each thread uses its own context and configuration id, and raises exposure 1's first gain by
	// one each frame, so every post shows which frame it came from.
	auto channel = [this](uint8_t ctx) {
		img_dsp_mode m = m_;
		m.ContextId = ctx;
		m.ConfigId = ctx;
		img_dsp_hdr_blending_info b{1, {}};
		EXPECT_EQ(vors_img_dsp_set_hdr_blending_info(fd_, &m, &b), 0);
		for (int i = 0; i < frames; i++) {
			img_dsp_front_end_wb_gain g{4096u + (uint32_t)i, 4096, 4096};
			EXPECT_EQ(vors_img_dsp_set_front_end_wb_gain(fd_, &m, &g, 1), 0);
			EXPECT_EQ(vors_img_dsp_set_hdr_video_post_proc(fd_, &m), 0);
		}
	};
	{
		StdoutCapture quiet;
		std::thread a(channel, 0), b(channel, 1);
		a.join();
		b.join();
		quiet.text();
	}
	// The two threads' posts may interleave in any order, but all 80 must be recorded.
	ASSERT_EQ(simsoc_qvd_posts(), 2u * frames);
	int seen[2] = {0, 0};
	const uint32_t ring[2][2] = {{phys(table_block(0)), phys(table_block(1))},
	                             {phys(table_block(2)), phys(table_block(3))}};
	// seen[c] counts posts per context in recorded order: the first post of each context sets,
	// later ones update, and its parity picks the ring block.
	for (size_t i = 0; i < 2u * frames; i++) {
		simsoc_qvd_post_rec p{};
		ASSERT_EQ(simsoc_qvd_post(i, &p), 0);
		ASSERT_LT(p.ctx_id, 2u);
		uint32_t c = p.ctx_id;
		EXPECT_EQ(p.addr, (uint64_t)(uintptr_t)record((uint8_t)c));
		EXPECT_EQ(p.request,
		          seen[c] == 0 ? QVD_IOC_IMG_SET_MULTI_CHAN_CFG : QVD_IOC_IMG_UPDATE_MULTI_CHAN_CFG);
		EXPECT_EQ(rd32(p.part + 4), ring[c][seen[c] % 2]) << "each context runs its own ring";
		// Word 1 of queue 0 holds the gain set just before that post, so it equals 4096 plus that
		// context's count of earlier posts.
		EXPECT_EQ(rd32(p.queue[0] + 4), 4096u + (uint32_t)seen[c]) << "its own gains, frame by frame";
		seen[c]++;
	}
	EXPECT_EQ(seen[0], frames);
	EXPECT_EQ(seen[1], frames);
}

} // namespace
