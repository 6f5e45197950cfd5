#include "dbus_proxy.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/debug_output.h"

namespace
{

struct proxy_ref {
	struct dbus_proxy *proxy; // null once the wrapper is freed
	int count;
};

struct subscription {
	const char *signal_name; // the caller's
	guint id;
	GDBusConnection *connection; // null until the bus connection is there
	dbus_proxy_signal_fn callback;
	void *user_data; // owned
};

struct call_closure {
	proxy_ref *ref;
	GDBusProxy *proxy; // a reference to the proxy the call left on
	char *to;          // the unique name it went to
	dbus_proxy_reply_fn callback;
	dbus_proxy_result_fn reporting; // used instead of callback when set
	dbus_proxy_sent_fn sent;
	void *user_data;
};

// A call made while the proxy is being made, or while the bus starts the
// service for an earlier one.
struct waiting_call {
	char *method;
	GVariant *parameters; // a full reference, or null
	int timeout_ms;
	// The unique name the caller sent it to, or null: the owner the proxy
	// knows when it leaves.
	char *to;
	// The owner the bus named once it had started the service for this
	// call; null until then.
	char *learned;
	call_closure closure;
};

// A call a caller waits for. Its answer is caught on GDBus's worker thread
// as it arrives (catch_answer), so that the caller waits on a condition and
// runs nothing of any main context; GDBus's own completion (call_answered)
// still comes on the main loop, and hands on an answer that came too late
// for the caller.
struct waited_call {
	guint32 serial;
	GDBusMessage *answer; // the caught answer, under answers.lock
	bool taken;           // the caller had its answer (or its failure)
	proxy_ref *ref;
	dbus_proxy_answer_fn done; // for an answer after the wait; null: dropped
	void *user_data;
	char *to; // the unique name an answer owed after the wait is owed by
	GCancellable *cancellable;
	// The name changed hands before the answer came: it is not waited for,
	// and ignored should it come.
	bool dropped;
	// An answer that came after the wait, kept until those that came before
	// it are handed on: the reply (a full reference) or the error, and who
	// sent it.
	GVariant *reply;
	GError *error;
	char *sender;
	// Its error waits for the bus's word on whether the owner asked still
	// holds the name.
	bool confirming;
};

enum build_state : uint8_t {
	BUILD_NONE,
	BUILD_WAITS_FOR_BUS, // wanted, and started once the connection is there
	BUILD_UNDER_WAY,
};

} // namespace

struct dbus_proxy {
	char *bus_name;
	char *object_path;
	char *interface_name;
	uint8_t connected;
	GDBusProxy *proxy;
	// While a proxy is wanted and not made, calls wait for it.
	build_state building;
	// The bus is asked to start the service for a call: the calls made
	// meanwhile wait, and follow it in order, but for those the user sent
	// on hearing of an owner (the first told_ahead that wait), which go
	// first.
	uint8_t starting;
	guint told_ahead;
	// The wrapper has found an owner, or made (or failed to make) a proxy:
	// owners found from now on are news to the user.
	uint8_t heard;
	// The owner the user talks to: the first one found, then each one told;
	// null once the name lost its owner, so that any owner after is news.
	char *owner;
	GList *subscriptions; // struct subscription, most recent first
	gulong owner_handler; // on proxy
	dbus_proxy_owner_fn owner_fn;
	void *owner_data;
	dbus_proxy_ready_fn ready_fn;
	void *ready_data;
	GQueue waiting; // struct waiting_call, in the order made
	// Ends the waited calls without done that GDBus still waits for when
	// the wrapper goes.
	GCancellable *cancellable;
	// struct waited_call whose answers are owed after their wait, each with
	// a cancellable of its own; one whose error waits for the bus's word on
	// its owner stays here until the bus answered.
	GList *owed;
	// struct waited_call whose answers came after their wait, in the order
	// they came: handed on from the head, up to the first that waits for
	// the bus's word on its owner.
	GQueue settling;
	struct dbus_proxy_ops *ops;
	proxy_ref *ref;
};

namespace
{

// No properties (a GetAll the service must answer before the proxy exists),
// no start of a service that is not running; the wrapper subscribes to the
// signals it is asked for itself.
const GDBusProxyFlags proxy_flags =
    (GDBusProxyFlags)(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                      G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);
// An asynchronous call goes to a unique name, which the bus never starts
// anything for: a service that has no owner is started by asking the bus
// (start_service).
const GDBusCallFlags async_call_flags = G_DBUS_CALL_FLAGS_NONE;

// The process's one bus connection, taken in the background, and every
// wrapper, for what waits for the connection. Main thread only.
struct {
	GDBusConnection *connection;
	guint filter;
	bool taking;
	bool said_unreachable;
	GList *wrappers;
	// Start-up waits that ran out (struct start_wait), their answers owed.
	GList *abandoned_waits;
	guint reaper; // the timer that takes those answers, 0 when none runs
} bus;

// The waited calls whose answers catch_answer looks for, by serial.
struct {
	std::mutex lock;
	std::condition_variable arrived;
	GHashTable *wanted;
} answers;

void bus_taken(GObject *, GAsyncResult *result, gpointer);

void take_bus(void)
{
	if (bus.connection || bus.taking)
		return;
	bus.taking = true;
	g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, bus_taken, nullptr);
}

GDBusConnection *op_get_bus(GError **error)
{
	if (bus.connection)
		return static_cast<GDBusConnection *>(g_object_ref(bus.connection));
	take_bus();
	g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "not connected yet");
	return nullptr;
}

void op_send(GDBusConnection *connection, GDBusMessage *message, int timeout_ms, GCancellable *cancellable,
             guint32 *serial, GAsyncReadyCallback done, gpointer data)
{
	g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
	                                          timeout_ms, serial, cancellable, done, data);
}

// To the unique name the wrapper chose, as a proxy's own call goes to its
// owner: a call that left for one owner never reaches the next, which owes
// it nothing.
void op_call(GDBusProxy *proxy, const char *destination, const char *method, GVariant *parameters,
             GDBusCallFlags flags, int timeout_ms, GAsyncReadyCallback done, gpointer data)
{
	g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), destination,
	                       g_dbus_proxy_get_object_path(proxy), g_dbus_proxy_get_interface_name(proxy),
	                       method, parameters, nullptr, flags, timeout_ms, nullptr, done, data);
}

void op_ask_bus(GDBusConnection *bus, const char *method, GVariant *parameters,
                const GVariantType *reply_type, int timeout_ms, GAsyncReadyCallback done, gpointer data)
{
	g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
	                       method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
	                       done, data);
}

guint op_signal_subscribe(GDBusConnection *connection, const char *sender, const char *interface_name,
                          const char *member, const char *object_path, GDBusSignalCallback callback,
                          gpointer data)
{
	return g_dbus_connection_signal_subscribe(connection, sender, interface_name, member, object_path,
	                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr);
}

