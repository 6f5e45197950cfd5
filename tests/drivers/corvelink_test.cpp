// The FPD-Link bridge module against a simulated dual deserializer, its
// serializers and the sensors behind them.
#include <algorithm>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include <simkernel/chips.h>
#include <simkernel/sim.h>
#include <simkernel/vendor_sim.h>

#include "corvelink.h"
#include "driver_tables.h"
#include "driver_test_util.h"

using simk::Access;
using simk::Trace;

namespace
{

// D is the deserializer address in 8-bit form; wherever the simulated bus or a client needs an
// address it is shifted right by one, so 0x7A is attached at 0x3D. The probe test expects 0x7A as
// des_addr for bridge index 0.
constexpr uint8_t D = 0x7A;  // deserializer of bridge 0
// S0 and S1 equal the ser_alias values the probe gives bridge index 0 (0x80 + 2 * index and 0x8A +
// 2 * index), so these simulated serializers answer exactly where bridge 0 sends its serializer
// traffic.
constexpr uint8_t S0 = 0x80; // serializer aliases of bridge 0
constexpr uint8_t S1 = 0x8A;

// Builds adapter 0 with the deserializer and both serializers attached, all recording into one
// shared trace. Tests load the module and then drive bridge 0 through the ops table it registered.
// TearDown checks that every bridge was unregistered and every allocation freed.
class CorvelinkTest : public ::testing::Test
{
      protected:
	// Several tests call simk::reset() and SetUp() again inside a loop, so this must rebuild every
	// device and take a new allocation baseline rather than rely on state left from construction.
	void SetUp() override
	{
		simk::reset();
		// Taken right after the reset, this count is the baseline that TearDown and the probe
		// tests compare against.
		allocs_ = simk::kmalloc_live();
		client_ = nullptr;
		adap_ = simk::i2c_adapter_new(0);
		des_ = std::make_unique<simk::FpdDeserializer>(D, &trace_);
		des_->set_id("UB954");
		// Other tests overwrite this register with 0x00 when the link must not lock, or 0x04 when
		// it locks but does not pass.
		des_->set_reg(0x04, 0x0C); // locked and passing
		ser_[0] = std::make_unique<simk::Reg8Device>(S0, &trace_);
		ser_[1] = std::make_unique<simk::Reg8Device>(S1, &trace_);
		ser_[0]->set_id("UB953");
		ser_[1]->set_id("UB953");
		// The shift drops the low bit of each 8-bit address, so these three devices sit at 0x3D,
		// 0x40 and 0x45 on the bus.
		simk::i2c_attach(adap_, D >> 1, des_.get());
		simk::i2c_attach(adap_, S0 >> 1, ser_[0].get());
		simk::i2c_attach(adap_, S1 >> 1, ser_[1].get());
	}

	void TearDown() override
	{
		// Only exits a module that is still loaded; tests that exit it themselves clear loaded_ so
		// it is not exited twice.
		if (loaded_)
			sim_module_exit();
		EXPECT_TRUE(simk::vin_bridges().empty()) << "bridges left registered";
		EXPECT_EQ(allocs_, simk::kmalloc_live()) << "records left allocated";
	}

	// The board's client exists first; loading the module probes it.
	void load(long id = 3)
	{
		// The id parameter must be set before init, because init probes the client and the probe
		// reads it.
		simk::param_set("id", id);
		// The client is made only once per fixture run; in loops, sim_module_exit unbinds it and
		// the next sim_module_init probes the same client again.
		if (!client_)
			client_ = simk::i2c_client_new(adap_, D >> 1, "corvelink",
			                               simk::of_node_new("ti,corvelink"));
		// A fatal assertion here returns only from load, not from the test, and loaded_ then stays
		// false. Init can return 0 even when the probe fails, as the failed-probe test shows.
		ASSERT_EQ(0, sim_module_init());
		loaded_ = true;
	}

	corvelink *bridge(size_t n = 0)
	{
		// The cast gives the right record only while brg sits at offset zero of corvelink. at()
		// throws for a missing bridge, which gtest reports as a failure instead of a stray read.
		return reinterpret_cast<corvelink *>(simk::vin_bridges().at(n).brg);
	}
	vors_vin_brg *brg(size_t n = 0)
	{
		return simk::vin_bridges().at(n).brg;
	}
	const vors_vin_brg_ops *ops()
	{
		// Always the ops of bridge 0; each test calls it only while that bridge is registered.
		return simk::vin_bridges().at(0).ops;
	}

	// Probes bridge 0 and brings up the ports of mask, then forgets the trace.
	void bring_up(u32 mask)
	{
		// The low byte of the id parameter is bridge 0's port mask (id 0x0103 gives ports 3, and
		// id 2 gives port 2), so one value serves as both the id and the mask.
		load(mask);
		brg()->sensor_addr[0] = 0x20;
		brg()->sensor_addr[1] = 0x30;
		// ASSERT here aborts only bring_up; a test whose bring-up failed still runs its own checks
		// against a half-initialised bridge.
		ASSERT_EQ(0, ops()->hw_init(brg(), mask));
		// Clearing both trace and log means later expectations see only the accesses and messages
		// of the operation under test.
		trace_.clear();
		simk::log_clear();
	}

