// Tensors: the client's description of a model input or output with the
// buffer that holds its data.
#include "tensor.h"

#include "error.h"
#include "map.h"
#include "model.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// The upper bounds for kalun_tensor_set_codes' range checks. Data type codes 0 to 13 and layout
// codes 0 to 4 pass, apart from the INVALID values.
#define KALUN_DATA_TYPE_LAST 13
#define KALUN_LAYOUT_LAST 4
// kalunSetTensorFdProps accepts flag values from 1 to this value.
#define KALUN_FD_PROPS_ALL 7u

/* ---- the record ---- */

kalunTensor *kalun_tensor_new(kalunError **error)
{
	// calloc zeroes every field. fd is then set to -1 so a fresh tensor has no descriptor, which
	// kalunTrackTensor refuses.
	auto *t = static_cast<kalunTensor *>(calloc(1, sizeof(kalunTensor)));
	if (!t) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return nullptr;
	}
	t->fd = -1;
	t->data_type = KALUN_TENSOR_DATA_TYPE_UNSPECIFIED;
	t->layout = KALUN_TENSOR_LAYOUT_UNSPECIFIED;
	return t;
}

void kalun_tensor_free(kalunTensor *tensor)
{
	if (!tensor)
		return;
	// Only descriptors owned by the tensor are closed; alloc_done sets fd_owned. A descriptor
	// given through kalunSetTensorFd stays the caller's.
	if (tensor->fd_owned && tensor->fd >= 0)
		close(tensor->fd);
	free(tensor->name);
	free(tensor);
}

// Frees the first count entries, where NULL entries are ignored, then the array.
void kalun_tensors_free(kalunTensor **tensors, size_t count)
{
	if (!tensors)
		return;
	for (size_t i = 0; i < count; i++)
		kalun_tensor_free(tensors[i]);
	free(tensors);
}

// The whole struct is copied, including fd, dims, pitches, sizes and tensor_id.
kalunTensor *kalun_tensor_copy(const kalunTensor *tensor, kalunError **error)
{
	auto *t = static_cast<kalunTensor *>(malloc(sizeof(kalunTensor)));
	if (!t) {
		kalun_error_set(error, ENOMEM, "Failed to allocate memory for new tensor: %s",
		                strerror(ENOMEM));
		return nullptr;
	}
	*t = *tensor;
	// One close per descriptor: the original keeps it.
	t->fd_owned = false;
	// The name is cleared before strdup so the copy never shares the original's buffer. A NULL
	// name stays NULL.
	t->name = nullptr;
	if (tensor->name && !(t->name = strdup(tensor->name))) {
		free(t);
		kalun_error_set(error, ENOMEM, "Failed to allocate memory for tensor name: %s",
		                strerror(ENOMEM));
		return nullptr;
	}
	return t;
}

kalunTensor **kalun_tensors_copy(kalunTensor *const *tensors, size_t count, kalunError **error)
{
	// count + 1 slots keep the array NULL-terminated.
	auto **copies = static_cast<kalunTensor **>(calloc(count + 1, sizeof(kalunTensor *)));
	if (!copies) {
		kalun_error_set(error, ENOMEM, "Failed allocating memory for the tensor array");
		return nullptr;
	}
	for (size_t i = 0; i < count; i++) {
		copies[i] = kalun_tensor_copy(tensors[i], error);
		if (!copies[i]) {
			// Only the i copies made before the failure are freed.
			kalun_tensors_free(copies, i);
			return nullptr;
		}
	}
	return copies;
}