void op_new_for_bus(GDBusProxyFlags flags, const char *bus_name, const char *object_path,
                    const char *interface_name, GAsyncReadyCallback done, gpointer data)
{
	g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, flags, nullptr, bus_name, object_path, interface_name,
	                         nullptr, done, data);
}

gulong op_watch_owner(GDBusProxy *proxy, GCallback handler, gpointer data)
{
	return g_signal_connect(proxy, "notify::g-name-owner", handler, data);
}

int64_t op_now_us(void)
{
	return g_get_monotonic_time();
}

struct dbus_proxy_ops default_ops = {
    op_send,
    op_call,
    op_signal_subscribe,
    g_dbus_connection_signal_unsubscribe,
    op_new_for_bus,
    g_dbus_proxy_new_for_bus_finish,
    g_dbus_proxy_get_name,
    g_dbus_proxy_get_name_owner,
    op_watch_owner,
    op_get_bus,
    op_now_us,
    op_ask_bus,
};

proxy_ref *ref_take(proxy_ref *ref)
{
	ref->count++;
	return ref;
}

void ref_release(proxy_ref *ref)
{
	if (--ref->count == 0)
		g_free(ref);
}

bool same_owner(const char *a, const char *b)
{
	return a && b && strcmp(a, b) == 0;
}

void set_string(char **slot, const char *value)
{
	char *copy = g_strdup(value);
	g_free(*slot);
	*slot = copy;
}

void free_waiting(waiting_call *w)
{
	g_free(w->method);
	g_free(w->to);
	g_free(w->learned);
	if (w->parameters)
		g_variant_unref(w->parameters);
	g_free(w);
}

void drop_proxy(dbus_proxy *p)
{
	if (p->proxy && p->owner_handler)
		g_signal_handler_disconnect(p->proxy, p->owner_handler);
	p->owner_handler = 0;
	g_clear_object(&p->proxy);
	p->connected = 0;
}

// Tells the user of a new owner. What the callback sends goes before what
// waited for the proxy already. The user may free the wrapper from the
// callback: false then.
bool tell_owner(dbus_proxy *p)
{
	if (!p->owner_fn)
		return true;
	proxy_ref *ref = ref_take(p->ref);
	GQueue before = p->waiting;
	g_queue_init(&p->waiting);
	guint ahead = p->told_ahead;
	p->owner_fn(p, p->owner_data);
	bool alive = ref->proxy != nullptr;
	if (alive)
		p->told_ahead = g_queue_get_length(&p->waiting) + ahead;
	while (!g_queue_is_empty(&before)) {
		auto *w = static_cast<waiting_call *>(g_queue_pop_head(&before));
		if (alive)
			g_queue_push_tail(&p->waiting, w);
		else
			free_waiting(w);
	}
	ref_release(ref);
	return alive;
}

// The name has the owner now: an answer still owed by another, which no
// longer holds the name, is not waited for. GDBus completes each call
// dropped so on the main loop, after the user heard of the owner.
void drop_owed_elsewhere(dbus_proxy *p, const char *owner)
{
	for (GList *l = p->owed, *next; l; l = next) {
		next = l->next;
		auto *w = static_cast<waited_call *>(l->data);
		if (same_owner(w->to, owner))
			continue;
		p->owed = g_list_delete_link(p->owed, l);
		w->dropped = true;
		g_cancellable_cancel(w->cancellable);
	}
}

// Every owner the wrapper finds comes here: by the proxy's notification, by
// a proxy made, or by an answer (or the bus's word) before the first proxy.
// The first one found is whom the user's calls went to; any other is news.
// Null: the name lost its owner, and whoever comes next is news. False when
// the user freed the wrapper on hearing of it.
bool found_owner(dbus_proxy *p, const char *owner)
{
	if (!owner) {
		g_clear_pointer(&p->owner, g_free);
		return true;
	}
	if (same_owner(owner, p->owner))
		return true;
	drop_owed_elsewhere(p, owner);
	bool news = p->heard;
	set_string(&p->owner, owner);
	p->heard = 1;
	return news ? tell_owner(p) : true;
}

void owner_changed(GObject *object, GParamSpec *, gpointer data)
{
	auto *p = static_cast<dbus_proxy *>(data);
	char *owner = p->ops->get_name_owner(G_DBUS_PROXY(object));
	// The proxy follows the name to its new owner by itself.
	if (owner)
		p->connected = 1;
	found_owner(p, owner);
	g_free(owner);
}

void adopt_proxy(dbus_proxy *p, GDBusProxy *proxy)
{
	drop_proxy(p);
	p->proxy = proxy;
	p->connected = 1;
	p->owner_handler = p->ops->watch_owner(proxy, G_CALLBACK(owner_changed), p);
	if (!p->owner_handler)
		debug_output(DEBUG_ERROR, 0, "Failed to connect to g-name-owner");
}

// Only a failure says the proxy is broken: not a lack of answer in time (the
// service may be busy, and the proxy is as good as it was), nor a bus
// connection not there yet.
bool breaks_proxy(const GError *error)
{
	return error && !dbus_proxy_no_reply(error) &&
	       !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED);
}

// Only a failure on the proxy in use says anything about it, and only for
// the owner it has now: a call to an owner that has gone since fails for
// that alone.
bool call_broke_proxy(dbus_proxy *p, const call_closure *c, const GError *error)
{
	if (!p || p->proxy != c->proxy || !breaks_proxy(error))
		return false;
	if (!c->to)
		return true;
	char *owner = p->ops->get_name_owner(p->proxy);
	bool same = same_owner(owner, c->to);
	g_free(owner);
	return same;
}

