// Child processes a test may stop: SIGSTOP stands in for a hung peer.
#pragma once

namespace testsupport
{

// Run in the child before its exec, for a child the test may stop.
//
// A process group of its own, whose link to the session is the test program.
// A stopped process in the test run's own group is hung up by the kernel
// (SIGHUP, then SIGCONT) as soon as that group loses its last parent in the
// session, as when the shell that started the run exits while the run goes
// on: a peer that does not catch SIGHUP ends there, a bus rereads its
// configuration and runs on.
//
// SIGKILL when the thread that forked it ends, as it does when the test
// program ends, crashes or is killed: a stopped process acts on no other
// signal until it is continued, and a terminal's Ctrl-C no longer reaches its
// group. The kernel's hang-up of an orphaned group does not stand in for it:
// under a subreaper in the same session (a container's init, a service
// manager's scope) the peer's group is never orphaned and nothing continues
// it. A child whose parent ended before this setup ran, which no
// parent-death signal reaches any more, ends here: its parent is then
// another than the process that forked it, whose pid is taken at each fork
// (and under a subreaper, it is not init either).
//
// Fits g_spawn's and GSubprocessLauncher's child_setup. With g_spawn, pass
// G_SPAWN_DO_NOT_REAP_CHILD: without it, the child is forked by an
// intermediate process that exits at once, and ends with it. Spawn from a
// thread that outlives the child (the test's own).
void stoppable_child_setup(void *unused = nullptr);

} // namespace testsupport