	size_t allocs_ = 0;
	bool loaded_ = false;
	i2c_adapter *adap_ = nullptr;
	i2c_client *client_ = nullptr;
	Trace trace_;
	std::unique_ptr<simk::FpdDeserializer> des_;
	std::unique_ptr<simk::Reg8Device> ser_[2];
};

// ---- module and probe ---------------------------------------------------------

TEST_F(CorvelinkTest, ParametersAndModuleInfo)
{
	// Each row is a module parameter: its type, default, description and permissions. The
	// descriptions are compared character for character, so any edit to a parameter's text breaks
	// this test.
	struct P {
		const char *name, *type;
		long def;
		const char *desc;
	};
	const P table[] = {
	    {"io_1p8", "bool", 1, "i2c voltage level seletion(only for ds90ub953/935)"},
	    {"fsync_gpio", "int", 1, "indicate serializer gpio to output fsync"},
	    {"sen_rst_gpio", "int", 3, "indicate serializer gpio for sensor reset"},
	    {"aeq", "bool", 1, "turn AEQ on/off"},
	    {"dts_addr", "bool", 0, "load SERDES i2c address from dts"},
	    {"test_mode", "int", 0, "test pattern enable, 1: Deserializer 2: Serializer"},
	    {"override_bc_freq", "int", 25, "Back channel frequency (10: 10 MHz, 25: 25 MHz, 50: 50 MHz)"},
	    {"stp_mode", "bool", 1, "Use Shielded twisted pair(STP) mode"},
	    {"mode", "int", 255,
	     "FPD-Linke input mode 0: CSI mode 1: RAW 12 LF 2: RAW 12 HF 3: RAW10 0xFF: From MODE pin"},
	    {"vinc_id", "int", 0x3210, "indicate which vin controller is bind to"},
	    {"id", "int", 2, "channel ID 0x01~0x0F, bit map"},
	};
	for (const P &p : table) {
		SCOPED_TRACE(p.name);
		EXPECT_EQ(p.type, simk::param_type(p.name));
		EXPECT_EQ(p.def, simk::param_get(p.name));
		EXPECT_EQ(p.desc, simk::param_desc(p.name));
		// Every parameter must carry 0644 permissions.
		EXPECT_EQ(0644u, simk::param_perm(p.name));
	}
	EXPECT_EQ("TI CORVELINK DUAL FPD-LINK SERDES bridge", simk::modinfo("description"));
	EXPECT_EQ("Proprietary", simk::modinfo("license"));
}

TEST_F(CorvelinkTest, ProbeCreatesOneBridgePerIdByte)
{
	// Expected values for one bridge: its index, port mask, deserializer address and VIN
	// controller number.
	struct Expect {
		u32 index, ports;
		u8 des;
		u32 vinc;
	};
	struct Case {
		long id, vinc_id;
		std::vector<Expect> bridges;
	};
	// The id is read byte by byte from the low end, and each nonzero byte makes a bridge whose
	// index is the byte position and whose port mask is the byte value. For example, 0x02030001
	// has bytes 01, 00, 03, 02, giving indices 0, 2 and 3; the zero byte is skipped. VIN
	// controllers take the vinc_id nibbles in creation order, so index 1 under 0x0054 gets 4. Even
	// indices use deserializer 0x7A and odd ones 0x60.
	const Case cases[] = {
	    {2, 0x3210, {{0, 2, 0x7A, 0}}},
	    {0x0103, 0x3210, {{0, 3, 0x7A, 0}, {1, 1, 0x60, 1}}},
	    {0x02030001, 0x3210, {{0, 1, 0x7A, 0}, {2, 3, 0x7A, 1}, {3, 2, 0x60, 2}}},
	    {0x0300, 0x0054, {{1, 3, 0x60, 4}}},
	    {0, 0x3210, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << c.id);
		simk::param_set("vinc_id", c.vinc_id);
		load(c.id);
		// Even id 0, which makes no bridge, must still leave the client bound.
		EXPECT_TRUE(simk::i2c_client_bound(client_));
		ASSERT_EQ(c.bridges.size(), simk::vin_bridges().size());
		for (size_t n = 0; n < c.bridges.size(); n++) {
			const Expect &e = c.bridges[n];
			corvelink *cl = bridge(n);
			u32 i = e.index;
			EXPECT_EQ(1u, simk::vin_bridges()[n].nr_vin);
			EXPECT_STREQ("corvelink", cl->brg.name);
			EXPECT_EQ(i, cl->index);
			EXPECT_EQ(i, cl->brg.id);
			EXPECT_EQ(e.vinc, cl->brg.vinc_id);
			EXPECT_EQ(e.ports, cl->port_mask);
			EXPECT_EQ(e.ports, cl->cur_mask);
			EXPECT_EQ(e.des, cl->des_addr);
			EXPECT_EQ(e.des, cl->dbg_addr);
			EXPECT_EQ(25000000u, cl->brg.clk);
			// The aliases step by two per index, and the sensor pair by four. Index 2 thus gets
			// serializers 0x84 and 0x8E, broadcast 0xB4 and sensors 0x9A and 0x9C.
			EXPECT_EQ(0x80 + 2 * i, cl->ser_alias[0]);
			EXPECT_EQ(0x8A + 2 * i, cl->ser_alias[1]);
			EXPECT_EQ(0xB0 + 2 * i, cl->sen_alias_bc);
			EXPECT_EQ(0x92 + 4 * i, cl->sen_alias[0]);
			EXPECT_EQ(0x94 + 4 * i, cl->sen_alias[1]);
			EXPECT_EQ(client_, cl->client);
			EXPECT_NE(nullptr, cl->brg.sensor_ops);
			EXPECT_NE(nullptr, cl->brg.vin_cfg);
		}
		// unloading takes every bridge back from the framework
		sim_module_exit();
		loaded_ = false;
		EXPECT_TRUE(simk::vin_bridges().empty());
		EXPECT_EQ(allocs_, simk::kmalloc_live());
	}
}

TEST_F(CorvelinkTest, DeviceTreeAddressWhenAsked)
{
	// With dts_addr set, every bridge takes its deserializer address from the client's own address
	// instead of the per-index defaults.
	simk::param_set("dts_addr", 1);
	simk::param_set("id", 0x0101);
	ASSERT_EQ(0, sim_module_init());
	loaded_ = true;
	// Here the client is made after init, so it is probed when it is created; 0x34 in 8-bit form
	// is the 0x68 checked below.
	client_ = simk::i2c_client_new(adap_, 0x34, "corvelink", simk::of_node_new("ti,corvelink"));
	ASSERT_EQ(2u, simk::vin_bridges().size());
	EXPECT_EQ(0x68, bridge(0)->des_addr);
	EXPECT_EQ(0x68, bridge(1)->des_addr);
}

TEST_F(CorvelinkTest, FailedProbeLeavesNothingRegistered)
{
	// alloc_fail picks which allocation fails and register_fail which bridge registration fails.
	// With id 0x0103 two bridges are made; allocations 1 to 3 belong to the first bridge and 4 and
	// 6 to the second, as the rows name them.
	struct Case {
		const char *what;
		int alloc_fail, register_fail;
		const char *message;
	};
	const Case cases[] = {
	    {"bridge record", 1, 0, nullptr},
	    {"sensor ops", 2, 0, "VIN: No memory: sensor ops!\n"},
	    {"vin cfg", 3, 0, "VIN: No memory: vin cfg!\n"},
	    {"second bridge's record", 4, 0, nullptr},
	    {"second bridge's vin cfg", 6, 0, "VIN: No memory: vin cfg!\n"},
	    {"first registration", 0, 1, nullptr},
	    {"second registration", 0, 2, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		simk::log_clear();
		if (c.alloc_fail)
			simk::kmalloc_fail_nth(c.alloc_fail);
		if (c.register_fail)
			simk::vin_fail_register_brg(c.register_fail, -EBUSY);
		load(0x0103);
		// Whatever step fails, even after the first bridge is registered, the probe must leave the
		// client unbound, no bridge registered and no record allocated.
		EXPECT_FALSE(simk::i2c_client_bound(client_));
		EXPECT_TRUE(simk::vin_bridges().empty());
		EXPECT_EQ(allocs_, simk::kmalloc_live());
		if (c.message) {
			EXPECT_TRUE(simk::log_contains(c.message, 3));
		}
		sim_module_exit();
		loaded_ = false;
	}
	// probe numbering starts afresh: the next bridge is VIN controller 0
	load(1);
	// Controller 0 being handed out again shows that the failed probes gave back the numbers they
	// had taken.
	EXPECT_EQ(0u, bridge()->brg.vinc_id);
}

// A client that goes and comes back must not take a VIN controller that a
// bridge of another client still holds.
TEST_F(CorvelinkTest, ReprobeKeepsOtherClientsVinControllers)
{
	simk::param_set("vinc_id", 0x3210);
	// The fixture client gets controller 0; the second client, made at 0x3D, gets controller 1.
	load(1);
	i2c_client *second =
	    simk::i2c_client_new(adap_, 0x3d, "corvelink", simk::of_node_new("ti,corvelink"));
	ASSERT_EQ(2u, simk::vin_bridges().size());
	EXPECT_EQ(0u, bridge(0)->brg.vinc_id);
	EXPECT_EQ(1u, bridge(1)->brg.vinc_id);

	simk::i2c_client_unbind(client_);
	ASSERT_EQ(1u, simk::vin_bridges().size());
	// On rebind, the first client must take the number it freed, not one still held by the second
	// client. The numbers are sorted because the order of registration after a rebind is not
	// fixed.
	simk::i2c_client_rebind(client_);
	ASSERT_EQ(2u, simk::vin_bridges().size());
	std::vector<u32> vincs;
	for (size_t n = 0; n < 2; n++)
		vincs.push_back(bridge(n)->brg.vinc_id);
	std::sort(vincs.begin(), vincs.end());
	EXPECT_EQ((std::vector<u32>{0, 1}), vincs);

	// Too few controller numbers left: the probe fails and holds none.
	simk::param_set("id", 0x01010101);
	simk::i2c_client_unbind(second);
	simk::i2c_client_rebind(second);
	EXPECT_TRUE(simk::i2c_client_bound(second));
	// Four nonzero id bytes give the second client four bridges; with the first client's one
	// bridge that makes five.
	ASSERT_EQ(5u, simk::vin_bridges().size());
	i2c_client *third = simk::i2c_client_new(adap_, 0x3e, "corvelink", simk::of_node_new("ti,corvelink"));
	// The third client's probe fails and adds no bridge, so the count stays at five.
	EXPECT_FALSE(simk::i2c_client_bound(third));
	EXPECT_EQ(5u, simk::vin_bridges().size());
	EXPECT_TRUE(simk::log_contains("VIN: No free VIN controller!\n", 3));
}

// ---- link bring-up ------------------------------------------------------------

TEST_F(CorvelinkTest, HwInitTraceForTwoPorts)
{
	load(3);
	brg()->sensor_addr[0] = 0x20;
	brg()->sensor_addr[1] = 0x30;
	// Register presets are put in place after the probe but before hw_init, which reads them while
	// setting up the ports.
	des_->set_reg(0xB3, 0x09);
	des_->set_port_reg(0, 0x6D, 0x04); // coax strapped: STP clears it
	des_->set_port_reg(1, 0x6D, 0x01);
	trace_.clear();

	EXPECT_EQ(0, ops()->hw_init(brg(), 3));

	// The whole trace, reads included, is compared with the table in driver_tables, so any added,
	// dropped or reordered access fails the test.
	EXPECT_EQ(driver_tables::corvelink_hw_init_two_ports(D, S0, S1), trace_);
	// Both simulated serializers report UB953, so both ser_kind slots hold the UB953 kind. chip_id
	// comes from the id that the deserializer reports.
	EXPECT_EQ(CORVELINK_SER_UB953, bridge()->ser_kind[0]);
	EXPECT_EQ(CORVELINK_SER_UB953, bridge()->ser_kind[1]);
	EXPECT_STREQ("UB954", bridge()->chip_id);
}

TEST_F(CorvelinkTest, HwInitCableRateAndInputMode)
{
	// Each case sets the parameters and device-tree properties, the strapped port value, and the
	// expected values of port registers 0x6D and 0x58 and of input_mode after hw_init.
	struct Case {
		const char *what;
		long mode, bc, dts, stp;
		uint8_t strapped; // port register 0x6D before
		uint32_t dt_word; // 0: no mode in the device tree
		bool dt_stp;
		uint8_t cfg, bcc; // 0x6D and 0x58 after
		uint32_t input_mode;
	};
	// A forced mode replaces the strapped mode, and the device-tree word wins over the parameter
	// when dts_addr is set (0x20000000 gives mode 2). STP off sets 0x04 on top of the mode (0x01
	// becomes 0x05), and the device-tree STP flag clears it. Register 0x58 starts at 0x03; an
	// unknown rate keeps those low bits and gives 0x43.
	const Case cases[] = {
	    {"strapped mode stays", 255, 25, 0, 1, 0x01, 0, false, 0x01, 0x45, 1},
	    {"mode equal to the strap", 1, 25, 0, 1, 0x01, 0, false, 0x01, 0x45, 1},
	    {"CSI forced", 0, 25, 0, 1, 0x01, 0, false, 0x00, 0x46, 0},
	    {"RAW10 forced", 3, 25, 0, 1, 0x01, 0, false, 0x03, 0x40, 3},
	    {"coax", 255, 25, 0, 0, 0x01, 0, false, 0x05, 0x45, 1},
	    {"10 MHz back channel", 255, 10, 0, 1, 0x01, 0, false, 0x01, 0x42, 1},
	    {"50 MHz back channel", 255, 50, 0, 1, 0x01, 0, false, 0x01, 0x46, 1},
	    {"unknown rate leaves it", 255, 33, 0, 1, 0x01, 0, false, 0x01, 0x43, 1},
	    {"device tree mode", 255, 25, 1, 1, 0x01, 0x20000000, false, 0x02, 0x40, 2},
	    {"device tree mode over the parameter", 0, 25, 1, 1, 0x01, 0x30000000, false, 0x03, 0x40, 3},
	    {"device tree STP", 255, 25, 1, 0, 0x05, 0, true, 0x01, 0x45, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Reset and SetUp per case so devices, parameters and the allocation baseline start fresh;
		// the module is exited at the end of each case, so loaded_ is never set here.
		simk::reset();
		SetUp();
		simk::param_set("mode", c.mode);
		simk::param_set("override_bc_freq", c.bc);
		simk::param_set("dts_addr", c.dts);
		simk::param_set("stp_mode", c.stp);
		simk::param_set("id", 1);
		ASSERT_EQ(0, sim_module_init());
		device_node *np = simk::of_node_new("ti,corvelink");
		if (c.dt_word)
			simk::of_set_u32(np, "ti,mode", c.dt_word);
		if (c.dt_stp)
			simk::of_set_flag(np, "ti,stp-mode");
		client_ = simk::i2c_client_new(adap_, D >> 1, "corvelink", np);
		// Set after the client exists and before hw_init, because hw_init is what reads and
		// rewrites these registers.
		des_->set_port_reg(0, 0x6D, c.strapped);
		des_->set_port_reg(0, 0x58, 0x03);
		EXPECT_EQ(0, ops()->hw_init(brg(), 1));
		EXPECT_EQ(c.cfg, des_->port_reg(0, 0x6D));
		EXPECT_EQ(c.bcc, des_->port_reg(0, 0x58));
		EXPECT_EQ(c.input_mode, bridge()->input_mode);
		sim_module_exit();
	}
}

TEST_F(CorvelinkTest, HwInitWithoutAdaptiveEqualizer)
{
	simk::param_set("aeq", 0);
	load(1);
	trace_.clear();
	EXPECT_EQ(0, ops()->hw_init(brg(), 1));
	Trace eq;
	// Only writes to 0xD4 and 0xD5 are kept. With aeq off they must be exactly these three writes,
	// in this order.
	for (auto &a : writes_of(trace_))
		if (a.reg == 0xD4 || a.reg == 0xD5)
			eq.push_back(a);
	const Trace expected = {{'W', D, 0xD4, 0x00}, {'W', D, 0xD4, 0x01}, {'W', D, 0xD5, 0xF0}};
	EXPECT_EQ(expected, eq);
}

TEST_F(CorvelinkTest, HwInitTestPatterns)
{
	// The two fifteen-value tables differ only in their second byte. Each value goes out as a
	// pair: the index from 1 to 15 into 0xB1, then the value into 0xB2.
	const uint8_t des_v[15] = {0x01, 0x83, 0x1E, 0x0F, 0x00, 0x01, 0xE0, 0x02,
	                           0xD0, 0x04, 0x1A, 0x0C, 0x67, 0x21, 0x0A};
	const uint8_t ser_v[15] = {0x01, 0x33, 0x1E, 0x0F, 0x00, 0x01, 0xE0, 0x02,
	                           0xD0, 0x04, 0x1A, 0x0C, 0x67, 0x21, 0x0A};

	// deserializer pattern: written after the port set-up, no wait for a link
	simk::param_set("test_mode", 1);
	// Without a link lock, the deserializer pattern must still be written and no lock failure
	// logged.
	des_->set_reg(0x04, 0);
	load(1);
	trace_.clear();
	EXPECT_EQ(0, ops()->hw_init(brg(), 1));
	Trace expected = {{'W', D, 0x70, 0x1E}, {'W', D, 0xB0, 0x00}};
	for (int n = 1; n <= 15; n++) {
		expected.push_back({'W', D, 0xB1, (uint32_t)n});
		expected.push_back({'W', D, 0xB2, des_v[n - 1]});
	}
	Trace w = writes_of(trace_);
	ASSERT_GE(w.size(), 32u);
	// 32 writes: one to 0x70, one to 0xB0, then 15 pairs. They must be the last writes of hw_init.
	EXPECT_EQ(expected, Trace(w.end() - 32, w.end()));
	EXPECT_FALSE(simk::log_contains("Link locked fail!"));
	sim_module_exit();
	loaded_ = false;

	// serializer pattern: after the serializer is found
	simk::param_set("test_mode", 2);
	// The serializer pattern needs the serializer to be found, so the lock is restored before
	// loading.
	des_->set_reg(0x04, 0x0C);
	load(1);
	trace_.clear();
	EXPECT_EQ(0, ops()->hw_init(brg(), 1));
	expected = {{'W', S0, 0xB0, 0x00}};
	for (int n = 1; n <= 15; n++) {
		expected.push_back({'W', S0, 0xB1, (uint32_t)n});
		expected.push_back({'W', S0, 0xB2, ser_v[n - 1]});
	}
	w = writes_of(trace_);
	ASSERT_GE(w.size(), 31u);
	// 31 writes to S0: one to 0xB0 and 15 pairs, again the last ones hw_init makes.
	EXPECT_EQ(expected, Trace(w.end() - 31, w.end()));
}

TEST_F(CorvelinkTest, HwInitRefusesMoreThanTwoLinks)
{
	load(3);
	// Mask 4 names a port past the two and 7 names three ports. hw_init returns the mask it was
	// given, except for 0, without touching the bus.
	for (u32 mask : {0u, 4u, 7u}) {
		simk::log_clear();
		trace_.clear();
		// no port at all cannot be told by its mask, so it is an error code
		EXPECT_EQ(mask ? (int)mask : -EINVAL, ops()->hw_init(brg(), mask));
		EXPECT_TRUE(trace_.empty());
		EXPECT_TRUE(simk::log_contains("#qvd_error# corvelink_hw_init(", 3));
		EXPECT_TRUE(simk::log_contains("): VIN: corvelink can only support max 2 links!\n", 3));
	}
}

TEST_F(CorvelinkTest, HwInitRefusesAnotherChip)
{
	des_->set_id("UB960");
	load(3);
	trace_.clear();
	EXPECT_EQ(3, ops()->hw_init(brg(), 3));
	// The chip check reads five id characters after one write, then stops, and hw_init returns the
	// mask unchanged to mark every port as failed.
	const Trace expected = {
	    {'W', D, 0x01, 0x03}, {'R', D, 0xF1, 'U'}, {'R', D, 0xF2, 'B'},
	    {'R', D, 0xF3, '9'},  {'R', D, 0xF4, '6'}, {'R', D, 0xF5, '0'},
	};
	EXPECT_EQ(expected, trace_);
}

TEST_F(CorvelinkTest, HwInitLinkLockFails)
{
	des_->set_reg(0x04, 0x00);
	load(3);
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(3, ops()->hw_init(brg(), 3));
	// Time is measured on the simulated clock, so the limits are exact rather than subject to host
	// speed.
	uint64_t waited_ms = (simk::now_ns() - t0) / 1000000;
	// 100 jiffies of polling every millisecond
	EXPECT_GE(waited_ms, 1000u);
	EXPECT_LE(waited_ms, 1020u);
	EXPECT_TRUE(simk::log_contains("VIN: Link locked fail!\n", 3));
	EXPECT_TRUE(simk::log_contains("VIN: [0]No serializer link!\n", 3));
}

TEST_F(CorvelinkTest, StoppingEndsAccessAndWaits)
{
	load(3);
	// With stopping set, each op ends without bus access: hw_init and confirm_stream return the
	// mask, the read returns -1 and the callback returns 0.
	brg()->stopping = 1;
	trace_.clear();
	EXPECT_EQ(3, ops()->hw_init(brg(), 3));
	EXPECT_EQ(3, ops()->confirm_stream(brg(), 3));
	u32 val = 5;
	EXPECT_EQ(-1, ops()->read_chan_reg(brg(), 1, 0x3000, &val));
	EXPECT_EQ(0, ops()->irq_callback(brg()));
	EXPECT_TRUE(trace_.empty());
	// a stop is no link failure
	EXPECT_FALSE(simk::log_contains("Link locked fail!"));
	EXPECT_FALSE(simk::log_contains("Link pass fail!"));

	// a stop that comes while waiting for the lock ends the wait at once
	class StoppingDes : public simk::FpdDeserializer
	{
	      public:
		using FpdDeserializer::FpdDeserializer;
		int *stop = nullptr;
		int polls = 0;

	      protected:
		// Sets the bridge's stopping flag on the fifth read of register 0x04, so the lock wait
		// must check stopping between polls.
		uint8_t read_reg(uint8_t r) override
		{
			if (r == 0x04 && ++polls == 5)
				*stop = 1;
			return FpdDeserializer::read_reg(r);
		}
	} slow(D, &trace_);
	slow.set_id("UB954");
	slow.stop = &brg()->stopping;
	// The test relies on attaching at D's address taking over from des_; the last statement puts
	// des_ back before slow, a local, goes out of scope.
	simk::i2c_attach(adap_, D >> 1, &slow);
	brg()->stopping = 0;
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(3, ops()->hw_init(brg(), 3));
	EXPECT_EQ(5, slow.polls);
	// Five polls one millisecond apart: the wait ends right after the poll that set stopping.
	EXPECT_EQ(5u, (simk::now_ns() - t0) / 1000000); // one poll a millisecond
	EXPECT_FALSE(simk::log_contains("Link locked fail!"));
	simk::i2c_attach(adap_, D >> 1, des_.get());
}

TEST_F(CorvelinkTest, HwInitUb934LocksOnPortStatus)
{
	des_->set_id("UB934");
	des_->set_reg(0x04, 0x00);
	// On UB934 register 0x04 stays zero, so the lock has to come from this port status register.
	des_->set_port_reg(0, 0x4D, 0x01);
	load(1);
	EXPECT_EQ(0, ops()->hw_init(brg(), 1));
	EXPECT_STREQ("UB934", bridge()->chip_id);
}

// ---- clocks, configuration and stream -------------------------------------------

TEST_F(CorvelinkTest, SerializerClockTable)
{
	struct Case {
		u32 clk;
		long bc;
		uint8_t m, n;
	};
	// For each pixel clock and back-channel rate, the values expected in registers 0x06 and 0x07
	// of both serializers. At 24 MHz the first stays 0x43 while the second follows the rate: 25,
	// 62 and 125 for 10, 25 and 50 MHz.
	const Case cases[] = {
	    {24000000, 10, 0x43, 25}, {24000000, 25, 0x43, 62}, {24000000, 50, 0x43, 125},
	    {25000000, 25, 65, 40},   {27000000, 25, 155, 250}, {30000000, 25, 67, 100},
	    {37125000, 25, 73, 242},
	};
	bring_up(3);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.clk);
		// The rate parameter is changed between calls, so set_clk_si must read it on every call.
		simk::param_set("override_bc_freq", c.bc);
		trace_.clear();
		EXPECT_EQ(0, ops()->set_clk_si(brg(), 3, c.clk));
		Trace mn;
		for (auto &a : writes_of(trace_))
			if (a.reg == 0x06 || a.reg == 0x07)
				mn.push_back(a);
		const Trace expected = {
		    {'W', S0, 0x06, c.m}, {'W', S0, 0x07, c.n}, {'W', S1, 0x06, c.m}, {'W', S1, 0x07, c.n}};
		EXPECT_EQ(expected, mn);
	}

	trace_.clear();
	// An unsupported clock is only logged: the call still returns 0 and writes no divider
	// register.
	EXPECT_EQ(0, ops()->set_clk_si(brg(), 1, 26000000));
	EXPECT_TRUE(simk::log_contains("VIN: clock 26000000 hasn't been supported yet\n", 3));
	for (auto &a : trace_)
		EXPECT_NE(0x06u, a.reg);

	simk::param_set("test_mode", 1);
	trace_.clear();
	// With the deserializer test pattern on, set_clk_si makes no bus access at all.
	EXPECT_EQ(0, ops()->set_clk_si(brg(), 3, 27000000));
	EXPECT_TRUE(trace_.empty());
}

TEST_F(CorvelinkTest, SensorResetThroughSerializerGpios)
{
	ser_[1]->set_id("UB913");
	bring_up(3);
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(0, ops()->set_clk_si(brg(), 3, 27000000));
	// The whole sequence, reset pulses included, takes 30 ms on the simulated clock.
	EXPECT_EQ(30u, (simk::now_ns() - t0) / 1000000);
	// Only the UB953 gets the divider writes; the UB913 behind port 1 gets only its own GPIO
	// writes.
	const Trace expected = {
	    {'W', S0, 0x06, 155},
	    {'W', S0, 0x07, 250},
	    // DS90UB953, GPIO 3: output enabled, driven low, then high
	    {'W', S0, 0x0E, 0x80},
	    {'W', S0, 0x0D, 0x00},
	    {'W', S0, 0x0E, 0x80},
	    {'W', S0, 0x0D, 0x08},
	    // DS90UB913: fsync GPIO 1 low, then reset GPIO 3 low and high
	    {'W', S1, 0x0D, 0x10},
	    {'W', S1, 0x0E, 0x10},
	    {'W', S1, 0x0E, 0x90},
	};
	EXPECT_EQ(expected, writes_of(trace_));
}

// Serializer GPIOs 0 to 3 can be driven; a negative number means none, and 4
// is out of range: logged, nothing written.
TEST_F(CorvelinkTest, SerializerGpioNumbers)
{
	ser_[1]->set_id("UB913");
	bring_up(3);
	struct Case {
		long sen_rst, fsync;
		Trace gpio_writes; // to registers 0x0D and 0x0E
		bool out_of_range;
	};
	// GPIO 0 on the UB953 gives 0x10 and 0x01, where GPIO 3 gave 0x80 and 0x08, so each value
	// moves left by the GPIO number. A negative number writes nothing and logs nothing.
	const Case cases[] = {
	    {0,
	     0,
	     {{'W', S0, 0x0E, 0x10},
	      {'W', S0, 0x0D, 0x00},
	      {'W', S0, 0x0E, 0x10},
	      {'W', S0, 0x0D, 0x01},
	      {'W', S1, 0x0D, 0x01},
	      {'W', S1, 0x0D, 0x01},
	      {'W', S1, 0x0D, 0x09}},
	     false},
	    {-1, -1, {}, false},
	    {4, 4, {}, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "sen_rst_gpio " << c.sen_rst << ", fsync_gpio " << c.fsync);
		simk::param_set("sen_rst_gpio", c.sen_rst);
		simk::param_set("fsync_gpio", c.fsync);
		// Both GPIO registers are cleared each case, so every case's read-modify-write starts from
		// zero.
		for (auto &ser : ser_) {
			ser->set_reg(0x0D, 0);
			ser->set_reg(0x0E, 0);
		}
		simk::log_clear();
		trace_.clear();
		EXPECT_EQ(0, ops()->set_clk_si(brg(), 3, 27000000));
		Trace gpio;
		for (auto &a : writes_of(trace_))
			if (a.reg == 0x0D || a.reg == 0x0E)
				gpio.push_back(a);
		EXPECT_EQ(c.gpio_writes, gpio);
		// Only the out-of-range case may log the message.
		EXPECT_EQ(c.out_of_range, simk::log_contains("VIN: gpio id is out of range:4\n", 3));
	}
}

TEST_F(CorvelinkTest, VinConfigSetsSerializerLanes)
{
	bring_up(3);
	vorsalind_vin_config *cfg = brg()->vin_cfg;
	struct Case {
		u32 clk_mode, lanes;
		uint8_t reg2;
	};
	// From 0x01, register 0x02 becomes 0x51 for clock mode 0 with two lanes, 0x31 for mode 1 with
	// four lanes and 0x41 for mode 2 with one lane.
	for (const Case &c : {Case{0, 2, 0x51}, Case{1, 4, 0x31}, Case{2, 1, 0x41}}) {
		cfg->interface_type = VORSALIND_VIN_IF_MIPI;
		cfg->clk_mode = c.clk_mode;
		cfg->lanes = c.lanes;
		ser_[0]->set_reg(0x02, 0x01);
		EXPECT_EQ(0, ops()->vin_config(brg(), 1));
		EXPECT_EQ(c.reg2, ser_[0]->reg(0x02));
	}
	cfg->interface_type = VORSALIND_VIN_IF_PARALLEL;
	trace_.clear();
	EXPECT_EQ(0, ops()->vin_config(brg(), 3));
	EXPECT_TRUE(writes_of(trace_).empty());
	// A parallel sensor gets no write, and the message appears once for each of the two ports.
	EXPECT_EQ(2, simk::log_count("VIN: DS90UB953 can only support MIPI sensor!\n"));
}

TEST_F(CorvelinkTest, VoutConfigTrace)
{
	des_->set_port_reg(0, 0x6D, 0x03); // strapped RAW10
	bring_up(1);
	vorsalind_vin_config *cfg = brg()->vin_cfg;
	cfg->data_format = 2;
	cfg->interface_type = VORSALIND_VIN_IF_PARALLEL;
	cfg->sync_flags = 0x1;
	cfg->lanes = 2;
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(0, ops()->vout_config(brg(), 1));
	// vout_config waits 11 ms in all on the simulated clock.
	EXPECT_EQ(11u, (simk::now_ns() - t0) / 1000000);
	// With data format 2 the raw-input write to 0xBC appears; the read-modify-writes of 0x7C, 0x23
	// and 0xD9 show up as read and write pairs.
	const Trace expected = {
	    {'W', D, 0x4C, 0x01}, {'W', D, 0xBC, 0x00}, {'W', D, 0x4B, 0x1E}, {'W', D, 0x7C, 0xE0},
	    {'W', D, 0x70, 0x1E}, {'R', D, 0x7C, 0xE0}, {'W', D, 0x7C, 0xE1}, {'R', D, 0x23, 0x00},
	    {'W', D, 0x23, 0x81}, {'R', D, 0xD9, 0x00}, {'W', D, 0xD9, 0x01}, {'W', D, 0x1F, 0x00},
	    {'W', D, 0x33, 0x23}, {'W', D, 0x21, 0x01}, {'W', D, 0x20, 0x20},
	};
	EXPECT_EQ(expected, trace_);
}

TEST_F(CorvelinkTest, VoutConfigBothPortsDefaultLanes)
{
	bring_up(3);
	vorsalind_vin_config *cfg = brg()->vin_cfg;
	cfg->interface_type = VORSALIND_VIN_IF_MIPI;
	cfg->lanes = 0;
	EXPECT_EQ(0, ops()->vout_config(brg(), 3));
	const Trace expected = {
	    {'W', D, 0x4C, 0x01}, {'W', D, 0x23, 0x81}, {'W', D, 0xD9, 0x01}, {'W', D, 0x4C, 0x12},
	    {'W', D, 0x23, 0x83}, {'W', D, 0xD9, 0x01}, {'W', D, 0x1F, 0x00}, {'W', D, 0x33, 0x03},
	    {'W', D, 0x21, 0x08}, {'W', D, 0x20, 0x00},
	};
	EXPECT_EQ(expected, writes_of(trace_));

	// the single-port deserializer only lets the framework know
	strcpy(bridge()->chip_id, "UB934");
	brg()->out_format = 7;
	trace_.clear();
	EXPECT_EQ(0, ops()->vout_config(brg(), 3));
	EXPECT_TRUE(trace_.empty());
	EXPECT_EQ(0u, brg()->out_format);
}

// Only the data-format codes 2 and 3 set up the deserializer's raw input.
TEST_F(CorvelinkTest, VoutConfigRawInputForFormats2And3)
{
	bring_up(1);
	vorsalind_vin_config *cfg = brg()->vin_cfg;
	cfg->interface_type = VORSALIND_VIN_IF_MIPI;
	cfg->lanes = 4;
	for (u32 format : {1u, 2u, 3u, 4u}) {
		SCOPED_TRACE(format);
		cfg->data_format = format;
		trace_.clear();
		EXPECT_EQ(0, ops()->vout_config(brg(), 1));
		bool raw = false;
		// The raw input is detected by any write to 0xBC; formats 1 and 4 must make none.
		for (auto &a : writes_of(trace_))
			raw |= a.reg == 0xBC;
		EXPECT_EQ(format == 2 || format == 3, raw);
	}
}

// GPIOs are forwarded only when the sensor behind port 1 answers with its id.
TEST_F(CorvelinkTest, ConfirmStreamForwardsOnlyForTheSensorsId)
{
	// 0x47 is the accepted id, 0x46 and 0x48 are its neighbours, and -1 means no sensor attached
	// at all.
	for (int id : {0x47, 0x46, 0x48, -1}) {
		SCOPED_TRACE(id);
		// Reset and SetUp per case so GPIO forwarding done in one case cannot carry over into the
		// next.
		simk::reset();
		SetUp();
		// 0x94 is bridge 0's second sensor alias; the device is attached at its 7-bit form 0x4A
		// and holds its id in register 0x7A46.
		simk::Reg16Device sensor(0x94, &trace_);
		if (id >= 0) {
			sensor.set_reg(0x7A46, (uint32_t)id);
			simk::i2c_attach(adap_, 0x4A, &sensor);
		}
		bring_up(3);
		EXPECT_EQ(0, ops()->confirm_stream(brg(), 3));
		bool forwarded = false;
		for (auto &a : writes_of(trace_))
			forwarded |= a.addr == D && a.reg == 0x0F;
		EXPECT_EQ(id == 0x47, forwarded);
		sim_module_exit();
		loaded_ = false;
	}
}

TEST_F(CorvelinkTest, ConfirmStreamForwardsGpiosOnce)
{
	simk::Reg16Device sensor(0x94, &trace_);
	sensor.set_reg(0x7A46, 0x47);
	simk::i2c_attach(adap_, 0x4A, &sensor);
	bring_up(3);

	EXPECT_EQ(0, ops()->confirm_stream(brg(), 3));
	// The first call reads the sensor id and then sets up forwarding port by port, each port after
	// its 0x4C write, with read-modify-writes on the deserializer and on each serializer.
	const Trace expected = {
	    {'W', D, 0x7D, 0x3B},  {'R', D, 0x04, 0x0C},  {'R', 0x94, 0x7A46, 0x47}, {'R', D, 0x0F, 0x00},
	    {'W', D, 0x0F, 0x00},  {'W', D, 0x4C, 0x01},  {'R', D, 0x10, 0x00},      {'W', D, 0x10, 0x21},
	    {'R', S0, 0x0E, 0x00}, {'W', S0, 0x0E, 0x02}, {'R', S0, 0x33, 0x00},     {'W', S0, 0x33, 0x02},
	    {'W', D, 0x4C, 0x12},  {'R', D, 0x10, 0x21},  {'W', D, 0x10, 0x25},      {'R', S1, 0x0E, 0x00},
	    {'W', S1, 0x0E, 0x02}, {'R', S1, 0x33, 0x00}, {'W', S1, 0x33, 0x02},
	};
	EXPECT_EQ(expected, trace_);
	EXPECT_EQ(1, simk::corvelink_gpio_probes());

	trace_.clear();
	EXPECT_EQ(0, ops()->confirm_stream(brg(), 3));
	// On the second call only the status and id reads happen, and the GPIO probe count stays at
	// one.
	const Trace again = {{'W', D, 0x7D, 0x3B}, {'R', D, 0x04, 0x0C}, {'R', 0x94, 0x7A46, 0x47}};
	EXPECT_EQ(again, trace_);
	EXPECT_EQ(1, simk::corvelink_gpio_probes());

	EXPECT_EQ(0, ops()->hw_close(brg()));
	// The second hw_close must not remove the GPIOs again.
	EXPECT_EQ(0, ops()->hw_close(brg()));
	EXPECT_EQ(1, simk::corvelink_gpio_removes());
}

TEST_F(CorvelinkTest, ConfirmStreamPassFailure)
{
	ser_[0]->set_id("UB913");
	simk::Reg16Device sensor(0x94, &trace_);
	sensor.set_reg(0x7A46, 0x47);
	simk::i2c_attach(adap_, 0x4A, &sensor);
	bring_up(1);
	// Set after bring_up, so hw_init saw a passing link and only confirm_stream sees the failure.
	des_->set_reg(0x04, 0x04); // locked, not passing
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(1, ops()->confirm_stream(brg(), 1));
	// The pass wait lasts between 100 and 120 ms before confirm_stream gives up and returns the
	// port mask.
	EXPECT_GE((simk::now_ns() - t0) / 1000000, 100u);
	EXPECT_LE((simk::now_ns() - t0) / 1000000, 120u);
	EXPECT_TRUE(simk::log_contains("VIN: Link pass fail!\n", 3));
	// the parallel serializer cannot forward GPIs; its message has no line feed
	bool found = false;
	for (auto &l : simk::log_lines())
		found |= l.text.size() >= 33 &&
		         l.text.compare(l.text.size() - 33, 33, "ds90ub913/933 doesn't support GPI") == 0;
	EXPECT_TRUE(found);
	// The GPIO probe still runs once, although the link did not pass and the UB913 cannot forward.
	EXPECT_EQ(1, simk::corvelink_gpio_probes());
}

TEST_F(CorvelinkTest, StatusBits)
{
	bring_up(3);
	u32 status = 0;
	EXPECT_EQ(0, ops()->get_status(brg(), 1, &status));
	EXPECT_EQ(0u, status);

	simk::i2c_detach(adap_, S1 >> 1);
	status = 0;
	// With S1 gone, port 2 reports status 4.
	EXPECT_EQ(0, ops()->get_status(brg(), 2, &status));
	EXPECT_EQ(4u, status);

	// every port but 1 names the second port
	status = 0;
	EXPECT_EQ(0, ops()->get_status(brg(), 0, &status));
	EXPECT_EQ(4u, status);

	// A wrong first id character gives status 2 after one access, so the id check stops at the
	// first mismatch.
	des_->set_reg(0xF1, 'X');
	status = 0;
	trace_.clear();
	EXPECT_EQ(0, ops()->get_status(brg(), 1, &status));
	EXPECT_EQ(2u, status);
	EXPECT_EQ(1u, trace_.size());
}

TEST_F(CorvelinkTest, InterruptCallbackReadsPortStatus)
{
	bring_up(3);
	// Status 0x03 is read once and then the stored 0x00, so the callback reads both ports and then
	// sees the status clear.
	des_->script(0x24, {0x03});
	EXPECT_EQ(0, ops()->irq_callback(brg()));
	const Trace expected = {
	    {'R', D, 0x24, 0x03}, {'W', D, 0x4C, 0x01}, {'R', D, 0x4D, 0x00}, {'R', D, 0x4E, 0x00},
	    {'R', D, 0x7A, 0x00}, {'W', D, 0x4C, 0x12}, {'R', D, 0x4D, 0x00}, {'R', D, 0x4E, 0x00},
	    {'R', D, 0x7A, 0x00}, {'R', D, 0x24, 0x00},
	};
	EXPECT_EQ(expected, trace_);

	// a status that never clears ends the callback all the same
	des_->set_reg(0x24, 0x01);
	trace_.clear();
	EXPECT_EQ(0, ops()->irq_callback(brg()));
	int status_reads = 0;
	for (auto &a : trace_)
		status_reads += a.reg == 0x24;
	// A status that stays set is read 16 times; the callback then logs and still returns 0.
	EXPECT_EQ(16, status_reads);
	EXPECT_TRUE(simk::log_contains("VIN: interrupt status does not clear\n", 3));
}

// ---- sensor access through the link -------------------------------------------------

TEST_F(CorvelinkTest, ChannelWritesTargetAndBytes)
{
	struct Case {
		const char *what;
		long id;
		u32 chan_mask, reg, val, count;
		uint8_t addr_w, val_w;
		uint16_t target;
		std::vector<uint8_t> bytes;
		uint16_t flags;
	};
	// Two ports with mask 3 or an unknown mask, and any mask with a single port, go to the
	// broadcast alias 0x58; a single port of two goes to its own alias. Addresses are sent high
	// byte first, and 2-byte values likewise, repeated count times. 1-byte values take count bytes
	// of val, low first: 0xCCBBAA with count 3 gives AA BB CC. Bit 31 of reg asks for
	// I2C_M_IGNORE_NAK and is dropped from the address bytes.
	const Case cases[] = {
	    {"both ports: broadcast", 3, 3, 0x3012, 0x1234, 1, 2, 2, 0x58, {0x30, 0x12, 0x12, 0x34}, 0},
	    {"port 0 of two", 3, 1, 0x3012, 0x1234, 1, 2, 2, 0x49, {0x30, 0x12, 0x12, 0x34}, 0},
	    {"port 1 of two", 3, 2, 0x3012, 0x1234, 1, 2, 2, 0x4A, {0x30, 0x12, 0x12, 0x34}, 0},
	    {"the only port", 1, 1, 0x3012, 0x1234, 1, 2, 2, 0x58, {0x30, 0x12, 0x12, 0x34}, 0},
	    {"other mask", 3, 4, 0x3012, 0x1234, 1, 2, 2, 0x58, {0x30, 0x12, 0x12, 0x34}, 0},
	    {"byte values, low first",
	     3,
	     3,
	     0x3012,
	     0xCCBBAA,
	     3,
	     2,
	     1,
	     0x58,
	     {0x30, 0x12, 0xAA, 0xBB, 0xCC},
	     0},
	    {"byte address", 3, 3, 0x12, 0x34, 1, 1, 1, 0x58, {0x12, 0x34}, 0},
	    {"repeated word", 3, 3, 0x3012, 0x1234, 2, 2, 2, 0x58, {0x30, 0x12, 0x12, 0x34, 0x12, 0x34}, 0},
	    {"no acknowledge expected",
	     3,
	     3,
	     0x80000103,
	     0x01,
	     1,
	     2,
	     2,
	     0x58,
	     {0x01, 0x03, 0x00, 0x01},
	     I2C_M_IGNORE_NAK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		simk::reset();
		SetUp();
		// A device at the broadcast alias and one at each sensor alias, so a write sent to the
		// wrong one shows up as a message where none is expected.
		RawDevice sensors[3];
		const uint16_t at[3] = {0x58, 0x49, 0x4A};
		for (int k = 0; k < 3; k++)
			simk::i2c_attach(adap_, at[k], &sensors[k]);
		load(c.id);
		bridge()->reg_addr_width = c.addr_w;
		bridge()->reg_value_width = c.val_w;
		EXPECT_EQ(0, ops()->write_chan_reg(brg(), c.chan_mask, c.reg, c.val, c.count));
		for (int k = 0; k < 3; k++) {
			if (at[k] != c.target) {
				EXPECT_TRUE(sensors[k].msgs.empty());
				continue;
			}
			ASSERT_EQ(1u, sensors[k].msgs.size());
			EXPECT_EQ(c.bytes, sensors[k].msgs[0].bytes);
			EXPECT_EQ(c.flags, sensors[k].msgs[0].flags);
		}
		sim_module_exit();
		loaded_ = false;
	}
}

TEST_F(CorvelinkTest, ChannelWriteRetriesAndLimits)
{
	RawDevice sensor;
	simk::i2c_attach(adap_, 0x58, &sensor);
	load(3);

	// Two failures then success: two 33 ms waits make 66 ms, and only the successful message is
	// recorded.
	sensor.fail_next = 2;
	uint64_t t0 = simk::now_ns();
	EXPECT_EQ(0, ops()->write_chan_reg(brg(), 3, 0x3012, 1, 1));
	EXPECT_EQ(66u, (simk::now_ns() - t0) / 1000000);
	EXPECT_EQ(1u, sensor.msgs.size());

	sensor.fail_next = 5;
	t0 = simk::now_ns();
	// Five failures allow only three attempts, so -ENXIO comes back after the same 66 ms and two
	// failures are left unused.
	EXPECT_EQ(-ENXIO, ops()->write_chan_reg(brg(), 3, 0x3012, 1, 1));
	EXPECT_EQ(66u, (simk::now_ns() - t0) / 1000000);
	EXPECT_EQ(2, sensor.fail_next); // three attempts

	// nobody home, but the caller said a missing acknowledge is fine
	simk::i2c_detach(adap_, 0x58);
	EXPECT_EQ(0, ops()->write_chan_reg(brg(), 3, 0x80000103, 1, 1));

	// more data than one message holds is refused, not sent
	simk::i2c_attach(adap_, 0x58, &sensor);
	sensor.msgs.clear();
	// Eight 2-byte words need 16 bytes; with 1-byte values a count of 5 is more than the four
	// bytes that val holds.
	EXPECT_EQ(-EINVAL, ops()->write_chan_reg(brg(), 3, 0x3012, 1, 8));
	bridge()->reg_value_width = 1;
	EXPECT_EQ(-EINVAL, ops()->write_chan_reg(brg(), 3, 0x3012, 1, 5));
	EXPECT_TRUE(sensor.msgs.empty());

	brg()->stopping = 1;
	// A stopping bridge refuses the write with -1 and sends nothing.
	EXPECT_EQ(-1, ops()->write_chan_reg(brg(), 3, 0x3012, 1, 1));
	EXPECT_TRUE(sensor.msgs.empty());
}

// One message holds the address and at most 14 bytes of values: seven 2-byte
// words, or with 1-byte values the four bytes of the value argument.
TEST_F(CorvelinkTest, ChannelWriteFillsOneMessage)
{
	RawDevice sensor;
	simk::i2c_attach(adap_, 0x58, &sensor);
	load(3);
	// Seven words fill the 14 value bytes behind the 2 address bytes.
	EXPECT_EQ(0, ops()->write_chan_reg(brg(), 3, 0x3012, 0xABCD, 7));
	ASSERT_EQ(1u, sensor.msgs.size());
	std::vector<uint8_t> words = {0x30, 0x12};
	for (int i = 0; i < 7; i++)
		words.insert(words.end(), {0xAB, 0xCD});
	EXPECT_EQ(words, sensor.msgs[0].bytes);

	bridge()->reg_value_width = 1;
	// Four 1-byte values are val's bytes, low first.
	EXPECT_EQ(0, ops()->write_chan_reg(brg(), 3, 0x3012, 0x44332211, 4));
	ASSERT_EQ(2u, sensor.msgs.size());
	EXPECT_EQ((std::vector<uint8_t>{0x30, 0x12, 0x11, 0x22, 0x33, 0x44}), sensor.msgs[1].bytes);
}

TEST_F(CorvelinkTest, ChannelReads)
{
	RawDevice port0, port1;
	port0.reply = {0x12, 0x34};
	port1.reply = {0xAB, 0xCD};
	simk::i2c_attach(adap_, 0x49, &port0);
	simk::i2c_attach(adap_, 0x4A, &port1);
	load(3);

	u32 val = 99;
	// A read sends the address in one message and then a read message as long as the value width;
	// the reply is assembled high byte first.
	EXPECT_EQ(0, ops()->read_chan_reg(brg(), 1, 0x3000, &val));
	EXPECT_EQ(0x1234u, val);
	ASSERT_EQ(2u, port0.msgs.size());
	EXPECT_EQ((std::vector<uint8_t>{0x30, 0x00}), port0.msgs[0].bytes);
	EXPECT_EQ(I2C_M_RD, port0.msgs[1].flags);
	EXPECT_EQ(2u, port0.msgs[1].bytes.size());

	bridge()->reg_value_width = 1;
	EXPECT_EQ(0, ops()->read_chan_reg(brg(), 2, 0x3000, &val));
	EXPECT_EQ(0xABu, val);

	// Channels 0 and 3 name no single port: the read returns -1 and val is zeroed.
	for (u32 chan : {0u, 3u}) {
		val = 99;
		EXPECT_EQ(-1, ops()->read_chan_reg(brg(), chan, 0x3000, &val));
		EXPECT_EQ(0u, val);
	}
	brg()->stopping = 1;
	val = 99;
	EXPECT_EQ(-1, ops()->read_chan_reg(brg(), 1, 0x3000, &val));
	EXPECT_EQ(0u, val);
}

TEST_F(CorvelinkTest, ChannelReadRetryTiming)
{
	RawDevice sensor;
	sensor.reply = {0x00, 0x47};
	simk::i2c_attach(adap_, 0x49, &sensor);
	load(3);
	u32 val;

	struct Case {
		const char *what;
		int fail_next;
		std::vector<uint64_t> latency;
		int ret;
		uint64_t elapsed_ms;
		size_t msgs; // messages that got through
		u32 val;
	};
	// Each attempt is a write and a read message, and latency_ms gives the delay of each message
	// in turn. A failed attempt waits 33 ms and at most three are made. An attempt slower than 250
	// ms is retried, up to four attempts, and then the last value is returned with 0: four
	// attempts of 300 ms make 1200 ms and 8 messages.
	const Case cases[] = {
	    {"second attempt", 1, {}, 0, 33, 2, 0x47},
	    {"every attempt fails", 100, {}, -ENXIO, 66, 0, 0},
	    {"slow twice, then quick", 0, {300, 0, 300, 0, 10, 0}, 0, 610, 6, 0x47},
	    {"just at the limit", 0, {250, 0}, 0, 250, 2, 0x47},
	    {"always slow gives up", 0, {300, 0, 300, 0, 300, 0, 300, 0, 300, 0}, 0, 1200, 8, 0x47},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sensor.msgs.clear();
		sensor.fail_next = c.fail_next;
		sensor.latency_ms = c.latency;
		val = 99;
		uint64_t t0 = simk::now_ns();
		EXPECT_EQ(c.ret, ops()->read_chan_reg(brg(), 1, 0x7A46, &val));
		EXPECT_EQ(c.elapsed_ms, (simk::now_ns() - t0) / 1000000);
		EXPECT_EQ(c.msgs, sensor.msgs.size());
		EXPECT_EQ(c.val, val);
	}
}

// Debug targets from 0xF0 up are the sensors behind the ports, the channel
// in the low nibble; 0xEF is still a plain I2C address.
TEST_F(CorvelinkTest, DebugTargetEdges)
{
	RawDevice plain, at_f0, broadcast;
	plain.reply = {0x5A};
	at_f0.reply = {0x66};
	simk::i2c_attach(adap_, 0xEF >> 1, &plain);
	simk::i2c_attach(adap_, 0xF0 >> 1, &at_f0);
	simk::i2c_attach(adap_, 0x58, &broadcast);
	bring_up(3);

	u32 val = 0;
	// Register 0xFFFF selects the debug target rather than writing to a device; 0xEF is reached at
	// its 7-bit address 0x77.
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0xFFFF, 0xEF));
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0x12, 0x34));
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0x12, &val));
	EXPECT_EQ(0x5Au, val);
	// One write message, then a read sent as an address message and a reply message: three in all.
	ASSERT_EQ(3u, plain.msgs.size());
	EXPECT_EQ((std::vector<uint8_t>{0x12, 0x34}), plain.msgs[0].bytes);
	EXPECT_EQ((std::vector<uint8_t>{0x12}), plain.msgs[1].bytes);

	// channel 0 names no port: a write goes to every sensor, a read reads nothing
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0xFFFF, 0xF0));
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0x3012, 0x0100));
	ASSERT_EQ(1u, broadcast.msgs.size());
	EXPECT_EQ((std::vector<uint8_t>{0x30, 0x12, 0x01, 0x00}), broadcast.msgs[0].bytes);
	val = 7;
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0x3012, &val));
	EXPECT_EQ(0u, val);
	EXPECT_EQ(3u, plain.msgs.size());
	EXPECT_EQ(1u, broadcast.msgs.size());
	EXPECT_TRUE(at_f0.msgs.empty());
}