void call_done(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *c = static_cast<call_closure *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
	dbus_proxy *p = c->ref->proxy;
	if (!reply && call_broke_proxy(p, c, error))
		p->connected = 0;
	if (!p) {
		// The wrapper is gone: nobody is left to hand the reply to.
		if (reply)
			g_variant_unref(reply);
	} else if (c->reporting) {
		c->reporting(c->user_data, reply, error);
	} else if (!reply) {
		debug_output(DEBUG_WARNING, 0, "DBus proxy async call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, error ? error->message : "");
	} else if (c->callback) {
		c->callback(c->user_data, reply);
	} else {
		g_variant_unref(reply);
	}
	g_clear_error(&error);
	g_object_unref(c->proxy);
	g_free(c->to);
	ref_release(c->ref);
	g_free(c);
}

void start_service(dbus_proxy *p, waiting_call *w);

// Sends the call where the caller sent it, or to the owner the proxy knows,
// or, while it knows none, to the one the bus named when it started the
// service for this call; with none of them, the bus is asked to start the
// service first. The destination the caller is told of is the one the call
// slot is handed.
void send_now(dbus_proxy *p, waiting_call *w)
{
	char *to = g_strdup(w->to);
	if (!to)
		to = p->ops->get_name_owner(p->proxy);
	if (!to)
		to = g_strdup(w->learned);
	if (!to) {
		start_service(p, w);
		return;
	}
	auto *c = g_new(call_closure, 1);
	*c = w->closure;
	c->ref = ref_take(p->ref);
	c->proxy = static_cast<GDBusProxy *>(g_object_ref(p->proxy));
	c->to = g_strdup(to);
	p->ops->call(p->proxy, to, w->method, w->parameters, async_call_flags, w->timeout_ms, call_done, c);
	if (w->closure.sent)
		w->closure.sent(w->closure.user_data, to);
	g_free(to);
	free_waiting(w);
}

// A call that could not be sent: error says why.
void fail_call(dbus_proxy *p, waiting_call *w, const GError *error)
{
	if (w->closure.reporting)
		w->closure.reporting(w->closure.user_data, nullptr, error);
	else
		debug_output(DEBUG_WARNING, 0, "DBus proxy async call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, error->message);
	free_waiting(w);
}

// A call that waited for a proxy that could not be made.
void fail_waiting(dbus_proxy *p, waiting_call *w)
{
	if (w->closure.reporting) {
		GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
		                            "no connection to service %s", p->bus_name);
		fail_call(p, w, error);
		g_error_free(error);
		return;
	}
	debug_output(DEBUG_WARNING, 0, "DBus proxy async call to bus %s, object %s failed %s\n", p->bus_name,
	             p->object_path, "(no connection)");
	free_waiting(w);
}

// Sends what waited for the proxy, in order; a user's callback may start
// another proxy, and the rest then waits for that one, as it waits while the
// bus starts the service for one of them.
void flush_waiting(dbus_proxy *p)
{
	if (!p->proxy && !g_queue_is_empty(&p->waiting))
		debug_output(DEBUG_ERROR, 0, "DBus proxy: connection to service %s is down\n", p->bus_name);
	proxy_ref *ref = ref_take(p->ref);
	while (ref->proxy && p->building == BUILD_NONE && !p->starting && !g_queue_is_empty(&p->waiting)) {
		auto *w = static_cast<waiting_call *>(g_queue_pop_head(&p->waiting));
		if (p->told_ahead)
			p->told_ahead--;
		if (p->proxy)
			send_now(p, w);
		else
			fail_waiting(p, w);
	}
	ref_release(ref);
}

// While no owner is known, a call asks the bus to start the service: the bus
// answers StartServiceByName once the name has an owner (at once when it
// has one), GetNameOwner then names that owner, and the call goes there.
// Nothing waits for the answers, each given the call's own time. Where the
// bus cannot start the service (ServiceUnknown), or it did not come up in
// that time, the call fails as one that found no service
// (G_DBUS_ERROR_SERVICE_UNKNOWN, or NAME_HAS_NO_OWNER when the owner went
// again before the bus named it): nothing was sent.
struct start_closure {
	proxy_ref *ref;
	waiting_call *w;
};

// The bus's word that a call's destination is not on the bus.
bool owner_gone(const GError *error)
{
	return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
}

void route_failed(dbus_proxy *p, waiting_call *w, const GError *error)
{
	p->starting = 0;
	GError *none = nullptr;
	if (!owner_gone(error))
		none = g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "the bus did not start %s: %s",
		                   p->bus_name, error->message);
	proxy_ref *ref = ref_take(p->ref);
	fail_call(p, w, none ? none : error);
	if (none)
		g_error_free(none);
	// The calls that waited try for themselves.
	if (ref->proxy)
		flush_waiting(p);
	ref_release(ref);
}

void owner_learned(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *s = static_cast<start_closure *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
	dbus_proxy *p = s->ref->proxy;
	if (!p) {
		free_waiting(s->w);
	} else if (!reply) {
		route_failed(p, s->w, error);
	} else {
		waiting_call *w = s->w;
		g_variant_get(reply, "(s)", &w->learned);
		p->starting = 0;
		// Ahead of the calls made meanwhile; what the user sent on hearing
		// of the owner goes first, as it does whenever an owner is news.
		g_queue_push_nth(&p->waiting, w, (gint)MIN(p->told_ahead, (guint)G_MAXINT));
		proxy_ref *ref = ref_take(p->ref);
		char *owner = g_strdup(w->learned);
		if (found_owner(p, owner) && ref->proxy)
			flush_waiting(p);
		g_free(owner);
		ref_release(ref);
	}
	if (reply)
		g_variant_unref(reply);
	g_clear_error(&error);
	ref_release(s->ref);
	g_free(s);
}

void service_started(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *s = static_cast<start_closure *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
	if (reply)
		g_variant_unref(reply);
	dbus_proxy *p = s->ref->proxy;
	if (p && !error) {
		p->ops->ask_bus(G_DBUS_CONNECTION(source), "GetNameOwner", g_variant_new("(s)", p->bus_name),
		                G_VARIANT_TYPE("(s)"), s->w->timeout_ms, owner_learned, s);
		return;
	}
	if (p)
		route_failed(p, s->w, error);
	else
		free_waiting(s->w);
	g_clear_error(&error);
	ref_release(s->ref);
	g_free(s);
}

void start_service(dbus_proxy *p, waiting_call *w)
{
	p->starting = 1;
	auto *s = g_new0(start_closure, 1);
	s->ref = ref_take(p->ref);
	s->w = w;
	p->ops->ask_bus(g_dbus_proxy_get_connection(p->proxy), "StartServiceByName",
	                g_variant_new("(su)", p->bus_name, 0u), G_VARIANT_TYPE("(u)"), w->timeout_ms,
	                service_started, s);
}

// A proxy made, or (null) one that could not be: the owner it finds, the
// first proxy's news, then what waited for it.
void proxy_made(dbus_proxy *p, GDBusProxy *proxy)
{
	p->building = BUILD_NONE;
	proxy_ref *ref = ref_take(p->ref);
	if (proxy) {
		adopt_proxy(p, proxy);
		// A later proxy may find an owner that came up without the wrapper
		// hearing the name change hands (its old proxy was gone by then);
		// one that finds none clears the owner found before it (by an
		// answer or the bus's word), which is news again when it comes
		// back.
		char *owner = p->ops->get_name_owner(proxy);
		found_owner(p, owner);
		g_free(owner);
	} else {
		// No bus: the old proxy is no use either. A bus that could not be
		// reached was said once for every wrapper, with its reason.
		drop_proxy(p);
		if (!bus.said_unreachable)
			debug_output(DEBUG_WARNING, 0,
			             "%s, DBus API: could not create proxy connection to %s: %s\n",
			             "real_dbus_proxy_new_async_callback", p->bus_name, p->object_path);
	}
	if (ref->proxy) {
		p->heard = 1;
		// Only the first proxy's.
		dbus_proxy_ready_fn ready = p->ready_fn;
		p->ready_fn = nullptr;
		if (ready)
			ready(p, p->ready_data);
	}
	if (ref->proxy)
		flush_waiting(p);
	ref_release(ref);
}

