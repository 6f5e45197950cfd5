// Connecting to the service: a session over the system bus, two private
// peer-to-peer buses on the descriptors it hands back, and one thread that
// reads results and completes pending requests.
#include "connection.h"

#include "error.h"
#include "model.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Starting bucket count handed to kalun_hashset_create in init_sync for the set that holds one tag
// per request still in flight.
#define PENDING_INITIAL_BUCKETS 16
// As long as a method call on the system bus may take by default.
#define HANDSHAKE_TIMEOUT_SEC 25

// Hang-up, error, invalid-descriptor and peer-shutdown conditions are requested as well as
// readable data, so any of them ends ppoll; on the eventfd any reported event at all makes the
// result thread stop.
static const short poll_events = POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

// Adds the record's tag to the pending set so the result thread can find it again. On false the
// error is set and the caller still owns p. An answer whose tag is not in the set is dropped by
// take_pending, so a record has to be registered before its request is sent.
bool kalun_pending_register(kalunConnection *conn, kalun_pending *p, kalunError **error)
{
	pthread_mutex_lock(&conn->pending_lock);
	// The result thread sets closed before it takes the pending set for the
	// last time; a request registered after that would never be completed.
	if (conn->closed.load(std::memory_order_acquire)) {
		pthread_mutex_unlock(&conn->pending_lock);
		kalun_error_set(error, KALUN_ERROR_CONNECTION_CLOSED, KALUN_CLOSED_TEXT);
		return false;
	}
	// take_pending turns a tag back into the record's address, so each live record has its own
	// tag.
	int r = kalun_hashset_insert(conn->pending, kalun_pending_tag(p));
	pthread_mutex_unlock(&conn->pending_lock);
	// The hash set reports a positive errno-style code, used both as the error code and for
	// strerror.
	if (r) {
		kalun_error_set(error, r, "Could not insert into hash set: %s", strerror(r));
		return false;
	}
	return true;
}

// Returns true, with EDEADLK set, only when called on the result thread. Blocking there would wait
// for answers that only this thread can deliver. thread_started is checked first because
// conn->thread holds no thread id until pthread_create has succeeded.
bool kalun_refuse_on_result_thread(const kalunConnection *conn, const char *what, kalunError **error)
{
	if (!conn->thread_started || !pthread_equal(pthread_self(), conn->thread))
		return false;
	kalun_error_set(error, EDEADLK,
	                "%s: a callback of this connection cannot wait for the connection: %s", what,
	                strerror(EDEADLK));
	return true;
}

kalun_pending *kalun_pending_new(uint32_t kind, void *user_data, kalunError **error)
{
	// calloc zeroes the callback union, so a callback that is never set reads as null and
	// complete_empty skips it.
	auto *p = static_cast<kalun_pending *>(calloc(1, sizeof(kalun_pending)));
	if (!p) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return nullptr;
	}
	p->user_data = user_data;
	p->kind = kind;
	return p;
}

// True only if the tag was still in the set. False means the result thread or complete_all_closed
// has already taken the record and completes and frees it, so the caller must not free it.
bool kalun_pending_withdraw(kalunConnection *conn, kalun_pending *p)
{
	pthread_mutex_lock(&conn->pending_lock);
	const int r = kalun_hashset_remove(conn->pending, kalun_pending_tag(p));
	pthread_mutex_unlock(&conn->pending_lock);
	return r == 0;
}

int kalun_request_new(kalunConnection *conn, const char *member, sd_bus_message **m)
{
	// On success requests_lock stays held and the caller must pair this call with
	// kalun_request_end. On failure the lock is released here. Holding the lock keeps building and
	// sending on requests_bus to one thread at a time.
	pthread_mutex_lock(&conn->requests_lock);
	int r = sd_bus_message_new_method_call(conn->requests_bus, m, KALUN_SERVICE_NAME, conn->session_path,
	                                       KALUN_SESSION_INTERFACE, member);
	if (r < 0)
		pthread_mutex_unlock(&conn->requests_lock);
	return r;
}

void kalun_request_end(kalunConnection *conn, sd_bus_message *m)
{
	// The message is dropped before unlocking, so its reference on requests_bus is released under
	// the lock that guards that bus.
	sd_bus_message_unref(m);
	pthread_mutex_unlock(&conn->requests_lock);
}

int kalun_request_send(kalunConnection *conn, sd_bus_message *m)
{
	// Runs with requests_lock held. Because it flushes at once, every request has been written out
	// before this returns. Returns 0 or a negative errno.
	int r = sd_bus_send(conn->requests_bus, m, nullptr);
	if (r < 0)
		return r;
	r = sd_bus_flush(conn->requests_bus);
	return r < 0 ? r : 0;
}

/* ---- completing requests on the bus thread ---- */

