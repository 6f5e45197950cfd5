// The serial thermal lens block against a scripted lens on a pseudo-terminal:
// the test plays the lens's firmware on the master side and steps the
// block's timeouts by hand.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "optics/camblock.h"
#include "optics/focus_zoom.h"
#include "optics/ircut.h"
#include "optics/iris.h"
#include "optics/thermal_lens.h"
#include "optics_fixture.h"
#include "simsoc_thermal_lens.h"
#include "stepped_timeouts.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Builds a lens frame: a six-byte header with 0x0F first, the sequence at index 1 and the payload
// length at index 4 (bytes 2, 3 and 5 stay 0), then the payload, the CRC low byte first, and 0xF0
// last. A four-byte payload gives 6 + 4 + 3 = 13 bytes, the size the tests expect of a status
// request; an eight-byte one gives 17, the size of a move.
Bytes frame(uint8_t sequence, const Bytes &payload)
{
	Bytes f(6 + payload.size());
	f[0] = 0x0F, f[1] = sequence, f[4] = (uint8_t)payload.size();
	for (size_t i = 0; i < payload.size(); i++)
		f[6 + i] = payload[i];
	// The CRC covers header and payload only, so it is computed before the CRC bytes and the
	// closing byte are appended.
	uint16_t crc = thermal_lens_crc16(f.data(), f.size());
	f.push_back((uint8_t)(crc & 0xFF));
	f.push_back((uint8_t)(crc >> 8));
	f.push_back(0xF0);
	return f;
}

// The answer the lens gives to a request: same header, the code's length.
Bytes answer(const Bytes &request, Bytes payload = {})
{
	// The payload is cut or zero-padded to the answer length the library gives for the request's
	// code at index 6, and its first byte is then overwritten with that code. Callers therefore
	// leave byte 0 of a given payload unused, as status[0] and reply[0] are.
	payload.resize(thermal_lens_answer_payload(request[6]));
	payload[0] = request[6];
	// The answer carries the request's sequence, which the block checks; the "wrong sequence" case
	// breaks exactly this byte.
	return frame(request[1], payload);
}

