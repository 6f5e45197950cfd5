/* Tuning-data tools: the amalgam of a built configuration, its split into
 * files, the readers of saved blocks, and hand-made truncated or hostile
 * files, all in a temporary root. */
#include "ik_cfg_files_fixture.h"
#include "ik_tuning_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using iktest::count_lines;
using iktest::has_msg;
using iktest::IkCfgFiles;
using iktest::StdoutCapture;

namespace
{

// Reads a native-endian 32-bit word at any alignment through memcpy.
uint32_t rd32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// Overwrites 4 bytes at off. The caller keeps off + 4 within v.
void wr32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
	memcpy(&v[off], &x, 4);
}

// Returns empty when the range runs past the vector, so comparing it with a real table fails
// instead of reading beyond the end.
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t off, size_t n)
{
	if (off + n > v.size())
		return {};
	return std::vector<uint8_t>(v.begin() + (long)off, v.begin() + (long)(off + n));
}

/* The basic amalgam's file names, offsets and sizes. The first thirteen
 * offsets are fixed; the rest follow in order, the geometric-warp tables
 * closing the image. */
struct Table {
	// The file name part that follows the prefix and an underscore.
	const char *stem;
	// The byte offset of the table in the image, as the table of contents stores it.
	uint32_t off;
	uint32_t size;
};
// The tables run back to back: 128 + 2304 = 2432, 2432 + 16384 = 18816, and so on, up to 48084 +
// 8720 = 56804 for the CA warps. 21_ca_warp_v ends at 62948, where the record starts.
// 23_geo_warp_h starts 3572 bytes later at 66520, and 24_geo_warp_v ends at 72664, the image size.
const Table kBasic[24] = {
    {"01_cc_reg", 128, 2304},           {"02_cc_3d_a", 2432, 16384},
    {"03_cc_out", 18816, 1024},         {"04_thresh_dark", 19840, 768},
    {"05_thresh_hot", 20608, 768},      {"06_local_exposure_gain", 21376, 512},
    {"07_cmf_table", 21888, 48},        {"08_chroma_scale_gain", 21936, 256},
    {"09_fir1_A", 22192, 256},          {"10_fir2_A", 22448, 256},
    {"11_coring_A", 22704, 256},        {"12_video_mctf", 22960, 10064},
    {"13_final_sharpen", 33024, 12752}, {"14_amplin_table0", 45776, 706},
    {"15_amplin_table1", 46482, 706},   {"16_preblend_alpha", 47188, 64},
    {"17_ce_coring", 47252, 64},        {"18_ce_output_table", 47316, 512},
    {"19_ce_upsamp_coeff", 47828, 256}, {"20_vignette", 48084, 8720},
    {"21_ca_warp_h", 56804, 3072},      {"22_ca_warp_v", 59876, 3072},
    {"23_geo_warp_h", 66520, 3072},     {"24_geo_warp_v", 69592, 3072},
};
// The offset of the configuration record, which the image stores at byte 8. It lies between the CA
// and geometric warp tables.
constexpr uint32_t kIsocfg = 62948;

class IkAmalgam : public IkCfgFiles
{
      protected:
	/* Builds and posts configuration 0 with its video-MCTF and final-sharpen
	 * tables packed and an amp-linearization command in its HDR part, then
	 * dumps it. */
	void dump_posted(std::string *text = nullptr)
	{
		up();
		ik_flag_set(body()->update_flags, IK_UPD_HDR_AMP_LINEAR(0));
		ik_flag_set(body()->update_flags, IK_UPD_VIDEO_MCTF);
		ASSERT_EQ(post(0), 0);
		img_dsp_mode m = mode(0, 0, 0);
		// The capture starts only after post, so text holds just the dump's messages.
		StdoutCapture out;
		ASSERT_EQ(vors_img_dsp_low_iso_amalgam_data_dump(&m, file_.c_str()), 0);
		if (text)
			*text = out.text();
		// Reads back the whole file so the tests can compare it with the live tables.
		image_ = read_file(file_);
	}
	/* The table a command of a queue names. */
	uint32_t queue_table(uint32_t queue, uint32_t code, unsigned word)
	{
		// Scans the first ten 128-byte command slots for one whose first word equals code, then
		// returns word `word` of it. A result of 0 means no slot matched, which callers treat as
		// failure.
		const uint8_t *q = at(queue);
		for (unsigned s = 0; s < 10; s++) {
			if (rd32(q + 128 * s) == code)
				return rd32(q + 128 * s + 4 * word);
		}
		return 0;
	}
	int separate(const std::string &prefix, bool advanced = false, std::string *text = nullptr)
	{
		StdoutCapture out;
		// The advanced entry point reads the same image layout with its own catalog of tables.
		int rc = advanced ? vors_img_dsp_adv_low_iso_amalgam_data_separate(prefix.c_str())
		                  : vors_img_dsp_low_iso_amalgam_data_separate(prefix.c_str());
		if (text)
			*text = out.text();
		return rc;
	}
	std::string prefix() const
	{
		// Separate appends "_isocfg.bin" to the prefix to find its input, which is why SetUp names
		// file_ this way.
		return root_ + "/iso";
	}

