/*
 * Requests passed between a session and a unit's worker, each holding its session weakly and
 * locking it only for the length of one call. getSessionId and JobOrder::getJobRequest raise
 * SessionExpired once the session is gone, while sendResult falls back to a log line. Load and
 * delete results commit at the unit before the session is tried. guardedSend keeps an exception
 * raised while sending from escaping sendResult.
 */
#include "kalun/messages.h"

#include "kalun/backend_unit.h"
#include "kalun/log.h"

namespace kalun
{

namespace
{

// A sender that raises must not take the worker thread down with it.
template <typename F> void guardedSend(const char *what, F &&send)
{
	try {
		send();
	} catch (const std::exception &e) {
		log::error(std::string("Could not send ") + what + " result: " + e.what());
	} catch (...) {
		log::error(std::string("Could not send ") + what + " result: unknown error");
	}
}

} // namespace

// The creation time taken here is what JobRequestLess compares between jobs of equal priority.
Msg::Msg(std::weak_ptr<SessionInterface> session)
    : session_(std::move(session)), creationTime_(std::chrono::steady_clock::now())
{
}

Msg::~Msg() = default;

uint64_t Msg::getSessionId() const
{
	auto session = lockSession();
	if (!session)
		throw SessionExpired();
	return session->getId();
}

void Msg::setError(std::exception_ptr error)
{
	// A later error is dropped, so getError keeps reporting the first one stored.
	if (!error_)
		error_ = std::move(error);
}

// The model bytes are moved into a shared const vector, so getSharedModelData can hand them out
// without a copy.
LoadModelRequest::LoadModelRequest(std::weak_ptr<SessionInterface> session, BackEndUnit &unit,
                                   uint64_t callerId, uint64_t unitIndex, std::vector<uint8_t> modelData,
                                   int32_t access, std::string name, uint64_t clientTag, ParameterMap params)
    : AsyncMsg(std::move(session)), callerId_(callerId), unitIndex_(unitIndex),
      modelData_(std::make_shared<const std::vector<uint8_t>>(std::move(modelData))), access_(access),
      name_(std::move(name)), clientTag_(clientTag), params_(std::move(params)), unit_(unit)
{
}

void LoadModelRequest::setTensorMetadata(std::vector<TensorMetadata> inputs,
                                         std::vector<TensorMetadata> outputs)
{
	// This check runs before anything is assigned, so a refused call leaves the earlier metadata
	// in place.
	if (inputs.empty() || outputs.empty())
		throw std::invalid_argument("Tensor metadata are empty");
	inputs_ = std::move(inputs);
	outputs_ = std::move(outputs);
}

void LoadModelRequest::keepShares(Quota::Share inFlight, std::vector<Quota::Share> model)
{
	// Move assignment first releases whatever the previous shares held, then takes over the new
	// ones.
	inFlight_ = std::move(inFlight);
	modelShares_ = std::move(model);
}

std::vector<Quota::Share> LoadModelRequest::takeModelShares()
{
	std::vector<Quota::Share> shares = std::move(modelShares_);
	// A moved-from vector is only valid, not surely empty; clearing it makes a second call return
	// nothing.
	modelShares_.clear();
	return shares;
}

void LoadModelRequest::sendResult()
{
	// The commit happens whether or not the session still exists.
	unit_.commitLoadModel(*this);
	if (auto session = lockSession()) {
		guardedSend("load model", [&] { session->sendLoadModelResult(*this); });
		return;
	}
	log::warning("Could not send load model result: Session has expired");
	// Public models and failed loads are left alone; only a private, successfully loaded model is
	// deleted.
	if (access_ != kModelAccessPrivate || hasError())
		return;
	// Nobody can reach a private model of a closed session any more.
	try {
		unit_.deleteModel(callerId_, modelId_);
	} catch (const std::exception &e) {
		// Deletion failures are logged rather than raised, so sendResult still returns normally.
		log::error("Could not delete orphaned model " + std::to_string(modelId_) + ": " + e.what());
	}
}

DeleteModelRequest::DeleteModelRequest(std::weak_ptr<SessionInterface> session, BackEndUnit &unit,
                                       uint64_t callerId, uint64_t modelId, uint64_t unitIndex,
                                       uint64_t clientTag)
    : AsyncMsg(std::move(session)), callerId_(callerId), modelId_(modelId), unitIndex_(unitIndex),
      clientTag_(clientTag), unit_(unit)
{
}

void DeleteModelRequest::sendResult()
{
	unit_.commitDeleteModel(*this);
	if (auto session = lockSession()) {
		guardedSend("delete model", [&] { session->sendDeleteModelResult(*this); });
		return;
	}
	log::info("Could not send delete model result: Session has expired");
}

JobRequest::JobRequest(std::weak_ptr<SessionInterface> session, uint64_t modelId, std::vector<Tensor> inputs,
                       std::vector<Tensor> outputs, uint8_t priority, uint64_t clientTag, ParameterMap params)
    : AsyncMsg(std::move(session)), modelId_(modelId), inputs_(std::move(inputs)),
      outputs_(std::move(outputs)), priority_(priority), clientTag_(clientTag), params_(std::move(params))
{
}

void JobRequest::sendResult()
{
	if (auto session = lockSession()) {
		guardedSend("job", [&] { session->sendJobResult(*this); });
		return;
	}
	log::warning("Could not send job result: Session has expired");
}

JobOrder::JobOrder(std::weak_ptr<SessionInterface> session, uint64_t unitIndex)
    : Msg(std::move(session)), unitIndex_(unitIndex)
{
}

std::shared_ptr<JobRequest> JobOrder::getJobRequest() const
{
	auto session = lockSession();
	if (!session)
		throw SessionExpired();
	// The session picks which of its jobs to hand out for this unit at the moment the order is
	// redeemed.
	return session->popJobRequest(unitIndex_);
}

} // namespace kalun
