// The private-bus protocol of a session: reading requests, answering them
// and sending the results that units hand back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "kalun/log.h"
#include "kalun/result_wire.h"
#include "kalun/session.h"

namespace kalun
{

namespace
{

constexpr const char *kResultDestination = "com.tovi.Kalun1";
constexpr const char *kResultPath = "/";
constexpr const char *kResultInterface = "com.tovi.Kalun1";
constexpr const char *kChipIdTooLarge = "Chip ID is larger than number of units";

std::string debugText(const char *function, const std::string &text)
{
	return std::string(logprefix::kSession) + function + "(): " + text;
}

using LoadModelAnswer = std::tuple<ModelTuple, uint64_t, int32_t, std::string>;

// Position of the client's tag among a request's fixed arguments. The table
// is constant, with no destructor: a session's thread that still runs while
// the process exits may read it after the statics are destroyed.
std::optional<size_t> tagPosition(const std::string &member)
{
	static constexpr struct {
		const char *member;
		size_t position;
	} kPositions[] = {
	    {"QueueLoadModel", 5}, {"DeleteModel", 2},    {"QueueJob", 3},
	    {"AllocTensors", 5},   {"DeallocTensors", 1},
	};
	for (const auto &entry : kPositions)
		if (member == entry.member)
			return entry.position;
	return std::nullopt;
}

// The tag of a request whose arguments could not all be read: whatever
// stands at the tag's position, if it is a u64.
std::optional<uint64_t> findTag(sdbus::Message &message, const std::string &member)
{
	const auto position = tagPosition(member);
	if (!position)
		return std::nullopt;
	try {
		message.rewind();
		for (size_t i = 0; i < *position; ++i) {
			if (message.peekType() == 0)
				return std::nullopt;
			message.skip("");
		}
		if (message.peekType() != 't')
			return std::nullopt;
		return message.read<uint64_t>();
	} catch (const std::exception &) {
		return std::nullopt;
	}
}

bool hasParameterMap(const sdbus::Message &message)
{
	return message.signature().find("a{sv}") != std::string::npos;
}

} // namespace

template <typename... Ts> void Session::sendMsg(const std::string &member, const Ts &...values)
{
	KALUN_LOG_DEBUG(debugText("sendMsg", "Sending message: msgType: " + member));
	std::lock_guard<std::mutex> lock(busMutex_);
	if (resultChannelLost_)
		handleSendMsgError(-ENOTCONN, "Could not send message");
	// Serials are the session's own: the bus library never writes on this
	// channel once it runs.
	const auto message = resultwire::encodeResult(nextResultSerial(), member, values...);
	if (message.bytes.empty())
		handleSendMsgError(-EINVAL, "Could not build message");
	writeResult(message.bytes.data(), message.bytes.size(), message.fds);
}

// Serial 0 is not a serial: it is skipped when the count wraps.
uint32_t Session::nextResultSerial()
{
	if (++resultSerial_ == 0)
		++resultSerial_;
	return resultSerial_;
}

namespace
{

bool isDisconnection(int error)
{
	return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED ||
	       error == ESHUTDOWN;
}

// As much of the bytes as the socket takes now, the descriptors with the
// first byte: the count written, or -errno. Never waits.
ssize_t sendSome(int socket, const uint8_t *bytes, size_t size, const std::vector<int> &fds)
{
	struct iovec iov {
		const_cast<uint8_t *>(bytes), size
	};
	struct msghdr header {
	};
	header.msg_iov = &iov;
	header.msg_iovlen = 1;
	std::vector<uint8_t> control;
	if (!fds.empty()) {
		control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
		header.msg_control = control.data();
		header.msg_controllen = control.size();
		struct cmsghdr *c = CMSG_FIRSTHDR(&header);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
		memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
	}
	for (;;) {
		const ssize_t n = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n >= 0)
			return n;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -errno;
	}
}

} // namespace