// The record behind a tag, taken out of the pending set. A tag that is not
// pending cannot be trusted as an address, so its result is dropped.
static kalun_pending *take_pending(kalunConnection *conn, uint64_t tag)
{
	pthread_mutex_lock(&conn->pending_lock);
	// A tag can be removed only once, so exactly one of the result handlers or complete_all_closed
	// completes a given record.
	int r = kalun_hashset_remove(conn->pending, tag);
	pthread_mutex_unlock(&conn->pending_lock);
	if (r)
		return nullptr;
	return reinterpret_cast<kalun_pending *>(static_cast<uintptr_t>(tag));
}

// Calls the callback with no payload, in the shape its kind expects.
static void complete_empty(kalun_pending *p, kalunError *err)
{
	// The kind chooses the callback shape. Load callbacks get a null model and alloc callbacks get
	// no descriptors and a count of 0. Every other kind gets the plain done callback with only the
	// error.
	switch (p->kind) {
	case KALUN_REQUEST_LOAD_MODEL:
		if (p->callback.load)
			p->callback.load(nullptr, p->user_data, err);
		break;
	case KALUN_REQUEST_ALLOC_TENSORS:
		if (p->callback.alloc)
			p->callback.alloc(p->user_data, nullptr, nullptr, nullptr, 0, err);
		break;
	default:
		if (p->callback.done)
			p->callback.done(p->user_data, err);
		break;
	}
}

static kalunError *result_error(int32_t code, const char *text)
{
	// Code 0 means success and yields no error object. Any other code, for example -2, becomes an
	// error that carries that code and the service's text, with a null text turned into an empty
	// one. The caller owns the result.
	if (code == 0)
		return nullptr;
	return kalun_error_new(code, "%s", text ? text : "");
}

static void handle_load_result(kalunConnection *conn, sd_bus_message *m)
{
	// The answer is a struct holding a model tuple followed by tag, code and text. If it does not
	// have that shape the message is ignored, and the request stays pending until
	// complete_all_closed finishes it with -6.
	if (sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "(tttisa(iitatats)a(iitatats))tis") <= 0)
		return;

	// A model that cannot be read still leaves the tag behind it readable,
	// and the waiting request learns why instead of waiting forever.
	kalunModel *model = nullptr;
	kalunError *read_error = nullptr;
	// When the model cannot be read, the message is rewound, the struct entered again and the
	// whole model tuple skipped, so the reader stands at the tag. If even that fails the tag
	// cannot be known and the request stays pending.
	if (!kalun_model_read(m, conn, &model, &read_error) || !model) {
		if (!read_error)
			read_error = kalun_error_new(EBADMSG, "Could not read model from message");
		if (sd_bus_message_rewind(m, true) < 0 ||
		    sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT,
		                                   "(tttisa(iitatats)a(iitatats))tis") <= 0 ||
		    sd_bus_message_skip(m, "(tttisa(iitatats)a(iitatats))") < 0) {
			kalunClearError(&read_error);
			return;
		}
	}

	uint64_t tag = 0;
	int32_t code = -2;
	const char *text = nullptr;
	// With no readable tag no request can be completed, so the model and any read error are simply
	// released.
	if (sd_bus_message_read(m, "tis", &tag, &code, &text) < 0 || sd_bus_message_exit_container(m) < 0) {
		kalunDestroyModel(&model);
		kalunClearError(&read_error);
		return;
	}

	// The service's own error wins. The local read error is reported only when the service
	// reported success. After this the model is destroyed whenever there is an error, so a load
	// callback gets either a model or an error, never both.
	kalunError *err = result_error(code, text);
	if (!err && read_error) {
		err = read_error;
		read_error = nullptr;
	}
	kalunClearError(&read_error);
	if (err)
		kalunDestroyModel(&model);

	// An unknown tag still has its model freed. A registered tag of another kind is completed
	// empty with the same error.
	kalun_pending *p = take_pending(conn, tag);
	if (!p) {
		kalunDestroyModel(&model);
	} else if (p->kind == KALUN_REQUEST_LOAD_MODEL) {
		// The load callback takes ownership of the model. With no callback the model is destroyed
		// here.
		if (p->callback.load)
			p->callback.load(model, p->user_data, err);
		else
			kalunDestroyModel(&model);
	} else {
		kalunDestroyModel(&model);
		complete_empty(p, err);
	}
	// The record and the error are freed right after the callback returns, so the error is valid
	// only during the callback.
	free(p);
	kalunClearError(&err);
}