TEST_F(CorvelinkTest, DebugAccess)
{
	RawDevice port1;
	port1.reply = {0x00, 0x55};
	simk::i2c_attach(adap_, 0x4A, &port1);
	bring_up(3);

	// default target: the deserializer
	u32 val = 0;
	// With no target chosen, reads go to the deserializer; 0xF1 holds the first character of its
	// id.
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0xF1, &val));
	EXPECT_EQ((u32)'U', val);
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0xFFFF, S0));
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0x06, 0x43));
	EXPECT_EQ(0x43, ser_[0]->reg(0x06));

	// 0xF0 and above: the sensor behind a port
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0xFFFF, 0xF2));
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0x3012, 0x0100));
	ASSERT_EQ(1u, port1.msgs.size());
	EXPECT_EQ((std::vector<uint8_t>{0x30, 0x12, 0x01, 0x00}), port1.msgs[0].bytes);
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0x3012, &val));
	EXPECT_EQ(0x55u, val);
	// Channel 3 names both ports, so a read from it returns 0.
	EXPECT_EQ(0, ops()->dbg_write(brg(), 0, 0xFFFF, 0xF3));
	val = 7;
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0x3012, &val));
	EXPECT_EQ(0u, val);

	// link-error counters of the DS90UB953 ports
	ser_[0]->set_reg(0x52, 0x02);
	ser_[0]->set_reg(0x55, 0x03);
	trace_.clear();
	EXPECT_EQ(0, ops()->dbg_read(brg(), 0, 0xFFFF, &val));
	// Reading register 0xFFFF walks the UB953 ports. On S0 the first counter is nonzero, so two
	// more counters are read and 0x49 is written; S1's first counter reads 0 and nothing follows
	// it.
	const Trace expected = {
	    {'W', D, 0x4C, 0x01},  {'R', S0, 0x52, 0x02}, {'R', S0, 0x55, 0x03}, {'R', S0, 0x56, 0x00},
	    {'W', S0, 0x49, 0x08}, {'W', D, 0x4C, 0x12},  {'R', S1, 0x52, 0x00},
	};
	EXPECT_EQ(expected, trace_);
}

} // namespace
