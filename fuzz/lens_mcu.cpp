// The lens MCU's answers over I2C, through the lens models that the product
// configuration creates and the common camera block's operations over
// them: every register read is answered with the input's next two bytes
// (low byte first), and a lens that has no more to say fails its reads.
//
// Input: a byte choosing the lens model, a count n, n bytes choosing the
// block operations in order (their arguments from the byte's top bits),
// then the lens's answers.
#include <stddef.h>
#include <stdint.h>

#include "lens_fuzz.h"
#include "optics/camblock.h"
#include "optics/camblock_mcu.h"
#include "optics/lens_models/lens_models.h"
#include "prodconf_builder.h"
#include "simsoc_lens_mcu.h"

namespace
{

fuzz::Optics *optics;

using create_fn = void *(*)(struct prodconf *, struct control *, int32_t);

struct Model {
	const char *module;
	create_fn create;
	unsigned bus;
	int id; // what the right lens answers; -1: no check
};

// One model of each form: plain, extended, on bus 4, with its own settings
// registers, and the two that check no lens id.
const Model models[] = {
    {"camblock_tamron_df024nl", prodconf_camblock_tamron_df024nl_create, 1, 6},
    {"camblock_tamron_df031n", prodconf_camblock_tamron_df031n_create, 1, 8},
    {"camblock_tamron_df023q", prodconf_camblock_tamron_df023q_create, 4, 4},
    {"camblock_canon_c40x43", prodconf_camblock_canon_c40x43_create, 1, 14},
    {"camblock_canon_c50x1485", prodconf_camblock_canon_c50x1485_create, 1, 22},
    {"camblock_unionoptech_t5377q", prodconf_camblock_unionoptech_t5377q_create, 1, 17},
    {"camblock_tamron_de011n", prodconf_camblock_tamron_de011n_create, 1, -1},
    {"camblock_tamron_df010nl", prodconf_camblock_tamron_df010nl_create, 1, -1},
};
const size_t model_count = sizeof(models) / sizeof(models[0]);

void operate(camblock *block, uint8_t op)
{
	const int32_t arg = op >> 5; // 0..7
	optics_state state = {};
	uint32_t h = 0, v = 0;
	int value = 0;
	switch (op & 31) {
	case 0:
		camblock_poll(block, &state);
		break;
	case 1:
		camblock_refresh(block, &state);
		break;
	case 2:
		camblock_poll_init(block);
		break;
	case 3:
		camblock_get_error_code(block);
		break;
	case 4:
		camblock_get_lens_temperature(block, &value);
		break;
	case 5:
		camblock_get_current_fov(block, &h, &v, 16384 << (arg & 1));
		break;
	case 6:
		camblock_get_current_focal_length(block);
		break;
	case 7:
		camblock_update_focus_limits(block);
		break;
	case 8:
		camblock_get_depth_of_field(block);
		break;
	case 9:
		camblock_frame_report(block, arg * 5 - 10);
		break;
	case 10:
		camblock_set_motor_timing(block, 15 + arg * 5, arg);
		break;
	case 11:
		camblock_capture_mode_changed(block, 0);
		break;
	case 12:
		camblock_get_focus_reg12(block, &value);
		break;
	case 13:
		camblock_get_focus_reg17(block, &value);
		break;
	case 14:
		camblock_start_init(block);
		break;
	case 15:
		camblock_set_focus_dioptres(block, arg * 4096, arg & 1);
		break;
	case 16: {
		camblock_event event = {CAMBLOCK_EVENT_CAPTURE_MODE, 0};
		camblock_handle_event(block, 0, &event);
		break;
	}
	case 17:
		camblock_get_temperature_pair(block, arg * 10 - 30, &h, &v);
		break;
	case 18:
		camblock_set_motor_speed(block, arg * 18);
		break;
	case 19:
		camblock_set_distance_index(block, arg * 1024 - 2048);
		break;
	case 20:
		camblock_set_trace_curve(block, (uint32_t)arg);
		break;
	case 21:
		camblock_set_trace_mode(block, (uint32_t)(arg & 3), 0, 0);
		break;
	default:
		camblock_read_register(block, CAMBLOCK_REG_ERROR);
		break;
	}
}

// Every operation once, then the polls of a zoom and focus at work.
const uint8_t seed_ops[] = {2,  0,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14,   15,
                            16, 17, 18, 19, 20, 21, 22, 0, 1, 0,  0,  1,  0,  0x64, 0x84};

// Each model's set-up and operations against the simulated lens controller,
// its answers kept as a seed of the corpus.
void make_seeds()
{
	for (size_t i = 0; i < model_count; i++) {
		const Model &m = models[i];
		simsoc_i2c_reset();
		simsoc_lens_mcu_reset();
		simsoc_lens_mcu *mcu = simsoc_lens_mcu_add(m.bus, 0x44);
		simsoc_lens_mcu_set(mcu, CAMBLOCK_REG_LENS_ID, m.id < 0 ? 99 : (uint16_t)m.id);
		simsoc_lens_mcu_set(mcu, CAMBLOCK_REG_THERMISTOR, 2000);
		simsoc_lens_mcu_set_step(mcu, SIMSOC_LENS_ZOOM, 40);
		simsoc_lens_mcu_set_step(mcu, SIMSOC_LENS_FOCUS, 40);
		optics->recorded_lens(m.bus, CAMBLOCK_MCU_ADDRESS, 0x44);
		auto *block = static_cast<camblock *>(m.create(optics->conf, optics->engine, 0));
		if (block)
			for (uint8_t op : seed_ops) {
				operate(block, op);
				simsoc_lens_mcu_tick(mcu, 1);
			}
		optics->clear_stream(0);
		std::vector<uint8_t> seed = {(uint8_t)i, (uint8_t)sizeof seed_ops};
		seed.insert(seed.end(), seed_ops, seed_ops + sizeof seed_ops);
		seed.insert(seed.end(), optics->recorder.answers.begin(), optics->recorder.answers.end());
		fuzz::write_seed(m.module, seed);
	}
	simsoc_lens_mcu_reset();
	simsoc_i2c_reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Optics o("fuzz-lens-mcu");
	optics = &o;
	for (const Model &m : models)
		pc_section(optics->conf, m.module);
	if (getenv("FUZZ_SEED_DIR")) {
		make_seeds();
		exit(0);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return -1;
	const Model &model = models[data[0] % model_count];
	size_t ops = data[1];
	if (ops > size - 2)
		ops = size - 2;
	const uint8_t *op = data + 2;
	optics->lens(model.bus, CAMBLOCK_MCU_ADDRESS, op + ops, size - 2 - ops);
	auto *block = static_cast<camblock *>(model.create(optics->conf, optics->engine, 0));
	if (block)
		for (size_t i = 0; i < ops; i++)
			operate(block, op[i]);
	optics->clear_stream(0);
	return 0;
}
