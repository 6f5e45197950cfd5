// "/proc/vorsalind/plug_event": the driver makes the file readable when an
// extension unit is plugged or unplugged; each event is one byte to read.
#include "sim_lock.h"
#include "simsoc.h"
#include "simsoc_vin.h"
#include "vorsalind_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace
{

// One queue per open handle: each raised event is copied into every open queue, so readers never
// take events from one another.
struct PlugFile {
	simsoc_file *f;
	std::deque<uint8_t> events;
};

// Shared by all opens: mu guards the list of files, every queue and the read count, and cv wakes
// blocked readers after an event is raised.
struct PlugEvents {
	SimLock mu;
	std::condition_variable_any cv;
	std::vector<PlugFile *> files;
	uint64_t reads = 0;
};

PlugEvents &plug()
{
	static PlugEvents *p = new PlugEvents;
	return *p;
}

int plug_open(simsoc_file *f)
{
	// Only read-only opens are accepted; a write or read-write open fails with EACCES.
	if ((f->flags & O_ACCMODE) != O_RDONLY)
		return -EACCES;
	PlugEvents &p = plug();
	std::lock_guard<SimLock> lk(p.mu);
	// The queue is listed under the lock, so events raised after open reach it; events raised
	// before open are never seen.
	auto *pf = new PlugFile{f, {}};
	f->priv = pf;
	p.files.push_back(pf);
	simsoc_log("plug_event: open");
	return 0;
}

void plug_release(simsoc_file *f)
{
	auto *pf = static_cast<PlugFile *>(f->priv);
	PlugEvents &p = plug();
	std::lock_guard<SimLock> lk(p.mu);
	// Unlisting before delete means a later raise cannot push into the freed queue.
	p.files.erase(std::remove(p.files.begin(), p.files.end(), pf), p.files.end());
	delete pf;
}

ssize_t plug_read(simsoc_file *f, void *buf, size_t len)
{
	// A zero length is refused; any longer buffer still gets exactly one byte.
	if (len < 1)
		return -EINVAL;
	auto *pf = static_cast<PlugFile *>(f->priv);
	PlugEvents &p = plug();
	std::unique_lock<SimLock> lk(p.mu);
	// Rechecked after every wakeup, since notify_all wakes each blocked reader whether or not its
	// own queue gained an event.
	while (pf->events.empty()) {
		if (simsoc_file_status_flags(f) & O_NONBLOCK)
			return -EAGAIN;
		p.cv.wait(lk);
	}
	*static_cast<uint8_t *>(buf) = pf->events.front();
	pf->events.pop_front();
	// Readable stays set until the queue drains: with two events queued, the first read leaves it
	// set and the second clears it.
	if (pf->events.empty())
		simsoc_file_set_readable(f, 0);
	p.reads++;
	return 1;
}

const simsoc_model_ops plug_ops = {
    .name = "plug_event",
    .mode = S_IFREG | 0444,
    .open = plug_open,
    .release = plug_release,
    .read = plug_read,
};

__attribute__((constructor)) void plug_register()
{
	simsoc_register(VORSALIND_PLUG_EVENT, &plug_ops, nullptr);
}

} // namespace

// Appends the value to every open queue, marks each readable and wakes blocked readers; with no
// file open the event is only logged.
extern "C" void simsoc_plug_event_raise(uint8_t value)
{
	PlugEvents &p = plug();
	std::lock_guard<SimLock> lk(p.mu);
	for (PlugFile *pf : p.files) {
		pf->events.push_back(value);
		simsoc_file_set_readable(pf->f, 1);
	}
	simsoc_log("plug_event: event %u", value);
	p.cv.notify_all();
}

extern "C" uint64_t simsoc_plug_event_reads(void)
{
	PlugEvents &p = plug();
	std::lock_guard<SimLock> lk(p.mu);
	return p.reads;
}