static void handle_tail_result(kalunConnection *conn, sd_bus_message *m)
{
	// The answers to QueueJob, DeleteModel and DeallocTensors carry only tag, code and text.
	uint64_t tag = 0;
	int32_t code = 0;
	const char *text = nullptr;
	if (sd_bus_message_read(m, "tis", &tag, &code, &text) < 0)
		return;

	kalun_pending *p = take_pending(conn, tag);
	// For an unknown tag no error object is even built.
	if (!p)
		return;
	kalunError *err = result_error(code, text);
	complete_empty(p, err);
	free(p);
	kalunClearError(&err);
}

static void handle_alloc_result(kalunConnection *conn, sd_bus_message *m)
{
	int *fds = nullptr;
	uint64_t *sizes = nullptr;
	uint32_t *props = nullptr;
	size_t nfds = 0, nsizes = 0, nprops = 0;
	uint64_t tag = 0;
	int32_t code = 0;
	const char *text = nullptr;

	// The three arrays run in parallel: one descriptor, size and property per tensor. If their
	// lengths differ or any read fails, the whole answer is dropped and the request stays pending.
	if (kalun_read_array(m, SD_BUS_TYPE_UNIX_FD, &fds, &nfds) < 0 ||
	    kalun_read_array(m, SD_BUS_TYPE_UINT64, &sizes, &nsizes) < 0 || nsizes != nfds ||
	    kalun_read_array(m, SD_BUS_TYPE_UINT32, &props, &nprops) < 0 || nprops != nfds ||
	    sd_bus_message_read(m, "tis", &tag, &code, &text) < 0) {
		free(fds);
		free(sizes);
		free(props);
		return;
	}

	kalun_pending *p = take_pending(conn, tag);
	if (p) {
		kalunError *err = result_error(code, text);
		if (p->kind == KALUN_REQUEST_ALLOC_TENSORS) {
			if (p->callback.alloc)
				p->callback.alloc(p->user_data, fds, sizes, props, nfds, err);
		} else {
			complete_empty(p, err);
		}
		free(p);
		kalunClearError(&err);
	}
	free(fds);
	free(sizes);
	free(props);
}

static void dispatch_result(kalunConnection *conn, sd_bus_message *m)
{
	// Results are told apart only by member name. An answer with no member, or with a member not
	// listed below, is ignored.
	const char *member = sd_bus_message_get_member(m);
	if (!member)
		return;

	if (strcmp(member, "Handshake") == 0) {
		// The handshake answer carries the session id, which is read but not used; only its
		// arrival matters. The broadcast goes on the shared condition variable, so other waiters
		// also wake and recheck their own state.
		uint64_t session_id;
		(void)sd_bus_message_read(m, "t", &session_id);
		pthread_mutex_lock(&conn->waiter_lock);
		conn->handshake_answered = true;
		pthread_cond_broadcast(&conn->cond);
		pthread_mutex_unlock(&conn->waiter_lock);
	} else if (strcmp(member, "QueueLoadModel") == 0) {
		handle_load_result(conn, m);
	} else if (strcmp(member, "QueueJob") == 0 || strcmp(member, "DeleteModel") == 0 ||
	           strcmp(member, "DeallocTensors") == 0) {
		handle_tail_result(conn, m);
	} else if (strcmp(member, "AllocTensors") == 0) {
		handle_alloc_result(conn, m);
	}
}

// Every request still pending when the thread stops gets -6.
static void complete_all_closed(kalunConnection *conn)
{
	uint64_t *tags = nullptr;
	size_t count = 0;

	// Tags are listed and removed under the lock, but the callbacks run after it is released, so
	// no callback runs while pending_lock is held. If listing fails, nothing is completed.
	pthread_mutex_lock(&conn->pending_lock);
	int r = kalun_hashset_list(conn->pending, &tags, &count);
	if (r == 0)
		for (size_t i = 0; i < count; i++)
			kalun_hashset_remove(conn->pending, tags[i]);
	pthread_mutex_unlock(&conn->pending_lock);
	if (r)
		return;

	for (size_t i = 0; i < count; i++) {
		auto *p = reinterpret_cast<kalun_pending *>(static_cast<uintptr_t>(tags[i]));
		kalunError *err = kalun_error_new(KALUN_ERROR_CONNECTION_CLOSED, KALUN_CLOSED_TEXT);
		complete_empty(p, err);
		kalunClearError(&err);
		free(p);
	}
	free(tags);
}