bool kalun_tensors_validate(kalunTensor *const *tensors, size_t count, kalunError **error)
{
	for (size_t i = 0; i < count; i++) {
		const kalunTensor *t = tensors[i];
		if (!t) {
			kalun_error_set(error, EINVAL, "Tensor %zu is null", i);
			return false;
		}
		if ((t->layout == KALUN_TENSOR_LAYOUT_NHWC || t->layout == KALUN_TENSOR_LAYOUT_NCHW) &&
		    t->dims.len != 0 && t->dims.len != 4) {
			kalun_error_set(error, EINVAL,
			                "Tensor %zu has layout NCHW and expects dimension length 4 or 0 "
			                "(got %zu)",
			                i, t->dims.len);
			return false;
		}
		if (t->pitches.len != 0) {
			if (t->dims.len != 0 && t->dims.len != t->pitches.len) {
				kalun_error_set(
				    error, EINVAL,
				    "Tensor %zu has unequal number of dims (%zu) and pitches (%zu)", i,
				    t->dims.len, t->pitches.len);
				return false;
			}
			// The first pitch must equal the byte size when both are set. For example, byte_size
			// 192 with pitches[0] 192 passes, while pitches[0] 96 fails.
			if (t->byte_size != 0 && t->byte_size != t->pitches.pitches[0]) {
				kalun_error_set(error, EINVAL,
				                "Tensor %zu pitches values (pitches[0]=%" PRIu64
				                ") do not match byte size (%" PRIu64 ")",
				                i, t->pitches.pitches[0], t->byte_size);
				return false;
			}
		}
		if (t->fd_size != 0) {
			// The offset is checked against the size first, so the subtraction below cannot go
			// negative. Example: fd_size 100, offset 40 and byte_size 70 gives 60 < 70, so the
			// tensor is refused.
			if (static_cast<uint64_t>(t->fd_offset) > t->fd_size) {
				kalun_error_set(error, EINVAL,
				                "Tensor %zu fd offset (%" PRId64
				                ") is greater than fd size (%" PRIu64 ")",
				                i, t->fd_offset, t->fd_size);
				return false;
			}
			// Compared as fd_size - offset < byte_size so that a huge byte
			// size cannot wrap the sum around.
			if (t->byte_size != 0 &&
			    t->fd_size - static_cast<uint64_t>(t->fd_offset) < t->byte_size) {
				kalun_error_set(error, EINVAL,
				                "Tensor %zu fd size (%" PRIu64
				                ") is less than required byte size (%" PRIu64
				                ") plus offset (%" PRId64 ")",
				                i, t->fd_size, t->byte_size, t->fd_offset);
				return false;
			}
		}
	}
	return true;
}

static int append_u64_array(sd_bus_message *m, const uint64_t *values, size_t n)
{
	// The length is given in bytes: n values of 8 bytes each.
	return sd_bus_message_append_array(m, 't', values, n * sizeof(uint64_t));
}

// Each element holds type, layout, byte size, dims, pitches, the fd as a descriptor, fd size,
// offset as int64, tensor id and fd props, in the order of the signature below.
bool kalun_tensors_append(sd_bus_message *m, kalunTensor *const *tensors, size_t count, kalunError **error)
{
	int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(iitatathtxtu)");
	if (r < 0) {
		kalun_error_set(error, -r, "Could not enter tensor meta data array: %s", strerror(-r));
		return false;
	}
	for (size_t i = 0; i < count; i++) {
		const kalunTensor *t = tensors[i];
		r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "iitatathtxtu");
		if (r < 0) {
			kalun_error_set(error, -r, "Could not enter tensor container: %s", strerror(-r));
			return false;
		}
		r = sd_bus_message_append(m, "iit", t->data_type, t->layout, t->byte_size);
		if (r < 0) {
			kalun_error_set(error, -r, "Could not append tensor data info: %s", strerror(-r));
			return false;
		}
		r = append_u64_array(m, t->dims.dims, t->dims.len);
		if (r < 0) {
			kalun_error_set(error, -r, "Could not append tensor dimensions: %s", strerror(-r));
			return false;
		}
		r = append_u64_array(m, t->pitches.pitches, t->pitches.len);
		if (r < 0) {
			kalun_error_set(error, -r, "Could not append tensor pitches: %s", strerror(-r));
			return false;
		}
		r = sd_bus_message_append(m, "htxtu", t->fd, t->fd_size, t->fd_offset, t->tensor_id,
		                          t->fd_props);
		if (r < 0) {
			kalun_error_set(error, -r, "Could not append tensor fd details: %s", strerror(-r));
			return false;
		}
		r = sd_bus_message_close_container(m);
		if (r < 0) {
			kalun_error_set(error, -r, "Could not exit tensor container: %s", strerror(-r));
			return false;
		}
	}
	r = sd_bus_message_close_container(m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not exit tensor meta data array: %s", strerror(-r));
		return false;
	}
	return true;
}

/* ---- arrays ---- */

