// The lens models against the simulated lens controller and the stand-in
// temperature service: what each model's create writes, publishes and
// registers, how a wrong lens is refused, the limits that follow the
// focus-infinity margin, the motor-timing variants as register tables, the
// update of the aperture, and the generated trace curves.

#include <gtest/gtest.h>
#include <simsoc_lens_mcu.h>

#include "../main_loop_pump.h"
#include "../temperature_service.h"
#include "core/param_map.h"
#include "frontends/dbus_api/dbus_proxy.h"
#include "optics/camblock.h"
#include "optics/camblock_mcu.h"
#include "optics/camblock_trace.h"
#include "optics/focus_zoom.h"
#include "optics/iris.h"
#include "optics/lens_models/lens_models.h"
#include "optics/lens_models/lens_tables.h"
#include "optics_fixture.h"

namespace
{

#define PARAM_CAMBLOCK_ERROR 104
#define PARAM_CAMBLOCK_TYPE 159
#define PARAM_FOCUS_TEMPERATURE_CORRECTION 178

using create_fn = void *(*)(struct prodconf *, struct control *, int32_t);

// Extends OpticsTest with a bus wait, the param map's lifetime, simulated lens controllers and a
// temperature service. SetUp makes the param map before the base setup, and TearDown frees it
// after the base teardown, so the map outlives everything the base fixture holds.
class LensModelTest : public OpticsTest
{
      protected:
	void SetUp() override
	{
		// The guards register their limits with the process's bus connection.
		ASSERT_TRUE(dbus_proxy_wait_for_bus(30000));
		ASSERT_EQ(0, param_map_init());
		OpticsTest::SetUp();
		// Every test starts with no simulated controllers and adds its own with
		// simsoc_lens_mcu_add at bus 1 or 4, address 0x43.
		simsoc_lens_mcu_reset();
	}
	void TearDown() override
	{
		OpticsTest::TearDown();
		param_map_free();
		// Resetting again after teardown keeps a controller or its recorded writes from reaching
		// the next test; the temperature service is stopped last, after the blocks that registered
		// with it are gone.
		simsoc_lens_mcu_reset();
		service_.stop();
	}
	// Returns the controller's recorded writes as text, one "address=value" line per write in the
	// order written. The expectations compare against whole strings such as
	// "0x105=67\n0x205=67\n", so both order and count matter.
	std::string writes(simsoc_lens_mcu *mcu)
	{
		return take_text(simsoc_lens_mcu_writes(mcu));
	}
	// Drains queued parameter changes one at a time until none are pending. Any change callbacks,
	// such as the C40x43 focus correction, therefore run before the next assertion.
	static void deliver()
	{
		while (param_changes_pending())
			param_distribute_callback_one_change();
	}
	// Gives -100 both as the starting value and when the read fails, so -100 means "not
	// published". For example, the T5285 case has type false and expects -100 for CamBlockType.
	int32_t param(uint32_t id, int32_t stream_id)
	{
		int32_t v = -100;
		if (param_get_int(id, stream_id, &v) != 0)
			return -100;
		return v;
	}

      public:
	// Public so that the free function make_model can hand the fixture's settings and engine to a
	// model's create function.
	prodconf *conf()
	{
		return conf_;
	}
	control *engine()
	{
		return engine_;
	}