void Session::writeResult(const uint8_t *bytes, size_t size, const std::vector<int> &fds)
{
	if (resultChannelLost_)
		handleSendMsgError(-ENOTCONN, "Could not send message");
	// Behind kept answers, or before the client has authenticated: kept.
	if (!kept_.empty() || sd_bus_is_ready(resultBus_.get()) <= 0) {
		keepResult(bytes, size, 0, fds);
		return;
	}
	const ssize_t n = sendSome(sd_bus_get_fd(resultBus_.get()), bytes, size, fds);
	if (n == static_cast<ssize_t>(size))
		return;
	if (n >= 0) {
		// A client slow to read: the rest waits for the bus thread.
		keepResult(bytes, size, static_cast<size_t>(n), fds);
		return;
	}
	if (isDisconnection(static_cast<int>(-n))) {
		loseResultChannel();
		handleSendMsgError(-ECONNRESET, "Could not send message");
	}
	handleSendMsgError(static_cast<int>(n), "Could not send message");
}

void Session::keepResult(const uint8_t *bytes, size_t size, size_t done, const std::vector<int> &fds)
{
	KeptResult kept;
	// Descriptors go with the first byte; the kept answer holds its own
	// duplicates, as a buffer may be released before the client reads.
	if (done == 0) {
		for (int fd : fds) {
			const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
			if (copy < 0)
				throw std::runtime_error(std::string("Could not keep answer: ") +
				                         std::strerror(errno));
			kept.fds.emplace_back(copy);
		}
	}
	kept.bytes.assign(bytes, bytes + size);
	kept.done = done;
	const bool first = kept_.empty();
	keptBytes_ += size;
	keptFds_ += kept.fds.size();
	kept_.push_back(std::move(kept));
	if (first)
		wakeBusThread();
}

void Session::loseResultChannel()
{
	resultChannelLost_ = true;
	kept_.clear();
	keptBytes_ = 0;
	keptFds_ = 0;
}

short Session::serviceResultChannel()
{
	if (resultChannelLost_)
		return 0;
	sd_bus *bus = resultBus_.get();
	// The bus library answers the client's authentication; nothing of ours
	// is written before it is done.
	while (sd_bus_is_ready(bus) <= 0) {
		const int r = sd_bus_process(bus, nullptr);
		if (r < 0) {
			KALUN_LOG_DEBUG(debugText("serviceResultChannel",
			                          std::string("Result channel lost: ") + std::strerror(-r)));
			loseResultChannel();
			return 0;
		}
		if (r == 0 && sd_bus_is_ready(bus) <= 0) {
			const int events = sd_bus_get_events(bus);
			return static_cast<short>(events < 0 ? 0 : events);
		}
	}
	while (!kept_.empty()) {
		KeptResult &kept = kept_.front();
		std::vector<int> fds;
		for (const FileDescriptor &fd : kept.fds)
			fds.push_back(fd.get());
		ssize_t n = sendSome(sd_bus_get_fd(bus), kept.bytes.data() + kept.done,
		                     kept.bytes.size() - kept.done, fds);
		if (n == 0)
			return POLLOUT;
		if (n < 0) {
			// An answer that could not be started is dropped alone; one cut
			// off midway leaves nothing the client could read.
			if (isDisconnection(static_cast<int>(-n)) || kept.done > 0) {
				loseResultChannel();
				return 0;
			}
			log::error(prefix() +
			           "Could not send message: " + std::strerror(static_cast<int>(-n)));
			n = static_cast<ssize_t>(kept.bytes.size());
			kept.done = 0;
		}
		keptFds_ -= kept.fds.size();
		kept.fds.clear();
		kept.done += static_cast<size_t>(n);
		if (kept.done >= kept.bytes.size()) {
			keptBytes_ -= kept.bytes.size();
			kept_.pop_front();
		}
	}
	return 0;
}

void Session::wakeBusThread()
{
	const uint64_t one = 1;
	// A full counter already wakes it.
	(void)!::write(wakeFd_.get(), &one, sizeof one);
}

// A deferred answer has been written or kept; a paused bus thread learns
// that it may read again.
void Session::answerGiven()
{
	answersOwed_.fetch_sub(1);
	if (readingPaused_.load())
		wakeBusThread();
}

void Session::sendTagResult(const char *member, uint64_t tag, int32_t code, const std::string &text)
{
	try {
		{
			std::lock_guard<std::mutex> lock(busMutex_);
			uint8_t bytes[resultwire::kMaxMessage];
			const size_t size = resultwire::encodeTagResult(
			    bytes, sizeof bytes, nextResultSerial(), member, tag, code, text);
			if (size != 0) {
				writeResult(bytes, size, {});
				return;
			}
		}
		sendMsg(member, tag, code, text);
	} catch (const ConnectionError &) {
		// The client has gone; nobody is left to tell.
	} catch (const std::exception &e) {
		log::error(prefix() + "Could not send " + member + " answer: " + e.what());
	}
}