// The test owns the pty master and plays the lens on it; the block opens the slave by its name as
// its serial port.
class ThermalLensTest : public OpticsTest
{
      protected:
	void SetUp() override
	{
		OpticsTest::SetUp();
		// Routing the block's timeouts into the stepped clock lets each test decide when messages
		// go out; clearing the map drops entries left by an earlier test.
		thermal_lens_set_timeouts(Timeouts::add, Timeouts::remove);
		Timeouts::all().clear();
		char name[64] = {};
		// openpty fills name with the slave's path, which becomes the configured serial_port.
		ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr));
		struct termios raw;
		tcgetattr(master_, &raw);
		// Raw mode on the master passes every byte unchanged and without echo, so line() sees only
		// what the block wrote.
		cfmakeraw(&raw);
		tcsetattr(master_, TCSANOW, &raw);
		// Non-blocking, so the read loop in line() ends as soon as nothing is waiting instead of
		// hanging.
		fcntl(master_, F_SETFL, O_NONBLOCK);
		port_ = name;
	}
	void TearDown() override
	{
		// The block is removed while the pty is still open; removing it must also remove its
		// timeouts, which the next check relies on.
		platform_remove_all_camblock(plat_, 0);
		block_ = nullptr;
		// A timeout left in the stepped clock after the block is gone fails the test.
		EXPECT_TRUE(Timeouts::all().empty());
		close(master_);
		close(slave_);
		// Later tests that do not use this fixture must not reach the stepped clock.
		thermal_lens_set_timeouts(nullptr, nullptr);
		OpticsTest::TearDown();
	}
	// With poll false the block sends no periodic status requests, so each tick's frame is the one
	// a test expects.
	void create(bool poll = true)
	{
		section("camblock_tamron_lvz3x3516",
		        {{"serial_port", port_}, {"poll_lens_status", poll ? "1" : "0"}});
		block_ = static_cast<camblock *>(camblock_tamron_lvz3x3516_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, block_);
		// The block reads with a 0.1 s timeout; the script needs no wait.
		struct termios t;
		// The block sets its own VTIME of 1 (0.1 s) on the line when it opens it, so this override
		// has to come after creation.
		tcgetattr(slave_, &t);
		t.c_cc[VTIME] = 0;
		tcsetattr(slave_, TCSANOW, &t);
	}
	void lens_sends(const Bytes &b)
	{
		// tcdrain waits until the bytes have passed to the slave, so the block's next read in the
		// following tick finds them.
		ASSERT_EQ((ssize_t)b.size(), write(master_, b.data(), b.size()));
		tcdrain(master_);
	}
	// What the block wrote since the last call, as bytes.
	Bytes line()
	{
		Bytes out;
		uint8_t buf[512];
		ssize_t n;
		// Reads return -1 with EAGAIN once the master is empty, which ends the loop.
		while ((n = read(master_, buf, sizeof(buf))) > 0)
			out.insert(out.end(), buf, buf + n);
		return out;
	}
	// One tick of the message timeout, the frame it wrote (empty for none).
	Bytes tick()
	{
		// One step of 50 ms runs each timeout due in it, at most one message send.
		Timeouts::step(50);
		return line();
	}
	// Through the handshake with a 'W' and the four start-up messages
	// answered; their codes in the order they went out.
	Bytes start()
	{
		// Without the 'W' the block stays silent; 100 ms after it the block answers a single 0x06
		// byte.
		lens_sends({'W'});
		Timeouts::step(100);
		EXPECT_EQ(Bytes{0x06}, line());
		Bytes codes;
		for (int i = 0; i < 4; i++) {
			Bytes sent = tick();
			// Fewer than 7 bytes holds no code at index 6, so no further start-up message was sent
			// and the loop stops early.
			if (sent.size() < 7)
				break;
			codes.push_back(sent[6]);
			lens_sends(answer(sent));
			// The extra tick lets the block take the answer before the next message goes out.
			tick();
		}
		return codes;
	}
	// A zoom move whose answer reports the zoom at its target.
	void zoom_to_reported(int32_t target)
	{
		zoom_move_abs(block_->zoom, target);
		Bytes sent = tick();
		Bytes reply(4);
		// The target goes to bytes 2 and 3, low byte first; for 24576 = 0x6000 the reply becomes
		// {code, 0, 0x00, 0x60}.
		reply[2] = (uint8_t)(target & 0xFF), reply[3] = (uint8_t)(target >> 8);
		lens_sends(answer(sent, reply));
		tick();
	}
	int master_ = -1;
	int slave_ = -1;
	std::string port_;
	camblock *block_ = nullptr;
};

// The block's settings on the line: 115200 baud, 8 data bits, non-canonical without echo, VMIN 0
// and VTIME 1, so a read waits at most 0.1 s.
TEST_F(ThermalLensTest, OpensRawLineAndStartsUpAfterWakeUp)
{
	section("camblock_tamron_lvz3x3516", {{"serial_port", port_}});
	block_ = static_cast<camblock *>(camblock_tamron_lvz3x3516_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, block_);
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_INFO).find("camblock_tamron_lvz3x3516_create, " + port_ + " opened\n"));
	struct termios t;
	ASSERT_EQ(0, tcgetattr(slave_, &t));
	EXPECT_EQ((speed_t)B115200, cfgetospeed(&t));
	EXPECT_EQ((tcflag_t)CS8, t.c_cflag & CSIZE);
	EXPECT_EQ(1, t.c_cc[VTIME]);
	EXPECT_EQ(0, t.c_cc[VMIN]);
	EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
	EXPECT_EQ(CAMBLOCK_TYPE_SERIAL, (int)block_->type);
	ASSERT_NE(nullptr, block_->iris);
	EXPECT_EQ(0u, block_->iris->type);
	EXPECT_EQ(block_, block_->iris->owner);
	ASSERT_NE(nullptr, block_->ircut);
	EXPECT_EQ((uint32_t)IRCUT_TYPE_LENS, block_->ircut->type);
	EXPECT_EQ(-3, camblock_read_register(block_, 0x200));
	t.c_cc[VTIME] = 0;
	tcsetattr(slave_, TCSANOW, &t);

	// Before start-up has been answered, poll_init returns 0 with initialised still 0; it turns 1
	// only after start() has answered all four messages and poll_init is called again.
	EXPECT_EQ(0, camblock_poll_init(block_));
	EXPECT_EQ(0, block_->mcu.initialised);
	EXPECT_EQ((Bytes{0x83, 0x01, 0x82, 0x80}), start());
	camblock_poll_init(block_);
	EXPECT_EQ(1, block_->mcu.initialised);
	// The periodic requests: status every 15 s, status word every 60 s.
	Timeouts::step(15000);
	Bytes sent = line();
	// 13 bytes is one frame with a four-byte payload; its code sits at index 6.
	ASSERT_EQ(13u, sent.size());
	EXPECT_EQ(0x10, sent[6]);
}

