// The intelligent lens's answers over I2C (identity, readiness, power,
// motor ranges, model text and calibration records), through the set-up
// the camera block runs and the block's operations after it: every read is
// answered with the input's next bytes (2 for a register, 24 for the model
// text, 50 for a record), and a lens that has no more to say fails its
// reads.
//
// Input: a count n, n bytes choosing the block operations in order (their
// arguments from the byte's top bits), then the lens's answers.
#include <stddef.h>
#include <stdint.h>

#include "lens_fuzz.h"
#include "optics/camblock.h"
#include "optics/camblock_ekt.h"
#include "optics/camblock_mcu.h"
#include "simsoc_ekt_lens.h"

namespace
{

fuzz::Optics *optics;

const unsigned kBus = 3;
const uint8_t kAddress = 0x50;

void operate(camblock *block, uint8_t op)
{
	const int32_t arg = op >> 4; // 0..15
	optics_state state = {};
	uint32_t h = 0, v = 0;
	int value = 0;
	int32_t index = 0, count = 0;
	camblock_ekt_record record;
	switch (op & 15) {
	case 0:
		camblock_poll(block, &state);
		break;
	case 1:
		camblock_refresh(block, &state);
		break;
	case 2:
		camblock_get_lens_temperature(block, &value);
		break;
	case 3:
		camblock_get_current_fov(block, &h, &v, 16384);
		break;
	case 4:
		camblock_get_current_focal_length(block);
		break;
	case 5:
		camblock_set_focus_dioptres(block, arg * 2048, 1);
		break;
	case 6: {
		uint32_t k[4] = {};
		camblock_get_lens_distortion(block, arg * 100, arg * 50, arg & 1, &k[0], &k[1], &k[2], &k[3]);
		break;
	}
	case 7:
		camblock_focus_position_to_dioptres(block, arg * 100, arg * 60);
		break;
	case 8:
		camblock_dioptres_to_focus_position(block, arg * 100, arg * 2048);
		break;
	case 9:
		camblock_ekt_read_record(block, (uint16_t)(arg & 7), &record, &index, &count);
		break;
	case 10:
		camblock_ekt_count_records(block, (uint16_t)(arg & 7));
		break;
	case 11:
		camblock_get_error_code(block);
		break;
	case 12:
		camblock_poll_init(block);
		break;
	case 13:
		camblock_get_fov_at_focus_position(block, arg * 100, arg * 60, &h, &v, 16384);
		break;
	case 14:
		camblock_start_init(block);
		break;
	default:
		camblock_set_motor_speed(block, arg * 8);
		break;
	}
}

camblock *make_block()
{
	camblock *block =
	    camblock_ekt_new(optics->engine, optics->platform,
	                     camblock_lens_device_open(optics->platform, "/dev/i2c-3"), 0, kAddress, 1000);
	camblock_ekt_setup(optics->engine, block, 0, 1);
	return block;
}

const uint8_t seed_ops[] = {0,    0, 1, 2,    3,    4,    0x55, 0,  0,  0,  6,  0x17, 7,
                            0x38, 8, 9, 0x19, 0x49, 0x69, 0x4a, 11, 12, 13, 14, 0,    0x1f};

void add_record(simsoc_ekt_lens *lens, uint16_t type, uint16_t value, std::initializer_list<double> c)
{
	std::vector<double> v(c);
	simsoc_ekt_lens_add_record(lens, type, value, v.data(), v.size());
}

// The set-up and operations against simulated lenses like those of the
// block's tests, their answers kept as seeds of the corpus.
void make_seeds()
{
	for (int variant = 0; variant < 3; variant++) {
		simsoc_i2c_reset();
		simsoc_ekt_lens_reset();
		simsoc_ekt_lens *lens = simsoc_ekt_lens_add(kBus, kAddress + 1);
		const std::pair<uint16_t, uint16_t> regs[] = {
		    {0x40A, 500}, {0x004, 1},   {0x006, 4},   {0x00A, 7}, {0x00C, 2},
		    {0x414, 100}, {0x416, 900}, {0x610, 100}, {0x61A, 0}, {0x61C, 1000},
		    {0x618, 0},   {0x422, 0},   {0x424, 9}};
		for (auto &r : regs)
			simsoc_ekt_lens_set(lens, r.first, r.second);
		simsoc_ekt_lens_set_model(lens, "AB");
		add_record(lens, 4, 0, {4.0, 0.008});
		add_record(lens, 6, 0, {1.4, 0.5});
		add_record(lens, 6, 1000, {2.0, 0.5});
		add_record(lens, 7, 0, {27315.0, 1.0});
		if (variant >= 1) {
			add_record(lens, 1, 0, {100.0, 0.2});
			add_record(lens, 1, 1000, {200.0, 0.2});
		}
		if (variant == 2) {
			add_record(lens, 2, 0, {0.0, 1.0, 0.0, -0.01});
			add_record(lens, 2, 1000, {0.0, 1.0, 0.0, -0.02});
			simsoc_ekt_lens_set_reset_reads(lens, 2);
		}
		simsoc_ekt_lens_set_step(lens, SIMSOC_EKT_FOCUS, 30);
		simsoc_ekt_lens_set_step(lens, SIMSOC_EKT_ZOOM, 30);
		optics->recorded_lens(kBus, kAddress, kAddress + 1);
		camblock *block = make_block();
		for (uint8_t op : seed_ops) {
			operate(block, op);
			simsoc_ekt_lens_tick(lens, 1);
		}
		optics->clear_stream(0);
		std::vector<uint8_t> seed = {(uint8_t)sizeof seed_ops};
		seed.insert(seed.end(), seed_ops, seed_ops + sizeof seed_ops);
		seed.insert(seed.end(), optics->recorder.answers.begin(), optics->recorder.answers.end());
		const char *names[] = {"plain", "trace-curves", "distortion-and-slow-reset"};
		fuzz::write_seed(names[variant], seed);
	}
	simsoc_ekt_lens_reset();
	simsoc_i2c_reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Optics o("fuzz-ekt-lens");
	optics = &o;
	if (getenv("FUZZ_SEED_DIR")) {
		make_seeds();
		exit(0);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	size_t ops = data[0];
	if (ops > size - 1)
		ops = size - 1;
	const uint8_t *op = data + 1;
	optics->lens(kBus, kAddress, op + ops, size - 1 - ops);
	camblock *block = make_block();
	for (size_t i = 0; i < ops; i++)
		operate(block, op[i]);
	optics->clear_stream(0);
	return 0;
}