	std::string file_ = "";
	std::vector<uint8_t> image_;

	void SetUp() override
	{
		IkCfgFiles::SetUp();
		file_ = root_ + "/iso_isocfg.bin";
	}
};

TEST_F(IkAmalgam, DumpPlacesEveryTableAndLeavesTheConfigurationPhysical)
{
	std::string text;
	dump_posted(&text);
	// 72664 is the end of 24_geo_warp_v (69592 + 3072), so the image ends exactly where its last
	// table ends.
	ASSERT_EQ(image_.size(), 72664u);
	// The dump still returns 0 while reporting the CA data as not ready. The CA warp tables
	// checked below are zero.
	EXPECT_TRUE(has_msg(text, "[IK][Error]vors_img_dsp_low_iso_amalgam_data_dump() ",
	                    "vors_img_dsp_low_iso_amalgam_data_dump CA data is not ready!\n"));
	const img_dsp_iso_cfg *c = cfg(0);
	const ik_liso_main_basic &b = c->main.basic;
	// The header layout is word 0 version, byte 4 diag case id, word 8 record offset, then 24
	// table offsets from byte 12.
	EXPECT_EQ(rd32(image_.data()), 1u) << "version_number";
	EXPECT_EQ(image_[4], b.share.diag_case_id);
	EXPECT_EQ(rd32(image_.data() + 8), kIsocfg);
	for (unsigned i = 0; i < 24; i++)
		EXPECT_EQ(rd32(image_.data() + 12 + 4 * i), kBasic[i].off) << kBasic[i].stem;

	// The order matches kBasic[0..12], so index i pairs each address with its stem, offset and
	// size.
	const uint32_t fields[13] = {b.color.cc_reg,
	                             b.color.cc_3d,
	                             b.color.cc_out,
	                             b.liso.dark_pixel_threshold,
	                             b.liso.hot_pixel_threshold,
	                             b.color.gain_curve_table_addr,
	                             b.liso.chroma_median_k_table,
	                             b.color.gain_curver_addr,
	                             b.liso.sharpen.fir1,
	                             b.liso.sharpen.fir2,
	                             b.liso.sharpen.coring,
	                             b.flow.video_mctf,
	                             b.flow.final_sharpen};
	for (unsigned i = 0; i < 13; i++) {
		ASSERT_NE(fields[i], 0u) << kBasic[i].stem;
		// Each address must still be in physical form after the dump, and the bytes there must
		// equal the image slice.
		EXPECT_TRUE(is_phys(fields[i])) << kBasic[i].stem << " is physical again";
		EXPECT_EQ(slice(image_, kBasic[i].off, kBasic[i].size), bytes(fields[i], kBasic[i].size))
		    << kBasic[i].stem;
	}
	// Vignette is entry 19 but is read from the common part, so it is checked apart from the
	// thirteen.
	EXPECT_TRUE(is_phys(b.common.vignette_gain));
	EXPECT_EQ(slice(image_, kBasic[19].off, 8720), bytes(b.common.vignette_gain, 8720));
	EXPECT_TRUE(is_phys(c->ce.contrast_enhancement_cmd_queue_daddr));
	uint32_t ce = c->ce.contrast_enhancement_cmd_queue_daddr;
	// Entries 16, 17 and 18 come from the contrast command queue. Each is compared with the table
	// named by word 5, 3 or 9 of its matching command.
	EXPECT_EQ(slice(image_, kBasic[16].off, 64), bytes(queue_table(ce, 0x09002014, 5), 64));
	EXPECT_EQ(slice(image_, kBasic[17].off, 512), bytes(queue_table(ce, 0x09002015, 3), 512));
	EXPECT_EQ(slice(image_, kBasic[18].off, 256), bytes(queue_table(ce, 0x09002012, 9), 256));

	img_dsp_cfg_id hid{0, 0, {}};
	void *h = nullptr;
	ASSERT_EQ(img_dsp_core_utility_get_hdr_config(&hid, &h), 0);
	const img_dsp_hdr_cfg *hdr = (const img_dsp_hdr_cfg *)h;
	EXPECT_TRUE(is_phys(hdr->blend_cmds_daddr[0][0]));
	// Both blend queues must carry the amp-linear command that dump_posted flagged. Word 10 of
	// each names the table compared with entries 13 and 14.
	uint32_t amp0 = queue_table(hdr->blend_cmds_daddr[0][0], 0x09001003, 10);
	uint32_t amp1 = queue_table(hdr->blend_cmds_daddr[0][1], 0x09001003, 10);
	ASSERT_NE(amp0, 0u);
	ASSERT_NE(amp1, 0u);
	EXPECT_TRUE(is_phys(amp0));
	EXPECT_EQ(slice(image_, kBasic[13].off, 706), bytes(amp0, 706));
	EXPECT_EQ(slice(image_, kBasic[14].off, 706), bytes(amp1, 706));
	EXPECT_EQ(slice(image_, kBasic[15].off, 64), std::vector<uint8_t>(64, 0))
	    << "no pre-blend in one exposure";
	// The CA and geometric warp entries, 20 to 23, are all zero in this image.
	for (unsigned i : {20u, 21u, 22u, 23u})
		EXPECT_EQ(slice(image_, kBasic[i].off, 3072), std::vector<uint8_t>(3072, 0))
		    << kBasic[i].stem;

	/* The record without the library's bookkeeping. */
	EXPECT_EQ(slice(image_, kIsocfg, 96), std::vector<uint8_t>(96, 0));
	// A second zeroed range, bytes 804 to 831 of the record, follows the 8 bytes checked at 796.
	EXPECT_EQ(slice(image_, kIsocfg + 804, 28), std::vector<uint8_t>(28, 0));
	uint16_t width;
	// The width the fixture set to 1920 lies at record offset 96 + 512. memcpy reads it without
	// alignment concerns.
	memcpy(&width, &image_[kIsocfg + 96 + 512], 2);
	EXPECT_EQ(width, 1920);
	// The 8 bytes at 796 must equal the start of the live ce part, so that part is copied
	// unchanged.
	EXPECT_EQ(slice(image_, kIsocfg + 796, 8),
	          std::vector<uint8_t>((const uint8_t *)&c->ce, (const uint8_t *)&c->ce + 8));
}