      protected:
	// Started per test as service_.start(7, 25.0) when a guard is expected. registration_list then
	// gives the limits a block registered, in registration order.
	TemperatureService service_;
};

// The models, their lens ids (-1: none to answer), whether they need a
// settings section to be made, their controller's bus, what their check
// writes, whether it publishes CamBlockType and CamBlockError, their
// guard (sensor, start, stop; sensor -1: none) and their first trace mode.
struct ModelCase {
	// Also names the settings section, and, without its "camblock_" prefix, the test's name and
	// the prefix of keys such as "tamron_df031n_temp_sensor".
	const char *module;
	create_fn create;
	// Models with -1 get 99 written as their id instead, so any id check they make sees a value
	// that matches none of them.
	int id;
	bool needs_section;
	unsigned bus;
	// Empty for models whose check writes nothing; otherwise the exact writes expected right after
	// create.
	const char *check_writes;
	bool type;
	// The test writes 5 to register 0x002 and expects CamBlockError to read 5 when this is true,
	// or -100 when it is false.
	bool error;
	// start is registered first with below set and stop second without it; for example, DF020NL
	// registers -17 below and -24 not below on sensor 2.
	int sensor, start, stop;
	uint32_t trace_mode;
	// The C50x1485 is the only case here without an ircut.
	bool ircut;
};

// Shared by the DF010NL, DF020NL, DF024NL, T5285 and T5390 cases.
const char *const common_writes = "0x105=67\n0x205=67\n";
const char *const df031n_writes = "0x105=67\n0x1005=67\n0x205=67\n0x30b=64\n";

// Each model appears once, in the same order as the table list in
// EveryModelsCurvesRiseWithTheCurveNumber.
const ModelCase model_cases[] = {
    {"camblock_tamron_df010nl", prodconf_camblock_tamron_df010nl_create, 0, false, 1, common_writes, true,
     true, -1, 0, 0, 1, true},
    {"camblock_tamron_df020nl", prodconf_camblock_tamron_df020nl_create, 2, true, 1, common_writes, true,
     true, 2, -17, -24, 1, true},
    {"camblock_tamron_df024nl", prodconf_camblock_tamron_df024nl_create, 6, true, 1, common_writes, true,
     true, 2, -17, -24, 1, true},
    {"camblock_tamron_de011n", prodconf_camblock_tamron_de011n_create, -1, false, 1, "", true, true, 2, -12,
     -17, 1, true},
    {"camblock_tamron_df031n", prodconf_camblock_tamron_df031n_create, 8, true, 1, df031n_writes, true, false,
     1, -30, -32, 1, true},
    {"camblock_tamron_df023q", prodconf_camblock_tamron_df023q_create, 4, false, 4, "", true, false, 1, -22,
     -27, 1, true},
    {"camblock_cbc_r18", prodconf_camblock_cbc_r18_create, 11, false, 4, "", true, false, 0, -7, -12, 1,
     true},
    {"camblock_ricom_af02812db_icr", prodconf_camblock_ricom_af02812db_icr_create, -1, false, 1, "", true,
     true, 2, -15, -19, 1, true},
    {"camblock_canon_c40x43", prodconf_camblock_canon_c40x43_create, 14, false, 1,
     "0x20b=0\n0x10b=0\n0x100b=0\n", true, false, 1, -30, -32, 3, true},
    {"camblock_canon_c50x1485", prodconf_camblock_canon_c50x1485_create, 22, true, 1, "", true, false, 1, -28,
     -30, 1, false},
    {"camblock_cbc_tsf2_9z2813bhrw_f5", prodconf_camblock_cbc_tsf2_9z2813bhrw_f5_create, -1, false, 1, "",
     true, true, 2, -27, -30, 1, true},
    {"camblock_tamron_df034n", prodconf_camblock_tamron_df034n_create, 16, true, 1,
     "0x105=67\n0x1005=67\n0x205=67\n0x30b=96\n", true, false, 1, -30, -32, 1, true},
    {"camblock_unionoptech_t5285", prodconf_camblock_unionoptech_t5285_create, 10, true, 1, common_writes,
     false, true, -1, 0, 0, 1, true},
    {"camblock_unionoptech_t5377q", prodconf_camblock_unionoptech_t5377q_create, 17, true, 1,
     "0x105=67\n0x205=67\n0x30d=1\n0xe01=1\n0x306=1610\n", true, false, 1, -27, -29, 1, true},
    {"camblock_unionoptech_t5390", prodconf_camblock_unionoptech_t5390_create, 25, true, 1, common_writes,
     true, false, 1, -27, -29, 1, true},
    {"camblock_evetar_e5350a", prodconf_camblock_evetar_e5350a_create, -1, false, 1, "", true, true, 3, -35,
     -40, 1, true},
    {"camblock_ytot_yt50011db_icr", prodconf_camblock_ytot_yt50011db_icr_create, -1, false, 1, "", true, true,
     3, -30, -31, 1, true},
    {"camblock_cbc_nsf2_3z5915bmrw_f5", prodconf_camblock_cbc_nsf2_3z5915bmrw_f5_create, -1, false, 1, "",
     true, true, 2, -27, -30, 1, true},
};

class EveryModel : public LensModelTest, public ::testing::WithParamInterface<ModelCase>
{
};

TEST_P(EveryModel, ItsLensGivesABlockWithItsCheckPublicationsAndGuard)
{
	const ModelCase &c = GetParam();
	// Started before create, so a model's guard finds the service and its two registrations are
	// recorded.
	service_.start(7, 25.0);
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(c.bus, 0x43);
	simsoc_lens_mcu_set(mcu, 0x00C, c.id < 0 ? 99 : (uint16_t)c.id);
	simsoc_lens_mcu_set(mcu, 0x002, 5);
	if (c.needs_section)
		section(c.module, {});
	// Set before create so that models which read the correction at creation find it. The C40x43's
	// expected writes of 0 come from this value.
	ASSERT_EQ(0, param_set_int(PARAM_FOCUS_TEMPERATURE_CORRECTION, 0, 0));
	auto *block = static_cast<camblock *>(c.create(conf_, engine_, 0));
	ASSERT_NE(nullptr, block) << log_.text(DEBUG_ERROR);
	// A created block is always registered at platform index 0, whatever the model.
	EXPECT_EQ(block, platform_get_camblock(plat_, 0));
	EXPECT_EQ(c.check_writes, writes(mcu));
	EXPECT_EQ(c.type ? 1 : -100, param(PARAM_CAMBLOCK_TYPE, 0));
	EXPECT_EQ(c.error ? 5 : -100, param(PARAM_CAMBLOCK_ERROR, 0));
	EXPECT_EQ(c.trace_mode, block->mcu.trace_mode);
	EXPECT_EQ(c.ircut, block->ircut != nullptr);
	EXPECT_NE(nullptr, block->iris);
	EXPECT_EQ(block->iris, platform_get_iris(plat_, 0));
	EXPECT_EQ(block->zoom, platform_get_zoom(plat_, 0));
	EXPECT_EQ(block->focus, platform_get_focus(plat_, 0));
	// Registrations are checked by position: entry 0 is the start limit (below) and entry 1 is the
	// stop limit (above). Models with sensor -1 must register nothing at all.
	std::vector<TemperatureRegistration> r = service_.registration_list();
	if (c.sensor < 0) {
		EXPECT_TRUE(r.empty());
	} else {
		ASSERT_EQ(2u, r.size());
		EXPECT_EQ(c.sensor, r[0].sensor);
		EXPECT_EQ(c.start, r[0].limit);
		EXPECT_TRUE(r[0].below);
		EXPECT_EQ(c.stop, r[1].limit);
		EXPECT_FALSE(r[1].below);
	}
	// Models that go on without settings leave only the reader's note; the
	// DF010NL has no settings to read.
	const bool reads = !c.needs_section && c.create != prodconf_camblock_tamron_df010nl_create;
	EXPECT_EQ(reads ? "Prodconf: unknown item " + std::string(c.module) + "\n" : "",
	          log_.text(DEBUG_ERROR));
}

INSTANTIATE_TEST_SUITE_P(LensModels, EveryModel, ::testing::ValuesIn(model_cases),
                         [](const ::testing::TestParamInfo<ModelCase> &info) {
	                         // Strips the "camblock_" prefix, so the test for
	                         // camblock_tamron_df010nl is named tamron_df010nl.
	                         return std::string(info.param.module + strlen("camblock_"));
                         });

// The generated trace curves of every model rise with the curve number at
// every zoom position and curve set, so that the inverse search finds each
// curve back.
TEST(LensTables, EveryModelsCurvesRiseWithTheCurveNumber)
{
	const lens_tables *all[] = {
	    &lens_tables_tamron_df010nl,
	    &lens_tables_tamron_df020nl,
	    &lens_tables_tamron_df024nl,
	    &lens_tables_tamron_de011n,
	    &lens_tables_tamron_df031n,
	    &lens_tables_tamron_df023q,
	    &lens_tables_cbc_r18,
	    &lens_tables_ricom_af02812db_icr,
	    &lens_tables_canon_c40x43,
	    &lens_tables_canon_c50x1485,
	    &lens_tables_cbc_tsf2_9z2813bhrw_f5,
	    &lens_tables_tamron_df034n,
	    &lens_tables_unionoptech_t5285,
	    &lens_tables_unionoptech_t5377q,
	    &lens_tables_unionoptech_t5390,
	    &lens_tables_evetar_e5350a,
	    &lens_tables_ytot_yt50011db_icr,
	    &lens_tables_cbc_nsf2_3z5915bmrw_f5,
	};
	for (const lens_tables *t : all) {
		camblock_trace *trace = camblock_trace_new(&t->trace);
		ASSERT_NE(nullptr, trace);
		// The last zoom position must be four times the last word index. For example, 100 words
		// give 396 as the final zoom position.
		const int32_t last = 4 * (t->trace.word_count - 1);
		EXPECT_EQ(last, t->zoom_positions[t->zoom_count - 1]);
		for (int32_t set = 0; set < t->trace.set_count; set++) {
			// Probes both ends, a third of the way, and just past the middle, which lands between
			// table points.
			for (int32_t zoom : {0, 1, last / 3, last / 2 + 3, last}) {
				SCOPED_TRACE(testing::Message()
				             << "words " << t->trace.word_count << " zoom " << zoom);
				uint32_t before = 0;
				for (int32_t curve = 0; curve < t->trace.curve_count; curve++) {
					// Curves are addressed in steps of 512 (curve << 9), so curve 3 asks for
					// distance index 1536. The inverse search must return exactly that index, not
					// a neighbour.
					uint32_t p =
					    camblock_trace_focus_position(trace, zoom, curve << 9, set, 0);
					if (curve > 0) {
						EXPECT_GT(p, before) << "curve " << curve;
					}
					EXPECT_EQ(curve << 9, camblock_trace_distance_index(trace, zoom,
					                                                    (int32_t)p, set));
					before = p;
				}
			}
		}
		// Across each model's zoom table, magnification strictly rises and the focal model
		// strictly falls.
		for (int32_t z = 1; z < t->zoom_count; z++) {
			EXPECT_GT(t->magnifications[z], t->magnifications[z - 1]);
			EXPECT_LT(t->focal_model[z], t->focal_model[z - 1]);
		}
		camblock_trace_free(trace);
	}
}

TEST_F(LensModelTest, AWrongLensLeavesNothingBehindAndTheOldSwitchBack)
{
	// Saved so that the failed create can be checked for restoring the day/night switch it had
	// before.
	auto *previous = plat_->daynight_switch;
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
	// The DF024NL case answers id 6; id 4 makes the check refuse the lens.
	simsoc_lens_mcu_set(mcu, 0x00C, 4);
	section("camblock_tamron_df024nl", {});
	EXPECT_EQ(nullptr, prodconf_camblock_tamron_df024nl_create(conf_, engine_, 0));
	EXPECT_EQ("Failed to open camblock i2c device or wrong optics attached\n"
	          "Failed to set up camblock tamron df024nl\n",
	          log_.text(DEBUG_ERROR));
	EXPECT_EQ(nullptr, platform_get_camblock(plat_, 0));
	EXPECT_EQ(nullptr, platform_get_iris(plat_, 0));
	EXPECT_EQ(nullptr, platform_get_zoom(plat_, 0));
	EXPECT_EQ(nullptr, platform_get_focus(plat_, 0));
	EXPECT_EQ(nullptr, platform_get_ircut(plat_, 0));
	EXPECT_EQ(previous, plat_->daynight_switch);
	// A refused lens gets no writes; the check writes happen only after the id matches.
	EXPECT_EQ("", writes(mcu));
}

TEST_F(LensModelTest, TheDf010nlKeepsItsBlockWhateverTheLensAnswers)
{
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
	simsoc_lens_mcu_set(mcu, 0x00C, 4);
	// Created for stream 1, yet the block reports stream 0 and sits at index 0. It also logs the
	// open failure without giving up.
	auto *block = static_cast<camblock *>(prodconf_camblock_tamron_df010nl_create(conf_, engine_, 1));
	ASSERT_NE(nullptr, block);
	EXPECT_EQ(0, block->stream_id);
	EXPECT_EQ(block, platform_get_camblock(plat_, 0));
	EXPECT_EQ("Failed to open camblock i2c device or wrong optics attached\n", log_.text(DEBUG_ERROR));
}

TEST_F(LensModelTest, ModelsThatGiveUpWithoutSettingsMakeNothing)
{
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
	simsoc_lens_mcu_set(mcu, 0x00C, 6);
	// No section is given, so create stops at reading the settings and never reads the id
	// register; the read count of 0 below proves that.
	EXPECT_EQ(nullptr, prodconf_camblock_tamron_df024nl_create(conf_, engine_, 0));
	EXPECT_EQ("Prodconf: unknown item camblock_tamron_df024nl\nFailed to read prodconf from file\n",
	          log_.text(DEBUG_ERROR));
	EXPECT_EQ(nullptr, platform_get_camblock(plat_, 0));
	EXPECT_EQ(0u, simsoc_lens_mcu_reads(mcu, 0x00C));
}

TEST_F(LensModelTest, TheDf023qWithoutSettingsUsesTheFourthBusAndSensorOne)
{
	service_.start(7, 25.0);
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(4, 0x43);
	simsoc_lens_mcu_set(mcu, 0x00C, 4);
	auto *block = static_cast<camblock *>(prodconf_camblock_tamron_df023q_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, block);
	// The device path follows the bus the controller was added on: bus 4 gives /dev/i2c-4.
	EXPECT_STREQ("/dev/i2c-4", block->mcu.device->path);
	EXPECT_EQ(0x43, block->mcu.address);
	// The id is read exactly once during create.
	EXPECT_EQ(1u, simsoc_lens_mcu_reads(mcu, 0x00C));
	std::vector<TemperatureRegistration> r = service_.registration_list();
	ASSERT_EQ(2u, r.size());
	EXPECT_EQ(1, r[0].sensor);
	// The three slots this lens does without.
	EXPECT_EQ(nullptr, block->get_lens_distortion);
	EXPECT_EQ(nullptr, block->frame_report);
	EXPECT_EQ(nullptr, block->capture_mode_changed);
}

TEST_F(LensModelTest, TheFocusInfinityMarginSetsTheFarLimitAndIndexAndP)
{
	// far_limit and min_index grow linearly with the margin: -205 and -64 per unit, so 16 gives
	// -3280 and -1024, and 8 gives half of both. p is 1640 for any nonzero margin here and 0 at
	// margin 0.
	const struct {
		const char *margin;
		int32_t far_limit, min_index, p;
	} cases[] = {{"16", -3280, -1024, 1640}, {"0", 0, 0, 0}, {"8", -1640, -512, 1640}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.margin);
		// Each case needs a fresh controller, because the block of the previous case is removed
		// but its controller would otherwise stay on bus 1.
		simsoc_lens_mcu_reset();
		simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
		simsoc_lens_mcu_set(mcu, 0x00C, 8);
		prodconf_node *s =
		    section("camblock_tamron_df031n", {{"tamron_df031n_focus_inf_margin", c.margin},
		                                       {"tamron_df031n_temp_sensor", "-1"}});
		auto *block =
		    static_cast<camblock *>(prodconf_camblock_tamron_df031n_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, block);
		EXPECT_EQ(c.far_limit, block->mcu.far_limit);
		EXPECT_EQ(c.min_index, block->mcu.min_index);
		EXPECT_EQ(c.min_index, block->mcu.far_index);
		// max_index and near_limit do not depend on the margin; only the far side moves.
		EXPECT_EQ(3072, block->mcu.max_index);
		EXPECT_EQ(16384, block->mcu.near_limit);
		EXPECT_EQ(c.p, block->mcu.trace->dioptres_per_curve);
		// A negative temperature sensor makes no guard.
		EXPECT_EQ(nullptr, block->temperature_guard);
		// Removed before the next create, so that the next block takes index 0 again.
		platform_remove_all_camblock(plat_, 0);
		(void)s;
		// The settings are replaced rather than changed, so the next case's section starts from
		// nothing.
		prodconf_free(conf_);
		conf_ = prodconf_new();
	}
}