static void *bus_thread(void *arg)
{
	auto *conn = static_cast<kalunConnection *>(arg);
	// Slot 0 is the results bus socket and slot 1 the eventfd that connection_teardown writes to.
	struct pollfd fds[2] = {
	    {sd_bus_get_fd(conn->results_bus), poll_events, 0},
	    {conn->wake_fd, poll_events, 0},
	};

	while (!conn->closed.load(std::memory_order_acquire)) {
		sd_bus_message *m = nullptr;
		// A positive r means a step was done and more may be waiting, so the loop processes again
		// without polling; only r == 0 leads to ppoll. A negative r marks the connection closed,
		// but a message returned with it is still dispatched first.
		int r = sd_bus_process(conn->results_bus, &m);
		if (r < 0)
			conn->closed.store(true, std::memory_order_release);
		if (m) {
			dispatch_result(conn, m);
			sd_bus_message_unref(m);
		}
		if (r != 0)
			continue;

		// ppoll has no timeout here, so only activity on the results bus or on the eventfd wakes
		// the thread.
		fds[0].revents = 0;
		fds[1].revents = 0;
		int n;
		// A signal caught on this thread is no reason to drop the connection.
		do
			n = ppoll(fds, 2, nullptr, nullptr);
		while (n < 0 && errno == EINTR);
		// Any event on the eventfd means teardown asked the thread to stop.
		if (n < 0 || fds[1].revents)
			conn->closed.store(true, std::memory_order_release);
	}

	// closed is already set here, so kalun_pending_register refuses new records while the
	// remaining ones are completed with the closed error.
	complete_all_closed(conn);

	// Whoever waits for an answer learns that none will come.
	pthread_mutex_lock(&conn->waiter_lock);
	// This wakes wait_handshake_answer so it sees closed, and any waiter on the shared condition
	// so it rechecks its own state.
	pthread_cond_broadcast(&conn->cond);
	pthread_mutex_unlock(&conn->waiter_lock);
	return nullptr;
}

/* ---- connecting and disconnecting ---- */

static void free_devices(kalunConnection *conn)
{
	// Each device's name is freed, then the device, then the array. The count is reset so a second
	// call does nothing.
	for (size_t i = 0; i < conn->num_devices; i++) {
		free(conn->devices[i]->name);
		free(conn->devices[i]);
	}
	free(conn->devices);
	conn->devices = nullptr;
	conn->num_devices = 0;
}

static void connection_teardown(kalunConnection *conn)
{
	// closed is set first so the thread leaves its loop at its next check and no new request can
	// be registered.
	conn->closed.store(true, std::memory_order_release);

	if (conn->wake_fd >= 0 && conn->thread_started) {
		// An eventfd write must be exactly 8 bytes; adding 1 to the counter makes the descriptor
		// readable, which ends the thread's ppoll.
		uint64_t one = 1;
		if (write(conn->wake_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
			// Without a wake-up the thread may sleep forever; it must still
			// be gone before the record is freed.
			pthread_cancel(conn->thread);
		// After the join no callback can run any more, so the buses, locks and records below can
		// be released.
		pthread_join(conn->thread, nullptr);
		conn->thread_started = false;
	}

	// Every request was flushed when it was sent; a flush here could only
	// wait on a peer that no longer answers.
	conn->system_bus = sd_bus_close_unref(conn->system_bus);
	conn->results_bus = sd_bus_close_unref(conn->results_bus);
	conn->requests_bus = sd_bus_close_unref(conn->requests_bus);
	if (conn->wake_fd >= 0)
		close(conn->wake_fd);
	conn->wake_fd = -1;

	kalun_hashset_destroy(conn->pending);
	conn->pending = nullptr;
	// Each ready flag records a primitive that init_sync actually created, so a connection that
	// failed partway through destroys only those.
	if (conn->pending_lock_ready)
		pthread_mutex_destroy(&conn->pending_lock);
	if (conn->waiter_lock_ready)
		pthread_mutex_destroy(&conn->waiter_lock);
	if (conn->requests_lock_ready)
		pthread_mutex_destroy(&conn->requests_lock);
	if (conn->system_lock_ready)
		pthread_mutex_destroy(&conn->system_lock);
	if (conn->cond_ready)
		pthread_cond_destroy(&conn->cond);
	free_devices(conn);
	free(conn->session_path);
	// The record was made with new in kalunConnect, so it is released with delete.
	delete conn;
}

static bool init_sync(kalunConnection *conn, kalunError **error)
{
	// Creation order is hash set, pending_lock, condition variable, waiter_lock, requests_lock and
	// system_lock. Each ready flag is set right after its own success.
	int r = kalun_hashset_create(PENDING_INITIAL_BUCKETS, &conn->pending);
	if (r) {
		kalun_error_set(error, r, "Could not create hash set: %s", strerror(r));
		return false;
	}
	r = pthread_mutex_init(&conn->pending_lock, nullptr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize mutex: %s", strerror(r));
		return false;
	}
	conn->pending_lock_ready = true;

	pthread_condattr_t attr;
	r = pthread_condattr_init(&attr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize condattr: %s", strerror(r));
		return false;
	}
	// Both waiters compute their deadlines with clock_gettime(CLOCK_MONOTONIC), so the condition
	// variable must time out on that same clock.
	r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	if (r) {
		pthread_condattr_destroy(&attr);
		kalun_error_set(error, r, "Could not set condattr clock: %s", strerror(r));
		return false;
	}
	r = pthread_cond_init(&conn->cond, &attr);
	pthread_condattr_destroy(&attr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize condition variable: %s", strerror(r));
		return false;
	}
	conn->cond_ready = true;

	r = pthread_mutex_init(&conn->waiter_lock, nullptr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize mutex: %s", strerror(r));
		return false;
	}
	conn->waiter_lock_ready = true;

	r = pthread_mutex_init(&conn->requests_lock, nullptr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize mutex: %s", strerror(r));
		return false;
	}
	conn->requests_lock_ready = true;
	r = pthread_mutex_init(&conn->system_lock, nullptr);
	if (r) {
		kalun_error_set(error, r, "Could not initialize mutex: %s", strerror(r));
		return false;
	}
	conn->system_lock_ready = true;
	return true;
}

static bool read_device(kalunConnection *conn, sd_bus_message *reply, kalunError **error)
{
	// The array grows by one before the device is allocated. If a later step fails, the larger
	// array stays in conn->devices with the old count, which free_devices still handles.
	auto **grown = static_cast<kalunDevice **>(
	    realloc(conn->devices, (conn->num_devices + 1) * sizeof(kalunDevice *)));
	if (!grown) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return false;
	}
	conn->devices = grown;

	auto *dev = static_cast<kalunDevice *>(calloc(1, sizeof(kalunDevice)));
	if (!dev) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return false;
	}

	const char *name = nullptr;
	// The "(sui)" entry is name, instance and chip. name points into the reply, hence the strdup
	// below.
	int r = sd_bus_message_read(reply, "(sui)", &name, &dev->instance, &dev->chip);
	if (r < 0) {
		free(dev);
		kalun_error_set(error, -r, "Could not read message: %s", strerror(-r));
		return false;
	}
	// A name of exactly KALUN_DEVICE_NAME_MAX characters is still accepted.
	if (strlen(name) > KALUN_DEVICE_NAME_MAX) {
		free(dev);
		kalun_error_set(error, EMSGSIZE, "Name of device must be at most %d characters in length",
		                KALUN_DEVICE_NAME_MAX);
		return false;
	}
	// The index is the device's 0-based position in the order the reply lists devices.
	dev->index = conn->num_devices;
	dev->name = strdup(name);
	if (!dev->name) {
		free(dev);
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return false;
	}
	conn->devices[conn->num_devices++] = dev;
	return true;
}

