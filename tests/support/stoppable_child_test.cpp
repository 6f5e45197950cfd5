// A peer the test may stop, among the processes of a run: what ends it and
// what does not, with the reaper of orphans in the run's session (a
// subreaper: a container's init, a service manager's scope) or outside it.
#include "stoppable_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace
{

constexpr std::chrono::seconds DEADLINE{30};

// Through syscall(): the C library's header of these is not fit for C++ in
// every version.
int open_pidfd(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_kill(int pidfd)
{
	return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// The state letter of a process in /proc ('T' stopped), '?' once it is gone.
char process_state(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), {});
	size_t close = text.rfind(')');
	return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::string how_it_ended(int status)
{
	if (WIFEXITED(status))
		return "exited " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status)) {
		const char *name = sigabbrev_np(WTERMSIG(status));
		return "killed by SIG" + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
	}
	return "status " + std::to_string(status);
}

bool killed_by(std::optional<int> status, int sig)
{
	return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

// What a process of a scene tells: that it runs (with a pidfd of itself),
// how the peer stood once it stopped or ended first, or how a child it
// reaped ended.
struct Note {
	enum What { SESSION, LINK, PROGRAM, PEER, STOPPED, ENDED } what;
	pid_t pid;
	int status;
};

void send_note(int sock, const Note &note, int fd = -1)
{
	struct iovec iov = {const_cast<Note *>(&note), sizeof note};
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	if (fd >= 0) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
	}
	while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR)
		;
}

// 1 for a note (and *fd the descriptor it came with, or -1), 0 once no
// process holds the other end, -1 on an error.
int receive_note(int sock, Note &note, int &fd)
{
	struct iovec iov = {&note, sizeof note};
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
	struct msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t n;
	while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
		;
	if (n <= 0)
		return n == 0 ? 0 : -1;
	fd = -1;
	struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
	if (cmsg && cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS)
		memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
	return 1;
}

struct Setup {
	// The session's leader is a subreaper (a container's init, a service
	// manager's scope) and takes in what the link and the program leave.
	// Otherwise the reaper outside the session does, as init does.
	bool subreaper_in_the_session;
	// The peer runs stoppable_child_setup; otherwise it stays in the
	// program's group.
	bool stoppable;
	// The peer runs its setup (and stops) only once the test says go.
	bool setup_on_go;
};