struct new_closure {
	proxy_ref *ref;
	GDBusProxy *(*finish)(GAsyncResult *result, GError **error);
};

void real_dbus_proxy_new_async_callback(GObject *, GAsyncResult *result, gpointer data)
{
	auto *c = static_cast<new_closure *>(data);
	dbus_proxy *p = c->ref->proxy;
	GError *error = nullptr;
	GDBusProxy *proxy = c->finish(result, &error);
	g_clear_error(&error);
	if (p)
		proxy_made(p, proxy);
	else if (proxy)
		g_object_unref(proxy);
	ref_release(c->ref);
	g_free(c);
}

void begin_build(dbus_proxy *p)
{
	p->building = BUILD_UNDER_WAY;
	auto *c = g_new0(new_closure, 1);
	c->ref = ref_take(p->ref);
	c->finish = p->ops->new_finish;
	p->ops->new_for_bus(proxy_flags, p->bus_name, p->object_path, p->interface_name,
	                    real_dbus_proxy_new_async_callback, c);
}

// Makes a proxy in the background, once the bus connection is there; the
// old one serves (its owner watch included) until the new one is there.
void start_proxy(dbus_proxy *p)
{
	if (p->building != BUILD_NONE)
		return;
	if (!bus.connection) {
		p->building = BUILD_WAITS_FOR_BUS;
		take_bus();
		return;
	}
	begin_build(p);
}

// Whether a call can go now: a proxy is there, no call failed since, and the
// service has the owner the user talks to. Otherwise a new proxy is started
// (once) and the call must wait for it; while the bus starts the service for
// a call, the calls after it wait for that.
bool ready_to_send(dbus_proxy *p)
{
	if (p->building != BUILD_NONE || p->starting)
		return false;
	char *owner = p->proxy ? p->ops->get_name_owner(p->proxy) : nullptr;
	bool keep = p->connected && p->proxy && same_owner(owner, p->owner);
	g_free(owner);
	if (!keep)
		start_proxy(p);
	return keep;
}

void dispatch_signal(GDBusConnection *, const char *, const char *, const char *, const char *signal_name,
                     GVariant *parameters, gpointer data);

void subscribe_on(dbus_proxy *p, subscription *s, GDBusConnection *connection)
{
	s->connection = connection;
	s->id = p->ops->signal_subscribe(connection, p->bus_name, p->interface_name, s->signal_name,
	                                 p->object_path, dispatch_signal, s);
}

// The subscriptions asked for before the bus connection was there.
void subscribe_waiting(dbus_proxy *p)
{
	GDBusConnection *connection = nullptr;
	for (GList *l = p->subscriptions; l; l = l->next) {
		auto *s = static_cast<subscription *>(l->data);
		if (s->connection)
			continue;
		if (!connection && !(connection = p->ops->get_bus(nullptr)))
			return;
		subscribe_on(p, s, static_cast<GDBusConnection *>(g_object_ref(connection)));
	}
	if (connection)
		g_object_unref(connection);
}

void end_subscription(dbus_proxy *p, subscription *s)
{
	if (s->connection) {
		p->ops->signal_unsubscribe(s->connection, s->id);
		g_object_unref(s->connection);
	}
	g_free(s->user_data);
	g_free(s);
}

// Each subscription delivers to its own entry: walking the list by name
// would hand one signal to the newest entry once per subscription of that
// name and never to the others. The bus calls no subscription after it was
// removed, so the entry is alive whenever this runs.
void dispatch_signal(GDBusConnection *, const char *, const char *, const char *, const char *signal_name,
                     GVariant *parameters, gpointer data)
{
	auto *s = static_cast<subscription *>(data);
	if (strcmp(s->signal_name, signal_name) == 0)
		s->callback(signal_name, parameters, s->user_data);
}

GDBusMessage *catch_answer(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer);

void adopt_bus(GDBusConnection *connection)
{
	// A request made before the front-end closed the connection at its
	// stop (and the module let go of it) is answered with the closed one:
	// kept, it would be handed out again for good. The next use takes the
	// bus anew.
	if (bus.connection || g_dbus_connection_is_closed(connection)) {
		g_object_unref(connection);
		return;
	}
	bus.connection = connection;
	bus.filter = g_dbus_connection_add_filter(connection, catch_answer, nullptr, nullptr);
	if (bus.said_unreachable)
		debug_output(DEBUG_INFO, 0, "DBus proxy: connected to the bus\n");
	bus.said_unreachable = false;
	// Nothing here calls a user: a proxy is only started.
	for (GList *l = bus.wrappers; l; l = l->next) {
		auto *p = static_cast<dbus_proxy *>(l->data);
		subscribe_waiting(p);
		if (p->building == BUILD_WAITS_FOR_BUS)
			begin_build(p);
	}
}

// No bus to be had for now: what waited for a proxy fails as it would have
// had the proxy not been made. The next use tries again.
void bus_unreachable(const GError *error)
{
	if (!bus.said_unreachable)
		debug_output(DEBUG_WARNING, 0, "DBus proxy: no bus connection: %s\n",
		             error ? error->message : "");
	bus.said_unreachable = true;
	GList *waiting = nullptr;
	for (GList *l = bus.wrappers; l; l = l->next) {
		auto *p = static_cast<dbus_proxy *>(l->data);
		if (p->building == BUILD_WAITS_FOR_BUS)
			waiting = g_list_prepend(waiting, ref_take(p->ref));
	}
	for (GList *l = waiting; l; l = l->next) {
		auto *ref = static_cast<proxy_ref *>(l->data);
		if (ref->proxy && ref->proxy->building == BUILD_WAITS_FOR_BUS)
			proxy_made(ref->proxy, nullptr);
		ref_release(ref);
	}
	g_list_free(waiting);
}

// A start-up wait's own request for the connection (dbus_proxy_wait_for_bus).
struct start_wait {
	GMainContext *context; // the one its answer comes in; nothing else runs it
	GDBusConnection *connection;
	GError *error;
	bool done;
};

void start_wait_done(GObject *, GAsyncResult *result, gpointer data)
{
	auto *s = static_cast<start_wait *>(data);
	s->connection = g_bus_get_finish(result, &s->error);
	s->done = true;
}

void start_wait_free(start_wait *s)
{
	if (s->connection)
		g_object_unref(s->connection);
	g_clear_error(&s->error);
	g_main_context_unref(s->context);
	g_free(s);
}

