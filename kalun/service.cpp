/*
 * Runs the daemon's D-Bus service object, which offers CreateSession and a NbrOfSessions property,
 * owns the backend units, and drives everything from one sd-event loop watching the bus socket, an
 * eventfd that units signal on model changes, and an optional stop descriptor. CreateSession
 * checks the version, that the client name is the caller's own, and the caller's quota, then
 * builds a Session and a NameOwnerChanged match; if any later step fails, the earlier ones are
 * undone. When the client's name loses its owner, the match callback deletes the session. The maps
 * sessions_, clientLostMatches_, sessionClients_ and sessionShares_ must be kept in step.
 */
#include "kalun/service.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <systemd/sd-daemon.h>

#include "kalun/backendunit/debug_chip.h"
#include "kalun/backendunit/libyuv_unit.h"
#include "kalun/backendunit/tflite_cpu.h"
#include "kalun/log.h"
#include "kalun/result_codes.h"

namespace kalun
{

namespace
{

// Hangups and errors are watched as well as input, so a closed peer also wakes the loop.
constexpr uint32_t kWatchedEvents = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP;

std::string debugText(const char *function, const std::string &text)
{
	// Gives, for example, "<prefix>start(): Processing initial D-Bus events".
	return std::string(logprefix::kService) + function + "(): " + text;
}

std::runtime_error systemError(const std::string &what, int negativeErrno)
{
	// sd-* calls return negative errno values, so the value is negated for strerror; what is
	// expected to end in ": ".
	return std::runtime_error(what + std::strerror(-negativeErrno));
}

// The session id is 0 and the unit list is empty.
Service::CreateSessionReply failure(int32_t code, const std::string &message)
{
	// The reply needs a valid descriptor in both fields; descriptor 0 is
	// what a failed call hands out, and no client takes it for a channel.
	return {0, sdbus::UnixFd{0}, sdbus::UnixFd{0}, code, message, {}};
}

} // namespace

Service::AnnouncedObject::~AnnouncedObject()
{
	// Only a registered object is announced as gone; errors are only logged, because a destructor
	// must not throw.
	if (!object)
		return;
	try {
		object->emitRemoved();
	} catch (const sdbus::Error &e) {
		KALUN_LOG_DEBUG(debugText("~Service", e.what()));
	}
}

Service::Service(std::string busName, std::string objectPath, sd_bus *bus, const Limits &limits)
    : busName_(std::move(busName)), objectPath_(std::move(objectPath)), bus_(bus),
      quotas_(std::make_shared<Quotas>(limits))
{
	std::vector<sdbus::Object::Method> methods{
	    {"CreateSession", "suuu", sdbus::Signature<CreateSessionReply>::value(),
	     [this](sdbus::Message &call) { handleCreateSession(call); }, SD_BUS_VTABLE_UNPRIVILEGED},
	};
	// The count changes as clients come and go; caching clients learn
	// each new value.
	std::vector<sdbus::Object::Property> properties{
	    sdbus::Object::property<uint64_t>(
	        "NbrOfSessions", [this] { return nbrOfSessions(); }, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
	};
	// The object is registered before it is announced, so a client that reacts to InterfacesAdded
	// finds its methods.
	object_.object = std::make_unique<sdbus::Object>(bus_, objectPath_, kInterface, std::move(methods),
	                                                 std::move(properties));
	object_.object->emitAdded();

	// Units change their models on their own threads; the loop learns of
	// it through this eventfd and tells the sessions' clients.
	const int modelsChanged = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	// EFD_NONBLOCK keeps the read in modelsChangedHandler from blocking the loop.
	if (modelsChanged < 0)
		throw std::runtime_error(std::string("Could not create eventfd: ") + std::strerror(errno));
	modelsChangedFd_ = FileDescriptor(modelsChanged);

	backEndUnits_.push_back(std::make_unique<backendunit::TFLiteCPU>());
	KALUN_LOG_DEBUG(
	    debugText("Service", "Created backend unit " + backEndUnits_.back()->getNameAndChipId().first));
	backEndUnits_.push_back(std::make_unique<backendunit::LibYuv>());
	KALUN_LOG_DEBUG(
	    debugText("Service", "Created backend unit " + backEndUnits_.back()->getNameAndChipId().first));
	if (backEndUnits_.empty())
		backEndUnits_.push_back(std::make_unique<backendunit::DebugChip>());
	for (auto &unit : backEndUnits_) {
		// The callback captures only the descriptor number, not this, and runs on the unit's own
		// thread; each write adds 1 to the eventfd counter.
		unit->onModelsChanged([fd = modelsChangedFd_.get()] {
			const uint64_t one = 1;
			// A full counter still wakes the loop.
			(void)!::write(fd, &one, sizeof one);
		});
		// The change callback is in place before the unit starts its queues.
		unit->startProcessingQueues();
	}
	KALUN_LOG_DEBUG(debugText("Service", "Constructed " + busName_ + " " + objectPath_));
}

Service::~Service()
{
	// A session must leave the bus and end its thread before it may go;
	// stop() has done so unless the loop never ran.
	for (auto &entry : sessions_)
		entry.second->stopBusProcessing();
	// Event sources are released before the event loop they belong to, and before the sessions,
	// matches and units their handlers reach through this.
	stopSource_.reset();
	busSource_.reset();
	modelsSource_.reset();
	event_.reset();
	sessionClients_.clear();
	clientLostMatches_.clear();
	sessions_.clear();
	backEndUnits_.clear();
}

// Blocks until the loop exits through stop(), a stop descriptor or a bus failure; a failure inside
// a handler is raised from here.
void Service::start(int stopFd)
{
	sd_event *event = nullptr;
	int r = sd_event_default(&event);
	if (r < 0)
		throw systemError("Could not create event: ", r);
	// Sources left from an earlier start are dropped before the new event replaces the old one.
	stopSource_.reset();
	busSource_.reset();
	modelsSource_.reset();
	event_.reset(event);
	// Cleared so that an exception from an earlier run is not raised again.
	loopError_ = nullptr;

	// The event library then sends watchdog keepalives to the service manager if it asked for
	// them.
	r = sd_event_set_watchdog(event, 1);
	if (r < 0)
		throw systemError("Could not set watchdog for event: ", r);

	KALUN_LOG_DEBUG(debugText("start", "Processing initial D-Bus events"));
	// Drains messages that arrived before the loop watches the socket: sd_bus_process returns a
	// positive value while it did work and 0 when nothing is left. The loop is not yet running, so
	// busFailed throws straight out of start().
	for (;;) {
		r = sd_bus_process(bus_, nullptr);
		if (r < 0)
			busFailed(r);
		if (r == 0)
			break;
		KALUN_LOG_DEBUG(debugText("start", "Initial skip of D-Bus event"));
	}

	sd_event_source *source = nullptr;
	r = sd_event_add_io(event, &source, sd_bus_get_fd(bus_), kWatchedEvents, &Service::sdbusIOHandler,
	                    this);
	if (r < 0)
		throw systemError("Could not add I/O event source for sd-bus bus: ", r);
	busSource_.reset(source);

	source = nullptr;
	r = sd_event_add_io(event, &source, modelsChangedFd_.get(), EPOLLIN, &Service::modelsChangedHandler,
	                    this);
	if (r < 0)
		throw systemError("Could not add I/O event source for model changes: ", r);
	modelsSource_.reset(source);

	// A negative stopFd adds no stop source, so only stop() or a bus failure ends the loop.
	if (stopFd >= 0) {
		source = nullptr;
		r = sd_event_add_io(event, &source, stopFd, kWatchedEvents, &Service::stopServiceIOHandler,
		                    this);
		if (r < 0)
			throw systemError("Could not add I/O event source for service stop eventfd: ", r);
		stopSource_.reset(source);
	}

	// READY=1 tells the service manager that startup has finished.
	sd_notifyf(0, "READY=1\nSTATUS=Daemon startup completed, processing events...");
	log::info("Service started");

	// Returns the code given to sd_event_exit: 0 from stop(), -EIO from sdbusIOHandler. loopError_
	// is checked first, so a captured exception wins over the code.
	r = sd_event_loop(event);
	if (loopError_)
		std::rethrow_exception(loopError_);
	if (r < 0)
		log::error("Service stopped (" + std::to_string(r) + "): " + std::strerror(-r));
	else
		log::info("Service stopped");
}

void Service::stop()
{
	KALUN_LOG_DEBUG(debugText("stop", "Stopping service..."));
	// event_ exists only once start() has run.
	if (!event_)
		throw std::runtime_error("Service is not running");
	// Only asks the loop to exit; it returns after the current iteration.
	const int r = sd_event_exit(event_.get(), 0);
	if (r < 0)
		throw systemError("Could not stop service: ", r);
	for (auto &entry : sessions_)
		entry.second->stopBusProcessing();
}

void Service::processBus()
{
	for (;;) {
		const int r = sd_bus_process(bus_, nullptr);
		if (r < 0)
			busFailed(r);
		if (r == 0)
			return;
		KALUN_LOG_DEBUG(debugText("sdbusIOHandler", "Handled"));
	}
}

// Always throws: BusLost when the connection is gone (for example -ECONNRESET, or any result once
// sd_bus_is_open reports it closed), sdbus::Error for any other failure.
void Service::busFailed(int result) const
{
	// The bus library reports a closed connection as the socket's error, or
	// as "not connected" once it has told its own Disconnected signal.
	if (sd_bus_is_open(bus_) <= 0 || result == -ECONNRESET || result == -ENOTCONN || result == -EPIPE)
		throw BusLost(std::string("Lost the connection to the system bus (") +
		              std::strerror(-result) + "): the service ends");
	throw sdbus::Error::fromErrno(result, "sd_bus_process discard");
}

int Service::sdbusIOHandler(sd_event_source *source, int, uint32_t, void *userdata)
{
	auto *self = static_cast<Service *>(userdata);
	KALUN_LOG_DEBUG(debugText("sdbusIOHandler", "Called"));
	// No exception may cross the C event library; it is stored and the loop asked to exit with
	// -EIO.
	try {
		self->processBus();
	} catch (...) {
		// Raised by start() once the loop is out of the event library.
		self->loopError_ = std::current_exception();
		sd_event_exit(sd_event_source_get_event(source), -EIO);
	}
	// Returning 0 keeps the source enabled.
	return 0;
}

int Service::stopServiceIOHandler(sd_event_source *, int, uint32_t, void *userdata)
{
	auto *self = static_cast<Service *>(userdata);
	KALUN_LOG_DEBUG(debugText("stopServiceIOHandler", "Called"));
	try {
		// stop() throws when the loop is not running or cannot exit; here that is only logged.
		self->stop();
	} catch (const std::exception &e) {
		log::error(e.what());
	}
	return 0;
}

int Service::modelsChangedHandler(sd_event_source *, int fd, uint32_t, void *userdata)
{
	auto *self = static_cast<Service *>(userdata);
	// Reading resets the eventfd counter to 0, so the source stops firing; however many changes
	// were counted, each session is told once.
	uint64_t count;
	(void)!::read(fd, &count, sizeof count);
	// Every session lists every unit's models.
	for (auto &entry : self->sessions_)
		entry.second->announceModelsChanged();
	return 0;
}

void Service::announceSessionCount()
{
	try {
		// A failure here only warns; clients still read the current count from the getter.
		object_.object->emitPropertiesChanged({"NbrOfSessions"});
	} catch (const sdbus::Error &e) {
		log::warning(e.what());
	}
}

void Service::handleCreateSession(sdbus::Message &call)
{
	std::string clientName;
	uint32_t major = 0;
	uint32_t minor = 0;
	uint32_t patch = 0;
	// Wrong or missing arguments raise sdbus::Error, which methodCallback answers as an error
	// reply.
	call.read(clientName, major, minor, patch);
	const char *rawSender = sd_bus_message_get_sender(call.get());
	// A message without a sender gives an empty name, which then fails the name check in
	// createSession.
	const std::string sender = rawSender ? rawSender : "";
	CreateSessionReply result;
	try {
		const uid_t user = callerUser(sender);
		result = createSession(clientName, major, minor, patch, sender, user);
	} catch (const std::exception &e) {
		// Without its user the caller cannot be held to a bound.
		const std::string m = "Could not ask the bus for the user of " + sender + ": " + e.what();
		log::error("Could not create session with ID " + std::to_string(Session::getNextId()) + ": " +
		           m);
		// The reply is sent even on failure, carrying the result code and text.
		result = failure(kResultSessionNotCreated, "Could not create session: " + m);
	}

	sd_bus_message *raw = nullptr;
	sdbus::check(sd_bus_message_new_method_return(call.get(), &raw), "Could not create reply");
	// Adopted: the reply's only reference is released when this wrapper goes.
	sdbus::Message reply(raw, true);
	reply.append(result);
	// A null bus sends the reply on the connection the call came from.
	sdbus::check(sd_bus_send(nullptr, reply.get(), nullptr), "Could not send reply");
}

std::vector<Service::UnitEntry> Service::unitEntries() const
{
	std::vector<UnitEntry> units;
	for (const auto &unit : backEndUnits_) {
		const auto [name, chipId] = unit->getNameAndChipId();
		// Each unit's name and chip id, in the order the units were created.
		units.emplace_back(name, 0, chipId);
	}
	return units;
}

// Asks the bus daemon for the Unix user of a unique name; the call is synchronous and blocks the
// loop for at most kBusQueryLimit.
uid_t Service::callerUser(const std::string &uniqueName)
{
	sd_bus_message *raw = nullptr;
	sdbus::check(sd_bus_message_new_method_call(bus_, &raw, "org.freedesktop.DBus",
	                                            "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                                            "GetConnectionUnixUser"),
	             "sd_bus_message_new_method_call");
	sdbus::Message call(raw, true);
	call.append(uniqueName);
	sd_bus_error error = SD_BUS_ERROR_NULL;
	sd_bus_message *rawReply = nullptr;
	const int r = sd_bus_call(bus_, call.get(), std::chrono::microseconds(kBusQueryLimit).count(), &error,
	                          &rawReply);
	if (r < 0) {
		// Prefers the error the daemon named; with none set, the negative return is turned into an
		// error.
		sdbus::Error e = sd_bus_error_is_set(&error)
		                     ? sdbus::Error(error)
		                     : sdbus::Error::fromErrno(r, "GetConnectionUnixUser");
		sd_bus_error_free(&error);
		throw e;
	}
	sdbus::Message reply(rawReply, true);
	// The reply holds one uint32 user id; another type raises Error.
	return static_cast<uid_t>(reply.read<uint32_t>());
}

Service::CreateSessionReply Service::createSession(const std::string &clientName, uint32_t major,
                                                   uint32_t minor, uint32_t patch,
                                                   const std::string &callerName, uid_t callerUser)
{
	const uint64_t id = Session::getNextId();
	const std::string idText = std::to_string(id);

	if (major != kVersionMajor || minor != kVersionMinor || patch != kVersionPatch) {
		const std::string version =
		    std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
		const std::string m =
		    "version mismatch between library (" + version + ") and service (" + kVersion + ")";
		log::error("Could not create session with ID " + idText + ": " + m);
		return failure(kResultVersionMismatch, "Could not create session: " + m);
	}

	// A session lives as long as its client's name has an owner. A name that
	// is not the caller's own would let one client take another's place, or
	// make a session that nothing ever ends.
	if (clientName != callerName) {
		const std::string m =
		    "Client " + clientName + " is not the caller's own bus name (" + callerName + ")";
		log::error("Could not create session with ID " + idText + ": " + m);
		return failure(kResultSessionNotCreated, "Could not create session: " + m);
	}

	// One session per client name; a second request from the same name is refused.
	if (sessions_.count(clientName))
		return failure(kResultSessionNotCreated,
		               "Could not create session: Client " + clientName + " already exists");

	// Each session holds descriptors and a thread: one user may not take
	// them all, nor all users together more than the daemon can give.
	Quota::Share share;
	try {
		// Draws one session from the caller's share. The share is moved into sessionShares_ only
		// after every later step succeeds; on each earlier return this local drops it.
		share = quotas_->sessions.draw(callerUser, 1);
	} catch (const Quota::Exceeded &e) {
		noteRefusal(callerUser, e.what());
		return failure(kResultSessionNotCreated,
		               std::string("Could not create session: ") + e.what());
	}

	std::shared_ptr<Session> session;
	try {
		const std::string path = objectPath_ + "/Session/" + idText;
		// For objectPath_ "/x" and id 7 the session's path is "/x/Session/7".
		session =
		    std::make_shared<Session>(bus_, path, backEndUnits_, SessionOwner{callerUser, quotas_});
		sessions_.emplace(clientName, session);
	} catch (const std::exception &e) {
		// session is null if the constructor threw, but set if only the insertion failed; only a
		// built session must be stopped.
		if (session)
			session->stopBusProcessing();
		log::error("Could not create session with ID " + idText + ": " + e.what());
		return failure(kResultSessionNotCreated,
		               std::string("Could not create session: ") + e.what());
	}

	// A match left over for this name belongs to another session, so the undo leaves
	// clientLostMatches_ alone.
	if (clientLostMatches_.count(clientName)) {
		undoSession(clientName, false);
		return failure(kResultSessionNotCreated,
		               "Could not create a match rule: Client " + clientName + " already exists");
	}
	try {
		clientLostMatches_.emplace(clientName, addClientLostMatch(clientName));
	} catch (const std::exception &e) {
		undoSession(clientName, false);
		log::error("Could not create a D-Bus match rule for " + clientName + ": " + e.what());
		return failure(kResultSessionNotCreated,
		               std::string("Could not create a D-Bus match rule: ") + e.what());
	}

	// A client that went away before the match was in place was never
	// seen to go: its session would live until the daemon stops.
	if (!clientStillThere(clientName)) {
		// madeMatch is true here, so the new match is removed along with the session.
		undoSession(clientName, true);
		log::error("Could not create session with ID " + idText + ": Client " + clientName +
		           " has disconnected");
		return failure(kResultSessionNotCreated,
		               "Could not create session: Client " + clientName + " has disconnected");
	}

	// An id already mapped to a client would be overwritten by nothing: emplace keeps the old
	// entry, so the new session is undone instead.
	if (sessionClients_.count(id)) {
		undoSession(clientName, true);
		return failure(kResultSessionNotCreated,
		               "Could not create a client for session: ID " + idText + " already exists");
	}
	// From here on all four maps hold the session.
	sessionClients_.emplace(id, clientName);
	sessionShares_.emplace(clientName, std::move(share));
	noteServed(callerUser);

	log::info("Created a new session ID: " + idText + ", client: " + clientName);
	announceSessionCount();
	// sd-bus duplicates a descriptor appended as 'h', so the session keeps its own copies.
	const auto [resultFd, requestFd] = session->getClientFds();
	return {id, sdbus::UnixFd{resultFd}, sdbus::UnixFd{requestFd}, kResultSuccess, "", unitEntries()};
}

sdbus::SlotPtr Service::addClientLostMatch(const std::string &clientName)
{
	// arg0 and arg1 are both the client name: the name, checked to be the caller's own, is its own
	// owner.
	const std::string rule = "type=signal,sender=org.freedesktop.DBus,path=/org/freedesktop/DBus,"
	                         "interface=org.freedesktop.DBus,member=NameOwnerChanged,arg0=" +
	                         clientName + ",arg1=" + clientName + ",arg2=";
	sd_bus_slot *slot = nullptr;
	// Without the match the session would outlive its client unnoticed.
	sdbus::check(sd_bus_add_match(bus_, &slot, rule.c_str(), &Service::clientLostHandler, this),
	             "sd_bus_add_match");
	// Dropping the returned slot removes the match.
	return sdbus::SlotPtr(slot);
}

bool Service::clientStillThere(const std::string &clientName)
{
	sd_bus_error error = SD_BUS_ERROR_NULL;
	sd_bus_message *raw = nullptr;
	const int r =
	    sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                       "NameHasOwner", &error, &raw, "s", clientName.c_str());
	// Only the return value is used, so the error is freed at once.
	sd_bus_error_free(&error);
	if (r < 0)
		return true; // Not known to be gone; the match will tell.
	sdbus::Message reply(raw, true);
	int hasOwner = 1;
	// A reply that cannot be read also counts as present; only a clear false reports the client
	// gone.
	return sd_bus_message_read_basic(reply.get(), 'b', &hasOwner) < 0 || hasOwner;
}

void Service::undoSession(const std::string &clientName, bool madeMatch)
{
	const auto session = sessions_.find(clientName);
	if (session != sessions_.end()) {
		// The session stops its bus processing before it is erased from the map.
		session->second->stopBusProcessing();
		sessions_.erase(session);
	}
	if (madeMatch)
		clientLostMatches_.erase(clientName);
}

// A client that keeps asking past a bound is told each time, but logged only
// when its refusals begin and when it is served again.
void Service::noteRefusal(uid_t user, const std::string &text)
{
	// The counter grows on every refusal, but only the first is logged; for example, three
	// refusals log one line, and noteServed later reports "after 3".
	if (refusals_[user]++ == 0)
		log::error("Could not create session for user " + std::to_string(user) + ": " + text +
		           "; further refusals are not logged");
}

void Service::noteServed(uid_t user)
{
	const auto refused = refusals_.find(user);
	if (refused == refusals_.end())
		return;
	log::info("User " + std::to_string(user) + " has a new session after " +
	          std::to_string(refused->second) + " refused for a bound");
	refusals_.erase(refused);
}

uint64_t Service::nbrOfSessions() const
{
	const uint64_t n = sessions_.size();
	KALUN_LOG_DEBUG(debugText("nbrOfSessions", std::to_string(n)));
	return n;
}

// Errors are only logged, and 0 is returned so other handlers of the signal still see it.
int Service::clientLostHandler(sd_bus_message *message, void *userdata, sd_bus_error *)
{
	auto *self = static_cast<Service *>(userdata);
	KALUN_LOG_DEBUG(debugText("clientLostHandler", "Called"));
	try {
		sdbus::Message signal(message, false);
		self->onClientLost(signal);
	} catch (const std::exception &e) {
		log::error(std::string("Could not handle a lost client: ") + e.what());
	}
	return 0;
}

void Service::onClientLost(sdbus::Message &message)
{
	std::string name;
	try {
		// The first argument of NameOwnerChanged is the name that lost its owner.
		message.read(name);
	} catch (const sdbus::Error &e) {
		log::error("Could not to read message: " + e.message() + "(" +
		           std::to_string(e.errnoValue()) + ")");
		return;
	}
	const auto found = sessions_.find(name);
	if (found == sessions_.end()) {
		log::error("Could not find session: No session for client " + name);
		return;
	}
	// The id is copied now, because deleteSession erases the entry found points to.
	const uint64_t id = found->second->getId();
	found->second->stopBusProcessing();
	try {
		// Removes the match that is running this very callback: only the
		// copies above are used afterwards.
		deleteSession(id);
	} catch (const std::runtime_error &e) {
		log::error(std::string("Could not delete session: ") + e.what());
		return;
	}
	log::info("Session " + std::to_string(id) + " killed since client's (" + name +
	          ") connection has been lost");
}

void Service::deleteSession(uint64_t id)
{
	const auto client = sessionClients_.find(id);
	if (client == sessionClients_.end())
		throw std::runtime_error("Session with id " + std::to_string(id) +
		                         " does not have a corresponding D-Bus client name");
	// Copied because the entry holding it is erased below.
	const std::string name = client->second;
	const auto session = sessions_.find(name);
	if (session == sessions_.end())
		throw std::runtime_error("Session with D-Bus client name " + name + " does not exist");
	// The session, its id mapping and its quota share go before the match is looked up, so a
	// missing match throws only after the session is already gone.
	sessions_.erase(session);
	sessionClients_.erase(id);
	sessionShares_.erase(name);
	announceSessionCount();
	const auto match = clientLostMatches_.find(name);
	if (match == clientLostMatches_.end())
		throw std::runtime_error("Session with D-Bus client name " + name +
		                         " has no client lost match");
	clientLostMatches_.erase(match);
}

} // namespace kalun
