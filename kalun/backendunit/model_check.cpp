#include "kalun/backendunit/model_check.h"

#include <fcntl.h>
#include <gcrypt.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kalun/file_descriptor.h"
#include "kalun/log.h"

extern char **environ;

namespace kalun::backendunit
{

namespace
{

std::string statusText(int status)
{
	if (WIFSIGNALED(status)) {
		const int signal = WTERMSIG(status);
		return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
	}
	return "ended with exit status " + std::to_string(WEXITSTATUS(status));
}

void pause(std::chrono::milliseconds duration)
{
	struct timespec wait {
	};
	wait.tv_nsec = static_cast<long>(duration.count() * 1000000);
	nanosleep(&wait, nullptr);
}

// What the trial wrote on its standard error: TensorFlow Lite's complaints,
// one per line, with its own "ERROR: " or "INFO: " in front. Read while the
// trial runs, so that it never waits on a full pipe; kept up to a bound, the
// rest only counted.
class Complaints
{
      public:
	static constexpr size_t kKeptBytes = 4096;

	explicit Complaints(FileDescriptor pipe) : pipe_(std::move(pipe)) {}

	void drain()
	{
		char chunk[1024];
		for (;;) {
			const ssize_t n = ::read(pipe_.get(), chunk, sizeof chunk);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return;
			const size_t room = kKeptBytes - text_.size();
			const size_t kept = std::min(room, static_cast<size_t>(n));
			text_.append(chunk, kept);
			dropped_ += static_cast<size_t>(n) - kept;
		}
	}

	// Through the service's log, each at the level the runtime gave it.
	void log() const
	{
		size_t start = 0;
		while (start < text_.size()) {
			size_t end = text_.find('\n', start);
			if (end == std::string::npos)
				end = text_.size();
			logLine(text_.substr(start, end - start));
			start = end + 1;
		}
		if (dropped_)
			log::warning("Model check: " + std::to_string(dropped_) +
			             " more bytes of its complaints were dropped");
	}

      private:
	static void logLine(const std::string &line)
	{
		struct Level {
			const char *prefix;
			void (*log)(const std::string &);
		};
		static const Level kLevels[] = {
		    {"ERROR: ", &log::error}, {"WARNING: ", &log::warning}, {"INFO: ", &log::info}};
		if (line.empty())
			return;
		for (const Level &level : kLevels)
			if (line.rfind(level.prefix, 0) == 0) {
				level.log(line.substr(std::strlen(level.prefix)));
				return;
			}
		log::error(line);
	}

	FileDescriptor pipe_;
	std::string text_;
	size_t dropped_ = 0;
};

// Waits for the child until the deadline, reading its complaints meanwhile;
// kills it past that. Its wait status, or nothing when it had to be killed.
bool waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, int &status, Complaints &complaints)
{
	std::chrono::milliseconds step(1);
	for (;;) {
		complaints.drain();
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return true;
		if (r < 0 && errno != EINTR)
			throw std::runtime_error(std::string("Could not wait for the model check: ") +
			                         std::strerror(errno));
		if (std::chrono::steady_clock::now() >= deadline) {
			kill(pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			return false;
		}
		pause(step);
		step = std::min(step * 2, std::chrono::milliseconds(20));
	}
}

// Both ends close on exec; the read end gets flags of its own.
std::pair<FileDescriptor, FileDescriptor> makePipe(int readFlags)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		throw std::runtime_error(std::string("Could not create the model check's pipe: ") +
		                         std::strerror(errno));
	std::pair<FileDescriptor, FileDescriptor> ends{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
	if (readFlags && fcntl(fds[0], F_SETFL, readFlags) != 0)
		throw std::runtime_error(std::string("Could not set up the model check's pipe: ") +
		                         std::strerror(errno));
	return ends;
}

} // namespace

std::string ModelCheck::installedProgram()
{
	char path[PATH_MAX];
	const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
	if (n <= 0)
		return kProgramName;
	const std::string self(path, static_cast<size_t>(n));
	const std::string folder = self.substr(0, self.rfind('/') + 1);
	const std::string installed = folder + KALUN_HELPER_FROM_BINDIR + "/" + kProgramName;
	if (access(installed.c_str(), X_OK) == 0)
		return installed;
	return folder + kProgramName;
}

ModelCheck::ModelCheck(std::string program) : program_(std::move(program)) {}

ModelCheck::Digest ModelCheck::digest(ConstByteSpan bytes)
{
	static std::once_flag initialised;
	std::call_once(initialised, [] { gcry_check_version(nullptr); });
	Digest out{};
	gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
	return out;
}

uint64_t ModelCheck::trials() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return trials_;
}