TEST_F(IkAmalgam, FailedWriteStillLeavesTheConfigurationPhysical)
{
	up();
	ASSERT_EQ(post(0), 0);
	img_dsp_mode m = mode(0, 0, 0);
	std::string bad = root_ + "/missing/dir/x.bin";
	StdoutCapture out;
	// A missing directory makes the dump return -1, and the warning names the path.
	EXPECT_EQ(vors_img_dsp_low_iso_amalgam_data_dump(&m, bad.c_str()), -1);
	EXPECT_TRUE(has_msg(out.text(), "[IK][Warning]vors_img_dsp_low_iso_amalgam_data_dump() ",
	                    "call write file " + bad + "\n"));
	const ik_liso_main_basic &b = cfg(0)->main.basic;
	// Even after a failed write, every table address must be back in physical form.
	for (uint32_t a :
	     {b.color.cc_reg, b.color.cc_3d, b.flow.video_mctf, b.flow.final_sharpen, b.liso.sharpen.fir1,
	      b.common.vignette_gain, cfg(0)->ce.contrast_enhancement_cmd_queue_daddr})
		EXPECT_TRUE(is_phys(a)) << std::hex << a;
	// Modes naming pipe 2 or configuration 9, neither posted here, are also refused.
	img_dsp_mode other = mode(2, 0, 0);
	EXPECT_EQ(vors_img_dsp_low_iso_amalgam_data_dump(&other, file_.c_str()), -1);
	img_dsp_mode none = mode(0, 0, 9);
	EXPECT_EQ(vors_img_dsp_low_iso_amalgam_data_dump(&none, file_.c_str()), -1);
	// None of the three calls may create file_.
	EXPECT_FALSE(exists(file_));
}