// Takes the answers of the start-up waits that ran out, in their own
// contexts, and frees each wait once it has its answer: the request's task
// lets go of the context then, and the wait's reference is the last.
void reap_start_waits(void)
{
	for (GList *l = bus.abandoned_waits, *next; l; l = next) {
		next = l->next;
		auto *s = static_cast<start_wait *>(l->data);
		while (!s->done && g_main_context_iteration(s->context, FALSE))
			;
		if (!s->done)
			continue;
		bus.abandoned_waits = g_list_delete_link(bus.abandoned_waits, l);
		start_wait_free(s);
	}
}

gboolean reap_later(gpointer)
{
	reap_start_waits();
	if (bus.abandoned_waits)
		return G_SOURCE_CONTINUE;
	bus.reaper = 0;
	return G_SOURCE_REMOVE;
}

void bus_taken(GObject *, GAsyncResult *result, gpointer)
{
	GError *error = nullptr;
	GDBusConnection *connection = g_bus_get_finish(result, &error);
	bus.taking = false;
	if (connection)
		adopt_bus(connection);
	else
		bus_unreachable(error);
	g_clear_error(&error);
	// A start-up wait that ran out asked for this same connection, so its
	// answer is on its way too: from GDBus's worker threads, which may hand
	// it on a little after this one. Until then it is looked for now and
	// then, never waited for.
	reap_start_waits();
	if (bus.abandoned_waits && !bus.reaper)
		bus.reaper = g_timeout_add(10, reap_later, nullptr);
}

// On GDBus's worker thread, for every message: an answer a caller waits for
// is handed to it; everything goes on as it came.
GDBusMessage *catch_answer(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
	if (!incoming)
		return message;
	GDBusMessageType type = g_dbus_message_get_message_type(message);
	if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
		return message;
	gpointer key = GUINT_TO_POINTER(g_dbus_message_get_reply_serial(message));
	std::lock_guard<std::mutex> hold(answers.lock);
	auto *w =
	    answers.wanted ? static_cast<waited_call *>(g_hash_table_lookup(answers.wanted, key)) : nullptr;
	if (w) {
		w->answer = static_cast<GDBusMessage *>(g_object_ref(message));
		g_hash_table_remove(answers.wanted, key);
		answers.arrived.notify_all();
	}
	return message;
}

// The reply tuple of an answer, or (null) its error; who sent it.
GVariant *answer_reply(GDBusMessage *answer, GError **error, char **sender)
{
	if (g_dbus_message_to_gerror(answer, error))
		return nullptr;
	GVariant *body = g_dbus_message_get_body(answer);
	GVariant *reply = body ? g_variant_ref(body) : g_variant_new_tuple(nullptr, 0);
	g_variant_ref_sink(reply);
	if (sender)
		*sender = g_strdup(g_dbus_message_get_sender(answer));
	return reply;
}

void waited_free(waited_call *w)
{
	if (w->reply)
		g_variant_unref(w->reply);
	g_clear_error(&w->error);
	g_free(w->sender);
	ref_release(w->ref);
	g_free(w->to);
	g_object_unref(w->cancellable);
	g_free(w);
}

// What came from an owner that no longer holds the name says nothing of the
// service: the caller hears only that.
void drop_answer(waited_call *w)
{
	g_clear_pointer(&w->reply, g_variant_unref);
	g_clear_pointer(&w->sender, g_free);
	g_clear_error(&w->error);
	g_set_error(&w->error, G_IO_ERROR, G_IO_ERROR_CANCELLED,
	            "dropped: %s no longer holds the service's name", w->to);
}

// Hands on the answers that came after their wait, in the order they came,
// up to one whose error waits for the bus's word on its owner. done may free
// the wrapper, and the answers not handed on with it.
void hand_on_answers(dbus_proxy *p)
{
	proxy_ref *ref = ref_take(p->ref);
	while (ref->proxy && !g_queue_is_empty(&p->settling)) {
		auto *w = static_cast<waited_call *>(g_queue_peek_head(&p->settling));
		if (w->confirming)
			break;
		g_queue_pop_head(&p->settling);
		GVariant *reply = w->reply;
		w->reply = nullptr;
		w->done(w->user_data, reply, reply ? nullptr : w->error, w->sender);
		waited_free(w);
	}
	ref_release(ref);
}

