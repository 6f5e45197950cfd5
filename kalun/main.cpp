// kalun: the machine-learning service daemon. Stays in the foreground under
// the service manager, owns com.tovi.Kalun1 on the system bus and serves
// sessions until SIGINT or SIGTERM.
#include <argp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <systemd/sd-bus.h>

#include "kalun/file_descriptor.h"
#include "kalun/log.h"
#include "kalun/service.h"

namespace
{

// Closed by its static destructor at process exit, after main returned.
kalun::FileDescriptor stopEventFd;
// The process's signals reach whichever thread does not block them: two
// stop signals may be handled on two threads at once, and exactly one of
// them must be the first. A lock-free atomic is safe in a handler.
std::atomic<int> stopSignalSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kUsageKey = 127;
constexpr int kMaxSessionsPerUserKey = 128;
constexpr int kMaxSessionsKey = 129;

// What the command line sets.
struct Settings {
	bool syslog = true;
	kalun::Limits limits;
};

const char *const kBanner = " ##   ##    ###    ##      ##   ##  ##   ##\n"
                            " ##  ##    ## ##   ##      ##   ##  ###  ##\n"
                            " ## ##    ##   ##  ##      ##   ##  #### ##\n"
                            " ####     ##   ##  ##      ##   ##  ## ####\n"
                            " ## ##    #######  ##      ##   ##  ##  ###\n"
                            " ##  ##   ##   ##  ##      ##   ##  ##   ##\n"
                            " ##   ##  ##   ##  #######  #####   ##   ##\n"
                            "       machine learning on the camera\n";

// The range and defaults that the help names are those the daemon uses.
std::string sessionBoundHelp(const char *what, uint64_t byDefault)
{
	return std::string(what) + " (1 to " + std::to_string(kalun::kMaxSessionsBound) + "; default " +
	       std::to_string(byDefault) + ").";
}
const std::string kSessionsPerUserHelp =
    sessionBoundHelp("Sessions one user may hold at once", kalun::Limits().sessionsPerUser);
const std::string kSessionsHelp =
    sessionBoundHelp("Sessions all users together may hold at once", kalun::Limits().sessions);

const argp_option kalunOptions[] = {
    {"no-syslog", 's', nullptr, 0, "Do not print to syslog.", 0},
    {"help", 'h', nullptr, 0, "Print this help text and exit.", 0},
    {"usage", kUsageKey, nullptr, 0, "Print short usage message and exit.", 0},
    {"version", 'v', nullptr, 0, "Print version information and exit.", 0},
    {"max-sessions-per-user", kMaxSessionsPerUserKey, "N", 0, kSessionsPerUserHelp.c_str(), 0},
    {"max-sessions", kMaxSessionsKey, "N", 0, kSessionsHelp.c_str(), 0},
    {},
};

void printVersion()
{
	std::printf("kalun version %s\n\n%s%s%s\n", kalun::kVersion, kalun::log::kBold, kBanner,
	            kalun::log::kReset);
}

// A session bound from the command line: a whole number in range, or argp's
// usage error (status 64) naming the option.
uint64_t sessionBound(const char *option, const char *arg, argp_state *state)
{
	char *end = nullptr;
	errno = 0;
	const unsigned long long value = std::strtoull(arg, &end, 10);
	if (errno != 0 || end == arg || *end != '\0' || arg[0] == '-' || value < 1 ||
	    value > kalun::kMaxSessionsBound)
		argp_error(state, "option --%s: \"%s\" is not a whole number from 1 to %llu", option, arg,
		           static_cast<unsigned long long>(kalun::kMaxSessionsBound));
	return value;
}

error_t parseOption(int key, char *arg, argp_state *state)
{
	Settings *settings = static_cast<Settings *>(state->input);
	switch (key) {
	case ARGP_KEY_INIT:
		settings->syslog = true;
		return 0;
	case 's':
		settings->syslog = false;
		return 0;
	case kMaxSessionsPerUserKey:
		settings->limits.sessionsPerUser = sessionBound("max-sessions-per-user", arg, state);
		return 0;
	case kMaxSessionsKey:
		settings->limits.sessions = sessionBound("max-sessions", arg, state);
		return 0;
	case 'h':
		argp_state_help(state, stdout, ARGP_HELP_STD_HELP);
		return 0;
	case kUsageKey:
		argp_state_help(state, stdout, ARGP_HELP_USAGE | ARGP_HELP_EXIT_OK);
		return 0;
	case 'v':
		printVersion();
		std::exit(0);
	case ARGP_KEY_ARG:
		argp_error(state, "too many arguments");
		return 0;
	case ARGP_KEY_END:
		return 0;
	default:
		return ARGP_ERR_UNKNOWN;
	}
}

const argp kalunArgp = {kalunOptions, parseOption, nullptr, "\nMachine learning service",
                        nullptr,      nullptr,     nullptr};

void stopSignalHandler(int sig)
{
	const int savedErrno = errno;
	if (stopSignalSeen.exchange(1) != 0) {
		// A second request while the first is still being served: end now.
		std::signal(sig, SIG_DFL);
		std::raise(sig);
		errno = savedErrno;
		return;
	}
	const uint64_t one = 1;
	if (write(stopEventFd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
		std::signal(sig, SIG_DFL);
		std::raise(sig);
	}
	errno = savedErrno;
}

struct BusRelease {
	void operator()(sd_bus *bus) const
	{
		sd_bus_flush_close_unref(bus);
	}
};
struct SlotRelease {
	void operator()(sd_bus_slot *slot) const
	{
		sd_bus_slot_unref(slot);
	}
};

// The bus library's own wording: call, error name, text.
std::string busErrorText(const char *call, int negativeErrno, const sd_bus_error *error)
{
	if (error && sd_bus_error_is_set(error))
		return std::string(call) + ": " + error->name + ": " + (error->message ? error->message : "");
	sd_bus_error named = SD_BUS_ERROR_NULL;
	sd_bus_error_set_errno(&named, -negativeErrno);
	std::string text =
	    std::string(call) + ": " + (named.name ? named.name : "") + ": " + std::strerror(-negativeErrno);
	sd_bus_error_free(&named);
	return text;
}

// Sessions hold descriptors. The limit is raised to what the session bound
// needs where the process may (its unit sets it to fit the default bounds and
// forbids raising it), else as far as the hard limit goes. A limit still
// short of it is named once: the bound stays, as a limit set by hand is the
// operator's choice, but one user might then take what others need.
void raiseDescriptorLimit(const kalun::Limits &limits)
{
	struct rlimit nofile {
	};
	if (getrlimit(RLIMIT_NOFILE, &nofile) != 0)
		return;
	const rlim_t needed = static_cast<rlim_t>(kalun::descriptorsNeeded(limits.sessions));
	if (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur >= needed)
		return;
	struct rlimit raised {
	};
	raised.rlim_cur = needed;
	raised.rlim_max =
	    nofile.rlim_max == RLIM_INFINITY ? RLIM_INFINITY : std::max(nofile.rlim_max, needed);
	if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
		raised.rlim_cur = std::min(needed, nofile.rlim_max);
		raised.rlim_max = nofile.rlim_max;
		(void)setrlimit(RLIMIT_NOFILE, &raised);
	}
	if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= needed)
		return;
	kalun::log::warning("The descriptor limit (" + std::to_string(nofile.rlim_cur) + ") has room for " +
	                    std::to_string(kalun::sessionsFitting(nofile.rlim_cur)) + " sessions, not " +
	                    std::to_string(limits.sessions) + " (" + std::to_string(needed) + " needed)");
}

