// ISL29033 light-sensor files, direct (count and range) or through an MCU
// (mantissa and range exponent).
#include "sim_lock.h"
#include "simsoc.h"
#include "simsoc_isl29033.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace
{

// Models ISL29033 light-sensor files. Each sensor has a buf0 file and optionally a buf1 file,
// registered with the simsoc layer and linked through File records to one shared Sensor. Reading
// buf0 first takes the next scripted lux and applies any range written to buf1. It then returns
// raw lux for a one-file sensor, a range-scaled count for a direct sensor, or a mantissa for an
// MCU sensor. A buf1 read returns the range or the exponent. Each read builds a fresh decimal
// value from offset 0, and tests steer lux through set_lux, script or set_mcu.
struct Sensor {
	std::string buf0;
	std::string buf1;
	bool mcu = false;
	int64_t lux = 0;
	// Lux values taken one per buf0 read; the last one stays in place.
	std::deque<int64_t> script;
	int range = 62;
	// Range written to buf1 but not yet applied by a buf0 read; 0 means none.
	int pending_range = 0;
	// MCU mode: a mantissa and exponent the test gave, until the next lux.
	bool fixed_mcu = false;
	int64_t mantissa = 0;
	int exponent = 0;
};

// The model pointer of one file: its sensor and which file it is.
struct File {
	Sensor *sensor;
	int index;
};

struct Sensors {
	SimLock mu;
	std::map<std::string, Sensor *> by_buf0;
	std::map<std::string, File *> files;
};

Sensors &sensors()
{
	static Sensors *s = new Sensors;
	return *s;
}

void mcu_split(int64_t lux, int64_t *m, int *e)
{
	*e = 0;
	// Example: 300000 becomes 75000 (e 1), then 18750 (e 2), so lux is about m times 4 to the
	// power e.
	while (lux > 65535) {
		lux /= 4;
		(*e)++;
	}
	*m = lux;
}

int64_t buf0_value(Sensor *s)
{
	if (!s->script.empty()) {
		s->lux = s->script.front();
		// The final entry is never popped, so lux holds the last scripted value once the script
		// runs out.
		if (s->script.size() > 1)
			s->script.pop_front();
	}
	if (s->pending_range) {
		s->range = s->pending_range;
		s->pending_range = 0;
	}
	if (s->buf1.empty())
		return s->lux;
	if (s->mcu) {
		int64_t m;
		int e;
		mcu_split(s->lux, &m, &e);
		return s->fixed_mcu ? s->mantissa : m;
	}
	// Example: lux 1000 at range 250 gives 1000*62/250 = 248, while lux 100000 at range 62 is
	// clamped to 65535.
	int64_t count = s->lux * 62 / s->range;
	return count > 65535 ? 65535 : count;
}

int64_t buf1_value(Sensor *s)
{
	if (!s->mcu)
		return s->pending_range ? s->pending_range : s->range;
	int64_t m;
	int e;
	mcu_split(s->lux, &m, &e);
	return s->fixed_mcu ? s->exponent : e;
}

ssize_t sensor_read(simsoc_file *f, void *buf, size_t len)
{
	auto *file = static_cast<File *>(f->model);
	char text[32];
	{
		std::lock_guard<SimLock> lk(sensors().mu);
		int64_t v = file->index == 0 ? buf0_value(file->sensor) : buf1_value(file->sensor);
		snprintf(text, sizeof(text), "%lld\n", (long long)v);
	}
	// A short buffer truncates the text, and no offset is kept, so every read starts again at the
	// first digit.
	size_t n = strlen(text) < len ? strlen(text) : len;
	memcpy(buf, text, n);
	return (ssize_t)n;
}

ssize_t sensor_write(simsoc_file *f, const void *buf, size_t len)
{
	auto *file = static_cast<File *>(f->model);
	std::string text(static_cast<const char *>(buf), len);
	int range = atoi(text.c_str());
	// Only buf1 of a direct sensor accepts writes. atoi lets "250\n" through, and unparsable text
	// becomes 0, which is refused.
	if (file->index != 1 || file->sensor->mcu ||
	    (range != 62 && range != 250 && range != 1000 && range != 4000))
		return -EINVAL;
	std::lock_guard<SimLock> lk(sensors().mu);
	file->sensor->pending_range = range;
	simsoc_log("isl29033: range %s", text.c_str());
	return (ssize_t)len;
}

off_t sensor_lseek(simsoc_file *, off_t offset, int whence)
{
	return whence == SEEK_SET && offset == 0 ? 0 : -EINVAL;
}

const simsoc_model_ops sensor_ops = {
    .name = "isl29033",
    .mode = S_IFREG | 0644,
    .read = sensor_read,
    .write = sensor_write,
    .lseek = sensor_lseek,
};

void register_file(Sensor *s, const std::string &path, int index)
{
	File *&f = sensors().files[path];
	if (!f)
		f = new File;
	*f = {s, index};
	simsoc_register(path.c_str(), &sensor_ops, f);
}

Sensor *find(const char *buf0)
{
	auto it = sensors().by_buf0.find(buf0 ? buf0 : "");
	return it == sensors().by_buf0.end() ? nullptr : it->second;
}

} // namespace