// No 'W' ever arrives: 300 ms pass without output, and after 100 ms more the next tick sends the
// first start-up frame anyway, with sequence 1.
TEST_F(ThermalLensTest, StartsUpAfterFourSilentAttempts)
{
	create();
	Timeouts::step(300);
	EXPECT_TRUE(line().empty());
	Timeouts::step(100);
	Bytes sent = tick();
	ASSERT_EQ(13u, sent.size());
	EXPECT_EQ(frame(1, {0x83, 0x01, 0x05, 0x00}), sent);
}

TEST_F(ThermalLensTest, UnopenablePortIsLoggedAndRetried)
{
	section("camblock_tamron_lvz3x3516", {{"serial_port", root_ + "/no-such-tty"}});
	block_ = static_cast<camblock *>(camblock_tamron_lvz3x3516_create(conf_, engine_, 0));
	ASSERT_NE(nullptr, block_);
	EXPECT_NE(std::string::npos,
	          log_.text(DEBUG_ERROR)
	              .find("camblock_tamron_lvz3x3516_create, Couldn't open " + root_ + "/no-such-tty\n"));
	// 400 ms for the start-up wait plus ten message ticks; the message timeout is still armed
	// afterwards.
	Timeouts::step(400 + 50 * 10);
	EXPECT_FALSE(Timeouts::all().empty()); // the first message keeps being tried
}

TEST_F(ThermalLensTest, MoveAndStopMessagesByteForByte)
{
	create(false);
	// start() used sequences 1 to 4, so the first move goes out as 5 and each later frame takes
	// the next number.
	start();
	zoom_move_abs(block_->zoom, 20000);
	// 20000 = 0x4E20 appears as 0x20, 0x4E, low byte first.
	EXPECT_EQ(frame(5, {0x21, '$', 0x20, 0x4E, 0x88, 0x13, 0x00, 0x00}), tick());
	lens_sends(answer(frame(5, {0x21})));
	tick();
	// Beyond the mechanical end the move is clamped.
	focus_move_abs(block_->focus, 40000, 3);
	// 40000 is clamped to 31744 = 0x7C00, sent as 0x00, 0x7C, and stored as the focus target.
	EXPECT_EQ(frame(6, {0x20, '$', 0x00, 0x7C, 0x03, 0x00, 0x00, 0x00}), tick());
	EXPECT_EQ(31744, block_->focus->target);
	lens_sends(answer(frame(6, {0x20})));
	tick();
	// A stop jumps the queue, with a status request behind it.
	focus_stop(block_->focus);
	zoom_stop(block_->zoom);
	EXPECT_EQ(frame(7, {0x31, '$', 0x00, 0x00}), tick());
	lens_sends(answer(frame(7, {0x31})));
	tick();
	EXPECT_EQ(frame(8, {0x10, 0x44, 0x00, 0x00}), tick());
	lens_sends(answer(frame(8, {0x10})));
	tick();
	// The 0x30 frame, queued before the stop, leaves only after the stop (7) and the status
	// request (8).
	EXPECT_EQ(frame(9, {0x30, 0x20, 0x00, 0x00}), tick());
}