TEST_F(LensModelTest, TheCanonC40x43WritesItsFocusCorrectionNowAndOnEveryChange)
{
	service_.start(7, 25.0);
	simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
	simsoc_lens_mcu_set(mcu, 0x00C, 14);
	// Not set yet: the registers get 0.
	auto *block = static_cast<camblock *>(prodconf_camblock_canon_c40x43_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, block);
	// The correction was set only in the other test, so here create reads nothing and writes 0 to
	// all three registers.
	EXPECT_EQ("0x20b=0\n0x10b=0\n0x100b=0\n", writes(mcu));
	// The first line comes from the missing section and the second from the unreadable correction
	// parameter.
	EXPECT_EQ("Prodconf: unknown item camblock_canon_c40x43\n"
	          "prodconf_camblock_canon_c40x43_create: Could not read temp comp param!\n",
	          log_.text(DEBUG_ERROR));
	// Cleared so that the next check sees only the writes caused by the change.
	simsoc_lens_mcu_clear_writes(mcu);
	ASSERT_EQ(0, param_set_int(PARAM_FOCUS_TEMPERATURE_CORRECTION, 0, 1));
	deliver();
	EXPECT_EQ("0x20b=1\n0x10b=1\n0x100b=1\n", writes(mcu));
	// Gone with the block.
	platform_remove_all_camblock(plat_, 0);
	simsoc_lens_mcu_clear_writes(mcu);
	ASSERT_EQ(0, param_set_int(PARAM_FOCUS_TEMPERATURE_CORRECTION, 0, 0));
	deliver();
	// After removal, a change produces no writes, so the block's change callback went away with
	// it.
	EXPECT_EQ("", writes(mcu));
}