TEST_F(IkAmalgam, SeparateWritesEveryTableAndItsParts)
{
	dump_posted();
	std::string text;
	ASSERT_EQ(separate(prefix(), false, &text), 0);
	// Each stem becomes <prefix>_<stem>.bin, holding exactly its slice of the image.
	for (const Table &t : kBasic)
		EXPECT_EQ(read_file(prefix() + "_" + t.stem + ".bin"), slice(image_, t.off, t.size))
		    << t.stem;
	EXPECT_EQ(read_file(prefix() + "_01_cc_reg.bin"), bytes(cfg(0)->main.basic.color.cc_reg, 2304));
	// The MCTF and final-sharpen tables are also split into parts. For example, curve_b is 192
	// bytes at MCTF offset 2824, and shpb_config is 696 bytes at sharpen offset 16.
	const uint32_t mctf = kBasic[11].off, fs = kBasic[12].off;
	EXPECT_EQ(read_file(prefix() + "_12_video_mctf_curve_b.bin"), slice(image_, mctf + 2824, 192));
	EXPECT_EQ(read_file(prefix() + "_12_video_mctf_ref_luma_remap.bin"), slice(image_, mctf + 9808, 256));
	EXPECT_EQ(read_file(prefix() + "_13_final_sharpen_shpb_config.bin"), slice(image_, fs + 16, 696));
	EXPECT_EQ(read_file(prefix() + "_13_final_sharpen_shrp_3d_lvl_u.bin"),
	          slice(image_, fs + 10704, 2048));
	const char *mctf_parts[] = {"mctf_config",   "frame_act",     "motion_vectors",  "histogram_0",
	                            "histogram_1",   "histogram_2",   "histogram_3",     "curve_b",
	                            "curve_c",       "curve_d",       "tone_adj_config", "tone_hist_tbl",
	                            "mctf_3d_lvl_l", "mctf_3d_lvl_u", "curve_sb2",       "ref_luma_remap"};
	size_t total = 0;
	for (const char *p : mctf_parts)
		total += read_file(prefix() + "_12_video_mctf_" + p + ".bin").size();
	// The sixteen part sizes must add up to the 10064-byte table.
	EXPECT_EQ(total, 10064u) << "the parts cover the table";
	const char *fs_parts[] = {
	    "mcts_config",      "shpb_config",      "shpc_config",   "shpb_lpf_coef_1", "shpb_lpf_coef_2",
	    "shpc_lpf_coef_1",  "shpc_lpf_coef_2",  "shpb_alpha",    "shpc_alpha",      "shpb_coring1_tbl",
	    "shpc_coring1_tbl", "shpb_coring2_tbl", "shrp_3d_lvl_l", "shrp_3d_lvl_u"};
	total = 0;
	for (const char *p : fs_parts)
		total += read_file(prefix() + "_13_final_sharpen_" + p + ".bin").size();
	// Likewise, the fourteen sharpen parts must total 12752 bytes.
	EXPECT_EQ(total, 12752u);

	// Offsets print in hex: 80 is 128, 8100 is 33024 and 10fd8 is 69592, all matching kBasic.
	EXPECT_EQ(count_lines(text, "[IK]table_of_contents_offset.cc_reg: 80"), 1);
	EXPECT_EQ(count_lines(text, "[IK]table_of_contents_offset.final_sharpen: 8100"), 1);
	EXPECT_EQ(count_lines(text, "[IK]table_of_contents_offset.geo_warp_v: 10fd8"), 1);
	/* The first configuration of a context updates every comparable table. */
	EXPECT_EQ(count_lines(text, "[IK]isocfg.01_cc_reg_update: 1"), 1);
	EXPECT_EQ(count_lines(text, "[IK]isocfg.05_thresh_hot_update: 1"), 1);
	EXPECT_EQ(count_lines(text, "[IK]isocfg.07_cmf_table_update: 1"), 1);
	// The MCTF update mask is printed in hex as well.
	EXPECT_EQ(count_lines(text, "[IK]isocfg.video_mctf_update_mask: c381"), 1);
}