TEST_F(ThermalLensTest, GarbledOrMissingAnswerResendsTheSameMessage)
{
	create(false);
	start();
	zoom_move_abs(block_->zoom, 24576);
	focus_move_abs(block_->focus, 20000, 1);
	// The zoom was queued first and goes out first; 17 bytes is a frame with an eight-byte
	// payload.
	Bytes zoom = tick();
	ASSERT_EQ(17u, zoom.size());
	struct {
		const char *what;
		Bytes reply;
	} bad[] = {
	    {"bad CRC",
	     [&] {
		     Bytes a = answer(zoom);
		     // One flipped bit in byte 10 makes the frame disagree with its CRC.
		     a[10] ^= 1;
		     return a;
	     }()},
	    {"bad end byte",
	     [&] {
		     Bytes a = answer(zoom);
		     // Zeroing the last byte replaces the closing 0xF0.
		     a.back() = 0;
		     return a;
	     }()},
	    {"wrong sequence",
	     [&] {
		     Bytes a = answer(zoom);
		     a[1]++;
		     return a;
	     }()},
	    {"wrong code", answer(frame(zoom[1], {0x20}))},
	    {"no start byte", Bytes{0xAA, 0x55}},
	};
	for (auto &c : bad) {
		SCOPED_TRACE(c.what);
		lens_sends(c.reply);
		Bytes resent;
		// Each bad reply must cause a resend within three ticks; the loop stops at the first tick
		// that wrote anything.
		for (int i = 0; i < 3 && resent.empty(); i++)
			resent = tick();
		EXPECT_EQ(zoom, resent);
	}
	// Silence: the same frame again after 60 ticks, not before.
	for (int i = 0; i < 59; i++)
		ASSERT_TRUE(tick().empty()) << i;
	EXPECT_EQ(zoom, tick());
	lens_sends(answer(zoom));
	tick();
	Bytes focus = tick();
	ASSERT_EQ(17u, focus.size());
	EXPECT_EQ(0x20, focus[6]);
	// After the resends the focus frame takes the next sequence, so a resend keeps its own number.
	EXPECT_EQ(zoom[1] + 1, focus[1]);
}

TEST_F(ThermalLensTest, StatusReportFeedsSlotsAndPollAsksOnlyTwice)
{
	create(false);
	start();
	Bytes status(20);
	status[1] = 0x00, status[2] = 0x50;   // focus 0x5000
	status[5] = 0x00, status[6] = 0x7F;   // zoom 32512
	status[9] = 0x00, status[10] = 0x06;  // 24 degrees
	status[11] = 0x80, status[12] = 0x04; // 18 degrees
	camblock_start_init(block_);
	Bytes sent = tick();
	// camblock_start_init queues this eight-byte message, sent as sequence 5 right after start-up.
	EXPECT_EQ(frame(5, {0x02, 0x01, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00}), sent);
	lens_sends(answer(sent));
	tick();
	// A status request queued by hand, 13 bytes long; the lens's status answer then fills the
	// block's slots.
	thermal_lens_queue(block_, frame(0, {0x10, 0x44, 0, 0}).data(), 13, 0);
	sent = tick();
	lens_sends(answer(sent, status));
	tick();
	int temperature = 0;
	EXPECT_EQ(1, camblock_get_lens_temperature(block_, &temperature));
	// The second reported temperature, 18, comes back scaled by 1 << 14.
	EXPECT_EQ(18 << 14, temperature);
	EXPECT_EQ(0x5000, camblock_distance_index_to_focus_position(block_, 0, 0));

	// The zoom runs to a target the lens reported, far from its position:
	// each poll asks for status, until two requests are waiting.
	zoom_to_reported(24576);
	optics_state st = {};
	// Three polls all see the zoom moving at the status position 32512, but only two status
	// requests reach the line.
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(0, camblock_poll(block_, &st));
		EXPECT_EQ(1, st.zoom_moving);
		EXPECT_EQ(32512, st.zoom_position);
	}
	Bytes requests = tick();
	EXPECT_EQ(13u, requests.size());
	lens_sends(answer(requests));
	tick();
	Bytes second = tick();
	ASSERT_EQ(13u, second.size());
	lens_sends(answer(second));
	tick();
	EXPECT_TRUE(tick().empty()); // no third
}