template <typename... Ts> void Session::send(const std::string &member, const Ts &...values)
{
	try {
		sendMsg(member, values...);
	} catch (const ConnectionError &) {
		// The client has gone; nobody is left to tell.
	} catch (const std::exception &e) {
		log::error(prefix() + "Could not send " + member + " answer: " + e.what());
	}
}

void Session::handleSendMsgError(int result, const std::string &text)
{
	KALUN_LOG_DEBUG(debugText("handleSendMsgError", text + ": " + std::strerror(-result)));
	if (result == -ECONNRESET || result == -ENOTCONN)
		throw ConnectionError(std::strerror(-result));
	throw std::runtime_error("Could not send message");
}

void Session::sendLoadModelError(int32_t code, const std::string &message, uint64_t tag)
{
	const ModelTuple none{0, 0, 0, 0, "", {}, {}};
	send("QueueLoadModel", LoadModelAnswer{none, tag, code, message});
}

void Session::sendJobError(int32_t code, const std::string &message, uint64_t tag)
{
	sendTagResult("QueueJob", tag, code, message);
}

void Session::sendAllocTensorsError(int32_t code, const std::string &message, uint64_t tag)
{
	send("AllocTensors", std::vector<sdbus::UnixFd>{}, std::vector<uint64_t>{}, std::vector<uint32_t>{},
	     tag, code, message);
}

// A request whose arguments cannot be read is logged and refused.
void Session::refuseUnreadable(sdbus::Message &message, const std::string &member,
                               const std::exception &error)
{
	log::error(prefix() + "Could not read message: " + error.what());
	refuseRequest(message, member, std::string("Could not read message: ") + error.what());
}

// A request that cannot be served still gets an answer when its tag can be
// found, so that a client waiting for it learns why.
void Session::refuseRequest(sdbus::Message &message, const std::string &member, const std::string &problem)
{
	const auto tag = findTag(message, member);
	if (!tag)
		return;
	if (member == "QueueLoadModel")
		sendLoadModelError(kResultJob, problem, *tag);
	else if (member == "AllocTensors")
		sendAllocTensorsError(kResultJob, problem, *tag);
	else
		send(member, *tag, kResultJob, problem);
}

// The first refusal of a unit index. An index equal to the unit count
// passes it for loads, deletions and jobs, and is refused by the work
// behind the request with that request's own code and text; AllocTensors
// refuses it here.
bool Session::unitIndexTooLarge(uint64_t unitIndex) const
{
	return unitIndex > units_.size();
}

// Entries of any other type than "x", "s" or "ax" are kept with the value 0;
// of two entries with one key the first counts.
ParameterMap Session::readParameterMap(sdbus::Message &message)
{
	ParameterMap params;
	if (!message.enterContainer('a', "{sv}"))
		throw sdbus::Error(SD_BUS_ERROR_INVALID_ARGS, "Missing parameter map");
	while (message.enterContainer('e', "sv")) {
		const auto key = message.read<std::string>();
		std::string contents;
		if (message.peekType(&contents) != 'v')
			throw sdbus::Error(SD_BUS_ERROR_INVALID_ARGS, "Expected a variant");
		ParameterValue value = int64_t{0};
		if (contents == "x" || contents == "s" || contents == "ax")
			message.read(value);
		else
			message.skip("v");
		message.exitContainer();
		params.emplace(key, std::move(value));
	}
	message.exitContainer();
	return params;
}

void Session::procHandshakeMsg(sdbus::Message &message)
{
	std::string peer;
	try {
		message.read(peer);
	} catch (const std::exception &e) {
		log::error(prefix() + "Could not read message: " + e.what());
		return;
	}
	try {
		sendMsg("Handshake", id_);
	} catch (const std::exception &e) {
		log::error(prefix() + "Could not answer the handshake: " + e.what());
		return;
	}
	KALUN_LOG_DEBUG(debugText("procHandshakeMsg", "Handshaked with peer " + peer));
	closeClientFds();
	handshaked_ = true;
}