TEST_F(IkAmalgam, HostileFilesAreRefusedTableByTable)
{
	dump_posted();
	/* Too short for its table of contents, and no file at all. */
	write_file(root_ + "/short_isocfg.bin", std::vector<uint8_t>(100, 0));
	std::string text;
	// A 100-byte file fails the read, and no table file is made.
	EXPECT_EQ(separate(root_ + "/short", false, &text), -1);
	EXPECT_TRUE(has_msg(text, "[IK][Warning]vors_img_dsp_low_iso_amalgam_data_separate() ",
	                    "call read " + root_ + "/short_isocfg.bin fail\n"));
	EXPECT_FALSE(exists(root_ + "/short_01_cc_reg.bin"));
	// A missing file and a null prefix also return -1.
	EXPECT_EQ(separate(root_ + "/none"), -1);
	EXPECT_EQ(vors_img_dsp_low_iso_amalgam_data_separate(nullptr), -1);

	/* Offsets past the end, wrapping and cut short: those tables alone are
	 * refused, the others written. */
	std::vector<uint8_t> bad = image_;
	// 0xFFFFFF00 + 2304 overflows 32 bits, so the sum wraps below the file size. The reader must
	// still refuse the table.
	wr32(bad, 12 + 4 * 0, 0xFFFFFF00u);    /* cc_reg: offset + size wraps */
	// 62664 + 10064 = 72728, which is 64 bytes past the 72664-byte file.
	wr32(bad, 12 + 4 * 11, 72664 - 10000); /* video MCTF: runs past the end */
	// With the record offset far past the end, the record is not read and no update lines print.
	wr32(bad, 8, 0x7FFFFFFFu);             /* the record */
	write_file(root_ + "/bad_isocfg.bin", bad);
	// The result is -1, yet good tables such as 02 and the final-sharpen parts are still written.
	EXPECT_EQ(separate(root_ + "/bad", false, &text), -1);
	EXPECT_FALSE(exists(root_ + "/bad_01_cc_reg.bin"));
	EXPECT_FALSE(exists(root_ + "/bad_12_video_mctf.bin"));
	EXPECT_FALSE(exists(root_ + "/bad_12_video_mctf_curve_b.bin"));
	EXPECT_EQ(read_file(root_ + "/bad_02_cc_3d_a.bin"), slice(image_, 2432, 16384));
	EXPECT_EQ(read_file(root_ + "/bad_13_final_sharpen_mcts_config.bin"), slice(image_, 33024, 16));
	EXPECT_NE(text.find("01_cc_reg at 0xffffff00 (2304 bytes) lies beyond the 72664 bytes read"),
	          std::string::npos);
	EXPECT_EQ(text.find("isocfg.01_cc_reg_update"), std::string::npos) << "no record to read";

	// 30000 bytes keeps every table through 11_coring_A, which ends at 22960. It cuts off
	// 12_video_mctf (22960 + 10064) and everything after it.
	std::vector<uint8_t> cut(image_.begin(), image_.begin() + 30000);
	write_file(root_ + "/cut_isocfg.bin", cut);
	EXPECT_EQ(separate(root_ + "/cut"), -1);
	EXPECT_EQ(read_file(root_ + "/cut_11_coring_A.bin"), slice(image_, 22704, 256));
	EXPECT_FALSE(exists(root_ + "/cut_12_video_mctf.bin"));
	EXPECT_FALSE(exists(root_ + "/cut_24_geo_warp_v.bin"));

	/* A table or the record ending exactly where the file ends is read;
	 * one byte further is refused. */
	const uint32_t have = (uint32_t)image_.size();
	// With beyond 0, geo_warp_h and the record end exactly at byte 72664. With beyond 1, both end
	// one byte past it.
	for (uint32_t beyond : {0u, 1u}) {
		SCOPED_TRACE(beyond);
		std::vector<uint8_t> edge = image_;
		wr32(edge, 12 + 4 * 22, have - 3072 + beyond); /* geo_warp_h */
		wr32(edge, 8, have - IK_ISO_CFG_SIZE + beyond);
		std::string name = beyond ? "/past" : "/end";
		write_file(root_ + name + "_isocfg.bin", edge);
		EXPECT_EQ(separate(root_ + name, false, &text), beyond ? -1 : 0);
		EXPECT_EQ(exists(root_ + name + "_23_geo_warp_h.bin"), beyond == 0);
		// Update lines appear only when the record itself was read.
		EXPECT_EQ(text.find("isocfg.01_cc_reg_update") != std::string::npos, beyond == 0);
		EXPECT_EQ(text.find("lies beyond the 72664 bytes read") != std::string::npos, beyond == 1);
	}

	/* A file that cannot be written is reported; the rest go on. */
	std::filesystem::create_directory(prefix() + "_03_cc_out.bin");
	EXPECT_EQ(separate(prefix(), false, &text), -1);
	EXPECT_TRUE(has_msg(text, "[IK][Warning]vors_img_dsp_low_iso_amalgam_data_separate() ",
	                    "call write file " + prefix() + "_03_cc_out.bin fail\n"));
	EXPECT_TRUE(exists(prefix() + "_04_thresh_dark.bin"));
}

