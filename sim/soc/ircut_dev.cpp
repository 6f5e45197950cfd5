// IR-cut filter devices: the one-request character device and the STM32
// MCU driver file.
#include "ircut_motor_ioctl.h"
#include "sim_lock.h"
#include "simsoc.h"
#include "simsoc_ircut.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace
{

// Models IR-cut filter devices as files registered by path with the simsoc layer: a character
// device switched by one ioctl, and an STM32 file switched by writing '0' or '1'. Both kinds share
// one Device record per path, kept in a map behind a single lock. The open and release callbacks
// record the last open flags and the number of open handles, and the set paths record the filter
// state. Tests read these back through the extern "C" getters, which return -1 for state and
// flags, and 0 for the count, when the path is unknown.
struct Device {
	std::string path;
	int state = -1;
	int open_flags = -1;
	int open_count = 0;
};

struct Devices {
	SimLock mu;
	std::map<std::string, Device *> by_path;
};

Devices &devices()
{
	// Allocated on the heap and never deleted, so the registry stays usable from load-time
	// constructors whatever the order of static initialization.
	static Devices *d = new Devices;
	return *d;
}

int device_open(simsoc_file *f)
{
	auto *d = static_cast<Device *>(f->model);
	std::lock_guard<SimLock> lk(devices().mu);
	d->open_flags = f->flags;
	d->open_count++;
	simsoc_log("ircut: open %s flags 0x%x", d->path.c_str(), (unsigned)f->flags);
	return 0;
}

void device_release(simsoc_file *f)
{
	auto *d = static_cast<Device *>(f->model);
	std::lock_guard<SimLock> lk(devices().mu);
	d->open_count--;
}

int chardev_ioctl(simsoc_file *f, unsigned long request, void *arg)
{
	if (request != IRCUT_DEV_SET)
		return -ENOTTY;
	// The state arrives as the pointer value itself, not through it, and only 0 or 1 is accepted.
	auto value = (intptr_t)arg;
	if (value != 0 && value != 1)
		return -EINVAL;
	auto *d = static_cast<Device *>(f->model);
	std::lock_guard<SimLock> lk(devices().mu);
	d->state = (int)value;
	simsoc_log("ircut_dev: set %d", (int)value);
	return 0;
}

ssize_t stm32_write(simsoc_file *f, const void *buf, size_t len)
{
	const char *text = static_cast<const char *>(buf);
	// Only the first byte counts: "1\n" sets state 1 and reports both bytes written, while an
	// empty write or any other first byte is refused.
	if (len < 1 || (text[0] != '0' && text[0] != '1'))
		return -EINVAL;
	auto *d = static_cast<Device *>(f->model);
	std::lock_guard<SimLock> lk(devices().mu);
	d->state = text[0] - '0';
	simsoc_log("stm32: write %c", text[0]);
	return (ssize_t)len;
}

const simsoc_model_ops chardev_ops = {
    .name = "ircut_dev",
    .open = device_open,
    .release = device_release,
    .ioctl = chardev_ioctl,
};

const simsoc_model_ops stm32_ops = {
    .name = "stm32",
    .open = device_open,
    .release = device_release,
    .write = stm32_write,
};

void add(const char *path, const simsoc_model_ops *ops)
{
	Devices &all = devices();
	std::lock_guard<SimLock> lk(all.mu);
	// A path seen before keeps its record, so a device removed and added again keeps its state,
	// flags and open count.
	Device *&d = all.by_path[path];
	if (!d)
		d = new Device;
	d->path = path;
	simsoc_register(path, ops, d);
}

// A process started with LD_PRELOAD or linking the library (the daemon in
// the demo and its process tests) gets its filters from SIMSOC_IRCUT_DEV, a
// list of character-device paths separated by ','.
__attribute__((constructor)) void add_from_environment()
{
	const char *list = getenv("SIMSOC_IRCUT_DEV");
	if (!list)
		return;
	std::string paths = list;
	// Empty entries are skipped. With "a,,b", "a" is added (from 0, end 1), the entry at 2 is
	// empty, and "b" is added (from 3, end 4), after which from is 5 and the loop ends.
	for (size_t from = 0; from <= paths.size();) {
		size_t end = paths.find(',', from);
		if (end == std::string::npos)
			end = paths.size();
		if (end > from)
			add(paths.substr(from, end - from).c_str(), &chardev_ops);
		from = end + 1;
	}
}

Device *find(const char *path)
{
	// A null path is looked up as the empty string, and callers hold the lock.
	auto it = devices().by_path.find(path ? path : "");
	return it == devices().by_path.end() ? nullptr : it->second;
}

} // namespace

extern "C" void simsoc_ircut_dev_add(const char *path)
{
	add(path, &chardev_ops);
}

extern "C" void simsoc_stm32_add(const char *path)
{
	add(path, &stm32_ops);
}

extern "C" int simsoc_ircut_state(const char *path)
{
	std::lock_guard<SimLock> lk(devices().mu);
	Device *d = find(path);
	return d ? d->state : -1;
}

extern "C" int simsoc_ircut_open_flags(const char *path)
{
	std::lock_guard<SimLock> lk(devices().mu);
	Device *d = find(path);
	return d ? d->open_flags : -1;
}

extern "C" int simsoc_ircut_open_count(const char *path)
{
	std::lock_guard<SimLock> lk(devices().mu);
	Device *d = find(path);
	return d ? d->open_count : 0;
}

// The record stays (a file may still be open); a later add reuses it.
extern "C" void simsoc_ircut_remove(const char *path)
{
	simsoc_unregister(path);
}