TEST_F(ThermalLensTest, OldFirmwareIsReported)
{
	const struct {
		uint8_t major, minor;
		bool warned;
	} cases[] = {{1, 3, true}, {0, 10, true}, {1, 4, false}, {2, 4, false}, {2, 3, false}};
	create(false);
	lens_sends({'W'});
	Timeouts::step(100);
	line();
	Bytes first = tick();
	lens_sends(answer(first));
	tick();
	Bytes version = tick();
	// Start-up answered its first code (0x83); the second message asks for the version, whose
	// answer is replayed once per case.
	ASSERT_EQ(0x01, version[6]);
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.major << "." << (int)c.minor);
		log_.clear();
		Bytes payload(32);
		// The version sits in the last two bytes of a 32-byte payload; 1.03 and 0.10 warn while
		// 1.04, 2.04 and 2.03 do not, so the major number is compared first.
		payload[30] = c.major, payload[31] = c.minor;
		lens_sends(answer(version, payload));
		tick();
		char text[80];
		snprintf(text, sizeof(text),
		         "Thermal lens firmware version %d.%02d, expected at least 1.04\n", c.major, c.minor);
		EXPECT_EQ(c.warned ? std::string(text) : "", log_.text(DEBUG_WARNING));
		// The version request is queued again so the next case has a fresh frame to answer.
		thermal_lens_queue(block_, version.data(), version.size(), 1);
		version = tick();
	}
}

// Against the simulated lens on "/dev/ttyPCC0": the frames it received, as
// it logged them.
class SimulatedThermalLensTest : public OpticsTest
{
      protected:
	// No serial_port is configured, so the block opens the default port that the simulated lens
	// serves.
	void SetUp() override
	{
		OpticsTest::SetUp();
		thermal_lens_set_timeouts(Timeouts::add, Timeouts::remove);
		Timeouts::all().clear();
		// Resetting before and after keeps faults and logged frames from leaking between tests.
		simsoc_thermal_lens_reset();
		section("camblock_tamron_lvz3x3516", {});
		block_ = static_cast<camblock *>(camblock_tamron_lvz3x3516_create(conf_, engine_, 0));
		ASSERT_NE(nullptr, block_);
	}
	void TearDown() override
	{
		platform_remove_all_camblock(plat_, 0);
		EXPECT_TRUE(Timeouts::all().empty());
		thermal_lens_set_timeouts(nullptr, nullptr);
		simsoc_thermal_lens_reset();
		OpticsTest::TearDown();
	}
	std::vector<std::string> received()
	{
		// Each logged frame is a line of hex bytes three characters apart, so substr(18, 2) is
		// byte 6, the code.
		return lines_with(take_text(simsoc_log_dump()), "thermal_lens: rx ");
	}
	camblock *block_ = nullptr;
};

TEST_F(SimulatedThermalLensTest, StartsUpOnTheDefaultPort)
{
	EXPECT_NE(std::string::npos, log_.text(DEBUG_INFO).find("/dev/ttyPCC0 opened\n"));
	// 100 ms for the start-up wait and 20 ticks, enough for the four start-up frames and their
	// answers.
	Timeouts::step(100 + 50 * 20);
	auto rx = received();
	ASSERT_EQ(4u, rx.size());
	EXPECT_EQ("0F 01 00 00 04 00 83 01 05 00 12 35 F0", rx[0]);
	const char *codes[] = {"01", "82", "80"};
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(codes[i], rx[i + 1].substr(18, 2)) << rx[i + 1];
}

TEST_F(SimulatedThermalLensTest, FaultyAnswersResendTheSameFrame)
{
	const struct {
		simsoc_thermal_fault fault;
		int late_reads;
		int ticks;
		// rx holds sent copies of the zoom frame, then one focus frame; silent and short answers
		// need 70 ticks because a resend waits 60, and a late answer within 20 ticks needs none.
		size_t sent; // how often the move went out
	} cases[] = {
	    {SIMSOC_THERMAL_SILENT, 0, 70, 2},       {SIMSOC_THERMAL_LATE, 5, 20, 1},
	    {SIMSOC_THERMAL_SHORT, 0, 70, 2},        {SIMSOC_THERMAL_BAD_CRC, 0, 20, 2},
	    {SIMSOC_THERMAL_BAD_SEQUENCE, 0, 20, 2}, {SIMSOC_THERMAL_BAD_CODE, 0, 20, 2},
	};
	Timeouts::step(100 + 50 * 20);
	received();
	int32_t target = 20000;
	for (auto &c : cases) {
		SCOPED_TRACE(c.fault);
		simsoc_log_clear();
		simsoc_thermal_lens_fault(c.fault, 1, c.late_reads);
		// Raising the target each case makes every case a new zoom move.
		zoom_move_abs(block_->zoom, ++target);
		focus_move_abs(block_->focus, 20000, 1);
		Timeouts::step(50 * c.ticks);
		auto rx = received();
		ASSERT_EQ(c.sent + 1, rx.size());
		for (size_t i = 1; i < c.sent; i++)
			EXPECT_EQ(rx[0], rx[i]);
		EXPECT_EQ("21", rx[0].substr(18, 2));
		EXPECT_EQ("20", rx[c.sent].substr(18, 2)); // the focus only after the zoom
	}
}