TEST_F(IkAmalgam, AdvancedSeparateFollowsItsOwnCatalog)
{
	const std::vector<std::pair<const char *, uint32_t>> tables = {
	    {"00_vignette_gain", 8720},
	    {"01_local_exposure", 512},
	    {"02_chroma_scale", 256},
	    {"03_cc_reg", 2304},
	    {"04_cc_3d", 16384},
	    {"05_cc_out", 1024},
	    {"06_thresh_dark", 768},
	    {"07_thresh_hot", 768},
	    {"08_cmf_table", 48},
	    {"09_fir1", 256},
	    {"10_fir2", 256},
	    {"11_coring", 256},
	    {"12_video_mctf", 10064},
	    {"13_final_sharpen", 12752},
	    {"14_motion_detect_fir1", 256},
	    {"15_mctf_passthrough", 10064},
	    {"16_mcts_MoASF", 12752},
	    {"17_CC_reg_motion_combine", 2304},
	    {"18_CC_3d_motion_combine", 16384},
	    {"19_CC_out_motion_combine", 1024},
	    {"20_CC_reg_motion_combine_up", 2304},
	    {"21_CC_3d_motion_combine_up", 16384},
	    {"22_video_mctfB", 10064},
	    {"23_final_sharpenB", 12752},
	};
	/* A hand-made image: the record first, then the tables in reverse, each
	 * filled with its own byte. */
	std::vector<uint8_t> img(128 + 832, 0);
	// Version 7, diag case 103, and the record at 128, after the 108 bytes of header and 24
	// offsets. The 832 bytes sized above hold the record.
	wr32(img, 0, 7);
	img[4] = 103;
	wr32(img, 8, 128);
	std::vector<uint32_t> off(24);
	// Walking i downward appends table 23 first. Each table is filled with byte i + 1, so a
	// swapped or shifted split shows up as wrong bytes.
	for (int i = 23; i >= 0; i--) {
		off[i] = (uint32_t)img.size();
		wr32(img, 12 + 4 * i, off[i]);
		img.insert(img.end(), tables[i].second, (uint8_t)(i + 1));
	}
	// adv_mode lies at record offset 96 + 5. 4 is the same value the parse test sets.
	img[128 + 96 + 5] = 4; /* adv_mode */
	write_file(root_ + "/adv_isocfg.bin", img);
	std::string text;
	ASSERT_EQ(separate(root_ + "/adv", true, &text), 0);
	for (int i = 0; i < 24; i++)
		EXPECT_EQ(read_file(root_ + "/adv_" + tables[i].first + ".bin"),
		          std::vector<uint8_t>(tables[i].second, (uint8_t)(i + 1)))
		    << tables[i].first;
	// Only the B tables, 22 and 23, are split further, with parts of 192 and 896 bytes carrying
	// their own fill byte.
	EXPECT_EQ(read_file(root_ + "/adv_22_video_mctfB_curve_sb2.bin"), std::vector<uint8_t>(192, 23));
	EXPECT_EQ(read_file(root_ + "/adv_23_final_sharpenB_shpc_alpha.bin"), std::vector<uint8_t>(896, 24));
	EXPECT_FALSE(exists(root_ + "/adv_15_mctf_passthrough_curve_b.bin")) << "only the named tables split";
	EXPECT_EQ(count_lines(text, "[IK]table_of_contents.diag_case_id: 103"), 1);
	char line[64];
	// off[23] is the first table appended, at 960. The catalog prints it in hex.
	snprintf(line, sizeof(line), "[IK]table_of_contents_offset.final_sharpenB: %x", off[23]);
	EXPECT_EQ(count_lines(text, line), 1);
}

