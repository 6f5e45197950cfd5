/*
 * The shared half of every back-end unit: a registry of loaded models (modelMap_, with each
 * model's creator in creatorMap_ and its quota shares in modelShares_), the permission rule, and
 * three queues, each drained by a worker thread of its own. queueLoadModel, queueDeleteModel and
 * queueJob add entries through push. Each worker takes entries through popLocked, does the unit's
 * virtual work and returns the request through handBack. The load and delete workers leave the
 * registry alone; commitLoadModel and commitDeleteModel change it. mapModel and unmapModel expect
 * the caller to hold modelMapMutex_, and they take creatorMapMutex_ themselves.
 */
#include "kalun/backend_unit.h"

#include <pthread.h>

#include <optional>
#include <system_error>

#include "kalun/log.h"

namespace kalun
{

namespace
{

// Lives at namespace scope, so every unit in the process draws from this one counter. Ids start at
// 0 and only grow, and fetch_add keeps them distinct across threads.
std::atomic<uint64_t> nextModelId{0};

std::string debugText(const char *function, const std::string &text)
{
	// Example: function "queueJob" and text "Pushed (size = 2)" give the back-end prefix followed
	// by "queueJob(): Pushed (size = 2)".
	return std::string(logprefix::kBackEndUnit) + function + "(): " + text;
}

// A result hand-back is not supposed to raise; should one do so anyway, the
// worker must live on for the requests behind it.
void handBack(AsyncMsg &msg)
{
	try {
		msg.sendResult();
	} catch (const std::exception &e) {
		log::error(std::string("Could not hand back result: ") + e.what());
	} catch (...) {
		log::error("Could not hand back result: unknown error");
	}
}

} // namespace

BackEndUnit::ModelNotFound::ModelNotFound(uint64_t modelId)
    : std::runtime_error("Model " + std::to_string(modelId) + " not found")
{
}

BackEndUnit::PermissionDenied::PermissionDenied(uint64_t caller, const Model &model)
    : std::runtime_error("Caller " + std::to_string(caller) + " does not have permissions for model " +
                         model.toString())
{
}

BackEndUnit::BackEndUnit(std::shared_ptr<allocator::Allocator> inputAllocator,
                         std::shared_ptr<allocator::Allocator> outputAllocator)
    : inputAllocator_(std::move(inputAllocator)), outputAllocator_(std::move(outputAllocator))
{
}

BackEndUnit::~BackEndUnit()
{
	// If a derived destructor has already stopped the workers, workers_ is empty and this returns
	// at once.
	stopProcessingQueues();
}

std::unique_ptr<Buffer> BackEndUnit::allocateInput(uint64_t byteSize, uint32_t fdProps,
                                                   const ParameterMap &params)
{
	return inputAllocator_->allocate(byteSize, fdProps, params);
}

std::unique_ptr<Buffer> BackEndUnit::allocateOutput(uint64_t byteSize, uint32_t fdProps,
                                                    const ParameterMap &params)
{
	return outputAllocator_->allocate(byteSize, fdProps, params);
}

BackEndUnit::TensorMetadataLists
BackEndUnit::loadSharedModelVirtual(std::shared_ptr<const std::vector<uint8_t>> model, uint64_t modelId,
                                    const ParameterMap &params)
{
	// The span points into *model only for the length of the call, so model must be non-null. The
	// default keeps no reference to the bytes once it returns.
	return loadModelVirtual(ConstByteSpan(*model), modelId, params);
}

const container::ModelContainer *BackEndUnit::verifyModelContainer(ConstByteSpan model) const
{
	return kalun::verifyModelContainer(model, getMinModelFormatVersion());
}

uint64_t BackEndUnit::takeModelId()
{
	// Callers hold modelMapMutex_ while taking an id, but the atomic alone keeps the ids unique.
	// An id taken for a load that fails is never reused, so ids can have gaps.
	return nextModelId.fetch_add(1);
}

Model BackEndUnit::getModel(uint64_t modelId) const
{
	std::lock_guard<std::mutex> lock(modelMapMutex_);
	auto it = modelMap_.find(modelId);
	if (it == modelMap_.end())
		throw ModelNotFound(modelId);
	return it->second;
}

std::unordered_map<uint64_t, Model> BackEndUnit::getModels() const
{
	std::lock_guard<std::mutex> lock(modelMapMutex_);
	return modelMap_;
}

bool BackEndUnit::hasPermission(uint64_t callerId, const Model &model) const
{
	// Any access value other than kModelAccessPrivate passes without a lookup.
	if (model.getAccess() != kModelAccessPrivate)
		return true;
	std::lock_guard<std::mutex> lock(creatorMapMutex_);
	auto it = creatorMap_.find(model.getId());
	// A private model with no creator entry means the two maps have drifted apart. This is raised
	// as out_of_range instead of being answered false.
	if (it == creatorMap_.end()) {
		const std::string text = "Creator for model " + model.toString() + " not found";
		log::error(text);
		throw std::out_of_range(text);
	}
	return it->second == callerId;
}

// Precondition: the caller holds modelMapMutex_, because modelMap_ is read and changed here
// without a lock of its own. The Model is built before the duplicate checks, so inputs and outputs
// are consumed even when this throws.
const Model &BackEndUnit::mapModel(uint64_t creatorId, uint64_t modelId, const std::string &name,
                                   uint64_t size, int32_t access, std::vector<TensorMetadata> inputs,
                                   std::vector<TensorMetadata> outputs)
{
	Model model(modelId, name, size, access, std::move(inputs), std::move(outputs));
	if (modelMap_.count(modelId)) {
		const std::string text =
		    "Could not map ID to model: ID " + std::to_string(modelId) + " already exists";
		log::error(text);
		throw std::runtime_error(text);
	}
	std::lock_guard<std::mutex> lock(creatorMapMutex_);
	// Checked before anything is entered so that both maps always change
	// together.
	if (creatorMap_.count(modelId)) {
		const std::string text =
		    "Could not map model to creator: Model ID " + std::to_string(modelId) + " already exists";
		log::error(text);
		throw std::runtime_error(text);
	}
	auto entry = modelMap_.emplace(modelId, std::move(model)).first;
	creatorMap_.emplace(modelId, creatorId);
	// The handler runs while both registry mutexes are held.
	if (modelsChanged_)
		modelsChanged_();
	// The reference points into modelMap_. loadModel copies it into its return value while the
	// lock is still held.
	return entry->second;
}

// Precondition, as for mapModel: the caller holds modelMapMutex_. The creator entry is removed
// first, and a missing one throws before modelMap_ changes. The model's quota shares go with it.
void BackEndUnit::unmapModel(uint64_t modelId)
{
	auto it = modelMap_.find(modelId);
	if (it == modelMap_.end()) {
		ModelNotFound error(modelId);
		log::error(error.what());
		throw error;
	}
	{
		std::lock_guard<std::mutex> lock(creatorMapMutex_);
		auto creator = creatorMap_.find(modelId);
		if (creator == creatorMap_.end()) {
			const std::string text =
			    "Could not find creator for model " + std::to_string(modelId);
			log::error(text);
			throw std::runtime_error(text);
		}
		creatorMap_.erase(creator);
	}
	modelMap_.erase(it);
	modelShares_.erase(modelId);
	if (modelsChanged_)
		modelsChanged_();
}

void BackEndUnit::onModelsChanged(std::function<void()> handler)
{
	modelsChanged_ = std::move(handler);
}

void BackEndUnit::commitLoadModel(LoadModelRequest &request)
{
	// An error set earlier, for example by a failed load on the worker, means the model never
	// enters the registry.
	if (request.hasError())
		return;
	try {
		std::lock_guard<std::mutex> lock(modelMapMutex_);
		mapModel(request.getCallerId(), request.getModelId(), request.getName(),
		         request.getModelData().size(), request.getAccess(), request.getInputs(),
		         request.getOutputs());
		// Only non-empty share lists are stored, so modelShares_ holds no empty entries.
		std::vector<Quota::Share> shares = request.takeModelShares();
		if (!shares.empty())
			modelShares_[request.getModelId()] = std::move(shares);
	} catch (...) {
		// A duplicate id or a failing handler ends up in the request, not with the caller.
		request.setError(std::current_exception());
	}
}

void BackEndUnit::commitDeleteModel(DeleteModelRequest &request)
{
	if (request.hasError())
		return;
	try {
		std::lock_guard<std::mutex> lock(modelMapMutex_);
		// If the model is already gone, ModelNotFound becomes the request's error.
		unmapModel(request.getModelId());
	} catch (...) {
		request.setError(std::current_exception());
	}
}

void BackEndUnit::deleteModel(uint64_t callerId, uint64_t modelId)
{
	// The lookup, the permission check, the unit's delete and the removal from the registry all
	// happen under one lock. If deleteModelVirtual throws, the registry is left as it was.
	std::lock_guard<std::mutex> lock(modelMapMutex_);
	auto it = modelMap_.find(modelId);
	if (it == modelMap_.end())
		throw ModelNotFound(modelId);
	if (!hasPermission(callerId, it->second))
		throw PermissionDenied(callerId, it->second);
	deleteModelVirtual(modelId);
	unmapModel(modelId);
}

Model BackEndUnit::loadModel(uint64_t creatorId, ConstByteSpan model, int32_t access, const std::string &name,
                             const ParameterMap &params)
{
	// The lock is held across loadModelVirtual, so synchronous loads are serialised with all
	// registry access.
	std::lock_guard<std::mutex> lock(modelMapMutex_);
	const uint64_t modelId = takeModelId();
	auto lists = loadModelVirtual(model, modelId, params);
	return mapModel(creatorId, modelId, name, model.size(), access, std::move(lists.first),
	                std::move(lists.second));
}

template <typename T> void BackEndUnit::push(Queue<T> &queue, std::shared_ptr<T> entry, const char *name)
{
	size_t size;
	{
		std::lock_guard<std::mutex> lock(queue.mutex);
		queue.entries.push_back(std::move(entry));
		size = queue.entries.size();
	}
	// Woken after the lock is let go, the worker does not run straight
	// into it.
	queue.cv.notify_all();
	// The size is read inside the lock but logged after the notify.
	KALUN_LOG_DEBUG(debugText(name, "Pushed (size = " + std::to_string(size) + ")"));
}

// Waits for an entry while the queue is open. False once it is closed, even
// with entries still waiting: those are dropped with the unit.
template <typename T>
std::shared_ptr<T> BackEndUnit::popLocked(Queue<T> &queue, std::unique_lock<std::mutex> &lock)
{
	// The predicate guards against spurious wakeups. close() sets open and wakes every waiter.
	queue.cv.wait(lock, [&] { return !queue.entries.empty() || !queue.open; });
	if (!queue.open)
		return nullptr;
	auto entry = std::move(queue.entries.front());
	queue.entries.pop_front();
	// The null entry has already been removed from the queue, so the next pop moves past it.
	if (!entry)
		throw std::logic_error("Can not take a null request from the queue");
	return entry;
}

template <typename T> void BackEndUnit::close(Queue<T> &queue)
{
	{
		std::lock_guard<std::mutex> lock(queue.mutex);
		// Setting open under the queue mutex means a waiter cannot miss the change between
		// checking the predicate and going to sleep.
		queue.open = false;
	}
	queue.cv.notify_all();
}

void BackEndUnit::queueLoadModel(std::shared_ptr<LoadModelRequest> request)
{
	{
		std::lock_guard<std::mutex> lock(modelMapMutex_);
		// The id is fixed when the request is queued. The worker loads under this id, and
		// commitLoadModel later registers the same one.
		request->setModelId(takeModelId());
	}
	push(loadQueue_, std::move(request), "queueLoadModel");
}

void BackEndUnit::queueDeleteModel(std::shared_ptr<DeleteModelRequest> request)
{
	push(deleteQueue_, std::move(request), "queueDeleteModel");
}

void BackEndUnit::queueJob(std::shared_ptr<JobOrder> order)
{
	push(jobQueue_, std::move(order), "queueJob");
}

size_t BackEndUnit::jobQueueSize() const
{
	std::lock_guard<std::mutex> lock(jobQueue_.mutex);
	return jobQueue_.entries.size();
}

size_t BackEndUnit::loadModelQueueSize() const
{
	std::lock_guard<std::mutex> lock(loadQueue_.mutex);
	return loadQueue_.entries.size();
}

size_t BackEndUnit::deleteModelQueueSize() const
{
	std::lock_guard<std::mutex> lock(deleteQueue_.mutex);
	return deleteQueue_.entries.size();
}

void BackEndUnit::startProcessingQueues()
{
	if (!workers_.empty())
		return;
	// running_ is set before the threads start, so their loops are entered. The workers start in
	// the order job, load, delete.
	running_ = true;
	workers_.emplace_back(&BackEndUnit::processJobQueue, this);
	workers_.emplace_back(&BackEndUnit::processLoadModelQueue, this);
	workers_.emplace_back(&BackEndUnit::processDeleteModelQueue, this);
}

void BackEndUnit::stopProcessingQueues()
{
	if (workers_.empty())
		return;
	// With running_ false, a worker that finishes its current request leaves its loop. The close
	// calls wake idle workers, and popLocked gives them nullptr. A failed join is logged and the
	// vector is cleared anyway.
	running_ = false;
	close(jobQueue_);
	close(loadQueue_);
	close(deleteQueue_);
	for (auto &worker : workers_) {
		try {
			worker.join();
		} catch (const std::system_error &e) {
			log::error(std::string("Could not join thread: ") + e.what());
		}
	}
	workers_.clear();
	KALUN_LOG_DEBUG(debugText("stopProcessingQueues", "Stopped queue processing threads"));
}

void BackEndUnit::nameThread(const char *prefix)
{
	// Example: prefix "jobq" and chip id 2 give "jobq2". Linux limits thread names to 15
	// characters, and a longer name fails here and is logged.
	const std::string name = prefix + std::to_string(getNameAndChipId().second);
	if (pthread_setname_np(pthread_self(), name.c_str()) != 0)
		log::error("Could not set thread name \"" + name + "\"");
}

void BackEndUnit::processLoadModelQueue()
{
	KALUN_LOG_DEBUG(debugText("processLoadModelQueue", "Started"));
	nameThread("loadmodelq");
	while (running_) {
		std::shared_ptr<LoadModelRequest> request;
		try {
			// The queue lock lives only in this block, so queueLoadModel is not blocked while a
			// model loads.
			std::unique_lock<std::mutex> lock(loadQueue_.mutex);
			request = popLocked(loadQueue_, lock);
		} catch (const std::exception &e) {
			log::error(e.what());
			continue;
		}
		if (!request)
			break;
		try {
			// The load runs without the registry lock. Its result only goes into the request.
			auto lists = loadSharedModelVirtual(request->getSharedModelData(),
			                                    request->getModelId(), request->getParams());
			request->setTensorMetadata(std::move(lists.first), std::move(lists.second));
		} catch (...) {
			request->setError(std::current_exception());
		}
		handBack(*request);
	}
	KALUN_LOG_DEBUG(debugText("processLoadModelQueue", "Stopped"));
}

void BackEndUnit::processDeleteModelQueue()
{
	KALUN_LOG_DEBUG(debugText("processDeleteModelQueue", "Started"));
	nameThread("delmodelq");
	while (running_) {
		std::shared_ptr<DeleteModelRequest> request;
		// Unlike the load worker, this worker keeps the queue lock through the registry check,
		// which keeps to the order queue mutex, then modelMapMutex_. It is released before the
		// hand-back and before the unit's delete.
		std::unique_lock<std::mutex> lock(deleteQueue_.mutex);
		try {
			request = popLocked(deleteQueue_, lock);
		} catch (const std::logic_error &e) {
			log::error(e.what());
			continue;
		}
		if (!request)
			break;
		try {
			std::lock_guard<std::mutex> models(modelMapMutex_);
			auto it = modelMap_.find(request->getModelId());
			if (it == modelMap_.end())
				throw ModelNotFound(request->getModelId());
			if (!hasPermission(request->getCallerId(), it->second))
				throw PermissionDenied(request->getCallerId(), it->second);
		} catch (...) {
			request->setError(std::current_exception());
		}
		lock.unlock();
		// A request that is not found or not permitted goes back with its error and never reaches
		// deleteModelVirtual.
		if (request->hasError()) {
			handBack(*request);
			KALUN_LOG_DEBUG(debugText("processDeleteModelQueue",
			                          "Skipping delete model request; it had exceptions"));
			continue;
		}
		try {
			// This runs outside every lock. The model leaves the registry only through
			// commitDeleteModel.
			deleteModelVirtual(request->getModelId());
		} catch (...) {
			request->setError(std::current_exception());
		}
		handBack(*request);
	}
	KALUN_LOG_DEBUG(debugText("processDeleteModelQueue", "Stopped"));
}

void BackEndUnit::processJobQueue()
{
	KALUN_LOG_DEBUG(debugText("processJobQueue", "Started"));
	nameThread("jobq");
	while (running_) {
		std::shared_ptr<JobRequest> job;
		bool stopped = false;
		try {
			// InvalidJobRequest means the order could not be popped or redeemed. With no request
			// to answer, it is only logged. A closed queue sets stopped instead.
			job = takeJobRequest(stopped);
		} catch (const InvalidJobRequest &e) {
			log::warning(std::string("Skipping job request: ") + e.what());
			continue;
		}
		if (stopped)
			break;
		// Validation failures are stored in the job rather than raised, so such a job is answered
		// without running.
		if (job->hasError()) {
			handBack(*job);
			KALUN_LOG_DEBUG(
			    debugText("processJobQueue", "Skipping job request; it had exceptions"));
			continue;
		}
		try {
			runJobVirtual(job->getModelId(), job->getInputs(), job->getOutputs(),
			              job->getParams());
		} catch (...) {
			job->setError(std::current_exception());
		}
		// Even a run that succeeded becomes an error when any of its buffers failed.
		failIfCutShort(*job);
		handBack(*job);
	}
	KALUN_LOG_DEBUG(debugText("processJobQueue", "Stopped"));
}

// A buffer its client cut short during the job gave the job zeros in place
// of its data: whatever the job made of them is void.
void BackEndUnit::failIfCutShort(JobRequest &job)
{
	// Inputs are checked before outputs. The first failed buffer sets the error and ends the scan.
	for (const auto *tensors : {&job.getInputs(), &job.getOutputs()})
		for (const Tensor &tensor : *tensors)
			if (tensor.getBuffer()->hasFailed()) {
				job.setError(
				    std::make_exception_ptr(FileDescriptorError(Buffer::kCutShortText)));
				return;
			}
}

std::shared_ptr<JobRequest> BackEndUnit::takeJobRequest(bool &stopped)
{
	std::shared_ptr<JobRequest> job;
	{
		std::unique_lock<std::mutex> lock(jobQueue_.mutex);
		std::shared_ptr<JobOrder> order;
		try {
			order = popLocked(jobQueue_, lock);
		} catch (const std::logic_error &e) {
			throw InvalidJobRequest(std::string("Could not get job request: ") + e.what());
		}
		// A null order means the queue was closed.
		if (!order) {
			stopped = true;
			return nullptr;
		}
		try {
			job = order->getJobRequest();
		} catch (const std::exception &e) {
			throw InvalidJobRequest(std::string("Could not get job request: ") + e.what());
		}
	}
	if (!job)
		throw InvalidJobRequest("Could not get job request: Job request is null");
	// This runs after the queue lock is released, and it records problems in the job instead of
	// throwing.
	validateJobRequest(*job);
	return job;
}

void BackEndUnit::validateJobRequest(JobRequest &job)
{
	uint64_t caller;
	try {
		caller = job.getSessionId();
	} catch (const std::exception &e) {
		job.setError(std::make_exception_ptr(
		    InvalidJobRequest(std::string("Could not get session ID: ") + e.what())));
		return;
	}
	// The model is copied so that the tensors can be checked after modelMapMutex_ is released,
	// against a copy that a concurrent delete cannot change.
	std::optional<Model> model;
	try {
		std::lock_guard<std::mutex> lock(modelMapMutex_);
		auto it = modelMap_.find(job.getModelId());
		if (it == modelMap_.end())
			throw ModelNotFound(job.getModelId());
		if (!hasPermission(caller, it->second))
			throw PermissionDenied(caller, it->second);
		model = it->second;
	} catch (...) {
		job.setError(std::current_exception());
		return;
	}
	try {
		checkTensors(job, *model);
	} catch (...) {
		job.setError(std::current_exception());
	}
}

namespace
{

void checkCount(size_t got, size_t expected, const char *side)
{
	// Example: got 2, expected 3, side "input" gives "Number of input tensors mismatch (got 2,
	// expected 3)".
	if (got != expected)
		throw BackEndUnit::TensorMismatch("Number of " + std::string(side) +
		                                  " tensors mismatch (got " + std::to_string(got) +
		                                  ", expected " + std::to_string(expected) + ")");
}

void checkDescriptions(const std::vector<Tensor> &tensors, const std::vector<TensorMetadata> &expected,
                       const char *side)
{
	// expected[i] is indexed by the tensor index, which relies on checkCount having already
	// matched the two lengths.
	for (size_t i = 0; i < tensors.size(); ++i) {
		try {
			tensors[i].checkMatch(expected[i]);
		} catch (const std::invalid_argument &e) {
			throw BackEndUnit::TensorMismatch(std::string(side) + " tensor " + std::to_string(i) +
			                                  " mismatch: " + e.what());
		}
	}
}

void checkFdSizes(const std::vector<Tensor> &tensors, const std::vector<TensorMetadata> &expected,
                  const char *side)
{
	for (size_t i = 0; i < tensors.size(); ++i) {
		const Buffer &buffer = *tensors[i].getBuffer();
		const uint64_t fdSize = buffer.getFdSize();
		const uint64_t byteSize = expected[i].getByteSize();
		const uint64_t offset = static_cast<uint64_t>(buffer.getOffset());
		// A size of 0 skips the check for that tensor.
		if (fdSize == 0)
			continue;
		// The test is written so that no sum can overflow. Example: fdSize 100 and byteSize 60
		// leave 40, so offset 50 fails while offset 40 passes (40 + 60 = 100).
		if (byteSize > fdSize || offset > fdSize - byteSize)
			throw FileDescriptorError(std::string(side) + " tensor " + std::to_string(i) +
			                          " has fd size (" + std::to_string(fdSize) +
			                          ") less than required byte size (" +
			                          std::to_string(byteSize) + ") plus fd offset (" +
			                          std::to_string(buffer.getOffset()) + ")");
	}
}

} // namespace

void BackEndUnit::checkTensors(const JobRequest &job, const Model &model) const
{
	// The counts are compared first, so the two checks below can index the model's lists by tensor
	// index.
	checkCount(job.getInputs().size(), model.getInputs().size(), "input");
	checkCount(job.getOutputs().size(), model.getOutputs().size(), "output");
	checkDescriptions(job.getInputs(), model.getInputs(), "Input");
	checkDescriptions(job.getOutputs(), model.getOutputs(), "Output");
	checkFdSizes(job.getInputs(), model.getInputs(), "Input");
	checkFdSizes(job.getOutputs(), model.getOutputs(), "Output");
}

} // namespace kalun