// A model's block on a fresh controller that answers its id.
camblock *make_model(LensModelTest &t, simsoc_lens_mcu **mcu, create_fn create, const char *module,
                     uint16_t id)
{
	// Resetting first means the new controller is the only one, and earlier cases leave no writes
	// behind.
	simsoc_lens_mcu_reset();
	*mcu = simsoc_lens_mcu_add(1, 0x43);
	simsoc_lens_mcu_set(*mcu, 0x00C, id);
	(void)t;
	auto *block = static_cast<camblock *>(create(t.conf(), t.engine(), 0));
	// Writes are cleared only on success, so callers see just what they trigger afterwards. On
	// failure the create's own writes stay visible.
	if (block)
		simsoc_lens_mcu_clear_writes(*mcu);
	(void)module;
	return block;
}

TEST_F(LensModelTest, MotorTimingVariantsAsRegisterTables)
{
	const struct {
		create_fn create;
		const char *module;
		uint16_t id;
		// speed goes into the zoom before the timing call; the models' results depend on it, on
		// the frame rate and on sync.
		int32_t speed, frame_rate, sync;
		const char *writes;
	} cases[] = {
	    // T2: the frame-rate register from 60 unclamped, 64 while synchronised.
	    {prodconf_camblock_tamron_df031n_create, "camblock_tamron_df031n", 8, 16384, 30, 0,
	     "0x103=128\n0x104=30\n0xe00=0\n0x304=48\n"},
	    {prodconf_camblock_tamron_df031n_create, "camblock_tamron_df031n", 8, 16384, 60, 2,
	     "0x103=128\n0x104=0\n0xe00=1\n0xe01=2\n0x304=64\n"},
	    // T3: 0x304 and 0x30B from their tables, or 64 and 96 while synchronised.
	    {prodconf_camblock_tamron_df034n_create, "camblock_tamron_df034n", 16, 16384, 25, 0,
	     "0x103=107\n0x104=35\n0xe00=0\n0x304=56\n0x30b=104\n"},
	    {prodconf_camblock_tamron_df034n_create, "camblock_tamron_df034n", 16, 16384, 30, 3,
	     "0x103=128\n0x104=30\n0xe00=1\n0xe01=3\n0x304=64\n0x30b=96\n"},
	    {prodconf_camblock_unionoptech_t5390_create, "camblock_unionoptech_t5390", 25, 16384, 30, 3,
	     "0x103=128\n0x104=30\n0xe00=1\n0xe01=1\n0x304=64\n0x30b=96\n"},
	    // T4: the speed alone, rounded half up to 0..128.
	    {prodconf_camblock_canon_c40x43_create, "camblock_canon_c40x43", 14, 8256, 30, 2, "0x103=65\n"},
	    // T5: computed from the frame rate; a zero frame rate makes every quotient 0.
	    {prodconf_camblock_unionoptech_t5377q_create, "camblock_unionoptech_t5377q", 17, 16384, 30, 0,
	     "0x103=65\n0x104=10\n0x304=2\n0x30b=48\n0xe00=0\n"},
	    {prodconf_camblock_unionoptech_t5377q_create, "camblock_unionoptech_t5377q", 17, 16384, 60, 2,
	     "0x103=32\n0x104=5\n0x304=96\n0x30b=40\n0xe00=1\n"},
	    {prodconf_camblock_unionoptech_t5377q_create, "camblock_unionoptech_t5377q", 17, 16384, 0, 0,
	     "0x103=0\n0x104=0\n0x304=65535\n0x30b=48\n0xe00=0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.module << " " << c.frame_rate << " fps, sync " << c.sync);
		// Builds the key from the module, for example "unionoptech_t5390_temp_sensor" set to -1,
		// so no case registers a guard.
		section(c.module, {{std::string(c.module + strlen("camblock_")) + "_temp_sensor", "-1"}});
		simsoc_lens_mcu *mcu = nullptr;
		// Created after the section, so each model reads its own settings, and with writes
		// cleared, so only the timing writes are compared.
		camblock *block = make_model(*this, &mcu, c.create, c.module, c.id);
		ASSERT_NE(nullptr, block);
		block->zoom->speed = c.speed;
		// As a worked case, the C40x43 at speed 8256 gets 8256 × 128 / 16384 = 64.5, which rounds
		// half up to 65.
		EXPECT_EQ(0, camblock_set_motor_timing(block, c.frame_rate, c.sync));
		EXPECT_EQ(c.writes, writes(mcu));
		// Every kind of object the block registered is removed, so the next model's create finds
		// index 0 free.
		platform_remove_all_camblock(plat_, 0);
		platform_remove_all_iris(plat_, 0);
		platform_remove_all_zoom(plat_, 0);
		platform_remove_all_focus(plat_, 0);
		platform_remove_all_ircut(plat_, 0);
		// Fresh settings keep one model's section from being read by the next.
		prodconf_free(conf_);
		conf_ = prodconf_new();
	}
}

TEST_F(LensModelTest, TheApertureRisesTowardsTeleByRampOrTable)
{
	service_.start(7, 25.0);
	section("camblock_tamron_df024nl", {});
	simsoc_lens_mcu *mcu = nullptr;
	camblock *block = make_model(*this, &mcu, prodconf_camblock_tamron_df024nl_create, "", 6);
	ASSERT_NE(nullptr, block);
	zoom_object *z = block->zoom;
	iris *i = block->iris;
	const lens_tables &t = lens_tables_tamron_df024nl;
	const int32_t first = t.zoom_positions[0], last = t.zoom_positions[t.zoom_count - 1];
	// The probes are clamped into the zoom's mechanical range, since update_aperture rejects
	// positions outside it.
	for (int32_t at : {std::max(first, z->mech_min), (first + last) / 2, std::min(last, z->mech_max)}) {
		SCOPED_TRACE(at);
		z->position = at;
		ASSERT_EQ(0, block->update_aperture(block));
		// The DF024NL adds a linear ramp up to 0.9 × 16384 at the last table position. At the
		// midpoint that is about 7372.8 on top of the table value.
		double ramp = 0.9 * 16384 * (at - first) / (last - first);
		EXPECT_NEAR(t.apertures[0] + ramp, i->F_table[0], 1.0);
		EXPECT_NEAR(t.apertures[100] + ramp, i->F_table[100], 1.0);
		// open_F always follows the first entry of the updated F table.
		EXPECT_EQ(i->F_table[0], i->open_F);
	}
	// The model's table itself never changes.
	EXPECT_EQ(t.apertures[0], block->mcu.apertures[0]);
	// One step past either mechanical end returns -2, checked on both sides.
	z->position = z->mech_max + 1;
	EXPECT_EQ(-2, block->update_aperture(block));
	z->position = z->mech_min - 1;
	EXPECT_EQ(-2, block->update_aperture(block));

	// Only the camblock and the iris are removed before the DF031N is made.
	platform_remove_all_camblock(plat_, 0);
	platform_remove_all_iris(plat_, 0);
	section("camblock_tamron_df031n", {{"tamron_df031n_temp_sensor", "-1"}});
	block = make_model(*this, &mcu, prodconf_camblock_tamron_df031n_create, "", 8);
	ASSERT_NE(nullptr, block);
	const lens_tables &u = lens_tables_tamron_df031n;
	int looked = 0;
	// The DF031N adds a per-position offset from its table instead of a ramp. Table positions
	// outside the mechanical range are skipped, but at least two of the three must be checked.
	for (int k : {0, u.zoom_count / 2, u.zoom_count - 1}) {
		if (u.zoom_positions[k] < block->zoom->mech_min ||
		    u.zoom_positions[k] > block->zoom->mech_max)
			continue;
		SCOPED_TRACE(k);
		block->zoom->position = u.zoom_positions[k];
		ASSERT_EQ(0, block->update_aperture(block));
		EXPECT_EQ(u.apertures[0] + u.aperture_offsets[k], block->iris->F_table[0]);
		looked++;
	}
	EXPECT_GE(looked, 2);
}

// DF031N: temperature sensor 0 is a sensor (only a negative one makes no
// guard); dome settings 1, 2, 5 and 6 (DOME_TOLVESK) make a dome, 7
// (DOME_NARBU) and 0 none; a focus register reading 0 at the check is a
// position.
TEST_F(LensModelTest, TheDf031nSettingsAtTheirEnds)
{
	const struct {
		const char *sensor;
		const char *dome;
		bool guard;
		bool has_dome;
	} cases[] = {{"0", "DOME_TOLVESK", true, true},
	             {"-1", "DOME_NARBU", false, false},
	             {"-1", "DOME_QUORVAL", false, true},
	             {"-1", "DOME_NONE", false, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sensor << " " << c.dome);
		// Added on every pass, because the settings and their constants are replaced at the end of
		// each case.
		const std::pair<const char *, intptr_t> domes[] = {
		    {"DOME_NONE", 0}, {"DOME_QUORVAL", 1}, {"DOME_TOLVESK", 6}, {"DOME_NARBU", 7}};
		for (auto &d : domes)
			prodconf_add_constant(conf_, d.first, d.second);
		// Restarted each case because it is stopped at the end of the one before, which empties
		// its registrations.
		service_.start(7, 25.0);
		simsoc_lens_mcu_reset();
		simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(1, 0x43);
		simsoc_lens_mcu_set(mcu, 0x00C, 8);
		// Register 0x200 is set to 0 before create; the focus value read from it must come out as
		// 0, marked as a position.
		simsoc_lens_mcu_set(mcu, 0x200, 0);
		section("camblock_tamron_df031n", {{"tamron_df031n_temp_sensor", c.sensor},
		                                   {"tamron_df031n_dome_compensation", c.dome}});
		auto *block =
		    static_cast<camblock *>(prodconf_camblock_tamron_df031n_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, block);
		EXPECT_EQ(c.guard, block->temperature_guard != nullptr);
		std::vector<TemperatureRegistration> r = service_.registration_list();
		EXPECT_EQ(c.guard ? 2u : 0u, r.size());
		if (!r.empty()) {
			EXPECT_EQ(0, r[0].sensor);
		}
		EXPECT_EQ(c.has_dome, block->dome != nullptr);
		EXPECT_EQ(0, block->focus->value);
		EXPECT_EQ(1, block->focus->value_is_position);
		platform_remove_all_camblock(plat_, 0);
		// Stopped after the block is removed, so the next case counts only its own registrations.
		service_.stop();
		prodconf_free(conf_);
		conf_ = prodconf_new();
	}
}
} // namespace