/* ---- readers of saved blocks ---------------------------------------------------- */

class IkParse : public IkCfgFiles
{
      protected:
	// Captures everything fn prints and returns its result. Each parse_* reader takes a path and
	// prints to stdout.
	int parse(int (*fn)(const char *), const std::string &path, std::string *text)
	{
		StdoutCapture out;
		int rc = fn(path.c_str());
		*text = out.text();
		return rc;
	}
};

TEST_F(IkParse, AdvancedMainPart)
{
	ik_liso_main_advanced m{};
	m.share.iso_config_tag = 77;
	m.share.adv_mode = 4;
	m.cliso.width_motion = 640;
	m.vert_warp[4].warp_grid_array_height = 33;
	// The file holds the struct's raw bytes, so the reader sees exactly the fields set here.
	std::vector<uint8_t> file((const uint8_t *)&m, (const uint8_t *)&m + sizeof(m));
	write_file(root_ + "/adv.bin", file);
	std::string text;
	ASSERT_EQ(parse(parse_adv_isocfg, root_ + "/adv.bin", &text), 0);
	EXPECT_TRUE(has_msg(text, "[IK][Debug]parse_adv_isocfg() ", "adv_liso_cfg size : 676\n"));
	EXPECT_TRUE(has_msg(text, "[IK][Debug]parse_adv_isocfg() ", "basic_liso_cfg size : 616\n"));
	EXPECT_EQ(count_lines(text, "[IK]iso_config_tag = 77"), 1);
	EXPECT_EQ(count_lines(text, "[IK]------calib------"), 1);
	EXPECT_EQ(count_lines(text, "[IK]width_motion = 640"), 1);
	EXPECT_EQ(count_lines(text, "[IK]vert_warp[4].warp_grid_array_height = 33"), 1);

	/* A short file: reported, the rest of the block printed as zero. */
	write_file(root_ + "/short.bin", std::vector<uint8_t>(100, 0xFF));
	EXPECT_EQ(parse(parse_adv_isocfg, root_ + "/short.bin", &text), -1);
	EXPECT_TRUE(
	    has_msg(text, "[IK][Warning]parse_adv_isocfg() ", "call read " + root_ + "/short.bin from 0x"));
	EXPECT_EQ(count_lines(text, "[IK]iso_config_tag = 4294967295"), 1);
	EXPECT_EQ(count_lines(text, "[IK]width_motion = 0"), 1);
	// A missing file still prints the block as zeros, and an empty path fails too.
	EXPECT_EQ(parse(parse_adv_isocfg, root_ + "/none.bin", &text), -1);
	EXPECT_EQ(count_lines(text, "[IK]iso_config_tag = 0"), 1);
	EXPECT_EQ(parse(parse_adv_isocfg, "", &text), -1);
}

