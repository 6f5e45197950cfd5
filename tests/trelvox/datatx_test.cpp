#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatx.h"
#include "receiver.h"
#include "simsoc.h"
#include "simsoc_gadget.h"

namespace
{

struct Packet {
	uint32_t port, len, type, reserved;
	std::vector<uint8_t> payload;
};

uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::vector<Packet> gadget_packets()
{
	std::vector<uint8_t> out(simsoc_gadget_output(nullptr, 0));
	simsoc_gadget_output(out.data(), out.size());
	std::vector<Packet> packets;
	size_t at = 0;
	while (at + 16 <= out.size()) {
		Packet p{le32(&out[at]), le32(&out[at + 4]), le32(&out[at + 8]), le32(&out[at + 12]), {}};
		at += 16;
		if (at + p.len > out.size())
			break;
		p.payload.assign(out.begin() + (long)at, out.begin() + (long)(at + p.len));
		at += p.len;
		packets.push_back(p);
	}
	EXPECT_EQ(at, out.size()) << "trailing bytes in the gadget stream";
	return packets;
}

std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(i * 7 + (i >> 8));
	return v;
}

class Usb : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		simsoc_gadget_reset();
		simsoc_clear_failures();
	}
	void TearDown() override
	{
		vors_transfer_deinit(VORS_TRANSFER_USB);
	}
};

TEST_F(Usb, PacketsOfTheAnnouncedSize)
{
	simsoc_gadget_set_command(VORS_USB_CMD_SIGNATURE, VORS_USB_CMD_OPEN, 4096);
	ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
	uint32_t rsp[2];
	EXPECT_EQ(simsoc_gadget_response(rsp), 1);
	EXPECT_EQ(rsp[0], VORS_USB_RSP_SIGNATURE);
	EXPECT_EQ(rsp[1], 0u);

	int h = vors_transfer_open("dsplog.bin", VORS_TRANSFER_USB, 2017);
	ASSERT_EQ(h, 2017);
	std::vector<uint8_t> data = pattern(10000);
	EXPECT_EQ(vors_transfer_write(h, data.data(), 10000, VORS_TRANSFER_USB), 10000);
	EXPECT_EQ(vors_transfer_close(h, VORS_TRANSFER_USB), 0);

	std::vector<Packet> p = gadget_packets();
	ASSERT_EQ(p.size(), 5u);
	// The name record, 256 bytes, zero-padded.
	EXPECT_EQ(p[0].port, 2017u);
	EXPECT_EQ(p[0].len, 256u);
	EXPECT_EQ(p[0].type, 1u);
	EXPECT_STREQ(reinterpret_cast<const char *>(p[0].payload.data()), "dsplog.bin");
	EXPECT_EQ(std::count(p[0].payload.begin(), p[0].payload.end(), 0), 256 - 10);
	const uint32_t lens[] = {4080, 4080, 1840};
	std::vector<uint8_t> joined;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(p[1 + i].port, 2017u);
		EXPECT_EQ(p[1 + i].len, lens[i]);
		EXPECT_EQ(p[1 + i].type, 1u);
		EXPECT_EQ(p[1 + i].reserved, 0u);
		joined.insert(joined.end(), p[1 + i].payload.begin(), p[1 + i].payload.end());
	}
	EXPECT_EQ(joined, data);
	EXPECT_EQ(p[4].port, 2017u);
	EXPECT_EQ(p[4].len, 0u);
	EXPECT_EQ(p[4].type, 2u);
	EXPECT_EQ(p[4].reserved, 0u);
}

