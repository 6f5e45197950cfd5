// Job requests and running them.
#include "error.h"
#include "map.h"
#include "model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>

// Upper bound on a request's priority, enforced both by kalunSetJobRequestPriority and again by
// kalunRunJobAsync before anything is queued.
#define KALUN_PRIORITY_MAX 100
#define KALUN_PRIORITY_DEFAULT 50
// Number of tries per dma-buf sync. The delay starts at 1 ms and doubles, so the sleeps are 1, 2,
// 4, 8, 16, 32 and 64 ms, at most 127 ms in all. The eighth try is not followed by a sleep.
#define DMA_SYNC_ATTEMPTS 8

// A request owns its own copies of the tensors and params, and kalunDestroyJobRequest frees them.
// model_id and device_index are taken from the model at creation rather than by keeping the model
// pointer.
struct kalunJobRequest {
	uint64_t model_id;
	uint64_t device_index;
	kalunTensor **inputs;
	size_t num_inputs;
	kalunTensor **outputs;
	size_t num_outputs;
	kalunMap *params;
	// Kept within 0..KALUN_PRIORITY_MAX and starts at KALUN_PRIORITY_DEFAULT.
	uint8_t priority;
};

// Accepts a null pointer or an already-cleared request and then does nothing.
// kalunCreateJobRequest's failure path also calls it on a partly filled request, whose unset
// fields are still zero from calloc.
void kalunDestroyJobRequest(kalunJobRequest **jobReq)
{
	if (!jobReq || !*jobReq)
		return;
	kalunJobRequest *req = *jobReq;
	kalun_tensors_free(req->inputs, req->num_inputs);
	kalun_tensors_free(req->outputs, req->num_outputs);
	kalunDestroyMap(&req->params);
	free(req);
	*jobReq = nullptr;
}

// Copies and validates one side of a request; what names the side in the
// messages ("input" or "output", "Input" or "Output").
static kalunTensor **copy_side(kalunTensor **tensors, size_t count, const char *what, const char *What,
                               kalunError **error)
{
	// Makes count + 1 zeroed slots, so the array ends in a null entry and the allocation is not
	// empty when count is zero.
	auto **copies = static_cast<kalunTensor **>(calloc(count + 1, sizeof(kalunTensor *)));
	if (!copies) {
		kalun_error_set(error, ENOMEM, "Could not allocate job request %ss", what);
		return nullptr;
	}
	for (size_t i = 0; i < count; i++) {
		if (!tensors[i]) {
			kalun_error_set(error, EINVAL, "%s tensor %zu is NULL", What, i);
			// Frees exactly the i copies made so far. Slot i and later are still null.
			kalun_tensors_free(copies, i);
			return nullptr;
		}
		copies[i] = kalun_tensor_copy(tensors[i], error);
		if (!copies[i]) {
			kalun_error_prefix(error, "Could not duplicate %s tensor: ", what);
			kalun_tensors_free(copies, i);
			return nullptr;
		}
	}
	// Validation runs on the copies only after every entry has been copied. On failure all count
	// copies are freed.
	if (!kalun_tensors_validate(copies, count, error)) {
		kalun_error_prefix(error, "%s tensors are invalid: ", What);
		kalun_tensors_free(copies, count);
		return nullptr;
	}
	return copies;
}

// Refuses a null model or a null array, and any input or output count that differs from the
// model's. Only then does it copy both sides and the optional params. If the model declares zero
// inputs or outputs, the request can be built, but kalunRunJobAsync refuses it.
kalunJobRequest *kalunCreateJobRequest(const kalunModel *model, kalunTensor **inputs, size_t numInputs,
                                       kalunTensor **outputs, size_t numOutputs, const kalunMap *params,
                                       kalunError **error)
{
	if (!model) {
		kalun_error_set(error, EINVAL, "Model pointer is NULL");
		return nullptr;
	}
	if (!inputs) {
		kalun_error_set(error, EINVAL, "Input tensors pointer is NULL");
		return nullptr;
	}
	if (!outputs) {
		kalun_error_set(error, EINVAL, "Output tensors pointer is NULL");
		return nullptr;
	}
	if (numInputs != model->num_inputs) {
		kalun_error_set(error, EINVAL,
		                "Number of input tensors does not match model (got %zu, expected %zu)",
		                numInputs, model->num_inputs);
		return nullptr;
	}
	if (numOutputs != model->num_outputs) {
		kalun_error_set(error, EINVAL,
		                "Number of output tensors does not match model (got %zu, expected %zu)",
		                numOutputs, model->num_outputs);
		return nullptr;
	}

	auto *req = static_cast<kalunJobRequest *>(calloc(1, sizeof(kalunJobRequest)));
	if (!req) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return nullptr;
	}
	// Only the id and the device index are kept. The request does not refer to the model
	// afterwards.
	req->model_id = model->id;
	req->device_index = model->device->index;
	req->priority = KALUN_PRIORITY_DEFAULT;
	// On failure copy_side has already set the error, and the fail path frees whatever was built.
	req->inputs = copy_side(inputs, numInputs, "input", "Input", error);
	if (!req->inputs)
		goto fail;
	req->num_inputs = numInputs;
	req->outputs = copy_side(outputs, numOutputs, "output", "Output", error);
	if (!req->outputs)
		goto fail;
	req->num_outputs = numOutputs;
	// Params are optional. With none, params stays null and send_job appends no map.
	if (params && !(req->params = kalun_map_copy(params, error)))
		goto fail;
	return req;