// The processes of a run:
//   reaper -> session -> link -> program -> peer
// The session's leader stands for a terminal's shell. The link, in a group
// of its own in that session, is the program's group's one link to the
// session, as the shell that started the run is. The reaper, a subreaper
// outside the session, takes in and reaps what is orphaned, as init would.
// Each process that reaps says how its child ended.
//
// None outlives the scene, whether the test ends, stops half-way or is
// killed: each process hands a pidfd of itself to a guardian (the reaper's
// other child) as its first act, before it forks, and once the test's end of
// their lifeline closes the guardian kills each one it holds and each one
// that still comes in, until none is left. The reaper ends after the last.
// In the children only async-signal-safe calls: the test may have threads.
class Scene
{
      public:
	explicit Scene(const Setup &setup)
	{
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock_) < 0 ||
		    pipe2(go_, O_CLOEXEC) < 0 || pipe2(lifeline_, O_CLOEXEC) < 0) {
			ADD_FAILURE() << "socketpair or pipe: " << strerror(errno);
			return;
		}
		reaper_ = fork();
		if (reaper_ == 0)
			run_reaper(setup);
		if (reaper_ < 0) {
			ADD_FAILURE() << "fork: " << strerror(errno);
			return;
		}
		reaper_fd_ = open_pidfd(reaper_);
		close(sock_[1]);
		close(lifeline_[0]);
		sock_[1] = lifeline_[0] = -1;
	}

	~Scene()
	{
		close(lifeline_[1]);
		if (reaper_ > 0) {
			struct pollfd p = {reaper_fd_, POLLIN, 0};
			if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(DEADLINE).count())) <= 0) {
				ADD_FAILURE() << "the scene did not end";
				::kill(reaper_, SIGKILL);
			}
			while (waitpid(reaper_, nullptr, 0) < 0 && errno == EINTR)
				;
		}
		for (auto &held : pidfds_)
			close(held.second);
		for (int fd : {reaper_fd_, sock_[0], sock_[1], go_[0], go_[1], lifeline_[0]})
			if (fd >= 0)
				close(fd);
	}

	Scene(const Scene &) = delete;
	Scene &operator=(const Scene &) = delete;

	// The note of this kind, once it came; null past the deadline.
	const Note *await(Note::What what)
	{
		const auto end = std::chrono::steady_clock::now() + DEADLINE;
		while (!said_.count(what))
			if (!receive(end))
				return nullptr;
		return &said_[what];
	}

	// How a process of the scene ended, once its reaper said so.
	std::optional<int> ended(pid_t pid)
	{
		const auto end = std::chrono::steady_clock::now() + DEADLINE;
		while (!ended_.count(pid))
			if (!receive(end))
				return std::nullopt;
		return ended_[pid];
	}

	void kill(pid_t pid)
	{
		auto held = pidfds_.find(pid);
		ASSERT_NE(held, pidfds_.end()) << "no pidfd of " << pid;
		ASSERT_EQ(0, pidfd_kill(held->second)) << strerror(errno);
	}

	// The peer runs its setup.
	void go()
	{
		ASSERT_EQ(1, write(go_[1], "g", 1));
	}

      private:
	[[noreturn]] void run_reaper(const Setup &setup)
	{
		close(sock_[0]);
		close(lifeline_[1]);
		if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0 ||
		    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, guard_) < 0)
			_exit(127);
		if (fork() == 0)
			run_guardian();
		close(guard_[0]);
		close(lifeline_[0]);
		if (fork() == 0) {
			announce(Note::SESSION);
			if (setsid() < 0 ||
			    (setup.subreaper_in_the_session && prctl(PR_SET_CHILD_SUBREAPER, 1) < 0))
				_exit(127);
			if (fork() == 0) {
				announce(Note::LINK);
				if (setpgid(0, 0) < 0)
					_exit(127);
				if (fork() == 0)
					run_program(setup);
				reap();
				stay();
			}
			reap();
			stay();
		}
		// Only the scene holds it now: the guardian sees its end once the
		// last of the scene has gone.
		close(guard_[1]);
		reap();
		_exit(0);
	}

	[[noreturn]] void run_program(const Setup &setup)
	{
		announce(Note::PROGRAM);
		const pid_t peer = fork();
		if (peer == 0) {
			announce(Note::PEER);
			char c;
			if (setup.setup_on_go)
				while (read(go_[0], &c, 1) < 0 && errno == EINTR)
					;
			if (setup.stoppable)
				testsupport::stoppable_child_setup();
			// Stopped once in its group, as a peer is once it runs.
			raise(SIGSTOP);
			_exit(0);
		}
		if (!setup.setup_on_go) {
			int status;
			if (waitpid(peer, &status, WUNTRACED) == peer)
				send_note(sock_[1], {Note::STOPPED, peer, status});
		}
		reap();
		stay();
	}

	[[noreturn]] void run_guardian()
	{
		close(guard_[1]);
		close(sock_[1]);
		int held[8];
		int count = 0;
		struct pollfd p[2] = {{lifeline_[0], POLLIN, 0}, {guard_[0], POLLIN, 0}};
		for (;;) {
			if (poll(p, 2, -1) < 0)
				continue;
			if (p[0].revents) {
				// The test has gone or is done with the scene.
				for (int i = 0; i < count; i++)
					pidfd_kill(held[i]);
				p[0].fd = -1;
			}
			if (p[1].revents) {
				Note note;
				int fd = -1;
				const int got = receive_note(guard_[0], note, fd);
				if (got <= 0)
					_exit(0);
				if (fd >= 0 && p[0].fd < 0)
					pidfd_kill(fd);
				if (fd >= 0 && count < 8)
					held[count++] = fd;
			}
		}
	}

	void announce(Note::What what)
	{
		const int self = open_pidfd(getpid());
		if (self < 0)
			_exit(127);
		send_note(guard_[1], {what, getpid(), 0}, self);
		send_note(sock_[1], {what, getpid(), 0}, self);
		close(self);
	}

	// Says how each child ended (a subreaper's orphans among them), until
	// none is left.
	void reap()
	{
		for (;;) {
			int status;
			const pid_t pid = wait(&status);
			if (pid > 0)
				send_note(sock_[1], {Note::ENDED, pid, status});
			else if (errno != EINTR)
				return;
		}
	}

	// Until killed.
	[[noreturn]] static void stay()
	{
		for (;;)
			pause();
	}

	// False past the deadline or once the scene has gone.
	bool receive(std::chrono::steady_clock::time_point end)
	{
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    end - std::chrono::steady_clock::now());
		struct pollfd p = {sock_[0], POLLIN, 0};
		Note note;
		int fd = -1;
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
		    receive_note(sock_[0], note, fd) <= 0)
			return false;
		if (fd >= 0)
			pidfds_[note.pid] = fd;
		if (note.what == Note::ENDED)
			ended_[note.pid] = note.status;
		else
			said_[note.what] = note;
		return true;
	}

	int sock_[2] = {-1, -1};
	int go_[2] = {-1, -1};
	// Only the test holds its writing end, only the guardian watches it.
	int lifeline_[2] = {-1, -1};
	int guard_[2] = {-1, -1};
	pid_t reaper_ = -1;
	int reaper_fd_ = -1;
	std::map<pid_t, int> pidfds_;
	std::map<Note::What, Note> said_;
	std::map<pid_t, int> ended_;
};