// A packet carries at most its size less the 16-byte header: a payload that
// fills it is one packet, a byte more makes two.
TEST_F(Usb, PayloadsFillPacketsToTheEdge)
{
	struct Case {
		uint32_t packet_size;
		int len;
		std::vector<uint32_t> payloads;
	} cases[] = {
	    {64, 48, {48}},
	    {64, 49, {48, 1}},
	    {64, 96, {48, 48}},
	    {17, 3, {1, 1, 1}}, // the smallest packet that carries a byte
	};
	std::vector<uint8_t> data = pattern(100);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.packet_size << "/" << c.len);
		simsoc_gadget_reset();
		simsoc_gadget_set_command(VORS_USB_CMD_SIGNATURE, VORS_USB_CMD_OPEN, c.packet_size);
		ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
		ASSERT_EQ(vors_transfer_open("edge", VORS_TRANSFER_USB, 2017), 2017);
		size_t name_packets = gadget_packets().size();
		EXPECT_EQ(vors_transfer_write(2017, data.data(), c.len, VORS_TRANSFER_USB), c.len);
		std::vector<Packet> p = gadget_packets();
		std::vector<uint32_t> payloads;
		std::vector<uint8_t> joined;
		for (size_t i = name_packets; i < p.size(); i++) {
			payloads.push_back(p[i].len);
			joined.insert(joined.end(), p[i].payload.begin(), p[i].payload.end());
		}
		EXPECT_EQ(payloads, c.payloads);
		EXPECT_EQ(joined, std::vector<uint8_t>(data.begin(), data.begin() + c.len));
		vors_transfer_close(2017, VORS_TRANSFER_USB);
		vors_transfer_deinit(VORS_TRANSFER_USB);
	}
}

TEST_F(Usb, WritesNeedAnOpenFile)
{
	ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
	uint8_t b[4] = {};
	EXPECT_EQ(vors_transfer_write(2017, b, 4, VORS_TRANSFER_USB), -1);
	EXPECT_EQ(vors_transfer_flush(2017, VORS_TRANSFER_USB), -1);
	EXPECT_EQ(simsoc_gadget_output(nullptr, 0), 0u);
}

// A writer racing the close and tear-down on another thread either sends a
// whole packet or is refused; it never sends through a freed buffer.
TEST_F(Usb, WritesRacingTearDownAreWholeOrRefused)
{
	std::vector<uint8_t> data = pattern(100);
	for (int round = 0; round < 50; round++) {
		simsoc_gadget_reset();
		ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
		ASSERT_EQ(vors_transfer_open("race.bin", VORS_TRANSFER_USB, 2017), 2017);
		std::atomic<bool> go{false};
		int sent = 0;
		std::thread writer([&] {
			while (!go.load()) {
			}
			for (int i = 0; i < 20; i++)
				if (vors_transfer_write(2017, data.data(), 100, VORS_TRANSFER_USB) == 100)
					sent++;
		});
		go.store(true);
		EXPECT_EQ(vors_transfer_close(2017, VORS_TRANSFER_USB), 0);
		EXPECT_EQ(vors_transfer_deinit(VORS_TRANSFER_USB), 0);
		writer.join();
		// The name record, the writes that got in before the close, the close.
		std::vector<Packet> p = gadget_packets();
		ASSERT_EQ(p.size(), (size_t)sent + 2);
		EXPECT_EQ(p.back().type, 2u);
	}
}

TEST_F(Usb, FailedSetUpLeavesTheLayerUninitialised)
{
	struct Case {
		uint32_t signature, command, size;
		int init;
	} cases[] = {
	    {VORS_USB_CMD_SIGNATURE, 4, 4096, -1}, // wrong command
	    {VORS_USB_CMD_SIGNATURE, 5, 16, -1},   // no room for a payload
	    {VORS_USB_CMD_SIGNATURE, 5, 0, -1},
	    {0x12345678, 5, 64, 0}, // a wrong signature is only reported
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		simsoc_gadget_reset();
		simsoc_gadget_set_command(c.signature, c.command, c.size);
		EXPECT_EQ(vors_transfer_init(VORS_TRANSFER_USB), c.init);
		int h = vors_transfer_open("x", VORS_TRANSFER_USB, 2000);
		uint8_t b[100] = {};
		if (c.init < 0) {
			EXPECT_EQ(h, -1);
			EXPECT_EQ(vors_transfer_write(2000, b, 100, VORS_TRANSFER_USB), -1);
			EXPECT_EQ(simsoc_gadget_output(nullptr, 0), 0u);
		} else {
			EXPECT_EQ(h, 2000);
			EXPECT_EQ(vors_transfer_write(h, b, 100, VORS_TRANSFER_USB), 100);
			vors_transfer_close(h, VORS_TRANSFER_USB);
			// 256-byte name in 48-byte payloads, then 100 bytes: 6 + 3 packets and the close.
			EXPECT_EQ(gadget_packets().size(), 6u + 3u + 1u);
		}
		vors_transfer_deinit(VORS_TRANSFER_USB);
	}
	// A later set-up with a good command works.
	simsoc_gadget_reset();
	EXPECT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
}