fail:
	kalunDestroyJobRequest(&req);
	return nullptr;
}

// The same as kalunCreateJobRequest with no params.
kalunJobRequest *kalunCreateInferenceRequest(const kalunModel *model, kalunTensor **inputs, size_t numInputs,
                                             kalunTensor **outputs, size_t numOutputs, kalunError **error)
{
	return kalunCreateJobRequest(model, inputs, numInputs, outputs, numOutputs, nullptr, error);
}

// The older request names are the same entry points as the newer ones.
KALUN_SYMVER("kalunDestroyJobRequest", "kalunDestroyInferenceRequest@LIBKALUN_1.0.0");
KALUN_SYMVER("kalunSetJobRequestInputs", "kalunSetInferenceRequestInputs@LIBKALUN_1.0.0");
KALUN_SYMVER("kalunSetJobRequestOutputs", "kalunSetInferenceRequestOutputs@LIBKALUN_1.0.0");
KALUN_SYMVER("kalunSetJobRequestModel", "kalunSetInferenceRequestModel@LIBKALUN_1.0.0");
KALUN_SYMVER("kalunSetJobRequestPriority", "kalunSetInferenceRequestPriority@LIBKALUN_1.0.0");

// Shared by both tensor setters, where inputs picks the side and null_text is the message for a
// null array. Unlike creation, it does not compare numTensors with the model's counts, but it
// refuses zero. The old array is freed only after the new copies exist, so a failed copy also
// leaves the request unchanged.
static bool replace_side(kalunJobRequest *jobReq, kalunTensor **tensors, size_t numTensors, bool inputs,
                         const char *null_text, kalunError **error)
{
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "Job request pointer is NULL");
		return false;
	}
	if (numTensors == 0) {
		kalun_error_set(error, EINVAL, "numTensors must be non-zero");
		return false;
	}
	if (!tensors) {
		kalun_error_set(error, EINVAL, "%s", null_text);
		return false;
	}
	// Validated before copying, so a refused array leaves the request as
	// it was.
	if (!kalun_tensors_validate(tensors, numTensors, error))
		return false;
	kalunTensor **copies = kalun_tensors_copy(tensors, numTensors, error);
	if (!copies)
		return false;
	// Points at the chosen array and its count, so one path updates the pair together.
	kalunTensor ***side = inputs ? &jobReq->inputs : &jobReq->outputs;
	size_t *count = inputs ? &jobReq->num_inputs : &jobReq->num_outputs;
	kalun_tensors_free(*side, *count);
	*side = copies;
	*count = numTensors;
	return true;
}

bool kalunSetJobRequestInputs(kalunJobRequest *jobReq, kalunTensor **tensors, size_t numTensors,
                              kalunError **error)
{
	return replace_side(jobReq, tensors, numTensors, true, "Tensors pointer is NULL", error);
}

bool kalunSetJobRequestOutputs(kalunJobRequest *jobReq, kalunTensor **tensors, size_t numTensors,
                               kalunError **error)
{
	return replace_side(jobReq, tensors, numTensors, false, "Tensor pointer is NULL", error);
}

// Changes model_id only. device_index keeps the creating model's value, and the tensors are not
// rechecked against the new model's counts.
bool kalunSetJobRequestModel(kalunJobRequest *jobReq, const kalunModel *model, kalunError **error)
{
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "Job request argument is NULL");
		return false;
	}
	if (!model) {
		kalun_error_set(error, EINVAL, "Model argument is NULL");
		return false;
	}
	jobReq->model_id = model->id;
	return true;
}

// For example, 100 is accepted and 101 is refused, and a refused value leaves the old priority in
// place.
bool kalunSetJobRequestPriority(kalunJobRequest *jobReq, uint8_t priority, kalunError **error)
{
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "Pointer jobReq is NULL");
		return false;
	}
	if (priority > KALUN_PRIORITY_MAX) {
		kalun_error_set(error, EINVAL, "Priority argument is too large (%hhu > %hhu)", priority,
		                static_cast<uint8_t>(KALUN_PRIORITY_MAX));
		return false;
	}
	jobReq->priority = priority;
	return true;
}

