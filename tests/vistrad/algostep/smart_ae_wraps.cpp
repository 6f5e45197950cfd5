// The link-time replacements of the smart AE tests: each answers from and
// records into ae_fake.
#include "smart_ae_fixture.h"

extern "C" int __wrap_libcl_get_hdr_method(int, uint32_t *method)
{
	// When hdr_method_fails is set the call returns -1 and leaves *method untouched, so the caller
	// must not read it.
	if (ae_fake.hdr_method_fails)
		return -1;
	*method = ae_fake.hdr_method;
	return 0;
}

extern "C" int __wrap_libcl_get_hdr_mode(int, uint32_t *mode)
{
	*mode = ae_fake.hdr_mode;
	return 0;
}

extern "C" int __wrap_libcl_get_aaa_started(uint32_t *started)
{
	*started = ae_fake.started;
	return 0;
}

extern "C" int __wrap_libcl_get_aaa_state(int, aaa_state *state)
{
	*state = ae_fake.aaa;
	return 0;
}

extern "C" int __wrap_libcl_get_shutter_and_gain(int, shutter_gain *sg)
{
	if (ae_fake.sg_get_fails)
		return -1;
	*sg = ae_fake.sg;
	return 0;
}

extern "C" int __wrap_libcl_set_shutter_and_gain(int, const shutter_gain *sg)
{
	// Each set is appended to sg_sets in call order and also becomes the value the next get
	// returns, so a set followed by a get reads back what was written.
	ae_fake.sg_sets.push_back(*sg);
	ae_fake.sg = *sg;
	return 0;
}

extern "C" int __wrap_libcl_update_adj_index(int, double gain)
{
	ae_fake.adj_gains.push_back(gain);
	// The index is 256 plus the number of calls so far, so the first call returns 257 and the
	// third 259, and a test can tell which call produced an index.
	return 256 + (int)ae_fake.adj_gains.size();
}

extern "C" int __wrap_libcl_set_filter_dboffset(int, double offset)
{
	ae_fake.dboffsets.push_back(offset);
	return 0;
}

extern "C" int __wrap_libcl_set_shutter_correction(int, double factor)
{
	ae_fake.corrections.push_back(factor);
	return 0;
}

extern "C" int __wrap_sensor_get_exposure_limits(sensor *, int32_t exposure[2], int32_t ratio[2])
{
	exposure[0] = ae_fake.limits[0];
	exposure[1] = ae_fake.limits[1];
	ratio[0] = ae_fake.ratio[0];
	ratio[1] = ae_fake.ratio[1];
	return 0;
}

extern "C" void __wrap_sensor_update_framerate(sensor *, int32_t, double) {}

extern "C" double __wrap_videoinput_input_get_framerate(int, double)
{
	return ae_fake.input_fps;
}

extern "C" gboolean __wrap_videoinput_input_set_framerate(int, double fps)
{
	ae_fake.fps_sets.push_back(fps);
	return TRUE;
}

extern "C" int __wrap_datacache_create_cache(datacache *, const char *name, uint32_t size, uint32_t count)
{
	// Each cache is recorded as "name sizexcount": a name "ae" with size 16 and count 4 gives "ae
	// 16x4".
	ae_fake.caches.push_back(std::string(name) + " " + std::to_string(size) + "x" +
	                         std::to_string(count));
	// Every cache gets id 3, the id that datacache_write expects.
	return 3;
}

extern "C" int __wrap_datacache_write(datacache *, int32_t id, const control_timestamp *ts, const void *data)
{
	// Only the first 16 bytes are copied, so data must hold at least that many.
	std::vector<uint8_t> bytes(16);
	memcpy(bytes.data(), data, 16);
	EXPECT_EQ(3, id);
	// Each write is expected to carry a non-null zero timestamp.
	EXPECT_TRUE(ts && ts->sec == 0 && ts->usec == 0);
	ae_fake.cache_writes.push_back(bytes);
	return ae_fake.cache_write_result;
}

extern "C" int __real_param_get(param_value *value);
extern "C" int __wrap_param_get(param_value *value)
{
	ae_fake.param_gets.push_back(value->id);
	// The id is recorded before the check, so a failing read still shows in param_gets.
	if (value->id == ae_fake.failing_param)
		return -1;
	return __real_param_get(value);
}

extern "C" int __real_param_register_callback(uint32_t id, int32_t stream_id, param_callback_fn fn,
                                              uint32_t mode, void *user_data, void *block);
extern "C" int __wrap_param_register_callback(uint32_t id, int32_t stream_id, param_callback_fn fn,
                                              uint32_t mode, void *user_data, void *block)
{
	// The id is recorded, then the call goes to the real function, whose result is returned.
	ae_fake.registered.push_back(id);
	return __real_param_register_callback(id, stream_id, fn, mode, user_data, block);
}