int run(const kalun::Limits &limits)
{
	sd_bus *rawBus = nullptr;
	// A failure shows in the name request below.
	sd_bus_open_system(&rawBus);
	std::unique_ptr<sd_bus, BusRelease> bus(rawBus);

	std::unique_ptr<sd_bus_slot, SlotRelease> objectManager;
	int r = -ENOTCONN;
	if (bus) {
		sd_bus_slot *slot = nullptr;
		sd_bus_add_object_manager(bus.get(), &slot, kalun::kServiceObjectPath);
		objectManager.reset(slot);
		r = sd_bus_request_name(bus.get(), kalun::kServiceBusName, 0);
	}
	if (r < 0) {
		kalun::log::error("Could not request bus name: " +
		                  busErrorText("sd_bus_request_name", r, nullptr));
		return 1;
	}

	std::shared_ptr<kalun::Service> service;
	try {
		service = std::make_shared<kalun::Service>(kalun::kServiceBusName, kalun::kServiceObjectPath,
		                                           bus.get(), limits);
	} catch (const std::exception &e) {
		kalun::log::error(std::string("Could not create service: ") + e.what());
		return 1;
	}

	const int fd = eventfd(0, 0);
	if (fd < 0) {
		kalun::log::error("Could not create eventfd");
		return 1;
	}
	stopEventFd = kalun::FileDescriptor(fd);

	if (std::signal(SIGINT, stopSignalHandler) == SIG_ERR ||
	    std::signal(SIGTERM, stopSignalHandler) == SIG_ERR) {
		kalun::log::error("Could not register signal handler");
		return 1;
	}

	int status = 0;
	try {
		service->start(stopEventFd.get());
	} catch (const kalun::Service::BusLost &e) {
		// A failure, so that the unit starts the service again on the bus
		// that comes back; the line says why it ended.
		kalun::log::error(e.what());
		status = 1;
	} catch (const std::exception &e) {
		kalun::log::error(std::string("Could not start service: ") + e.what());
		status = 1;
	}
	service.reset();
	objectManager.reset();
	bus.reset();
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	Settings settings;
	if (argp_parse(&kalunArgp, argc, argv, ARGP_NO_HELP, nullptr, &settings) != 0)
		return 1;
	kalun::log::syslogEnabled = settings.syslog;
	raiseDescriptorLimit(settings.limits);
	return run(settings.limits);
}