// A peer the test program has stopped, when the program's group loses its
// last link to the session (the shell that started the run exits while the
// run goes on): the kernel hangs up such a group's stopped processes with
// SIGHUP and SIGCONT, if the program's new parent is outside the session. A
// peer in the program's group ends there; one started with
// stoppable_child_setup stays stopped.
TEST(StoppableChild, StaysStoppedWhenTheProgramsGroupLosesItsLink)
{
	for (bool stoppable : {false, true}) {
		SCOPED_TRACE(stoppable ? "in a group of its own" : "in the program's group");
		Scene scene({/*subreaper_in_the_session=*/false, stoppable, /*setup_on_go=*/false});
		const Note *link_note = scene.await(Note::LINK);
		const Note *stopped = scene.await(Note::STOPPED);
		ASSERT_TRUE(link_note && stopped);
		ASSERT_TRUE(WIFSTOPPED(stopped->status)) << "the peer " << how_it_ended(stopped->status);
		const pid_t link = link_note->pid, peer = stopped->pid;
		ASSERT_EQ('T', process_state(peer));
		// The hang-up comes as the link exits, before its end is reported.
		ASSERT_NO_FATAL_FAILURE(scene.kill(link));
		ASSERT_TRUE(scene.ended(link));
		if (stoppable) {
			EXPECT_EQ('T', process_state(peer));
			continue;
		}
		EXPECT_NE('T', process_state(peer))
		    << "the kernel hung up no stopped peer, though the program's new parent is outside its "
		       "session (a subreaper in the session would keep the group from being orphaned)";
		const std::optional<int> status = scene.ended(peer);
		EXPECT_TRUE(killed_by(status, SIGHUP)) << (status ? how_it_ended(*status) : "still there");
	}
}

// A stopped peer acts on no signal but SIGKILL, and under a subreaper in the
// session nothing continues it: it must end with the program that started
// it, also when the program ended before the peer's setup.
TEST(StoppableChild, EndsWithTheProgramThatStartedIt)
{
	struct Row {
		const char *name;
		bool subreaper_in_the_session;
		bool program_ends_before_setup;
	};
	for (const Row &row : {
	         Row{"under a subreaper in the session", true, false},
	         Row{"with the reaper outside the session", false, false},
	         Row{"the program ended between fork and setup, under a subreaper in the session", true,
	             true},
	     }) {
		SCOPED_TRACE(row.name);
		Scene scene(
		    {row.subreaper_in_the_session, /*stoppable=*/true, row.program_ends_before_setup});
		const Note *program_note = scene.await(Note::PROGRAM);
		const Note *peer_note =
		    scene.await(row.program_ends_before_setup ? Note::PEER : Note::STOPPED);
		ASSERT_TRUE(program_note && peer_note);
		if (!row.program_ends_before_setup) {
			ASSERT_TRUE(WIFSTOPPED(peer_note->status))
			    << "the peer " << how_it_ended(peer_note->status);
		}
		const pid_t program = program_note->pid, peer = peer_note->pid;
		ASSERT_NO_FATAL_FAILURE(scene.kill(program));
		if (row.program_ends_before_setup) {
			// Once the program's end is reported, the peer has its new parent.
			ASSERT_TRUE(scene.ended(program));
			ASSERT_NO_FATAL_FAILURE(scene.go());
		}
		const std::optional<int> status = scene.ended(peer);
		EXPECT_TRUE(killed_by(status, SIGKILL))
		    << "the peer " << (status ? how_it_ended(*status) : "outlived its program")
		    << "; its state: " << process_state(peer);
	}
}

} // namespace