void Session::procQueueLoadModelMsg(sdbus::Message &message)
{
	sdbus::UnixFd fd;
	uint64_t size = 0, unitIndex = 0, tag = 0;
	int32_t access = 0;
	std::string name;
	ParameterMap params;
	try {
		message.read(fd, size, unitIndex, access, name, tag);
		if (hasParameterMap(message))
			params = readParameterMap(message);
	} catch (const std::exception &e) {
		refuseUnreadable(message, "QueueLoadModel", e);
		return;
	}
	if (unitIndexTooLarge(unitIndex)) {
		log::error(prefix() + "Could not load model: " + kChipIdTooLarge);
		sendLoadModelError(kResultUnitIndex, kChipIdTooLarge, tag);
		return;
	}
	const int copy = fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0) {
		const std::string reason = std::strerror(errno);
		log::error(prefix() + "Could not duplicate file descriptor for incoming message: " + reason);
		sendLoadModelError(kResultFileDescriptor, "Could not duplicate file descriptor: " + reason,
		                   tag);
		return;
	}
	try {
		queueLoadModel(FileDescriptor(copy), size, unitIndex, access, name, tag, params);
	} catch (...) {
		const std::string reason = errorText(std::current_exception());
		log::error(prefix() + "Could not load model: " + reason);
		sendLoadModelError(resultCode(ResultSite::LoadQueue, std::current_exception()), reason, tag);
	}
}

void Session::procDeleteModelMsg(sdbus::Message &message)
{
	uint64_t modelId = 0, unitIndex = 0, tag = 0;
	try {
		message.read(modelId, unitIndex, tag);
	} catch (const std::exception &e) {
		refuseUnreadable(message, "DeleteModel", e);
		return;
	}
	if (unitIndexTooLarge(unitIndex)) {
		log::error(prefix() + "Could not delete model: " + kChipIdTooLarge);
		send("DeleteModel", tag, kResultUnitIndex, std::string(kChipIdTooLarge));
		return;
	}
	try {
		queueDeleteModel(modelId, unitIndex, tag);
	} catch (...) {
		const std::string text = "Could not delete model: " + errorText(std::current_exception());
		log::error(prefix() + text);
		send("DeleteModel", tag, resultCode(ResultSite::DeleteQueue, std::current_exception()), text);
	}
}

void Session::procQueueJobMsg(sdbus::Message &message)
{
	uint64_t modelId = 0, unitIndex = 0, tag = 0;
	uint8_t priority = 0;
	std::vector<TensorTuple> inputs, outputs;
	ParameterMap params;
	try {
		message.read(modelId, unitIndex, priority, tag, inputs, outputs);
		if (hasParameterMap(message))
			params = readParameterMap(message);
	} catch (const std::exception &e) {
		refuseUnreadable(message, "QueueJob", e);
		return;
	}
	if (unitIndexTooLarge(unitIndex)) {
		log::error(prefix() + "Could not run job: " + kChipIdTooLarge);
		sendJobError(kResultUnitIndex, kChipIdTooLarge, tag);
		return;
	}
	try {
		auto tensors = readTensorMsg(std::move(inputs), std::move(outputs));
		queueJob(modelId, unitIndex, std::move(tensors.first), std::move(tensors.second), priority,
		         tag, params);
	} catch (...) {
		const std::string text = "Could not queue job: " + errorText(std::current_exception());
		log::error(prefix() + text);
		sendJobError(resultCode(ResultSite::JobQueue, std::current_exception()), text, tag);
	}
}

void Session::procAllocTensorsMsg(sdbus::Message &message)
{
	uint64_t modelId = 0, unitIndex = 0, tag = 0;
	std::vector<uint64_t> ids;
	uint8_t specifier = 0;
	uint32_t fdProps = 0;
	ParameterMap params;
	try {
		message.read(modelId, unitIndex, ids, specifier, fdProps, tag);
		if (hasParameterMap(message))
			params = readParameterMap(message);
	} catch (const std::exception &e) {
		refuseUnreadable(message, "AllocTensors", e);
		return;
	}
	if (unitIndex >= units_.size()) {
		log::error(prefix() + "Could not allocate tensors: " + kChipIdTooLarge);
		sendAllocTensorsError(kResultUnitIndex, kChipIdTooLarge, tag);
		return;
	}
	BufferList buffers;
	try {
		buffers = allocTensors(*units_[unitIndex], specifier, modelId, ids, fdProps, params);
	} catch (...) {
		const auto error = std::current_exception();
		const int32_t code = resultCode(ResultSite::AllocTensors, error);
		const std::string text =
		    (code == kResultModelNotFound ? "Could not get model: "
		                                  : "Could not allocate tensor buffers: ") +
		    errorText(error);
		log::error(prefix() + text);
		sendAllocTensorsError(code, text, tag);
		return;
	}
	std::vector<sdbus::UnixFd> fds;
	std::vector<uint64_t> sizes;
	std::vector<uint32_t> props;
	for (const auto &buffer : buffers) {
		fds.push_back({buffer->getFd()});
		sizes.push_back(buffer->getFdSize());
		props.push_back(buffer->getFdProps());
	}
	send("AllocTensors", fds, sizes, props, tag, kResultSuccess, std::string());
}