// Reads the CreateSession reply; the two descriptors stay owned by it.
static bool read_session_reply(kalunConnection *conn, sd_bus_message *reply, int *results_fd,
                               int *requests_fd, int32_t *code, const char **text, kalunError **error)
{
	// The reply struct holds session id, results descriptor, requests descriptor, code, text and
	// the device array.
	int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "thhisa(sui)");
	if (r < 0) {
		kalun_error_set(error, -r, "Could not parse message: %s", strerror(-r));
		return false;
	}
	*code = -6;
	// The session id is written straight into conn, even if the code then reports failure.
	r = sd_bus_message_read(reply, "thhis", &conn->session_id, results_fd, requests_fd, code, text);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not read message: %s", strerror(-r));
		return false;
	}
	r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(sui)");
	if (r < 0) {
		kalun_error_set(error, -r, "Could not parse device array message: %s", strerror(-r));
		return false;
	}
	// sd_bus_message_at_end returns 0 while entries remain, a positive value at the end and a
	// negative one on error.
	while ((r = sd_bus_message_at_end(reply, false)) == 0)
		if (!read_device(conn, reply, error))
			return false;
	if (r < 0) {
		kalun_error_set(error, -r, "Could not read message: %s", strerror(-r));
		return false;
	}
	r = sd_bus_message_exit_container(reply);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not parse device array message: %s", strerror(-r));
		return false;
	}
	r = sd_bus_message_exit_container(reply);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not parse message: %s", strerror(-r));
		return false;
	}
	return true;
}

