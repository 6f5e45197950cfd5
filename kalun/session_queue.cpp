// Queueing a session's loads, deletions and jobs at the units, and the
// buffers it keeps for its client.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kalun/log.h"
#include "kalun/session.h"

namespace kalun
{

namespace
{

// Builds a debug line from the session log prefix, the function name with "()" and the text, e.g.
// debugText("queueJob", "x") ends in "queueJob(): x".
std::string debugText(const char *function, const std::string &text)
{
	return std::string(logprefix::kSession) + function + "(): " + text;
}

// Largest piece readModel reads between two polls of the stop descriptor: 65536 bytes, so a
// 200000-byte model takes four reads, three of 65536 and one of 3392.
constexpr size_t kModelReadChunk = 64 * 1024;

// An empty name stays empty, so the log line reads "Queuing loading of model..." with no quotes;
// "net" gives a leading space and the name in quotes.
std::string quotedName(const std::string &name)
{
	return name.empty() ? std::string() : " \"" + name + "\"";
}

// What a descriptor is, for refusals that name it.
const char *fileKind(mode_t mode)
{
	// Only the file-type bits are compared; with the permission bits left in, no case would match.
	switch (mode & S_IFMT) {
	case S_IFIFO:
		return "a pipe";
	case S_IFCHR:
		return "a character device";
	case S_IFBLK:
		return "a block device";
	case S_IFSOCK:
		return "a socket";
	case S_IFDIR:
		return "a directory";
	case 0:
		return "an anonymous inode";
	default:
		return "of an unknown kind";
	}
}

} // namespace

// Only a regular file (memfds are) is read: its size is known before
// anything is allocated and reading it never waits on the client. Anything
// else (a pipe, an eventfd, /dev/zero) could hold the bus thread forever or
// feed it without end.
void Session::checkModelFile(FileDescriptor &fd, uint64_t size)
{
	// An empty model needs no file at all, and readModel returns an empty vector for it without
	// touching the descriptor.
	if (size == 0)
		return;
	struct stat st {
	};
	if (fstat(fd.get(), &st) != 0)
		throw FileDescriptorError(std::string("Could not get the model file's status: ") +
		                          std::strerror(errno));
	// A file of the wrong kind is thrown as FileDescriptorError, while a short file below throws
	// invalid_argument, so the two reach the caller as different exception types.
	if (!S_ISREG(st.st_mode))
		throw FileDescriptorError(std::string("Model file descriptor is ") + fileKind(st.st_mode) +
		                          ", not a regular file");
	// The size is counted from the descriptor's current offset, not from the start: a 1000-byte
	// file positioned at 400 has 600 bytes available, so an announced 700 is refused.
	const off_t position = lseek(fd.get(), 0, SEEK_CUR);
	// A failed lseek or an offset past the end counts as nothing available, which keeps the
	// unsigned subtraction from wrapping.
	const uint64_t available =
	    position < 0 || position > st.st_size ? 0 : static_cast<uint64_t>(st.st_size - position);
	if (available < size)
		throw std::invalid_argument("Model file is shorter than its announced size (" +
		                            std::to_string(available) + " < " + std::to_string(size) +
		                            " bytes)");
}

// Between pieces the stop descriptor is polled, so that stopping the session
// never waits for a large read to finish.
std::vector<uint8_t> Session::readModel(FileDescriptor &fd, uint64_t size)
{
	// Returns before allocating anything or polling the stop descriptor.
	if (size == 0)
		return {};
	std::vector<uint8_t> model;
	try {
		// A failed allocation is rethrown as runtime_error naming the size; queueLoadModel has
		// already bounded that size by the per-model quota.
		model.resize(static_cast<size_t>(size));
	} catch (const std::exception &e) {
		throw std::runtime_error("Could not resize model vector to " + std::to_string(size) +
		                         " bytes: " + e.what());
	}
	uint64_t done = 0;
	while (done < size) {
		// Polled with a zero timeout, so a pending stop is seen without blocking and a quiet
		// descriptor costs no wait.
		struct pollfd stop {
			stopFd_.get(), POLLIN, 0
		};
		if (::poll(&stop, 1, 0) > 0)
			throw std::runtime_error("Session is stopping");
		const uint64_t want = std::min<uint64_t>(size - done, kModelReadChunk);
		// A read that returns fewer bytes than asked ends the loop; whatever total was reached is
		// then compared with the announced size.
		const uint64_t got = fd.read(ByteSpan(model.data() + done, want), want);
		done += got;
		if (got < want)
			break;
	}
	// The client may have cut the file while it was read.
	if (done < size)
		throw std::invalid_argument("Model file is shorter than its announced size (" +
		                            std::to_string(done) + " < " + std::to_string(size) + " bytes)");
	return model;
}

// Returns once the request is handed to the unit; the answer reaches the client later through
// sendLoadModelResult, and any exception thrown here becomes a QueueLoadModel error answer in the
// caller.
void Session::queueLoadModel(FileDescriptor modelFd, uint64_t size, uint64_t unitIndex, int32_t access,
                             const std::string &name, uint64_t tag, const ParameterMap &params)
{
	KALUN_LOG_DEBUG(
	    debugText("queueLoadModel", "Session " + idString_ + ": chipId = " + std::to_string(unitIndex)));
	if (access != kModelAccessPrivate && access != kModelAccessPublic)
		throw std::invalid_argument("Invalid model access specifier");
	// The caller refuses only indices above the unit count, so an index equal to the count gets
	// this far and is refused here as "Invalid chip ID".
	if (unitIndex >= units_.size())
		throw std::invalid_argument("Invalid chip ID");
	KALUN_LOG_DEBUG(prefix() + "Queuing loading of model" + quotedName(name) + "...");
	// The file's kind and length are checked before any quota is drawn or any memory is allocated.
	checkModelFile(modelFd, size);
	// A sparse file may announce any size without costing its client
	// anything: every bound is checked before a byte is allocated.
	if (size > quotas_->modelSize)
		throw std::runtime_error("Could not resize model vector to " + std::to_string(size) +
		                         " bytes: larger than the bound of " +
		                         std::to_string(quotas_->modelSize) + " bytes for one model");
	// The in-flight share is drawn against the session id and the public-model shares against the
	// user; all of them are moved into the request before it is queued.
	Quota::Share inFlight = quotas_->modelBytesInFlight.draw(id_, size);
	// A public model outlives its session: what it takes is its loading
	// user's until it is deleted.
	std::vector<Quota::Share> modelShares;
	if (access == kModelAccessPublic) {
		// A public model counts once against its user's number of models and by its size against
		// the user's public bytes.
		modelShares.push_back(quotas_->publicModels.draw(user_, 1));
		modelShares.push_back(quotas_->publicModelBytes.draw(user_, size));
	}
	KALUN_LOG_DEBUG(debugText("queueLoadModel", "Session " + idString_ + ": Reading model file..."));
	std::vector<uint8_t> model = readModel(modelFd, size);
	KALUN_LOG_DEBUG(debugText("queueLoadModel", "Session " + idString_ + ": Model file read"));
	BackEndUnit &unit = *units_[unitIndex];
	auto request = std::make_shared<LoadModelRequest>(weak_from_this(), unit, id_, unitIndex,
	                                                  std::move(model), access, name, tag, params);
	request->keepShares(std::move(inFlight), std::move(modelShares));
	// Owed before the unit can answer it.
	answersOwed_.fetch_add(1);
	try {
		unit.queueLoadModel(std::move(request));
	} catch (...) {
		// If the unit refuses the request, the count is taken back before rethrowing, so a request
		// that will never be answered is not left owed.
		answersOwed_.fetch_sub(1);
		throw;
	}
	KALUN_LOG_DEBUG(prefix() + "Queued loading of model" + quotedName(name) + " done");
}

// Follows the same path as queueLoadModel without a file or quotas: one answer owed, taken back if
// the unit throws.
void Session::queueDeleteModel(uint64_t modelId, uint64_t unitIndex, uint64_t tag)
{
	KALUN_LOG_DEBUG(debugText("queueDeleteModel", "Session " + idString_ + ": Queuing delete on model " +
	                                                  std::to_string(modelId) + "..."));
	if (unitIndex >= units_.size())
		throw std::invalid_argument("Invalid chip ID");
	BackEndUnit &unit = *units_[unitIndex];
	auto request =
	    std::make_shared<DeleteModelRequest>(weak_from_this(), unit, id_, modelId, unitIndex, tag);
	answersOwed_.fetch_add(1);
	try {
		unit.queueDeleteModel(std::move(request));
	} catch (...) {
		answersOwed_.fetch_sub(1);
		throw;
	}
	KALUN_LOG_DEBUG(debugText("queueDeleteModel", "Session " + idString_ + ": Queued delete on model " +
	                                                  std::to_string(modelId) + "..."));
}

// The tuple's field 5 is the descriptor, 6 the size, 7 the offset and 9 the properties; the
// descriptor is duplicated with close-on-exec, so the Buffer owns a copy apart from the message's.
std::shared_ptr<Buffer> Session::makeBuffer(const TensorTuple &tuple)
{
	const int fd = std::get<5>(tuple).fd;
	const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		throw FileDescriptorError(std::string("Could not duplicate file descriptor: ") +
		                          std::strerror(errno));
	FileDescriptor owned(copy);
	return std::make_shared<Buffer>(std::move(owned), std::get<6>(tuple), std::get<7>(tuple),
	                                std::get<9>(tuple));
}

// The tuples are taken by non-const reference because fields 3 and 4 are moved out; an
// invalid_argument is rethrown naming its side, e.g. "Could not parse input tensors: ...", while
// other exceptions pass through unchanged.
std::vector<Tensor> Session::readTensors(std::vector<TensorTuple> &tuples, const char *side)
{
	std::vector<Tensor> tensors;
	tensors.reserve(tuples.size());
	for (TensorTuple &tuple : tuples) {
		try {
			auto buffer = trackedBuffer(tuple);
			tensors.emplace_back(std::get<0>(tuple), std::get<1>(tuple),
			                     std::move(std::get<3>(tuple)), std::move(std::get<4>(tuple)),
			                     std::get<2>(tuple), std::string(), std::move(buffer));
		} catch (const std::invalid_argument &e) {
			throw std::invalid_argument(std::string("Could not parse ") + side +
			                            " tensors: " + e.what());
		}
	}
	return tensors;
}

// Both lists must be non-empty, and all inputs are read before any output.
Session::TensorLists Session::readTensorMsg(std::vector<TensorTuple> inputs, std::vector<TensorTuple> outputs)
{
	if (inputs.empty())
		throw std::invalid_argument("No input tensors provided");
	if (outputs.empty())
		throw std::invalid_argument("No output tensors provided");
	KALUN_LOG_DEBUG(debugText("readTensorMsg", "Session " + idString_ + ": Reading input tensors..."));
	auto in = readTensors(inputs, "input");
	KALUN_LOG_DEBUG(debugText("readTensorMsg", "Session " + idString_ + ": Input tensors read"));
	KALUN_LOG_DEBUG(debugText("readTensorMsg", "Session " + idString_ + ": Reading output tensors..."));
	auto out = readTensors(outputs, "output");
	KALUN_LOG_DEBUG(debugText("readTensorMsg", "Session " + idString_ + ": Output tensors read"));
	return {std::move(in), std::move(out)};
}

namespace
{

[[noreturn]] void refuseSavedMismatch(uint64_t tensorId, const char *field, const std::string &got,
                                      const std::string &saved)
{
	throw std::invalid_argument("Buffer with ID " + std::to_string(tensorId) + " has " + field + " (" +
	                            got + ") unequal to saved counterpart (" + saved + ")");
}

// A buffer described again under a saved tensor id must be the saved one.
// Every job of a client that keeps its tensors passes here, so the refusal
// text is built only when there is one.
void checkSavedMatch(const Buffer &saved, uint64_t tensorId, uint64_t fdSize, int64_t offset,
                     uint32_t fdProps)
{
	// Fields are compared in the order size, offset, properties, and the first unequal one is
	// named: size 4096 against a saved 8192 under ID 7 gives "Buffer with ID 7 has size (4096)
	// unequal to saved counterpart (8192)".
	if (fdSize != saved.getFdSize())
		refuseSavedMismatch(tensorId, "size", std::to_string(fdSize),
		                    std::to_string(saved.getFdSize()));
	if (offset != saved.getOffset())
		refuseSavedMismatch(tensorId, "offset", std::to_string(offset),
		                    std::to_string(saved.getOffset()));
	if (fdProps != saved.getFdProps())
		refuseSavedMismatch(tensorId, "buffer properties", std::to_string(fdProps),
		                    std::to_string(saved.getFdProps()));
}

} // namespace

// A tensor id already saved names the saved buffer: it is checked as a new
// buffer would be and compared, but no descriptor is duplicated (and
// closed again) for it, which is what every job of a client that keeps its
// tensors would otherwise pay.
std::shared_ptr<Buffer> Session::trackedBuffer(const TensorTuple &tuple)
{
	const uint64_t tensorId = std::get<8>(tuple);
	// Tensor id 0 means not saved: such a buffer is always a fresh duplicate and is neither looked
	// up nor saved.
	if (tensorId != 0) {
		auto saved = savedBuffers_.find(tensorId);
		if (saved != savedBuffers_.end()) {
			// checkFields runs before the comparison, so a description that is invalid in itself
			// is refused as it would be for a new buffer.
			Buffer::checkFields(std::get<6>(tuple), std::get<7>(tuple), std::get<9>(tuple));
			checkSavedMatch(*saved->second, tensorId, std::get<6>(tuple), std::get<7>(tuple),
			                std::get<9>(tuple));
			return saved->second;
		}
	}
	auto buffer = makeBuffer(tuple);
	// A non-zero id that is not yet saved gets a new buffer saved under it; whatever saveBuffer
	// returns is the buffer then held under that id.
	return tensorId != 0 ? saveBuffer(std::move(buffer), tensorId) : buffer;
}

std::shared_ptr<Buffer> Session::saveBuffer(std::shared_ptr<Buffer> buffer, uint64_t tensorId)
{
	// A later tensor of the same job may carry an id that an earlier one just saved; the saved
	// buffer is then returned after the same comparison, and the new duplicate is dropped with the
	// local pointer.
	auto saved = savedBuffers_.find(tensorId);
	if (saved != savedBuffers_.end()) {
		checkSavedMatch(*saved->second, tensorId, buffer->getFdSize(), buffer->getOffset(),
		                buffer->getFdProps());
		return saved->second;
	}
	if (savedBuffers_.size() >= kMaxSavedBuffers)
		throw std::runtime_error("Buffer limit reached");
	{
		std::lock_guard<std::mutex> lock(savedBuffersMutex_);
		if (!savedBuffers_.emplace(tensorId, buffer).second)
			throw std::runtime_error("Could not save buffer");
	}
	// Saved buffers are marked tracked, and jobDescriptors counts only buffers that are not.
	buffer->setTracked();
	return buffer;
}

size_t Session::savedBufferCount() const
{
	std::lock_guard<std::mutex> lock(savedBuffersMutex_);
	return savedBuffers_.size();
}

std::shared_ptr<Buffer> Session::savedBuffer(uint64_t tensorId) const
{
	std::lock_guard<std::mutex> lock(savedBuffersMutex_);
	auto it = savedBuffers_.find(tensorId);
	return it == savedBuffers_.end() ? nullptr : it->second;
}

// Counts each buffer of a job that is not saved as one descriptor: two inputs, one of them saved,
// plus one unsaved output give 2.
size_t Session::jobDescriptors(const std::vector<Tensor> &inputs, const std::vector<Tensor> &outputs)
{
	size_t untracked = 0;
	for (const auto *tensors : {&inputs, &outputs})
		for (const Tensor &tensor : *tensors)
			untracked += !tensor.getBuffer()->isTracked();
	return untracked;
}

void Session::queueJob(uint64_t modelId, uint64_t unitIndex, std::vector<Tensor> inputs,
                       std::vector<Tensor> outputs, uint8_t priority, uint64_t tag,
                       const ParameterMap &params)
{
	// Counted before the tensors are moved into the request; sendJobResult computes the same count
	// and subtracts it from jobDescriptors_ once its answer leaves.
	const size_t descriptors = jobDescriptors(inputs, outputs);
	KALUN_LOG_DEBUG(debugText("queueJob", "Session " + idString_ + ": Queuing job on model " +
	                                          std::to_string(modelId) + "..."));
	// The request goes on this session's heap for the unit, and the unit only receives a JobOrder
	// naming the index, so popJobRequest later takes whichever job ranks highest by JobRequestLess
	// at that moment, not necessarily this one.
	auto job = std::allocate_shared<JobRequest>(RecyclingAllocator<JobRequest>(jobBlocks_),
	                                            weak_from_this(), modelId, std::move(inputs),
	                                            std::move(outputs), priority, tag, params);
	{
		std::lock_guard<std::mutex> lock(jobQueuesMutex_);
		auto heap = jobQueues_.find(unitIndex);
		// An index with no queue is refused while the queue mutex is still held.
		if (heap == jobQueues_.end())
			throw std::runtime_error("Could not find chip with index " +
			                         std::to_string(unitIndex));
		heap->second.push_back(std::move(job));
		std::push_heap(heap->second.begin(), heap->second.end(), JobRequestLess());
	}
	auto order = std::allocate_shared<JobOrder>(RecyclingAllocator<JobOrder>(jobBlocks_),
	                                            weak_from_this(), unitIndex);
	// Owed before its order can redeem any job: the answers never outnumber
	// what is counted, nor do the descriptors given back.
	answersOwed_.fetch_add(1);
	jobDescriptors_.fetch_add(descriptors);
	try {
		units_[unitIndex]->queueJob(std::move(order));
	} catch (...) {
		jobDescriptors_.fetch_sub(descriptors);
		answersOwed_.fetch_sub(1);
		throw;
	}
	KALUN_LOG_DEBUG(debugText("queueJob", "Session " + idString_ + ": Queued job request on model " +
	                                          std::to_string(modelId)));
}

// Called once for each JobOrder redeemed; pop_heap moves the highest-ranked job to the back, where
// it is removed, and both an unknown index (through at) and an empty heap throw out_of_range.
std::shared_ptr<JobRequest> Session::popJobRequest(uint64_t unitIndex)
{
	std::lock_guard<std::mutex> lock(jobQueuesMutex_);
	auto &heap = jobQueues_.at(unitIndex);
	if (heap.empty())
		throw std::out_of_range("No pending job on chip " + std::to_string(unitIndex));
	std::pop_heap(heap.begin(), heap.end(), JobRequestLess());
	auto job = std::move(heap.back());
	heap.pop_back();
	return job;
}

Session::BufferList Session::allocTensors(BackEndUnit &unit, uint8_t specifier, uint64_t modelId,
                                          const std::vector<uint64_t> &tensorIds, uint32_t fdProps,
                                          const ParameterMap &params)
{
	// getModel runs before the specifier check, so an unknown model is refused first even when the
	// specifier is also bad.
	const Model model = unit.getModel(modelId);
	if (specifier > 1)
		throw std::invalid_argument("Invalid input/output specifier (" + std::to_string(specifier) +
		                            ")");
	// Specifier 0 selects inputs and 1 selects outputs; anything above 1 was refused above.
	const bool inputs = specifier == 0;
	const auto &descriptions = inputs ? model.getInputs() : model.getOutputs();
	// One id is needed for each tensor on the chosen side: a model with 3 outputs needs exactly 3
	// ids.
	if (tensorIds.size() != descriptions.size())
		throw std::invalid_argument("Number of IDs (" + std::to_string(tensorIds.size()) +
		                            ") doesn't match number of " + (inputs ? "input" : "output") +
		                            " tensors (" + std::to_string(descriptions.size()) + ")");
	// Checked before any buffer is allocated: with 250 buffers saved and 10 ids, the request
	// passes only if kMaxSavedBuffers is at least 260.
	if (savedBuffers_.size() + tensorIds.size() > kMaxSavedBuffers)
		throw std::runtime_error("Buffer limit reached");
	BufferList buffers;
	// Each buffer is sized by its tensor's byte size, and fdProps and params go to the unit
	// unchanged.
	for (const TensorMetadata &description : descriptions)
		buffers.push_back(inputs ? unit.allocateInput(description.getByteSize(), fdProps, params)
		                         : unit.allocateOutput(description.getByteSize(), fdProps, params));
	std::lock_guard<std::mutex> lock(savedBuffersMutex_);
	for (size_t j = 0; j < buffers.size(); ++j) {
		// On an id already present, whether saved before or repeated in this list, the ids this
		// call inserted so far are erased and the whole request fails: ids 5, 6, 5 fail at the
		// third entry and remove 5 and 6.
		if (savedBuffers_.emplace(tensorIds[j], buffers[j]).second) {
			buffers[j]->setTracked();
			continue;
		}
		for (size_t k = 0; k < j; ++k)
			if (!savedBuffers_.erase(tensorIds[k]))
				log::error("Could not clean up allocated saved buffer with ID " +
				           std::to_string(tensorIds[k]));
		throw std::runtime_error("Could not save allocated buffer with ID " +
		                         std::to_string(tensorIds[j]));
	}
	return buffers;
}

} // namespace kalun