TEST_F(Usb, MissingDeviceCanBeRetried)
{
	simsoc_inject_failure(VORS_USB_DEVICE, SIMSOC_OP_OPEN, ENOENT, 1);
	EXPECT_EQ(vors_transfer_init(VORS_TRANSFER_USB), -1);
	EXPECT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
}

TEST_F(Usb, FailedPayloadWriteIsReported)
{
	ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
	int h = vors_transfer_open("x", VORS_TRANSFER_USB, 2001);
	ASSERT_EQ(h, 2001);
	simsoc_inject_failure(VORS_USB_DEVICE, SIMSOC_OP_WRITE, EIO, 1);
	uint8_t b[10] = {};
	EXPECT_EQ(vors_transfer_write(h, b, 10, VORS_TRANSFER_USB), -1);
	vors_transfer_close(h, VORS_TRANSFER_USB);
}

TEST(Transfer, PortRangeForEveryMethod)
{
	for (int method : {0, 1, 2, 3, 4}) {
		for (int port : {1999, 2032, -1}) {
			SCOPED_TRACE(method * 10000 + port);
			testing::internal::CaptureStdout();
			EXPECT_EQ(vors_transfer_open("/tmp/never", method, port), -1);
			EXPECT_EQ(testing::internal::GetCapturedStdout(),
			          "Port number [" + std::to_string(port) +
			              "] must be in the range of [2000, 2031].\n");
		}
	}
	EXPECT_EQ(vors_transfer_open("x", VORS_TRANSFER_NONE, 2031), VORS_TRANSFER_NONE_HANDLE);
	EXPECT_EQ(vors_transfer_open("x", VORS_TRANSFER_STDOUT, 2000), 1);
	EXPECT_EQ(vors_transfer_open(nullptr, VORS_TRANSFER_NONE, 2000), -1);
	EXPECT_EQ(access("/tmp/never", F_OK), -1);
}

TEST(Transfer, InvalidMethodIsFatal)
{
	EXPECT_DEATH(vors_transfer_init(5), "");
	EXPECT_DEATH(vors_transfer_open("x", -1, 2017), "");
}

TEST(Transfer, FileIsTruncatedAndNotExecutable)
{
	char dir[] = "/tmp/datatx-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/log.bin";
	mode_t old = umask(022);
	for (int round = 0; round < 2; round++) {
		int h = vors_transfer_open(path.c_str(), VORS_TRANSFER_FILE, 2017);
		ASSERT_GE(h, 0);
		std::vector<uint8_t> data = pattern(round == 0 ? 5000 : 300);
		EXPECT_EQ(vors_transfer_write(h, data.data(), (int)data.size(), VORS_TRANSFER_FILE),
		          (int)data.size());
		EXPECT_EQ(vors_transfer_flush(h, VORS_TRANSFER_FILE), 0);
		EXPECT_EQ(vors_transfer_close(h, VORS_TRANSFER_FILE), 0);
	}
	umask(old);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 300);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
	unlink(path.c_str());
	rmdir(dir);
}

// A device that takes at most 1000 bytes per write, and can fail after a while.
struct ShortWriter {
	std::vector<uint8_t> got;
};
ShortWriter short_writer;

ssize_t short_write(simsoc_file *, const void *buf, size_t len)
{
	size_t n = len < 1000 ? len : 1000;
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	short_writer.got.insert(short_writer.got.end(), p, p + n);
	return (ssize_t)n;
}

TEST(Transfer, ShortWritesAreCompleted)
{
	simsoc_model_ops ops = {};
	ops.name = "short";
	ops.write = short_write;
	ASSERT_EQ(simsoc_register("/dev/short-writer", &ops, nullptr), 0);
	short_writer.got.clear();
	int h = vors_transfer_open("/dev/short-writer", VORS_TRANSFER_FILE, 2017);
	ASSERT_GE(h, 0);
	std::vector<uint8_t> data = pattern(10000);
	EXPECT_EQ(vors_transfer_write(h, data.data(), 10000, VORS_TRANSFER_FILE), 10000);
	EXPECT_EQ(short_writer.got, data);
	// An error part-way through is an error, not a short success.
	simsoc_inject_failure("/dev/short-writer", SIMSOC_OP_WRITE, ENOSPC, 1);
	EXPECT_EQ(vors_transfer_write(h, data.data(), 10000, VORS_TRANSFER_FILE), -1);
	vors_transfer_close(h, VORS_TRANSFER_FILE);
	simsoc_unregister("/dev/short-writer");
}