static bool create_session(kalunConnection *conn, const char *unique_name, int *results_fd, int *requests_fd,
                           kalunError **error)
{
	sd_bus_error bus_error = SD_BUS_ERROR_NULL;
	sd_bus_message *reply = nullptr;
	// Sends this client's unique bus name together with the library's major, minor and patch
	// version.
	int r =
	    sd_bus_call_method(conn->system_bus, KALUN_SERVICE_NAME, KALUN_SERVICE_PATH,
	                       KALUN_SERVICE_INTERFACE, "CreateSession", &bus_error, &reply, "suuu",
	                       unique_name, KALUN_VERSION_MAJOR, KALUN_VERSION_MINOR, KALUN_VERSION_PATCH);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not create session: %s",
		                bus_error.message ? bus_error.message : strerror(-r));
		sd_bus_error_free(&bus_error);
		return false;
	}

	int fd_results = -1, fd_requests = -1;
	int32_t code = -6;
	const char *text = nullptr;
	bool ok = read_session_reply(conn, reply, &fd_results, &fd_requests, &code, &text, error);
	// A non-zero code from the service becomes the error code, with the service's text as the
	// message.
	if (ok && code != 0) {
		kalun_error_set(error, code, "%s", text ? text : "");
		ok = false;
	}
	if (ok) {
		*results_fd = fcntl(fd_results, F_DUPFD_CLOEXEC, 3);
		// The received descriptors belong to the reply and go away when it is released, so each is
		// duplicated with close-on-exec at number 3 or above before that happens.
		if (*results_fd < 0) {
			kalun_error_set(error, errno, "Could not duplicate file descriptor: %s",
			                strerror(errno));
			ok = false;
		}
	}
	if (ok) {
		*requests_fd = fcntl(fd_requests, F_DUPFD_CLOEXEC, 3);
		if (*requests_fd < 0) {
			// errno is saved first because close may change it.
			int e = errno;
			close(*results_fd);
			*results_fd = -1;
			kalun_error_set(error, e, "Could not duplicate file descriptor: %s", strerror(e));
			ok = false;
		}
	}
	// The reply is dropped on every path, taking the original descriptors with it.
	sd_bus_message_unref(reply);
	return ok;
}

// A client-side peer bus on fd; the fd is closed exactly once on failure.
static bool open_peer_bus(int fd, sd_bus **out, kalunError **error)
{
	sd_bus *bus = nullptr;
	// On success the new bus owns fd. Before sd_bus_set_fd the descriptor is closed by hand; after
	// it, sd_bus_close_unref closes it along with the bus.
	int r = sd_bus_new(&bus);
	if (r < 0) {
		close(fd);
		kalun_error_set(error, -r, "Could not create asynchronous bus: %s", strerror(-r));
		return false;
	}
	r = sd_bus_set_fd(bus, fd, fd);
	if (r < 0) {
		close(fd);
		sd_bus_unref(bus);
		kalun_error_set(error, -r, "Could not create asynchronous bus: %s", strerror(-r));
		return false;
	}
	// Descriptor passing must be negotiated, or AllocTensors answers could not carry tensor
	// descriptors.
	r = sd_bus_negotiate_fds(bus, 1);
	if (r >= 0)
		r = sd_bus_set_anonymous(bus, 0);
	if (r >= 0)
		r = sd_bus_start(bus);
	if (r < 0) {
		sd_bus_close_unref(bus);
		kalun_error_set(error, -r, "Could not create asynchronous bus: %s", strerror(-r));
		return false;
	}
	*out = bus;
	return true;
}

static bool start_thread(kalunConnection *conn, kalunError **error)
{
	// The eventfd exists before the thread starts because the thread polls it from its first
	// iteration.
	conn->wake_fd = eventfd(0, EFD_CLOEXEC);
	if (conn->wake_fd < 0) {
		kalun_error_set(error, errno, "Could not create event file descriptor: %s", strerror(errno));
		return false;
	}

	// The thread reads results_bus at once, so that bus must already be open; connect_steps keeps
	// that order.
	int r = pthread_create(&conn->thread, nullptr, bus_thread, conn);
	if (r) {
		close(conn->wake_fd);
		conn->wake_fd = -1;
		kalun_error_set(error, r, "Could not create asynchronous bus processing thread: %s",
		                strerror(r));
		return false;
	}
	conn->thread_started = true;

	// If naming fails the thread is already running. thread_started is true, so
	// connection_teardown still wakes and joins it.
	r = pthread_setname_np(conn->thread, "kalunbusproc");
	if (r) {
		kalun_error_set(error, r, "Could not set thread name \"kalunbusproc\"");
		return false;
	}
	return true;
}

static bool send_handshake(kalunConnection *conn, const char *unique_name, kalunError **error)
{
	sd_bus_message *m = nullptr;
	// The handshake goes over the requests bus like any request but has no pending record.
	// dispatch_result recognizes its answer by member name alone.
	int r = kalun_request_new(conn, "Handshake", &m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not create handshake message: %s", strerror(-r));
		return false;
	}
	// It carries the same unique name that CreateSession received.
	r = sd_bus_message_append(m, "s", unique_name);
	if (r < 0) {
		kalun_request_end(conn, m);
		kalun_error_set(error, -r, "Could not create handshake message: %s", strerror(-r));
		return false;
	}
	r = kalun_request_send(conn, m);
	kalun_request_end(conn, m);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not send handshake message: %s", strerror(-r));
		return false;
	}
	return true;
}