bool kalunSetJobRequestParams(kalunJobRequest *jobReq, const kalunMap *params, kalunError **error)
{
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "jobReq is NULL");
		return false;
	}
	if (!params) {
		kalun_error_set(error, EINVAL, "params is NULL");
		return false;
	}
	// The old map is destroyed before the copy is made. If kalun_map_copy fails, the request is
	// left with no params and the call returns false.
	kalunDestroyMap(&jobReq->params);
	jobReq->params = kalun_map_copy(params, error);
	return jobReq->params != nullptr;
}

// Builds a QueueJob message with the sd-bus signature ttyt: model id, device index, priority and
// the pending entry's tag, all 64-bit except the byte priority. Input tensors, output tensors and
// any params follow. The else-if chain stops at the first failure.
static bool send_job(kalunConnection *conn, const kalunJobRequest *jobReq, const kalun_pending *p,
                     kalunError **error)
{
	sd_bus_message *m = nullptr;
	int r = kalun_request_new(conn, "QueueJob", &m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not create message: %s", strerror(-r));
		return false;
	}
	bool ok = false;
	r = sd_bus_message_append(m, "ttyt", jobReq->model_id, jobReq->device_index, jobReq->priority,
	                          kalun_pending_tag(p));
	if (r < 0) {
		kalun_error_set(error, -r, "Could not append job request information to message: %s",
		                strerror(-r));
	} else if (!kalun_tensors_append(m, jobReq->inputs, jobReq->num_inputs, error)) {
		kalun_error_prefix(error, "Could not append input tensors to message: ");
	} else if (!kalun_tensors_append(m, jobReq->outputs, jobReq->num_outputs, error)) {
		kalun_error_prefix(error, "Could not append output tensors to message: ");
	} else if (jobReq->params && !kalun_map_append(jobReq->params, m, error)) {
		// the map's own message stands
	} else if ((r = kalun_request_send(conn, m)) < 0) {
		kalun_error_set(error, -r, "Could not send message: %s", strerror(-r));
	} else {
		ok = true;
	}
	// Reached on success and on every failure after the message was created.
	kalun_request_end(conn, m);
	return ok;
}

// Checks the arguments and the request's contents, registers a pending entry holding the callback,
// and then sends. The pending entry is registered before the message goes out.
bool kalunRunJobAsync(kalunConnection *conn, const kalunJobRequest *jobReq, kalunRunJobCallback callback,
                      void *userData, kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "Pointer argument jobReq is NULL");
		return false;
	}
	if (!callback) {
		kalun_error_set(error, EINVAL, "Callback function pointer is NULL");
		return false;
	}
	// A model_id of UINT64_MAX is refused like an empty side or an out-of-range priority.
	if (jobReq->num_inputs == 0 || jobReq->num_outputs == 0 || jobReq->priority > KALUN_PRIORITY_MAX ||
	    jobReq->model_id == UINT64_MAX) {
		kalun_error_set(error, EINVAL, "Job request contains invalid options");
		return false;
	}

	kalun_pending *p = kalun_pending_new(KALUN_REQUEST_JOB, userData, error);
	if (!p)
		return false;
	p->callback.done = callback;
	if (!kalun_pending_register(conn, p, error)) {
		// Registration failed, so the entry never reached the connection and is freed here.
		free(p);
		return false;
	}
	if (!send_job(conn, jobReq, p, error)) {
		if (!kalun_pending_withdraw(conn, p)) {
			// The connection closed meanwhile: the callback hears so.
			kalunClearError(error);
			return true;
		}
		// The withdrawn entry is freed here, and the error from send_job is returned.
		free(p);
		return false;
	}
	return true;
}

// Lets run_sync drive either the plain async entry or the 2.0 one that syncs dma-bufs first.
typedef bool (*run_async_fn)(kalunConnection *, const kalunJobRequest *, kalunRunJobCallback, void *,
                             kalunError **);

// Turns an async entry into a blocking call. A waiter is passed as userData with kalun_waiter_done
// as the callback, and it writes into the caller's error. When kalunRunJobAsync returns true after
// a lost connection, the wait still happens and the callback reports the closure.
static bool run_sync(kalunConnection *conn, const kalunJobRequest *jobReq, run_async_fn run,
                     kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}
	if (kalun_refuse_on_result_thread(conn, "Could not run job", error))
		return false;
	kalun_waiter *w = kalun_waiter_new(conn, error);
	if (!w)
		return false;
	w->error = error;
	if (!run(conn, jobReq, kalun_waiter_done, w, error)) {
		// The async call refused the job, so no callback holds the waiter and it is freed
		// directly.
		free(w);
		return false;
	}
	bool ok = kalun_waiter_wait(w, "Could not run job", "Could not wait for callback");
	// Released by unref rather than free once the wait has finished.
	kalun_waiter_unref(w);
	return ok;
}

