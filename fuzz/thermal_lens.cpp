// The serial thermal lens's answers on its line, through the lens block
// that the product configuration creates: the block's frames go out on a
// pseudo-terminal whose far end this target plays, with the block's
// timeouts stepped by hand.
//
// Input: steps, each a byte whose low three bits choose it:
//   0  answer the block's last request: a frame with its header, code and
//      CRC, the payload's other bytes from the input
//   1  bytes as they stand on the line: a count (1 + top bits), the bytes
//   2  time passes: 10 ms x (1 + top bits)
//   3  the wake-up 'W'
//   4  a zoom move, 5 a focus move (position from the next two bytes)
//   6  a stop of both, 7 a poll of the block
#include <fcntl.h>
#include <pty.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_cursor.h"
#include "lens_fuzz.h"
#include "optics/camblock.h"
#include "optics/focus_zoom.h"
#include "optics/stepped_timeouts.h"
#include "optics/thermal_lens.h"
#include "prodconf_builder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

fuzz::Optics *optics;
int master = -1;
int slave = -1;

// What the block wrote, and the last whole frame in it.
Bytes sent;

void take_line()
{
	uint8_t buf[512];
	ssize_t n;
	while ((n = read(master, buf, sizeof buf)) > 0)
		sent.insert(sent.end(), buf, buf + n);
}

Bytes last_request()
{
	Bytes last;
	size_t at = 0;
	while (at + THERMAL_LENS_OVERHEAD <= sent.size()) {
		if (sent[at] != THERMAL_LENS_FRAME_START) {
			at++;
			continue;
		}
		size_t length = sent[at + 4] + THERMAL_LENS_OVERHEAD;
		if (at + length > sent.size())
			break;
		last.assign(sent.begin() + (long)at, sent.begin() + (long)(at + length));
		at += length;
	}
	return last;
}

void lens_sends(const uint8_t *bytes, size_t n)
{
	if (n && write(master, bytes, n) != (ssize_t)n)
		abort();
	tcdrain(master);
}

using fuzz::Cursor;

void answer(Cursor &in)
{
	Bytes request = last_request();
	if (request.size() < THERMAL_LENS_OVERHEAD + 1)
		return;
	uint8_t code = request[6];
	size_t payload = thermal_lens_answer_payload(code);
	if (!payload)
		payload = 1;
	Bytes frame(THERMAL_LENS_HEADER + payload);
	frame[0] = THERMAL_LENS_FRAME_START;
	frame[1] = request[1];
	frame[4] = (uint8_t)payload;
	frame[6] = code;
	for (size_t i = 1; i < payload; i++)
		frame[THERMAL_LENS_HEADER + i] = in.byte();
	uint16_t crc = thermal_lens_crc16(frame.data(), frame.size());
	frame.push_back((uint8_t)(crc & 0xFF));
	frame.push_back((uint8_t)(crc >> 8));
	frame.push_back(THERMAL_LENS_FRAME_END);
	lens_sends(frame.data(), frame.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Optics o("fuzz-thermal-lens");
	optics = &o;
	thermal_lens_set_timeouts(Timeouts::add, Timeouts::remove);
	char name[64] = {};
	if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
		abort();
	struct termios raw;
	tcgetattr(master, &raw);
	cfmakeraw(&raw);
	tcsetattr(master, TCSANOW, &raw);
	fcntl(master, F_SETFL, O_NONBLOCK);
	prodconf_node *s = pc_section(optics->conf, "camblock_tamron_lvz3x3516");
	pc_node(s, "serial_port", {name});
	pc_node(s, "poll_lens_status", {"1"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	sent.clear();
	take_line();
	sent.clear();
	auto *block =
	    static_cast<camblock *>(camblock_tamron_lvz3x3516_create(optics->conf, optics->engine, 0));
	if (!block)
		return 0;
	// The block reads with a 0.1 s timeout; the far end here needs no wait.
	struct termios t;
	tcgetattr(slave, &t);
	t.c_cc[VTIME] = 0;
	tcsetattr(slave, TCSANOW, &t);

	Cursor in{data, size};
	while (in.left) {
		uint8_t step = in.byte();
		uint8_t top = step >> 3;
		switch (step & 7) {
		case 0:
			answer(in);
			break;
		case 1: {
			size_t n = 1u + top;
			const uint8_t *at = in.take_up_to(n);
			lens_sends(at, n);
			break;
		}
		case 2:
			Timeouts::step(10u * (1u + top));
			break;
		case 3: {
			const uint8_t w = 'W';
			lens_sends(&w, 1);
			break;
		}
		case 4:
		case 5: {
			int32_t position = in.byte() | in.byte() << 8;
			if ((step & 7) == 4 && block->zoom)
				zoom_move_abs(block->zoom, position);
			else if (block->focus)
				focus_move_abs(block->focus, position, top);
			break;
		}
		case 6:
			if (block->focus)
				focus_stop(block->focus);
			if (block->zoom)
				zoom_stop(block->zoom);
			break;
		default: {
			optics_state state = {};
			camblock_poll(block, &state);
			camblock_poll_init(block);
			break;
		}
		}
		take_line();
	}
	optics->clear_stream(0);
	// What the lens sent and the block did not read goes with it.
	tcflush(master, TCIOFLUSH);
	tcflush(slave, TCIOFLUSH);
	if (!Timeouts::all().empty())
		abort();
	return 0;
}