void ModelCheck::check(ConstByteSpan model)
{
	const Digest key = digest(model);
	std::string verdict;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto seen = std::find_if(verdicts_.begin(), verdicts_.end(),
		                         [&](const auto &entry) { return entry.first == key; });
		if (seen != verdicts_.end()) {
			verdict = seen->second;
			if (verdict.empty())
				return;
			throw std::runtime_error(verdict);
		}
	}
	// Trials run outside the lock; two loads of one new model may both try
	// it, which costs time only.
	verdict = runTrial(model);
	{
		std::lock_guard<std::mutex> lock(mutex_);
		++trials_;
		verdicts_.emplace_back(key, verdict);
		if (verdicts_.size() > kVerdicts)
			verdicts_.pop_front();
	}
	if (!verdict.empty())
		throw std::runtime_error(verdict);
}

std::string ModelCheck::runTrial(ConstByteSpan model) const
{
	const int raw = memfd_create("kalun-model-check", MFD_CLOEXEC);
	if (raw < 0)
		throw std::runtime_error(std::string("Could not create the model check's input: ") +
		                         std::strerror(errno));
	FileDescriptor input(raw);
	if (input.write(model, model.size()) != model.size() || lseek(raw, 0, SEEK_SET) != 0)
		throw std::runtime_error("Could not write the model check's input");
	auto [reportRead, reportWrite] = makePipe(0);
	// The complaints come to the service's log, not to whatever its own
	// standard error is.
	auto [complaintsRead, complaintsWrite] = makePipe(O_NONBLOCK);
	Complaints complaints(std::move(complaintsRead));

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, reportWrite.get(), STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, complaintsWrite.get(), STDERR_FILENO);
	std::string program = program_;
	char *argv[] = {program.data(), nullptr};
	pid_t pid = -1;
	const int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	if (r != 0)
		throw std::runtime_error("Could not start the model check " + program_ + ": " +
		                         std::strerror(r));
	reportWrite.close();
	complaintsWrite.close();

	int status = 0;
	const bool ended = waitChild(pid, std::chrono::steady_clock::now() + kTimeLimit, status, complaints);
	complaints.drain();
	// A model refused cleanly before it ran is built here as well, so that
	// it fails the same way with the usual report; the build here makes the
	// same complaints, so the trial's are not logged twice.
	if (ended && WIFEXITED(status) && WEXITSTATUS(status) == kDoesNotBuildStatus)
		return "";
	complaints.log();
	if (!ended)
		return "Model refused: its trial run did not end within " +
		       std::to_string(kTimeLimit.count()) + " seconds";
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return "";
	// The helper names what failed in one line; a crash leaves nothing.
	char report[512];
	const ssize_t n = ::read(reportRead.get(), report, sizeof report);
	std::string reason = n > 0 ? std::string(report, static_cast<size_t>(n)) : std::string();
	if (!reason.empty() && reason.back() == '\n')
		reason.pop_back();
	if (reason.empty() || reason.find('\n') != std::string::npos)
		reason = statusText(status);
	return "Model refused: its trial run failed: " + reason;
}

} // namespace kalun::backendunit