kalunTensor **kalunCreateTensors(size_t numTensors, kalunError **error)
{
	// Zero is refused. The bound keeps numTensors + 1 from wrapping: numTensors equal to SIZE_MAX
	// would otherwise become 0.
	if (numTensors == 0) {
		kalun_error_set(error, EINVAL, "numTensors is 0, please create 1 tensor or more");
		return nullptr;
	}
	if (numTensors > SIZE_MAX / sizeof(kalunTensor *) - 1) {
		kalun_error_set(error, ENOMEM, "Failed allocating memory for the tensor array");
		return nullptr;
	}
	auto **tensors = static_cast<kalunTensor **>(calloc(numTensors + 1, sizeof(kalunTensor *)));
	if (!tensors) {
		kalun_error_set(error, ENOMEM, "Failed allocating memory for the tensor array");
		return nullptr;
	}
	for (size_t i = 0; i < numTensors; i++) {
		tensors[i] = kalun_tensor_new(error);
		if (!tensors[i]) {
			kalun_tensors_free(tensors, i);
			return nullptr;
		}
		// The empty name lets kalunGetTensorName return "" instead of an error for new tensors.
		tensors[i]->name = strdup("");
		if (!tensors[i]->name) {
			// tensors[i] already exists here, so i + 1 entries are freed.
			kalun_tensors_free(tensors, i + 1);
			kalun_error_set(error, ENOMEM, "Failed to allocate memory for tensor name");
			return nullptr;
		}
		// Tensors start out read-write. The setter's own error is discarded and the failure is
		// reported with code 1.
		if (!kalunSetTensorFdProps(tensors[i], KALUN_FD_PROP_READWRITE, nullptr)) {
			kalun_tensors_free(tensors, i + 1);
			kalun_error_set(error, 1, "Unable to initialize tensors properly (fd props)");
			return nullptr;
		}
	}
	return tensors;
}

extern "C" void kalun_destroy_tensors_1_0(kalunTensor ***tensors, size_t numTensors);
KALUN_SYMVER("kalun_destroy_tensors_1_0", "kalunDestroyTensors@LIBKALUN_1.0.0");
// Frees locally without contacting the service, so tracked ids are not released there.
void kalun_destroy_tensors_1_0(kalunTensor ***tensors, size_t numTensors)
{
	if (!tensors || !*tensors)
		return;
	kalun_tensors_free(*tensors, numTensors);
	*tensors = nullptr;
}

void kalunDestroyTensors_API_VERSION_1(kalunTensor ***tensors, size_t numTensors)
{
	kalun_destroy_tensors_1_0(tensors, numTensors);
}

// The completion for requests that return nothing. On failure, the service's message is copied
// without a prefix; if the caller stopped waiting, nothing is recorded.
void kalun_waiter_done(void *userData, kalunError *err)
{
	auto *w = static_cast<kalun_waiter *>(userData);
	kalun_waiter_finish(w, [&](bool waiting) {
		if (!waiting)
			return;
		if (err)
			kalun_error_set(w->error, err->code, "%s", err->msg ? err->msg : "");
		else
			w->success = true;
	});
}

// Sends the ids and the pending tag, then waits through kalun_waiter_sent. The waiter is created
// without an error pointer, so kalun_waiter_done records no message into it.
static bool send_dealloc(kalunConnection *conn, const uint64_t *ids, size_t count, kalunError **error)
{
	kalun_waiter *w = kalun_waiter_new(conn, nullptr);
	if (!w) {
		kalun_error_set(error, ENOMEM, "Could not allocate memory for message");
		return false;
	}
	kalun_pending *p = kalun_waiter_request(conn, KALUN_REQUEST_DEALLOC_TENSORS, w, error);
	if (!p)
		return false;

	sd_bus_message *m = nullptr;
	int r = kalun_request_new(conn, "DeallocTensors", &m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not create message: %s", strerror(-r));
	} else {
		if ((r = append_u64_array(m, ids, count)) < 0)
			kalun_error_set(error, -r, "Could not append tensor IDs to message: %s",
			                strerror(-r));
		else if ((r = sd_bus_message_append(m, "t", kalun_pending_tag(p))) < 0)
			kalun_error_set(error, -r, "Could not append request information to message: %s",
			                strerror(-r));
		else if ((r = kalun_request_send(conn, m)) < 0)
			kalun_error_set(error, -r, "Could not send message: %s", strerror(-r));
		kalun_request_end(conn, m);
	}
	return kalun_waiter_sent(conn, p, w, r, "Could not destroy tensors", "Could not wait for callback");
}

