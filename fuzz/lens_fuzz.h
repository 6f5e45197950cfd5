// A channel's worth of daemon for the lens targets: a root prefix, the
// parameter map and database, a product configuration, a platform and a
// control engine on the simulated SoC, the optics wait made a no-op, and a
// lens on a simulated I2C adapter whose every read is answered with the
// next bytes of the fuzz input.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <simsoc.h>
#include <simsoc_i2c.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/control.h"
#include "core/param_db.h"
#include "core/param_map.h"
#include "core/prodconf.h"
#include "fuzz_root.h"
#include "optics/optics_sleep.h"
#include "platform/platform.h"
#include "platform/platform_vorsalind.h"

namespace fuzz
{

// The lens's answers: every read message takes the next bytes; a lens that
// has said all it had to say fails its reads as a silent device does.
struct Answers {
	const uint8_t *p = nullptr;
	size_t left = 0;

	static int transfer(void *self, int read, uint8_t *buf, size_t len)
	{
		Answers *a = static_cast<Answers *>(self);
		if (!read)
			return 0;
		if (a->left < len)
			return -EIO;
		memcpy(buf, a->p, len);
		a->p += len;
		a->left -= len;
		return 0;
	}
};

// For making seeds: the lens at the address is the simulated one at
// another address, every message passed on to it, and what it answered
// kept in order. The kept bytes are an input's answers.
struct Recorder {
	int fd = -1;
	uint8_t address = 0;
	std::vector<uint8_t> answers;

	static int transfer(void *self, int read, uint8_t *buf, size_t len)
	{
		Recorder *r = static_cast<Recorder *>(self);
		i2c_msg m = {r->address, (uint16_t)(read ? I2C_M_RD : 0), (uint16_t)len, buf};
		i2c_rdwr_ioctl_data d = {&m, 1};
		if (ioctl(r->fd, I2C_RDWR, &d) < 0)
			return -errno;
		if (read)
			r->answers.insert(r->answers.end(), buf, buf + len);
		return 0;
	}
};

// Writes a seed beside the others when FUZZ_SEED_DIR names the corpus.
inline void write_seed(const char *name, const std::vector<uint8_t> &bytes)
{
	const char *dir = getenv("FUZZ_SEED_DIR");
	if (!dir)
		return;
	std::string path = std::string(dir) + "/seed-" + name;
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		abort();
	fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
}

class Optics
{
      public:
	explicit Optics(const char *name) : root_(name)
	{
		// The lens models' temperature guards ask a service that is not
		// there, at once.
		setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
		root_.mkdirs("/run/vistrad");
		if (param_map_init() != 0 || !param_db_init())
			abort();
		conf = prodconf_new();
		platform = platform_vorsalind_create(nullptr, conf, 2);
		engine = control_new(platform);
		optics_set_sleep([](uint32_t) {});
	}

	// A fresh adapter with the lens at bus and address, answering from the
	// bytes given.
	void lens(unsigned bus, uint8_t address, const uint8_t *data, size_t size)
	{
		simsoc_i2c_reset();
		simsoc_log_clear();
		answers.p = data;
		answers.left = size;
		simsoc_i2c_client client = {Answers::transfer, &answers};
		simsoc_i2c_add_client(bus, address, &client);
	}

	// The lens at bus and address is the simulated device at sim_address,
	// recorded.
	void recorded_lens(unsigned bus, uint8_t address, uint8_t sim_address)
	{
		simsoc_log_clear();
		char path[32];
		snprintf(path, sizeof path, "/dev/i2c-%u", bus);
		if (recorder.fd >= 0)
			close(recorder.fd);
		recorder.fd = open(path, O_RDWR);
		recorder.address = sim_address;
		recorder.answers.clear();
		simsoc_i2c_client client = {Recorder::transfer, &recorder};
		simsoc_i2c_add_client(bus, address, &client);
	}

	// What one input built goes, as when the daemon ends the stream.
	void clear_stream(int32_t stream_id)
	{
		platform_remove_all_camblock(platform, stream_id);
		platform_remove_all_zoom(platform, stream_id);
		platform_remove_all_focus(platform, stream_id);
		platform_remove_all_iris(platform, stream_id);
		platform_remove_all_ircut(platform, stream_id);
	}

	Root root_;
	prodconf *conf = nullptr;
	struct platform *platform = nullptr;
	control *engine = nullptr;
	Answers answers;
	Recorder recorder;
};

} // namespace fuzz