TEST(ThermalLensUnits, ZoomAndFocusScales)
{
	zoom_object *zoom = zoom_new_lvz3x3516(nullptr);
	// Magnification has 14 fraction bits and grows by 1x every 7936 steps: 16640 is 1x, 24576 2x,
	// 32512 3x.
	EXPECT_EQ(3 << 14, zoom->magnification_at_position(zoom, 32512));
	EXPECT_EQ(1 << 14, zoom->magnification_at_position(zoom, 16640));
	EXPECT_EQ(24576, zoom->position_for_magnification(zoom, 2 << 14));
	EXPECT_EQ(16640, zoom->position_for_magnification(zoom, 0));
	// Focal lengths at 16640, 20608, 24576 and 28544, each 3968 steps apart, give 35, 42, 60 and
	// 77.
	EXPECT_EQ(35 << 14, zoom->focal_length_at_position(zoom, 16640));
	EXPECT_EQ(42 << 14, zoom->focal_length_at_position(zoom, 20608));
	EXPECT_EQ(60 << 14, zoom->focal_length_at_position(zoom, 24576));
	EXPECT_EQ(77 << 14, zoom->focal_length_at_position(zoom, 28544));
	focus_object *focus = focus_new_lvz3x3516(nullptr);
	EXPECT_EQ(0, focus->get_distance_diopters(focus));
	focus->value = 17408 + 20075; // 200754 steps per dioptre
	// 20075 steps above 17408 is about 0.1 dioptre, and 0.1 x 16384 rounds down to 1638.
	EXPECT_EQ(1638, focus->get_distance_diopters(focus));
	focus_destroy(focus);
	zoom_destroy(zoom);
}

// A running zoom takes the position the lens reported for its target when
// it lies within 9 steps of the unit's position (9 included), else the
// status report's; a message shorter than its header says is not queued.
TEST_F(ThermalLensTest, ReportedZoomWithinNineStepsAndShortMessages)
{
	create(false);
	start();
	Bytes status(20);
	status[5] = 0x00, status[6] = 0x7F; // zoom 32512
	thermal_lens_queue(block_, frame(0, {0x10, 0x44, 0, 0}).data(), 13, 0);
	Bytes sent = tick();
	lens_sends(answer(sent, status));
	tick();
	zoom_to_reported(24576);
	const std::pair<int32_t, int32_t> cases[] = {{10, 32512}, {9, 24576}};
	for (auto &c : cases) {
		// The unit sits 10 or 9 steps below the reported target 24576; only 10 falls back to the
		// status position 32512.
		block_->zoom->position = 24576 - c.first;
		optics_state st = {};
		EXPECT_EQ(0, camblock_poll(block_, &st));
		EXPECT_EQ(c.second, st.zoom_position) << c.first;
	}
	// The far one asked for status.
	sent = tick();
	ASSERT_EQ(13u, sent.size());
	lens_sends(answer(sent, status));
	tick();

	Bytes message = frame(0, {0x11, 0, 0, 0}); // 13 bytes
	// Twelve bytes is shorter than the 13 the header implies, so the queue refuses it and no frame
	// goes out.
	EXPECT_EQ(-1, thermal_lens_queue(block_, message.data(), 12, 0));
	EXPECT_TRUE(tick().empty());
	EXPECT_EQ(0, thermal_lens_queue(block_, message.data(), 13, 0));
	sent = tick();
	EXPECT_EQ(13u, sent.size());
	lens_sends(answer(sent));
	tick();
}
} // namespace