// The bus's word on the owner an error came from. One the name has no more
// (none has it, or another does) failed for that alone; a bus that could
// not say leaves the error as it came.
void owner_confirmed(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *w = static_cast<waited_call *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
	char *owner = nullptr;
	if (reply) {
		g_variant_get(reply, "(s)", &owner);
		g_variant_unref(reply);
	}
	dbus_proxy *p = w->ref->proxy;
	if (!p) {
		// The wrapper went meanwhile, and left the record to this.
		waited_free(w);
	} else {
		p->owed = g_list_remove(p->owed, w);
		w->confirming = false;
		if (w->dropped || (owner && !same_owner(owner, w->to)) ||
		    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
			drop_answer(w);
		hand_on_answers(p);
	}
	g_free(owner);
	g_clear_error(&error);
}

// An error from an owner that no longer holds the name says nothing of the
// service: the bus answers so (NoReply) for an owner that died, once the
// name went with it, and the next owner is asked by whoever watches the
// owner. The wrapper has heard of the name's loss by then as a rule; while
// it still counts that owner as the name's, the bus is asked, and the error
// (and what comes after it) waits for its word. Owed answers stay owed while
// the owner is away and back: only an error is weighed.
void weigh_error(dbus_proxy *p, waited_call *w, GDBusConnection *connection)
{
	if (!same_owner(p->owner, w->to)) {
		drop_answer(w);
		return;
	}
	w->confirming = true;
	// Another owner found meanwhile drops it as any owed answer.
	p->owed = g_list_prepend(p->owed, w);
	p->ops->ask_bus(connection, "GetNameOwner", g_variant_new("(s)", p->bus_name), G_VARIANT_TYPE("(s)"),
	                DBUS_PROXY_WAIT_MS, owner_confirmed, w);
}

// GDBus's completion of a waited call, on the main loop: after the caller's
// wait, so that only an answer it did not have is handed on.
void call_answered(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *w = static_cast<waited_call *>(data);
	GError *error = nullptr;
	GDBusMessage *answer =
	    g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
	{
		std::lock_guard<std::mutex> hold(answers.lock);
		if (answers.wanted)
			g_hash_table_remove(answers.wanted, GUINT_TO_POINTER(w->serial));
	}
	dbus_proxy *p = w->ref->proxy;
	if (p)
		p->owed = g_list_remove(p->owed, w);
	if (w->taken || !w->done || !p) {
		if (answer)
			g_object_unref(answer);
		g_clear_error(&error);
		waited_free(w);
		return;
	}
	if (answer)
		w->reply = answer_reply(answer, &error, &w->sender);
	w->error = error;
	if (w->dropped)
		drop_answer(w); // whatever came is the old owner's
	else if (!w->reply)
		weigh_error(p, w, G_DBUS_CONNECTION(source));
	if (answer)
		g_object_unref(answer);
	g_queue_push_tail(&p->settling, w);
	hand_on_answers(p);
}

// Sends the call (to the unique name to, with done) and waits until its
// answer or the deadline, without running any main context. An answer that
// comes after goes to done (when set) from the main loop: *owed then.
GVariant *send_and_wait(dbus_proxy *p, GDBusConnection *connection, GDBusMessage *call, const char *to,
                        int64_t left_us, dbus_proxy_answer_fn done, void *user_data, char **sender,
                        bool *owed, GError **error)
{
	g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
	// An answer that may come after the wait is taken whenever it comes, or
	// until its owner gives up the name to another (drop_owed_elsewhere):
	// GDBus itself gives up on it never (the bus answers for an owner that
	// leaves the bus).
	int timeout_ms = done ? G_MAXINT : (int)MIN((left_us + 999) / 1000, (int64_t)DBUS_PROXY_WAIT_MS);
	auto *w = g_new0(waited_call, 1);
	w->ref = ref_take(p->ref);
	w->done = done;
	w->user_data = user_data;
	w->cancellable = done ? g_cancellable_new() : G_CANCELLABLE(g_object_ref(p->cancellable));
	auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MAX(left_us, 0));

	// The lock is held from the send until the serial is wanted, so that an
	// answer cannot slip past catch_answer.
	std::unique_lock<std::mutex> hold(answers.lock);
	if (!answers.wanted)
		answers.wanted = g_hash_table_new(nullptr, nullptr);
	p->ops->send(connection, call, timeout_ms, w->cancellable, &w->serial, call_answered, w);
	if (w->serial) {
		g_hash_table_insert(answers.wanted, GUINT_TO_POINTER(w->serial), w);
		answers.arrived.wait_until(hold, end, [w] { return w->answer != nullptr; });
		g_hash_table_remove(answers.wanted, GUINT_TO_POINTER(w->serial));
	}
	GDBusMessage *answer = w->answer;
	w->answer = nullptr;
	hold.unlock();

	GVariant *reply = nullptr;
	if (answer) {
		reply = answer_reply(answer, error, sender);
		g_object_unref(answer);
	} else if (!w->serial) {
		g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the call could not be sent");
	} else {
		g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
		*owed = done != nullptr;
	}
	// GDBus's completion still comes, and frees the record.
	w->taken = !*owed;
	if (*owed) {
		w->to = g_strdup(to);
		p->owed = g_list_prepend(p->owed, w);
	}
	return reply;
}

// The unique name that owns the service's name, asked of the bus within the
// caller's wait; null (error set) when none does, or the bus did not say in
// time.
char *ask_owner(dbus_proxy *p, GDBusConnection *connection, int64_t left_us, GError **error)
{
	if (left_us <= 0) {
		g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
		                    "no owner known, and no time left to ask the bus");
		return nullptr;
	}
	GDBusMessage *ask = g_dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
	                                                   "org.freedesktop.DBus", "GetNameOwner");
	g_dbus_message_set_body(ask, g_variant_new("(s)", p->bus_name));
	bool owed = false;
	GVariant *reply =
	    send_and_wait(p, connection, ask, nullptr, left_us, nullptr, nullptr, nullptr, &owed, error);
	g_object_unref(ask);
	char *owner = nullptr;
	if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)")))
		g_variant_get(reply, "(s)", &owner);
	else if (reply)
		g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the bus named the owner as '%s'",
		            g_variant_get_type_string(reply));
	if (reply)
		g_variant_unref(reply);
	return owner;
}

// The bounded call: on the bus, so that it needs no proxy; the wrapper still
// makes a new proxy in the background when it should, so that a new owner is
// found and told. Without done, to the service's name: an answer after the
// deadline is dropped. With done, the call is sent even when no time is
// left, and an answer after the deadline is owed to it: by the unique name
// it went to, the owner as the wrapper knows it or, when it knows none, as
// the bus names it within the same wait. So a new owner never got it, and
// the wait for the old one's answer ends once the name is another's.
// *to_out (optional) gets that unique name when the answer is owed.
GVariant *call_until(dbus_proxy *p, const char *interface_name, const char *method, GVariant *parameters,
                     int64_t *deadline, dbus_proxy_answer_fn done, void *user_data, char **sender_out,
                     bool *owed_out, GError **error_out, char **to_out = nullptr)
{
	ready_to_send(p);
	GError *error = nullptr;
	GVariant *reply = nullptr;
	char *sender = nullptr;
	bool owed = false;
	GDBusConnection *connection = p->ops->get_bus(&error);
	int64_t left = *deadline - p->ops->now_us();
	if (!connection) {
		if (!error)
			g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
			                    "not connected yet");
	} else if (g_dbus_connection_is_closed(connection)) {
		g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the bus connection is closed");
	} else if (left <= 0 && !done) {
		g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time left of its wait");
	} else {
		char *to = done ? dbus_proxy_get_name_owner(p) : nullptr;
		for (bool asked = false;; asked = true) {
			if (done && !to) {
				to = ask_owner(p, connection, *deadline - p->ops->now_us(), &error);
				// Before the first proxy is there, the owner the user
				// talks to is the one the bus names.
				if (to && !p->heard)
					found_owner(p, to);
				left = *deadline - p->ops->now_us();
				if (!to)
					break;
			}
			GDBusMessage *call = g_dbus_message_new_method_call(
			    to ? to : p->bus_name, p->object_path, interface_name, method);
			if (parameters)
				g_dbus_message_set_body(call, parameters);
			reply = send_and_wait(p, connection, call, to, left, done, user_data, &sender, &owed,
			                      &error);
			g_object_unref(call);
			// The owner the wrapper knew has left the bus, and the main
			// loop has not told it yet: the call reached nobody, and goes
			// to the owner the bus names now.
			if (!done || asked || !owner_gone(error))
				break;
			g_clear_error(&error);
			g_clear_pointer(&to, g_free);
		}
		if (owed && to_out)
			*to_out = to;
		else
			g_free(to);
	}
	if (connection)
		g_object_unref(connection);
	// Before the first proxy is there, the owner the user talks to is the
	// one that answers.
	if (reply && !p->heard)
		found_owner(p, sender);
	if (owed)
		debug_output(
		    DEBUG_WARNING, 0,
		    "DBus proxy call to bus %s, object %s got no answer within its wait; taken when it "
		    "comes\n",
		    p->bus_name, p->object_path);
	else if (!reply)
		debug_output(DEBUG_WARNING, 0, "DBus proxy call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, error ? error->message : "");
	if (!reply && breaks_proxy(error))
		p->connected = 0;
	if (sender_out)
		*sender_out = sender;
	else
		g_free(sender);
	*owed_out = owed;
	if (error_out && error)
		g_propagate_error(error_out, error);
	else
		g_clear_error(&error);
	return reply;
}