TEST(Transfer, TcpSendsTheNameRecordThenTheBytes)
{
	Receiver rx;
	ASSERT_TRUE(rx.listen());
	setenv("HOST_IP_ADDR", rx.address().c_str(), 1);
	int h = vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT);
	ASSERT_GE(h, 0);
	std::vector<uint8_t> data = pattern(300000);
	EXPECT_EQ(vors_transfer_write(h, data.data(), (int)data.size(), VORS_TRANSFER_TCP), (int)data.size());
	EXPECT_EQ(vors_transfer_flush(h, VORS_TRANSFER_TCP), 0);
	EXPECT_EQ(vors_transfer_close(h, VORS_TRANSFER_TCP), 0);
	std::vector<uint8_t> got = rx.wait();
	ASSERT_EQ(got.size(), 256 + data.size());
	std::vector<uint8_t> name(256, 0);
	memcpy(name.data(), "capture.bin", 11);
	EXPECT_TRUE(std::equal(name.begin(), name.end(), got.begin()));
	EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 256));
	unsetenv("HOST_IP_ADDR");
}

// The default receiver lies on the camera's private network, which this
// machine may not reach: a stand-in socket notes where the connection goes.
struct SocketSpy {
	sockaddr_in peer{};
	std::string sent;
};
SocketSpy spy;

int spy_connect(simsoc_file *, const struct sockaddr *addr, socklen_t len)
{
	memcpy(&spy.peer, addr, std::min<size_t>(len, sizeof spy.peer));
	return 0;
}

ssize_t spy_sendmsg(simsoc_file *, const struct msghdr *msg, int)
{
	spy.sent.append(static_cast<const char *>(msg->msg_iov[0].iov_base), msg->msg_iov[0].iov_len);
	return (ssize_t)msg->msg_iov[0].iov_len;
}

// The spy takes every IPv4 socket until simsoc_unregister_socket.
int register_spy()
{
	static simsoc_model_ops ops = {};
	ops.name = "tcp-spy";
	ops.connect = spy_connect;
	ops.sendmsg = spy_sendmsg;
	return simsoc_register_socket(AF_INET, 0, &ops, nullptr);
}

TEST(Transfer, TcpDefaultReceiver)
{
	ASSERT_EQ(register_spy(), 0);
	unsetenv("HOST_IP_ADDR");
	int h = vors_transfer_open("dsplog.bin", VORS_TRANSFER_TCP, 2030);
	ASSERT_GE(h, 0);
	char addr[32];
	inet_ntop(AF_INET, &spy.peer.sin_addr, addr, sizeof addr);
	EXPECT_STREQ(addr, VORS_TRANSFER_DEFAULT_HOST);
	EXPECT_EQ(ntohs(spy.peer.sin_port), 2030);
	EXPECT_EQ(spy.sent, std::string("dsplog.bin") + std::string(246, '\0'));
	vors_transfer_close(h, VORS_TRANSFER_TCP);
	simsoc_unregister_socket(AF_INET, 0);
}

// The name travels in a 256-byte record: at most 255 characters, and zeros
// after them.
TEST(Transfer, NameRecordKeepsAtMost255Characters)
{
	ASSERT_EQ(register_spy(), 0);
	for (size_t n : {254, 255, 256, 300}) {
		SCOPED_TRACE(n);
		std::string name;
		for (size_t i = 0; i < n; i++)
			name += (char)('a' + i % 26);
		std::string record = name.substr(0, 255);
		record.resize(256, '\0');

		spy.sent.clear();
		int h = vors_transfer_open(name.c_str(), VORS_TRANSFER_TCP, 2017);
		ASSERT_GE(h, 0);
		EXPECT_EQ(spy.sent, record);
		vors_transfer_close(h, VORS_TRANSFER_TCP);

		simsoc_gadget_reset();
		ASSERT_EQ(vors_transfer_init(VORS_TRANSFER_USB), 0);
		ASSERT_EQ(vors_transfer_open(name.c_str(), VORS_TRANSFER_USB, 2017), 2017);
		std::vector<Packet> p = gadget_packets();
		ASSERT_EQ(p.size(), 1u);
		EXPECT_EQ(std::string(p[0].payload.begin(), p[0].payload.end()), record);
		vors_transfer_close(2017, VORS_TRANSFER_USB);
		vors_transfer_deinit(VORS_TRANSFER_USB);
	}
	simsoc_unregister_socket(AF_INET, 0);
}