// The service finishes authenticating the result channel only when it sends
// its first answer there, the handshake's. Until the result thread has read
// that, a later answer carrying descriptors could reach the client while it
// still reads the authentication lines, which sd-bus takes as an attack and
// closes the channel; so connecting ends only once the answer is in.
static bool wait_handshake_answer(kalunConnection *conn, kalunError **error)
{
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	// The deadline is HANDSHAKE_TIMEOUT_SEC seconds from now, on the monotonic clock.
	deadline.tv_sec += HANDSHAKE_TIMEOUT_SEC;

	int r = 0;
	pthread_mutex_lock(&conn->waiter_lock);
	// The loop ends on the answer, on close, or when the timed wait returns non-zero, for example
	// ETIMEDOUT.
	while (!conn->handshake_answered && !conn->closed.load(std::memory_order_acquire) && r == 0)
		r = pthread_cond_timedwait(&conn->cond, &conn->waiter_lock, &deadline);
	bool answered = conn->handshake_answered;
	pthread_mutex_unlock(&conn->waiter_lock);

	if (answered)
		return true;
	// Not answered with r == 0 means the loop ended because the connection closed.
	if (r == 0) {
		kalun_error_set(error, KALUN_ERROR_CONNECTION_CLOSED, KALUN_CLOSED_TEXT);
		return false;
	}
	kalun_error_set(error, r, "Could not receive handshake answer: %s", strerror(r));
	return false;
}

static bool connect_steps(kalunConnection *conn, kalunError **error)
{
	// Each step depends on the ones before it. Locks come before anything else, the session before
	// the peer buses, and the result thread before the handshake so its answer is read. The
	// session path comes before the handshake because kalun_request_new addresses it. On failure
	// the partly built connection is left to connection_teardown.
	if (!init_sync(conn, error))
		return false;

	int r = sd_bus_open_system(&conn->system_bus);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not open bus: %s", strerror(-r));
		return false;
	}
	const char *unique_name = nullptr;
	r = sd_bus_get_unique_name(conn->system_bus, &unique_name);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not get bus name: %s", strerror(-r));
		return false;
	}

	int results_fd = -1, requests_fd = -1;
	if (!create_session(conn, unique_name, &results_fd, &requests_fd, error))
		return false;
	if (!open_peer_bus(results_fd, &conn->results_bus, error)) {
		// open_peer_bus closes only its own descriptor, so the still unused requests descriptor is
		// closed here.
		close(requests_fd);
		return false;
	}
	if (!open_peer_bus(requests_fd, &conn->requests_bus, error))
		return false;

	if (!start_thread(conn, error))
		return false;

	// For session id 42 the path is the prefix followed by "/42".
	if (asprintf(&conn->session_path, "%s/%" PRIu64, KALUN_SESSION_PATH_PREFIX, conn->session_id) < 0) {
		conn->session_path = nullptr;
		kalun_error_set(error, ENOMEM, "Could not save session ID: %s", strerror(ENOMEM));
		return false;
	}

	if (!send_handshake(conn, unique_name, error))
		return false;
	return wait_handshake_answer(conn, error);
}

bool kalunConnect(kalunConnection **conn, kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}

	// Value-initialization leaves the pointers null and the ready flags false, which
	// connection_teardown relies on after an early failure.
	auto *c = new (std::nothrow) kalunConnection{};
	if (!c) {
		*conn = nullptr;
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return false;
	}
	*conn = c;
	// Set to -1 because 0 is a valid descriptor and teardown closes any descriptor that is 0 or
	// above.
	c->wake_fd = -1;
	c->closed.store(false);
	c->current_device = 0;
	c->next_tensor_id.store(1);
	// Synchronous calls wait up to 3600 seconds by default, the value kalun_waiter_wait adds to
	// its deadline.
	c->sync_wait_seconds = 3600;

	if (!connect_steps(c, error)) {
		connection_teardown(c);
		*conn = nullptr;
		return false;
	}
	return true;
}

bool kalunDisconnect(kalunConnection **conn, kalunError **error)
{
	// A null handle, or one already cleared, counts as success, so disconnecting twice does no
	// harm.
	if (!conn || !*conn)
		return true;
	// The teardown joins the result thread; from that thread it would free
	// the connection under the callback that is still running.
	if (kalun_refuse_on_result_thread(*conn, "Could not disconnect", error))
		return false;
	connection_teardown(*conn);
	*conn = nullptr;
	return true;
}