int start_call(struct dbus_proxy *proxy, const char *destination, const char *method, GVariant *parameters,
               int timeout_ms, call_closure closure)
{
	if (parameters)
		g_variant_ref_sink(parameters);
	int made = proxy && method;
	if (made) {
		auto *w = g_new0(waiting_call, 1);
		w->method = g_strdup(method);
		w->to = g_strdup(destination);
		w->parameters = parameters ? g_variant_ref(parameters) : nullptr;
		w->timeout_ms = timeout_ms;
		w->closure = closure;
		if (ready_to_send(proxy))
			send_now(proxy, w);
		else
			g_queue_push_tail(&proxy->waiting, w);
	}
	if (parameters)
		g_variant_unref(parameters);
	return made;
}

struct dbus_proxy *wrapper_new(const char *bus_name, const char *object_path, const char *interface_name,
                               dbus_proxy_ready_fn callback, void *user_data)
{
	dbus_proxy *p = g_new0(dbus_proxy, 1);
	p->bus_name = g_strdup(bus_name);
	p->object_path = g_strdup(object_path);
	p->interface_name = g_strdup(interface_name);
	p->ops = static_cast<dbus_proxy_ops *>(g_memdup2(&default_ops, sizeof(default_ops)));
	p->ref = g_new0(proxy_ref, 1);
	p->ref->proxy = p;
	p->ref->count = 1;
	p->cancellable = g_cancellable_new();
	p->ready_fn = callback;
	p->ready_data = user_data;
	g_queue_init(&p->waiting);
	g_queue_init(&p->settling);
	bus.wrappers = g_list_prepend(bus.wrappers, p);
	start_proxy(p);
	return p;
}

// A bounded call's answer handed to its caller as the locals of
// dbus_proxy_call_sync_until.
struct sync_answer {
	GVariant *reply;
	GError *error;
};

} // namespace

bool dbus_proxy_no_reply(const GError *error)
{
	return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

struct dbus_proxy *dbus_proxy_new(const char *bus_name, const char *object_path, const char *interface_name)
{
	return wrapper_new(bus_name, object_path, interface_name, nullptr, nullptr);
}

struct dbus_proxy *dbus_proxy_new_async(const char *bus_name, const char *object_path,
                                        const char *interface_name, dbus_proxy_ready_fn callback,
                                        void *user_data)
{
	return wrapper_new(bus_name, object_path, interface_name, callback, user_data);
}

void dbus_proxy_free(struct dbus_proxy *proxy)
{
	if (!proxy)
		return;
	bus.wrappers = g_list_remove(bus.wrappers, proxy);
	proxy->ref->proxy = nullptr;
	ref_release(proxy->ref);
	g_cancellable_cancel(proxy->cancellable);
	g_object_unref(proxy->cancellable);
	for (GList *l = proxy->owed; l; l = l->next)
		g_cancellable_cancel(static_cast<waited_call *>(l->data)->cancellable);
	g_list_free(proxy->owed);
	// Answers nobody takes now; one that waits for the bus's word on its
	// owner is freed when the word comes.
	while (!g_queue_is_empty(&proxy->settling)) {
		auto *w = static_cast<waited_call *>(g_queue_pop_head(&proxy->settling));
		if (!w->confirming)
			waited_free(w);
	}
	for (GList *l = proxy->subscriptions; l; l = l->next)
		end_subscription(proxy, static_cast<subscription *>(l->data));
	g_list_free(proxy->subscriptions);
	// Calls that never left call nobody, as those in flight do not.
	while (!g_queue_is_empty(&proxy->waiting))
		free_waiting(static_cast<waiting_call *>(g_queue_pop_head(&proxy->waiting)));
	drop_proxy(proxy);
	g_free(proxy->owner);
	g_free(proxy->bus_name);
	g_free(proxy->object_path);
	g_free(proxy->interface_name);
	g_free(proxy->ops);
	g_free(proxy);
}

namespace
{

gboolean flag_over(gpointer data)
{
	*static_cast<bool *>(data) = true;
	return G_SOURCE_REMOVE;
}

} // namespace

bool dbus_run_context_until(GMainContext *context, const bool *done, int timeout_ms)
{
	bool over = false;
	GSource *timer = g_timeout_source_new((guint)MAX(timeout_ms, 0));
	g_source_set_callback(timer, flag_over, &over, nullptr);
	g_source_attach(timer, context);
	while (!*done && !over)
		g_main_context_iteration(context, TRUE);
	g_source_destroy(timer);
	g_source_unref(timer);
	return *done;
}

int dbus_proxy_wait_for_bus(int timeout_ms, GError **error)
{
	if (bus.connection)
		return 1;
	take_bus();
	// A second request for the same connection, answered in a context of
	// its own: the one in the background answers in the default context,
	// which must not run here.
	auto *s = g_new0(start_wait, 1);
	s->context = g_main_context_new();
	g_main_context_push_thread_default(s->context);
	g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, start_wait_done, s);
	dbus_run_context_until(s->context, &s->done, timeout_ms);
	g_main_context_pop_thread_default(s->context);
	if (!s->done) {
		// Its answer still comes in its context, which nothing runs but
		// bus_taken: once the background request is answered, that takes
		// this one's answer there and frees the wait, its task and the
		// context. Should the bus never come, they stay listed.
		bus.abandoned_waits = g_list_prepend(bus.abandoned_waits, s);
		return 0;
	}
	if (s->connection) {
		adopt_bus(s->connection);
		s->connection = nullptr;
	} else if (s->error && error) {
		// The caller says why: the background request, which fails the
		// same way, says it no more.
		bus.said_unreachable = true;
		// GLib's message names no address: say which bus could not be had.
		// For the system bus GLib reads it from the environment or takes
		// the default path: nothing is asked of any bus, nothing waits.
		char *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
		g_prefix_error(&s->error, "%s: ", address ? address : "the system bus");
		g_free(address);
		g_propagate_error(error, s->error);
		s->error = nullptr;
	}
	start_wait_free(s);
	return bus.connection != nullptr;
}

void dbus_proxy_forget_bus(void)
{
	if (!bus.connection)
		return;
	g_dbus_connection_remove_filter(bus.connection, bus.filter);
	g_clear_object(&bus.connection);
	bus.filter = 0;
}

int64_t dbus_proxy_deadline(struct dbus_proxy *proxy)
{
	const dbus_proxy_ops *ops = proxy ? proxy->ops : &default_ops;
	return ops->now_us() + (int64_t)DBUS_PROXY_WAIT_MS * 1000;
}