// Counts tracked tensors (nonzero tensor_id) first. For example, ids 0, 5 and 6 give tracked 2 and
// send {5, 6}. The local array is freed before the service is asked to release the ids.
bool kalunDestroyTensors(kalunConnection *conn, kalunTensor ***tensors, size_t numTensors, kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}
	if (!tensors || !*tensors)
		return true;

	kalunTensor **array = *tensors;
	size_t tracked = 0;
	for (size_t i = 0; i < numTensors; i++)
		if (array[i] && array[i]->tensor_id)
			tracked++;
	// Only a release of tracked buffers waits for the service; refused, the
	// array stays whole so that it can be destroyed elsewhere.
	if (tracked && kalun_refuse_on_result_thread(conn, "Could not destroy tensors", error))
		return false;
	uint64_t *ids = nullptr;
	if (tracked) {
		ids = static_cast<uint64_t *>(malloc(tracked * sizeof(uint64_t)));
		if (!ids) {
			kalun_error_set(error, ENOMEM, "Could not allocate memory for tracked tensors");
			return false;
		}
	}
	size_t n = 0;
	for (size_t i = 0; i < numTensors; i++)
		if (array[i] && array[i]->tensor_id)
			ids[n++] = array[i]->tensor_id;
	// From here on the array is gone, even if the release below fails.
	kalun_tensors_free(array, numTensors);
	*tensors = nullptr;

	if (!tracked)
		return true;
	bool ok = send_dealloc(conn, ids, tracked, error);
	free(ids);
	return ok;
}

bool kalunTrackTensor(kalunConnection *conn, kalunTensor *tensor, kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}
	if (!tensor) {
		kalun_error_set(error, EINVAL, "kalunTensor is NULL");
		return false;
	}
	if (tensor->fd < 0) {
		kalun_error_set(error, EINVAL, "Tensor's fd is negative");
		return false;
	}
	if (tensor->tensor_id) {
		kalun_error_set(error, EINVAL, "kalunTensor is already tracked");
		return false;
	}
	// Ids come from the connection's shared atomic counter, so concurrent callers receive
	// different values. Once the id is nonzero, the fd, size, offset and props setters refuse
	// changes.
	tensor->tensor_id = conn->next_tensor_id.fetch_add(1);
	return true;
}

/* ---- buffers the service allocates ---- */