TEST_F(IkParse, VideoMctfTable)
{
	std::vector<uint8_t> t(10064, 0);
	t[48] = 9;         /* max_change_B of Y */
	t[58] = 4;         /* max_change_C of Cr */
	t[192] = 0x53;     /* wide_weight: Y 3, Cb 5 */
	t[264 + 1] = 17;   /* iso_lvl_ctl low of Cb */
	t[704] = 0x52;     /* count1 2, count2 5 */
	t[2824 + 5] = 200; /* a curve entry */
	write_file(root_ + "/mctf.bin", t);
	std::string text;
	ASSERT_EQ(parse(parse_mctf, root_ + "/mctf.bin", &text), 0);
	const char *headings[] = {"configuration",
	                          "frame_activity",
	                          "motion_vectors",
	                          "histogram0",
	                          "histogram1",
	                          "histogram2",
	                          "histogram3",
	                          "curveB",
	                          "curveC",
	                          "curveD",
	                          "tone_hist_config",
	                          "tone_hist_table",
	                          "mctf_3d_level_lower",
	                          "mctf_3d_level_upper",
	                          "curve_sbt",
	                          "ref_luma_remap_tab"};
	// Each heading is searched for after the previous one, so the order of the sixteen sections is
	// checked as well as their presence.
	size_t pos = text.find("[IK]SHOW HW MCTF;\n");
	ASSERT_NE(pos, std::string::npos);
	for (const char *h : headings) {
		size_t next = text.find(std::string("[IK]----") + h + "----\n", pos);
		ASSERT_NE(next, std::string::npos) << h;
		pos = next;
	}
	EXPECT_EQ(count_lines(text, "[IK]max_change_B.y = 9"), 1);
	EXPECT_EQ(count_lines(text, "[IK]max_change_C.cr = 4"), 1);
	EXPECT_EQ(count_lines(text, "[IK]wide_weight.y = 3"), 1);
	EXPECT_EQ(count_lines(text, "[IK]wide_weight.cb = 5"), 1);
	EXPECT_EQ(count_lines(text, "[IK]iso_lvl_ctl.low.cb = 17"), 1);
	EXPECT_EQ(count_lines(text, "[IK]temporal_adjust_max_counts.count1 = 2"), 1);
	EXPECT_EQ(count_lines(text, "[IK]temporal_adjust_max_counts.count2 = 5"), 1);
	size_t curve = text.find("[IK]----curveB----\n");
	// The heading is 19 bytes long, so the first row must follow it directly. Byte 2824 + 5 shows
	// as the sixth value, 200.
	EXPECT_EQ(text.find("[IK]   0:   0   0   0   0   0 200   0", curve), curve + 19);

	// One byte short: the reader returns -1 but prints every section. The missing last byte, entry
	// 255, shows as 0 at the end of row 240.
	write_file(root_ + "/mctf_short.bin", std::vector<uint8_t>(10063, 1));
	EXPECT_EQ(parse(parse_mctf, root_ + "/mctf_short.bin", &text), -1);
	EXPECT_NE(text.find("[IK]----ref_luma_remap_tab----\n"), std::string::npos) << "printed anyway";
	size_t remap = text.find("[IK]----ref_luma_remap_tab----\n");
	EXPECT_NE(
	    text.find("[IK] 240:   1   1   1   1   1   1   1   1   1   1   1   1   1   1   1   0\n", remap),
	    std::string::npos)
	    << "the byte not read is zero";
}

TEST_F(IkParse, FinalSharpenTableOfABuiltConfiguration)
{
	up();
	// Both final-sharpen passes are flagged so that both sharp_config entries are built.
	ik_flag_set(body()->update_flags, IK_UPD_FINAL_SHP_BOTH);
	ASSERT_EQ(post(0), 0);
	// 12752 bytes of the posted table are saved as the file for the reader.
	write_file(root_ + "/fs.bin", bytes(cfg(0)->main.basic.flow.final_sharpen, 12752));
	std::string text;
	ASSERT_EQ(parse(parse_final_sharp, root_ + "/fs.bin", &text), 0);
	// rfind with position 0 checks that the output starts with the heading.
	EXPECT_EQ(text.rfind("[IK]SHOW HW FINAL SHP\n", 0), 0u);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].REG_SHPB_ENABLE: 1"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[1].REG_SHPB_ENABLE: 1"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].REG_SHPB_OUTPUT_HIGH: 255"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].REG_SHPB_FIR1_CLIP_LOW = -4096"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].REG_SHPB_FIR1_CLIP_HIGH = 4095"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[1].REG_SHPB_FIR1_CLIP_LOW = -4096"), 1);
	/* Default level blocks: T0 10, T1 12, T2 20, T3 22 in the Y column. */
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].level2.low.y = 10"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].level2.high0.y = 22"), 1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[0].level2.low_val.y = 16"), 1);

	// A missing file still prints the block, with every field 0.
	EXPECT_EQ(parse(parse_final_sharp, root_ + "/none.bin", &text), -1);
	EXPECT_EQ(count_lines(text, "[IK]sharp_config[1].REG_SHPB_ENABLE: 0"), 1);
}

} // namespace