GVariant *dbus_proxy_call_sync_until(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                                     int64_t *deadline, GError **error)
{
	if (parameters)
		g_variant_ref_sink(parameters);
	GVariant *reply = nullptr;
	bool owed = false;
	if (proxy && method && deadline)
		reply = call_until(proxy, proxy->interface_name, method, parameters, deadline, nullptr,
		                   nullptr, nullptr, &owed, error);
	if (parameters)
		g_variant_unref(parameters);
	return reply;
}

GVariant *dbus_proxy_call_sync(struct dbus_proxy *proxy, const char *method, GVariant *parameters)
{
	int64_t deadline = dbus_proxy_deadline(proxy);
	return dbus_proxy_call_sync_until(proxy, method, parameters, &deadline, nullptr);
}

namespace
{

int call_waiting(struct dbus_proxy *proxy, const char *interface_name, const char *method,
                 GVariant *parameters, int64_t *deadline, dbus_proxy_answer_fn done, void *user_data,
                 char **to)
{
	if (parameters)
		g_variant_ref_sink(parameters);
	GError *error = nullptr;
	char *sender = nullptr;
	bool owed = false;
	GVariant *reply = call_until(proxy, interface_name, method, parameters, deadline, done, user_data,
	                             &sender, &owed, &error, to);
	if (parameters)
		g_variant_unref(parameters);
	if (!owed)
		done(user_data, reply, reply ? nullptr : error, sender);
	g_clear_error(&error);
	g_free(sender);
	return owed ? 0 : 1;
}

} // namespace

int dbus_proxy_call_waiting(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                            int64_t *deadline, dbus_proxy_answer_fn done, void *user_data, char **to)
{
	if (!proxy || !method || !deadline || !done) {
		if (parameters)
			g_variant_unref(g_variant_ref_sink(parameters));
		return 1;
	}
	return call_waiting(proxy, proxy->interface_name, method, parameters, deadline, done, user_data, to);
}

GVariant *dbus_proxy_get_property(struct dbus_proxy *proxy, const char *name)
{
	if (!proxy || !name)
		return nullptr;
	int64_t deadline = dbus_proxy_deadline(proxy);
	GVariant *parameters = g_variant_ref_sink(g_variant_new("(ss)", proxy->interface_name, name));
	bool owed = false;
	GVariant *reply = call_until(proxy, "org.freedesktop.DBus.Properties", "Get", parameters, &deadline,
	                             nullptr, nullptr, nullptr, &owed, nullptr);
	g_variant_unref(parameters);
	GVariant *value = nullptr;
	if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
		g_variant_get(reply, "(v)", &value);
	if (reply)
		g_variant_unref(reply);
	return value;
}

int dbus_proxy_get_property_later(struct dbus_proxy *proxy, const char *name, dbus_proxy_answer_fn done,
                                  void *user_data)
{
	if (!proxy || !name || !done)
		return 1;
	int64_t now = proxy->ops->now_us();
	return call_waiting(proxy, "org.freedesktop.DBus.Properties", "Get",
	                    g_variant_new("(ss)", proxy->interface_name, name), &now, done, user_data,
	                    nullptr);
}

void dbus_proxy_call(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                     dbus_proxy_reply_fn callback, void *user_data)
{
	start_call(proxy, nullptr, method, parameters, -1,
	           {nullptr, nullptr, nullptr, callback, nullptr, nullptr, user_data});
}

int dbus_proxy_call_reporting(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                              int timeout_ms, dbus_proxy_result_fn callback, dbus_proxy_sent_fn sent,
                              void *user_data)
{
	return start_call(proxy, nullptr, method, parameters, timeout_ms,
	                  {nullptr, nullptr, nullptr, nullptr, callback, sent, user_data});
}

int dbus_proxy_call_reporting_to(struct dbus_proxy *proxy, const char *destination, const char *method,
                                 GVariant *parameters, int timeout_ms, dbus_proxy_result_fn callback,
                                 dbus_proxy_sent_fn sent, void *user_data)
{
	return start_call(proxy, destination, method, parameters, timeout_ms,
	                  {nullptr, nullptr, nullptr, nullptr, callback, sent, user_data});
}

int dbus_proxy_signal_subscribe(struct dbus_proxy *proxy, const char *signal_name,
                                dbus_proxy_signal_fn callback, void *user_data)
{
	if (!proxy || !signal_name || !callback)
		return 0;
	auto *s = g_new0(subscription, 1);
	s->signal_name = signal_name;
	s->callback = callback;
	s->user_data = user_data;
	proxy->subscriptions = g_list_prepend(proxy->subscriptions, s);
	GDBusConnection *connection = proxy->ops->get_bus(nullptr);
	if (connection)
		subscribe_on(proxy, s, connection);
	return 1;
}

int dbus_proxy_signal_unsubscribe(struct dbus_proxy *proxy, const char *signal_name)
{
	if (!proxy || !signal_name)
		return 0;
	for (GList *l = proxy->subscriptions; l; l = l->next) {
		auto *s = static_cast<subscription *>(l->data);
		if (strcmp(s->signal_name, signal_name) != 0)
			continue;
		proxy->subscriptions = g_list_delete_link(proxy->subscriptions, l);
		end_subscription(proxy, s);
		return 1;
	}
	debug_output(DEBUG_WARNING, 0, "DBus proxy: cannot unregister signal_name %s (nonexisting)\n",
	             signal_name);
	return 0;
}

// The wrapper watches every proxy it makes: the callback is only stored, so
// that a watch asked for before the first proxy exists is not lost.
int dbus_proxy_watch_name_owner(struct dbus_proxy *proxy, dbus_proxy_owner_fn callback, void *user_data)
{
	if (!proxy)
		return 1;
	proxy->owner_fn = callback;
	proxy->owner_data = user_data;
	return 1;
}

int dbus_proxy_unwatch_name_owner(struct dbus_proxy *proxy)
{
	if (!proxy)
		return 1;
	proxy->owner_fn = nullptr;
	proxy->owner_data = nullptr;
	return 1;
}

char *dbus_proxy_get_name_owner(struct dbus_proxy *proxy)
{
	if (!proxy)
		return nullptr;
	if (proxy->proxy)
		return proxy->ops->get_name_owner(proxy->proxy);
	return g_strdup(proxy->owner);
}

int dbus_proxy_is_connected(const struct dbus_proxy *proxy)
{
	return proxy && proxy->connected;
}

struct dbus_proxy_ops *dbus_proxy_get_ops(struct dbus_proxy *proxy)
{
	return proxy ? proxy->ops : nullptr;
}

struct dbus_proxy_ops *dbus_proxy_default_ops(void)
{
	return &default_ops;
}