// The completion on the bus thread. Nothing of the arrays is read past the
// shorter of the reply and the request.
static void alloc_done(void *userData, const int *fds, const uint64_t *fdSizes, const uint32_t *fdProps,
                       size_t count, kalunError *err)
{
	// Every descriptor is duplicated before any tensor is changed. If, say, the third dup fails,
	// the first two are closed and the tensors are left as they were. The tensors own the
	// duplicates, not the fds array.
	auto *w = static_cast<kalun_waiter *>(userData);
	kalun_waiter_finish(w, [&](bool waiting) {
		if (!waiting)
			return;
		if (err) {
			kalun_error_set(w->error, err->code, "Could not allocate tensors: %s",
			                err->msg ? err->msg : "");
			return;
		}
		// A buffer count that differs from the request is treated as a protocol error.
		if (count != w->num_tensors) {
			kalun_error_set(w->error, EPROTO,
			                "Could not allocate tensors: got %zu buffers for %zu tensors", count,
			                w->num_tensors);
			return;
		}
		int *dups = static_cast<int *>(calloc(count ? count : 1, sizeof(int)));
		if (!dups) {
			kalun_error_set(w->error, ENOMEM, "Could not dup fd: %s", strerror(ENOMEM));
			return;
		}
		for (size_t i = 0; i < count; i++) {
			dups[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
			if (dups[i] < 0) {
				int e = errno;
				for (size_t j = 0; j < i; j++)
					close(dups[j]);
				free(dups);
				kalun_error_set(w->error, e, "Could not dup fd: %s", strerror(e));
				return;
			}
		}
		for (size_t i = 0; i < count; i++) {
			kalunTensor *t = w->tensors[i];
			t->fd = dups[i];
			t->fd_owned = true;
			t->fd_size = fdSizes[i];
			t->fd_props = fdProps[i];
		}
		free(dups);
		w->success = true;
	});
}

// The body is model id, device index, the tensor ids, which (0 for inputs, otherwise outputs),
// flags, tag, and the optional params. The pending record is registered only once the message is
// complete, so a build failure needs no withdrawal.
static bool send_alloc(kalunConnection *conn, const kalunModel *model, kalun_pending *p, uint8_t which,
                       uint32_t fdPropFlags, const kalunMap *params, kalun_waiter *w, kalunError **error)
{
	sd_bus_message *m = nullptr;
	int r = kalun_request_new(conn, "AllocTensors", &m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not create message: %s", strerror(-r));
		return false;
	}
	bool ok = false;
	// The + 1 keeps the allocation from being zero-sized when there are no tensors.
	uint64_t *ids = static_cast<uint64_t *>(calloc(w->num_tensors + 1, sizeof(uint64_t)));
	if (!ids) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		goto out;
	}
	for (size_t i = 0; i < w->num_tensors; i++)
		ids[i] = w->tensors[i]->tensor_id;
	if ((r = sd_bus_message_append(m, "tt", model->id, model->device->index)) < 0) {
		kalun_error_set(error, -r, "Could not append model ID to message: %s", strerror(-r));
		goto out;
	}
	if ((r = append_u64_array(m, ids, w->num_tensors)) < 0) {
		kalun_error_set(error, -r, "Could not append tensor IDs to message: %s", strerror(-r));
		goto out;
	}
	if ((r = sd_bus_message_append(m, "yut", which, fdPropFlags, kalun_pending_tag(p))) < 0) {
		kalun_error_set(error, -r, "Could not append tensor-allocation information to message: %s",
		                strerror(-r));
		goto out;
	}
	if (params && !kalun_map_append(params, m, error))
		goto out;
	if (!kalun_pending_register(conn, p, error))
		goto out;
	// Taken by a closing connection, the request is completed all the same.
	if ((r = kalun_request_send(conn, m)) < 0 && kalun_pending_withdraw(conn, p)) {
		kalun_error_set(error, -r, "Could not send message: %s", strerror(-r));
		goto out;
	}
	ok = true;
out:
	free(ids);
	// The request is ended on every path, and after a send as well.
	kalun_request_end(conn, m);
	return ok;
}

// Copies the model's tensor descriptions, gives each copy a fresh id, and lets the waiter hold
// them so alloc_done can fill in the descriptors. On success the caller owns the array.
static kalunTensor **alloc_tensors(kalunConnection *conn, const kalunModel *model, uint8_t which,
                                   uint32_t fdPropFlags, size_t *numTensors, const kalunMap *params,
                                   kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return nullptr;
	}
	if (!model) {
		kalun_error_set(error, EINVAL, "kalunModel is NULL");
		return nullptr;
	}
	if (kalun_refuse_on_result_thread(conn, "Could not allocate tensors", error))
		return nullptr;
	size_t count = which == 0 ? model->num_inputs : model->num_outputs;
	kalunTensor **tensors = kalun_tensors_copy(which == 0 ? model->inputs : model->outputs, count, error);
	if (!tensors)
		return nullptr;
	for (size_t i = 0; i < count; i++)
		tensors[i]->tensor_id = conn->next_tensor_id.fetch_add(1);

	kalun_waiter *w = kalun_waiter_new(conn, error);
	// The pending record is built here rather than registered at once, so send_alloc can register
	// it after the message is complete.
	auto *p = w ? static_cast<kalun_pending *>(calloc(1, sizeof(kalun_pending))) : nullptr;
	if (!p) {
		if (w)
			kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		free(w);
		kalun_tensors_free(tensors, count);
		return nullptr;
	}
	w->error = error;
	w->tensors = tensors;
	w->num_tensors = count;
	p->callback.alloc = alloc_done;
	p->user_data = w;
	p->kind = KALUN_REQUEST_ALLOC_TENSORS;
	// Nothing was registered, or it was withdrawn, so all three are freed directly.
	if (!send_alloc(conn, model, p, which, fdPropFlags, params, w, error)) {
		free(p);
		free(w);
		kalun_tensors_free(tensors, count);
		return nullptr;
	}

	bool ok = kalun_waiter_wait(w, "Could not allocate tensors", "Could not wait for callback");
	kalun_waiter_unref(w);
	if (ok) {
		if (numTensors)
			*numTensors = count;
		return tensors;
	}
	// The service may hold buffers for these ids; its answer to the release
	// does not change the outcome reported.
	kalunDestroyTensors(conn, &tensors, count, nullptr);
	return nullptr;
}