TEST(Transfer, TcpWithoutReceiverFails)
{
	std::string addr = Receiver::unique_address();
	setenv("HOST_IP_ADDR", addr.c_str(), 1);
	EXPECT_EQ(vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT), -1);
	setenv("HOST_IP_ADDR", "not-an-address", 1);
	EXPECT_EQ(vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT), -1);
	unsetenv("HOST_IP_ADDR");
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The write's no-progress bound for one test.
class StallTimeout
{
      public:
	explicit StallTimeout(int ms)
	{
		vors_transfer_set_stall_timeout_ms(ms);
	}
	~StallTimeout()
	{
		vors_transfer_set_stall_timeout_ms(VORS_TRANSFER_STALL_TIMEOUT_MS);
	}
};

// A receiver that takes nothing holds neither a write nor a connect past its
// bound: a write into a full connection, and a connect to a listener whose
// queue is full, which drops the handshake.
TEST(Transfer, TcpWaitsAreBounded)
{
	const int write_bound_ms = 2000;
	StallTimeout shortened(write_bound_ms);
	Receiver rx;
	ASSERT_TRUE(rx.listen(Receiver::Pace::Stall));
	setenv("HOST_IP_ADDR", rx.address().c_str(), 1);
	int h = vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT);
	ASSERT_GE(h, 0);
	std::vector<uint8_t> data = pattern(64 * 1024 * 1024);
	auto t0 = std::chrono::steady_clock::now();
	errno = 0;
	EXPECT_EQ(vors_transfer_write(h, data.data(), (int)data.size(), VORS_TRANSFER_TCP), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	EXPECT_GE(seconds_since(t0), write_bound_ms / 1000.0 - 0.1);
	EXPECT_LT(seconds_since(t0), write_bound_ms / 1000.0 + 30);
	vors_transfer_close(h, VORS_TRANSFER_TCP);

	const double bound = VORS_TRANSFER_CONNECT_TIMEOUT_MS / 1000.0;
	std::string addr = Receiver::unique_address();
	int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(TESTS_TCP_PORT);
	inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
	ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(full, 0), 0);
	int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_EQ(connect(first, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	setenv("HOST_IP_ADDR", addr.c_str(), 1);
	t0 = std::chrono::steady_clock::now();
	testing::internal::CaptureStderr();
	EXPECT_EQ(vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Connection timed out\n");
	EXPECT_GE(seconds_since(t0), bound - 0.1);
	EXPECT_LT(seconds_since(t0), bound + 30);
	close(first);
	close(full);
	unsetenv("HOST_IP_ADDR");
}

// Bytes in which no stretch repeats another.
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	uint32_t x = seed;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		v[i] = (uint8_t)(x >> 16);
	}
	return v;
}

// Fills the socket as a capture that has run a while has: what is written
// next waits for room from the start. Gives what it sent.
std::vector<uint8_t> fill_socket(int fd)
{
	std::vector<uint8_t> chunk = noise(65536, 1), sent;
	for (;;) {
		ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n <= 0)
			return sent;
		sent.insert(sent.end(), chunk.begin(), chunk.begin() + n);
	}
}