extern "C" void simsoc_isl29033_add(const char *buf0, const char *buf1, int mcu)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	Sensor *&s = sensors().by_buf0[buf0];
	if (!s)
		s = new Sensor;
	*s = Sensor();
	s->buf0 = buf0;
	s->buf1 = buf1 ? buf1 : "";
	s->mcu = mcu != 0;
	register_file(s, s->buf0, 0);
	if (buf1)
		register_file(s, s->buf1, 1);
}

extern "C" void simsoc_isl29033_set_lux(const char *buf0, int64_t lux)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	if (Sensor *s = find(buf0)) {
		// A fixed lux replaces any script and any fixed MCU pair.
		s->script.clear();
		s->fixed_mcu = false;
		s->lux = lux;
	}
}

extern "C" void simsoc_isl29033_set_mcu(const char *buf0, int64_t mantissa, int exponent)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	if (Sensor *s = find(buf0)) {
		s->fixed_mcu = true;
		s->mantissa = mantissa;
		s->exponent = exponent;
	}
}

extern "C" void simsoc_isl29033_script(const char *buf0, const int64_t *lux, size_t count)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	if (Sensor *s = find(buf0)) {
		s->fixed_mcu = false;
		// A count of 0 empties the script and leaves the current lux.
		s->script.assign(lux, lux + count);
	}
}

extern "C" int simsoc_isl29033_range(const char *buf0)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	Sensor *s = find(buf0);
	return s ? (s->pending_range ? s->pending_range : s->range) : 0;
}

// The records stay (a file may still be open); a later add resets them.
extern "C" void simsoc_isl29033_remove(const char *buf0)
{
	std::lock_guard<SimLock> lk(sensors().mu);
	if (Sensor *s = find(buf0)) {
		simsoc_unregister(s->buf0.c_str());
		if (!s->buf1.empty())
			simsoc_unregister(s->buf1.c_str());
	}
}

// For a process steered from outside: SIMSOC_ISL29033="PATH:LUX" adds a
// sensor of one file (reading LUX) when the library loads.
__attribute__((constructor)) static void isl29033_from_environment()
{
	const char *text = getenv("SIMSOC_ISL29033");
	const char *colon = text ? strrchr(text, ':') : nullptr;
	// strrchr picks the last colon, so "/a:b:500" gives path "/a:b" and lux 500. A missing or
	// leading colon adds nothing.
	if (!colon || colon == text)
		return;
	std::string path(text, colon - text);
	simsoc_isl29033_add(path.c_str(), nullptr, 0);
	simsoc_isl29033_set_lux(path.c_str(), strtoll(colon + 1, nullptr, 10));
}