kalunTensor **kalunAllocModelInputs(kalunConnection *conn, const kalunModel *model, uint32_t fdPropFlags,
                                    size_t *numTensors, const kalunMap *params, kalunError **error)
{
	return alloc_tensors(conn, model, 0, fdPropFlags, numTensors, params, error);
}

kalunTensor **kalunAllocModelOutputs(kalunConnection *conn, const kalunModel *model, uint32_t fdPropFlags,
                                     size_t *numTensors, const kalunMap *params, kalunError **error)
{
	return alloc_tensors(conn, model, 1, fdPropFlags, numTensors, params, error);
}

/* ---- setters and getters ---- */

#define CHECK_TENSOR(tensor, error, fail)                                                                    \
	do {                                                                                                 \
		if (!(tensor)) {                                                                             \
			kalun_error_set((error), EINVAL, "kalunTensor is NULL");                             \
			return fail;                                                                         \
		}                                                                                            \
	} while (0)

// Lengths up to KALUN_TENSOR_MAX_DIMS are accepted, and the whole struct is copied.
bool kalunSetTensorDims(kalunTensor *tensor, const kalunTensorDims *dims, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (!dims) {
		kalun_error_set(error, EINVAL, "kalunTensorDims is NULL");
		return false;
	}
	if (dims->len > KALUN_TENSOR_MAX_DIMS) {
		kalun_error_set(error, EINVAL, "dims len is too big (%zu > %u)", dims->len,
		                KALUN_TENSOR_MAX_DIMS);
		return false;
	}
	tensor->dims = *dims;
	return true;
}

const kalunTensorDims *kalunGetTensorDims(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, nullptr);
	return &tensor->dims;
}

bool kalunSetTensorPitches(kalunTensor *tensor, const kalunTensorPitches *pitches, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (!pitches) {
		kalun_error_set(error, EINVAL, "kalunTensorPitches is NULL");
		return false;
	}
	if (pitches->len > KALUN_TENSOR_MAX_DIMS) {
		kalun_error_set(error, EINVAL, "pitches len is too big (%zu > %u)", pitches->len,
		                KALUN_TENSOR_MAX_DIMS);
		return false;
	}
	tensor->pitches = *pitches;
	return true;
}

const kalunTensorPitches *kalunGetTensorPitches(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, nullptr);
	return &tensor->pitches;
}

// The codes are checked as integers: a value outside the enums' range must
// never be converted to them.
bool kalun_tensor_set_codes(kalunTensor *tensor, int64_t type, int64_t layout, kalunError **error)
{
	// INVALID is tested before the range so it gets its own message. For example, a type of 14
	// fails the range check with "out of range".
	if (type == KALUN_TENSOR_DATA_TYPE_INVALID) {
		kalun_error_set(error, EINVAL,
		                "KALUN_TENSOR_DATA_TYPE_INVALID should not be set explicitly, it is "
		                "reserved to indicate errors");
		return false;
	}
	if (type < 0 || type > KALUN_DATA_TYPE_LAST) {
		kalun_error_set(error, EINVAL, "kalunTensorDataType enum value out of range");
		return false;
	}
	if (layout == KALUN_TENSOR_LAYOUT_INVALID) {
		kalun_error_set(error, EINVAL,
		                "KALUN_TENSOR_LAYOUT_INVALID should not be set explicitly, it is "
		                "reserved to indicate errors");
		return false;
	}
	if (layout < 0 || layout > KALUN_LAYOUT_LAST) {
		kalun_error_set(error, EINVAL, "kalunTensorLayout enum value out of range");
		return false;
	}
	tensor->data_type = static_cast<int32_t>(type);
	tensor->layout = static_cast<int32_t>(layout);
	return true;
}

bool kalunSetTensorDataType(kalunTensor *tensor, kalunTensorDataType type, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	// The current layout is passed as well, so both codes are checked again before either is
	// stored.
	return kalun_tensor_set_codes(tensor, static_cast<int64_t>(type), tensor->layout, error);
}