// The first form, which does no dma-buf sync.
bool kalunRunJob(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error)
{
	return run_sync(conn, jobReq, kalunRunJobAsync, error);
}

/* ---- the 2.0.0 forms: dma-buf cache synchronisation first ---- */

static bool dma_sync(int fd, uint64_t flags, kalunError **error)
{
	// Retries only on EAGAIN or EINTR, sleeping between tries. Any other errno fails at once with
	// that errno in the error.
	struct dma_buf_sync sync = {flags};
	unsigned delay_ms = 1;
	int e = 0;
	for (int attempt = 1; attempt <= DMA_SYNC_ATTEMPTS; attempt++) {
		if (ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) == 0)
			return true;
		e = errno;
		if ((e != EAGAIN && e != EINTR) || attempt == DMA_SYNC_ATTEMPTS)
			break;
		// The delay goes into tv_nsec, and the largest value, 64 ms, stays below one second.
		struct timespec pause = {0, static_cast<long>(delay_ms) * 1000000L};
		nanosleep(&pause, nullptr);
		delay_ms *= 2;
	}
	kalun_error_set(error, e, "Failed dma buf cache sync: %s", strerror(e));
	return false;
}

// Only tensors marked KALUN_FD_PROP_DMABUF are synced, each with a start and then an end call. The
// first failure stops the remaining tensors.
static bool sync_side(kalunTensor *const *tensors, size_t count, uint64_t start, uint64_t end,
                      kalunError **error)
{
	for (size_t i = 0; i < count; i++) {
		const kalunTensor *t = tensors[i];
		if (!(t->fd_props & KALUN_FD_PROP_DMABUF))
			continue;
		if (!dma_sync(t->fd, start, error) || !dma_sync(t->fd, end, error))
			return false;
	}
	return true;
}

// Inputs are synced with the write flag and outputs with the read flag, inputs first. The null
// check is needed because this runs before kalunRunJobAsync's own checks.
static bool sync_request(const kalunJobRequest *jobReq, kalunError **error)
{
	if (!jobReq) {
		kalun_error_set(error, EINVAL, "Pointer argument jobReq is NULL");
		return false;
	}
	return sync_side(jobReq->inputs, jobReq->num_inputs, DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE,
	                 DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE, error) &&
	       sync_side(jobReq->outputs, jobReq->num_outputs, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ,
	                 DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ, error);
}

// Given C linkage so the unmangled name can be bound to the 2.0.0 version of kalunRunJobAsync.
extern "C" bool kalun_run_job_async_2_0(kalunConnection *conn, const kalunJobRequest *jobReq,
                                        kalunRunJobCallback callback, void *userData, kalunError **error);
KALUN_SYMVER("kalun_run_job_async_2_0", "kalunRunJobAsync@LIBKALUN_2.0.0");
bool kalun_run_job_async_2_0(kalunConnection *conn, const kalunJobRequest *jobReq,
                             kalunRunJobCallback callback, void *userData, kalunError **error)
{
	// A failed sync means nothing is registered or sent.
	if (!sync_request(jobReq, error))
		return false;
	return kalunRunJobAsync(conn, jobReq, callback, userData, error);
}

extern "C" bool kalun_run_job_2_0(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error);
KALUN_SYMVER("kalun_run_job_2_0", "kalunRunJob@LIBKALUN_2.0.0");
// The blocking 2.0.0 form, which syncs before waiting like the async one.
bool kalun_run_job_2_0(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error)
{
	return run_sync(conn, jobReq, kalun_run_job_async_2_0, error);
}

// Forwards to the 2.0.0 async form.
bool kalunRunJobAsync_API_VERSION_2(kalunConnection *conn, const kalunJobRequest *jobReq,
                                    kalunRunJobCallback callback, void *userData, kalunError **error)
{
	return kalun_run_job_async_2_0(conn, jobReq, callback, userData, error);
}

// Forwards to the 2.0.0 blocking form.
bool kalunRunJob_API_VERSION_2(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error)
{
	return kalun_run_job_2_0(conn, jobReq, error);
}

// The inference names take the 2.0.0 path with dma-buf sync, unlike kalunRunJob.
bool kalunRunInferenceAsync(kalunConnection *conn, const kalunJobRequest *jobReq,
                            kalunRunJobCallback callback, void *userData, kalunError **error)
{
	return kalun_run_job_async_2_0(conn, jobReq, callback, userData, error);
}

bool kalunRunInference(kalunConnection *conn, const kalunJobRequest *jobReq, kalunError **error)
{
	return kalun_run_job_2_0(conn, jobReq, error);
}