bool kalunGetNumSessions(kalunConnection *conn, uint64_t *numSessions, kalunError **error)
{
	if (!conn) {
		kalun_error_set(error, EINVAL, "kalunConnection is NULL");
		return false;
	}
	if (!numSessions) {
		kalun_error_set(error, EINVAL, "Pointer argument numSessions is NULL");
		return false;
	}

	sd_bus_error bus_error = SD_BUS_ERROR_NULL;
	sd_bus_message *reply = nullptr;
	uint64_t count = 0;
	// As for the models: the reply is dropped under the lock (it holds a
	// reference on the bus).
	pthread_mutex_lock(&conn->system_lock);
	// system_lock lets only one thread at a time use system_bus. The value is read before
	// unlocking, and the two results are kept apart so each failure gets its own message.
	int r = sd_bus_get_property(conn->system_bus, KALUN_SERVICE_NAME, KALUN_SERVICE_PATH,
	                            KALUN_SERVICE_INTERFACE, "NbrOfSessions", &bus_error, &reply, "t");
	int read = r < 0 ? 0 : sd_bus_message_read(reply, "t", &count);
	sd_bus_message_unref(reply);
	pthread_mutex_unlock(&conn->system_lock);
	if (r < 0) {
		kalun_error_set(error, -r, "Could not get number of sessions: %s",
		                bus_error.message ? bus_error.message : strerror(-r));
		sd_bus_error_free(&bus_error);
		return false;
	}
	r = read;
	if (r < 0) {
		kalun_error_set(error, -r, "Could not read message: %s", strerror(-r));
		return false;
	}
	*numSessions = count;
	return true;
}

/* ---- waiters of synchronous calls ---- */

kalun_waiter *kalun_waiter_new(kalunConnection *conn, kalunError **error)
{
	auto *w = static_cast<kalun_waiter *>(calloc(1, sizeof(kalun_waiter)));
	if (!w) {
		kalun_error_set(error, ENOMEM, "%s", strerror(ENOMEM));
		return nullptr;
	}
	w->conn = conn;
	// The waiter starts with two references. kalun_waiter_sent releases the caller's after
	// waiting, and the record is freed when the count reaches zero.
	w->refs = 2;
	return w;
}

void kalun_waiter_unref(kalun_waiter *w)
{
	// The count changes under waiter_lock, the lock that also guards the done flags, so exactly
	// one release frees the record.
	pthread_mutex_lock(&w->conn->waiter_lock);
	bool last = --w->refs == 0;
	pthread_mutex_unlock(&w->conn->waiter_lock);
	if (last)
		free(w);
}

kalun_pending *kalun_waiter_request(kalunConnection *conn, uint32_t kind, kalun_waiter *w, kalunError **error)
{
	// The caller's error slot is kept in the waiter so a timeout can be reported into it. On
	// failure both records are freed here and null is returned.
	w->error = error;
	kalun_pending *p = kalun_pending_new(kind, w, error);
	if (!p) {
		free(w);
		return nullptr;
	}
	p->callback.done = kalun_waiter_done;
	if (!kalun_pending_register(conn, p, error)) {
		free(p);
		free(w);
		return nullptr;
	}
	return p;
}

bool kalun_waiter_sent(kalunConnection *conn, kalun_pending *p, kalun_waiter *w, int r, const char *what,
                       const char *other)
{
	// Taken by a closing connection, the request is completed all the same.
	if (r < 0 && kalun_pending_withdraw(conn, p)) {
		free(p);
		free(w);
		return false;
	}
	// Reached when the send worked, or when the send failed but the closing connection had already
	// taken the record. In both cases some completion will set done, or the deadline runs out.
	bool ok = kalun_waiter_wait(w, what, other);
	kalun_waiter_unref(w);
	return ok;
}

bool kalun_waiter_wait(kalun_waiter *w, const char *what, const char *other)
{
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	// The deadline is sync_wait_seconds from now; with the default of 3600 that is one hour.
	deadline.tv_sec += w->conn->sync_wait_seconds;

	int r = 0;
	pthread_mutex_lock(&w->conn->waiter_lock);
	// The loop ends when the request is done or the timed wait returns non-zero.
	while (!w->done && r == 0)
		r = pthread_cond_timedwait(&w->conn->cond, &w->conn->waiter_lock, &deadline);
	if (!w->done) {
		// From here on a late answer must not reach the caller's record.
		w->done = true;
		w->abandoned = true;
		w->success = false;
		// A timeout is reported under the what text; any other failure of the timed wait is
		// reported under the other text.
		if (r == ETIMEDOUT)
			kalun_error_set(w->error, ETIMEDOUT, "%s: %s", what, strerror(r));
		else
			kalun_error_set(w->error, r, "%s: %s", other, strerror(r));
	}
	// success is read under waiter_lock, so it is the value set by whichever side marked the
	// waiter done.
	bool success = w->success;
	pthread_mutex_unlock(&w->conn->waiter_lock);
	return success;
}