kalunTensorDataType kalunGetTensorDataType(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, KALUN_TENSOR_DATA_TYPE_INVALID);
	return static_cast<kalunTensorDataType>(tensor->data_type);
}

bool kalunSetTensorLayout(kalunTensor *tensor, kalunTensorLayout layout, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	// The current data type is rechecked together with the new layout.
	return kalun_tensor_set_codes(tensor, tensor->data_type, static_cast<int64_t>(layout), error);
}

kalunTensorLayout kalunGetTensorLayout(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, KALUN_TENSOR_LAYOUT_INVALID);
	return static_cast<kalunTensorLayout>(tensor->layout);
}

bool kalunSetTensorFd(kalunTensor *tensor, int fd, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	// KALUN_INVALID_FD is tested before the general negative check so it gets its own message.
	if (fd == KALUN_INVALID_FD) {
		kalun_error_set(error, EINVAL,
		                "KALUN_INVALID_FD should not be set explicitly, it is reserved to "
		                "indicate errors");
		return false;
	}
	if (fd < 0) {
		kalun_error_set(error, EINVAL, "fd is negative");
		return false;
	}
	// The descriptor is fixed once the tensor has a nonzero tensor id.
	if (tensor->tensor_id) {
		kalun_error_set(error, EINVAL, "fd to an already tracked tensor can not be changed");
		return false;
	}
	tensor->fd = fd;
	return true;
}

int kalunGetTensorFd(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, KALUN_INVALID_FD);
	return tensor->fd;
}

bool kalunSetTensorFdSize(kalunTensor *tensor, size_t size, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (tensor->tensor_id) {
		kalun_error_set(error, EINVAL, "fd size to an already tracked tensor can not be changed");
		return false;
	}
	tensor->fd_size = size;
	return true;
}

bool kalunGetTensorFdSize(const kalunTensor *tensor, size_t *size, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (!size) {
		kalun_error_set(error, EINVAL, "size is NULL");
		return false;
	}
	*size = tensor->fd_size;
	return true;
}

bool kalunSetTensorFdOffset(kalunTensor *tensor, int64_t offset, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (offset < 0) {
		kalun_error_set(error, EINVAL, "negative offset values are not allowed");
		return false;
	}
	if (tensor->tensor_id) {
		kalun_error_set(error, EINVAL, "offset to an already tracked tensor can not be changed");
		return false;
	}
	tensor->fd_offset = offset;
	return true;
}

int64_t kalunGetTensorFdOffset(const kalunTensor *tensor, kalunError **error)
{
	// -1 is returned for a NULL tensor.
	CHECK_TENSOR(tensor, error, -1);
	return tensor->fd_offset;
}

bool kalunSetTensorFdProps(kalunTensor *tensor, uint32_t fdPropFlags, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	// 0 and any value above KALUN_FD_PROPS_ALL are refused.
	if (fdPropFlags < 1 || fdPropFlags > KALUN_FD_PROPS_ALL) {
		kalun_error_set(error, EINVAL, "Invalid fd props: %u", fdPropFlags);
		return false;
	}
	if (tensor->tensor_id) {
		kalun_error_set(error, EINVAL, "fd props to an already tracked tensor can not be changed");
		return false;
	}
	tensor->fd_props = fdPropFlags;
	return true;
}

bool kalunGetTensorFdProps(const kalunTensor *tensor, uint32_t *fdPropFlags, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (!fdPropFlags) {
		kalun_error_set(error, EINVAL, "fdPropFlags is NULL");
		return false;
	}
	*fdPropFlags = tensor->fd_props;
	return true;
}

const char *kalunGetTensorName(const kalunTensor *tensor, kalunError **error)
{
	CHECK_TENSOR(tensor, error, nullptr);
	// Tensors made by kalunCreateTensors always have a name; a copy of a tensor without a name
	// keeps NULL and lands here.
	if (!tensor->name) {
		kalun_error_set(error, EINVAL, "Tensor has no name");
		return nullptr;
	}
	return tensor->name;
}

bool kalunGetTensorByteSize(const kalunTensor *tensor, size_t *byteSize, kalunError **error)
{
	CHECK_TENSOR(tensor, error, false);
	if (!byteSize) {
		kalun_error_set(error, EINVAL, "byteSize is NULL");
		return false;
	}
	*byteSize = tensor->byte_size;
	return true;
}