// Receivers that read 256 bytes at a time behind an Ethernet-sized segment
// acknowledge in steps, and the socket of a sender with a buffer as large as
// an unprivileged program may ask for says it has room far more rarely: at
// 1 KiB/s acknowledgements came 0.6 s apart, room 45 s apart; at 4 KiB/s,
// under 0.5 s and 16 s. Each row fills the sender's socket first, then
// writes its capture in one call, which lasts more than twice the bound (the
// receiver's pace allows no less): a receiver that keeps reading is not cut
// only if every acknowledgement starts the bound again. One that stops
// reading is given up on after the bound. The receivers' buffers are small,
// which keeps their steps short; the faster ones have a larger one, as with
// the smallest, windows shorter than a segment leave the sender to its probe
// timer, far below their pace. Each row lasts about 20 s.
TEST(Transfer, AReceiverThatKeepsReadingIsNotCutAndOneThatStopsIs)
{
	const int bound_ms = 6000;
	const size_t forever = SIZE_MAX;
	const int smallest = 1, small = 2000, sender_buffer = 200 * 1024;
	struct Row {
		const char *what;
		size_t bytes_per_s;
		int buffer;
		size_t stop_after;
		size_t capture;
	} rows[] = {
	    {"1 KiB/s", 1024, smallest, forever, 24 * 1024},
	    {"4 KiB/s", 4096, small, forever, 96 * 1024},
	    {"32 KiB/s", 32768, small, forever, 768 * 1024},
	    {"stops reading after 16 KiB", 32768, small, 16 * 1024, 768 * 1024},
	};
	const size_t n = sizeof rows / sizeof rows[0];
	StallTimeout shortened(bound_ms);
	std::vector<std::unique_ptr<Receiver>> rx;
	std::vector<int> handles;
	std::vector<std::vector<uint8_t>> streams;
	// One connection after another: the receiver's address comes from the
	// environment.
	for (const Row &row : rows) {
		rx.push_back(std::make_unique<Receiver>());
		ASSERT_TRUE(rx.back()->listen_paced(row.bytes_per_s, row.buffer, row.stop_after));
		setenv("HOST_IP_ADDR", rx.back()->address().c_str(), 1);
		int h = vors_transfer_open("capture.bin", VORS_TRANSFER_TCP, TESTS_TCP_PORT);
		ASSERT_GE(h, 0) << row.what;
		handles.push_back(h);
		ASSERT_EQ(setsockopt(h, SOL_SOCKET, SO_SNDBUF, &sender_buffer, sizeof sender_buffer), 0);
		std::vector<uint8_t> stream(256, 0);
		memcpy(stream.data(), "capture.bin", 11);
		std::vector<uint8_t> filled = fill_socket(h);
		stream.insert(stream.end(), filled.begin(), filled.end());
		streams.push_back(stream);
	}
	unsetenv("HOST_IP_ADDR");
	struct Result {
		int written = 0;
		int error = 0;
		double seconds = 0;
	};
	std::vector<Result> results(n);
	std::vector<std::vector<uint8_t>> captures;
	for (const Row &row : rows)
		captures.push_back(noise(row.capture, 2));
	std::vector<std::thread> writers;
	for (size_t i = 0; i < n; i++)
		writers.emplace_back([&, i] {
			auto t0 = std::chrono::steady_clock::now();
			errno = 0;
			results[i].written = vors_transfer_write(handles[i], captures[i].data(),
			                                         (int)captures[i].size(), VORS_TRANSFER_TCP);
			results[i].error = errno;
			results[i].seconds = seconds_since(t0);
			vors_transfer_close(handles[i], VORS_TRANSFER_TCP);
		});
	for (std::thread &t : writers)
		t.join();

	for (size_t i = 0; i < n; i++) {
		SCOPED_TRACE(rows[i].what);
		std::vector<uint8_t> expect = streams[i];
		expect.insert(expect.end(), captures[i].begin(), captures[i].end());
		// Whether taken whole or given up on, what it got is in order; the
		// rest comes at once.
		rx[i]->go_on();
		std::vector<uint8_t> got = rx[i]->wait();
		if (rows[i].stop_after == forever) {
			EXPECT_EQ(results[i].written, (int)rows[i].capture);
			EXPECT_GT(results[i].seconds, 2 * bound_ms / 1000.0);
			EXPECT_EQ(got.size(), expect.size());
			EXPECT_TRUE(got == expect);
			continue;
		}
		EXPECT_EQ(results[i].written, -1);
		EXPECT_EQ(results[i].error, ETIMEDOUT);
		EXPECT_GE(results[i].seconds, bound_ms / 1000.0 - 0.1);
		EXPECT_LT(results[i].seconds, bound_ms / 1000.0 + 30);
		EXPECT_GE(got.size(), rows[i].stop_after);
		EXPECT_LT(got.size(), expect.size());
		EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin()));
	}
}

} // namespace