void Session::procDeallocTensorsMsg(sdbus::Message &message)
{
	std::vector<uint64_t> ids;
	uint64_t tag = 0;
	try {
		message.read(ids, tag);
	} catch (const std::exception &e) {
		refuseUnreadable(message, "DeallocTensors", e);
		return;
	}
	for (uint64_t id : ids) {
		// The buffer, should this be its last owner, goes outside the lock.
		std::unique_lock<std::mutex> lock(savedBuffersMutex_);
		auto entry = savedBuffers_.extract(id);
		lock.unlock();
		if (entry.empty())
			log::warning("Could not find buffer with ID " + std::to_string(id));
	}
	send("DeallocTensors", tag, kResultSuccess, std::string());
}

namespace
{

// Whatever way a deferred answer leaves its sender, it is no longer owed.
struct AnswerGiven {
	std::function<void()> given;
	~AnswerGiven()
	{
		given();
	}
};

} // namespace

void Session::sendLoadModelResult(const LoadModelRequest &request)
{
	const AnswerGiven done{[this] { answerGiven(); }};
	const uint64_t tag = request.getClientTag();
	if (request.hasError()) {
		const std::string reason = errorText(request.getError());
		log::error(prefix() + reason);
		sendLoadModelError(resultCode(ResultSite::LoadResult, request.getError()), reason, tag);
		return;
	}
	if (request.getAccess() == kModelAccessPrivate) {
		std::lock_guard<std::mutex> lock(privateModelsMutex_);
		if (!privateModels_.at(request.getUnitIndex()).insert(request.getModelId()).second)
			throw std::runtime_error(prefix() + "Could not insert private model " +
			                         std::to_string(request.getModelId()) + " into set");
	}
	KALUN_LOG_DEBUG(prefix() + (request.getName().empty()
	                                ? std::string("Model loaded")
	                                : "Model \"" + request.getName() + "\" loaded"));
	const ModelTuple model{
	    request.getModelData().size(), request.getModelId(), request.getUnitIndex(),
	    request.getAccess(),           request.getName(),    toTuples(request.getInputs()),
	    toTuples(request.getOutputs())};
	send("QueueLoadModel", LoadModelAnswer{model, tag, kResultSuccess, std::string()});
}

void Session::sendDeleteModelResult(const DeleteModelRequest &request)
{
	const AnswerGiven done{[this] { answerGiven(); }};
	int32_t code = kResultSuccess;
	std::string text;
	if (request.hasError()) {
		text = "Could not delete model: " + errorText(request.getError());
		log::error(prefix() + text);
		code = resultCode(ResultSite::DeleteResult, request.getError());
	} else {
		std::lock_guard<std::mutex> lock(privateModelsMutex_);
		privateModels_.at(request.getUnitIndex()).erase(request.getModelId());
	}
	send("DeleteModel", request.getClientTag(), code, text);
}

void Session::sendJobResult(const JobRequest &request)
{
	// The job's buffers go with the request right after this answer.
	const size_t descriptors = jobDescriptors(request.getInputs(), request.getOutputs());
	const AnswerGiven done{[this, descriptors] {
		jobDescriptors_.fetch_sub(descriptors);
		answerGiven();
	}};
	if (request.hasError()) {
		const std::string text = "Could not run job: " + errorText(request.getError());
		log::error(prefix() + text);
		sendJobError(resultCode(ResultSite::JobResult, request.getError()), text,
		             request.getClientTag());
		return;
	}
	sendTagResult("QueueJob", request.getClientTag(), kResultSuccess, std::string());
}

} // namespace kalun
