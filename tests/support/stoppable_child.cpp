#include "stoppable_child.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport
{

namespace
{

// The pid of the process that forked last, as its child sees it: set in the
// parent just before each fork (g_spawn and GSubprocess fork with fork(),
// which runs these handlers), so that a child setup needs nothing from its
// caller. Two threads of one process that fork at once store the same pid.
std::atomic<pid_t> forking_process{0};

struct TakeThePidAtEachFork {
	TakeThePidAtEachFork()
	{
		pthread_atfork([] { forking_process.store(getpid(), std::memory_order_relaxed); }, nullptr,
		               nullptr);
	}
} take_the_pid_at_each_fork;

} // namespace

void stoppable_child_setup(void *)
{
	const pid_t parent = forking_process.load(std::memory_order_relaxed);
	setpgid(0, 0);
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	// The parent may have ended before the line above; the kernel has then
	// handed this child to another (init, or a subreaper) and sends nothing.
	if (getppid() != parent)
		raise(SIGKILL);
}

} // namespace testsupport
