#include "dbus_proxy.h"

#include <string.h>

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
	GDBusConnection *connection;
	dbus_proxy_signal_fn callback;
	void *user_data; // owned
};

struct call_closure {
	proxy_ref *ref;
	dbus_proxy_reply_fn callback;
	dbus_proxy_result_fn reporting; // used instead of callback when set
	dbus_proxy_sent_fn sent;
	void *user_data;
};

// A call made while the proxy is being made.
struct waiting_call {
	char *method;
	GVariant *parameters; // a full reference, or null
	int timeout_ms;
	call_closure closure;
};

} // namespace

struct dbus_proxy {
	char *bus_name;
	char *object_path;
	char *interface_name;
	uint8_t connected;
	GDBusProxy *proxy;
	// A proxy is being made; calls wait for it.
	uint8_t building;
	// A proxy was made (or failed to be) once: the owners found from then
	// on are news to the user.
	uint8_t made_once;
	GList *subscriptions; // struct subscription, most recent first
	// The owner when the proxy was made or last changed owner.
	char *name_owner;
	// The owner the user last heard of (or that the first proxy found); null
	// once the name lost its owner, so that any owner after is news.
	char *known_owner;
	gulong owner_handler; // on proxy
	dbus_proxy_owner_fn owner_fn;
	void *owner_data;
	dbus_proxy_ready_fn ready_fn;
	void *ready_data;
	GQueue waiting; // struct waiting_call, in the order made
	// While the owner callback runs: calls it makes that must wait go before
	// this one, the first of those that waited before it began.
	uint8_t telling;
	GList *told_before;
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
const GDBusCallFlags call_flags = G_DBUS_CALL_FLAGS_NO_AUTO_START;

GDBusConnection *op_get_bus(GError **error)
{
	return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
}

// As g_dbus_connection_call_sync, and who answered.
GVariant *op_call_sync(const char *bus_name, const char *object_path, const char *interface_name,
                       const char *method, GVariant *parameters, GDBusCallFlags flags, int timeout_ms,
                       char **sender, GError **error)
{
	GDBusConnection *bus = op_get_bus(error);
	if (!bus)
		return nullptr;
	GDBusMessage *call = g_dbus_message_new_method_call(bus_name, object_path, interface_name, method);
	if (parameters)
		g_dbus_message_set_body(call, parameters);
	if (flags & G_DBUS_CALL_FLAGS_NO_AUTO_START)
		g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
	GDBusMessage *answer = g_dbus_connection_send_message_with_reply_sync(
	    bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr, nullptr, error);
	g_object_unref(call);
	g_object_unref(bus);
	if (!answer)
		return nullptr;
	GVariant *reply = nullptr;
	if (!g_dbus_message_to_gerror(answer, error)) {
		reply = g_dbus_message_get_body(answer);
		reply = reply ? g_variant_ref(reply) : g_variant_new_tuple(nullptr, 0);
		g_variant_ref_sink(reply);
		if (sender)
			*sender = g_strdup(g_dbus_message_get_sender(answer));
	}
	g_object_unref(answer);
	return reply;
}

void op_call(GDBusProxy *proxy, const char *method, GVariant *parameters, GDBusCallFlags flags,
             int timeout_ms, GAsyncReadyCallback done, gpointer data)
{
	g_dbus_proxy_call(proxy, method, parameters, flags, timeout_ms, nullptr, done, data);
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
    op_call_sync,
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

struct dbus_proxy *wrapper_new(const char *bus_name, const char *object_path, const char *interface_name)
{
	dbus_proxy *p = g_new0(dbus_proxy, 1);
	p->bus_name = g_strdup(bus_name);
	p->object_path = g_strdup(object_path);
	p->interface_name = g_strdup(interface_name);
	p->ops = static_cast<dbus_proxy_ops *>(g_memdup2(&default_ops, sizeof(default_ops)));
	p->ref = g_new0(proxy_ref, 1);
	p->ref->proxy = p;
	p->ref->count = 1;
	g_queue_init(&p->waiting);
	return p;
}

void drop_proxy(dbus_proxy *p)
{
	if (p->proxy && p->owner_handler)
		g_signal_handler_disconnect(p->proxy, p->owner_handler);
	p->owner_handler = 0;
	g_clear_object(&p->proxy);
	g_clear_pointer(&p->name_owner, g_free);
	p->connected = 0;
}

// Tells the user of a new owner. The user may free the wrapper from the
// callback: false then.
bool tell_owner(dbus_proxy *p, const char *owner)
{
	set_string(&p->known_owner, owner);
	if (!p->owner_fn)
		return true;
	proxy_ref *ref = ref_take(p->ref);
	p->telling = 1;
	p->told_before = p->waiting.head;
	p->owner_fn(p, p->owner_data);
	bool alive = ref->proxy != nullptr;
	if (alive)
		p->telling = 0;
	ref_release(ref);
	return alive;
}

void owner_changed(GObject *object, GParamSpec *, gpointer data)
{
	auto *p = static_cast<dbus_proxy *>(data);
	char *owner = p->ops->get_name_owner(G_DBUS_PROXY(object));
	if (!owner) {
		// The service went away: whoever owns the name next is new.
		g_clear_pointer(&p->known_owner, g_free);
		return;
	}
	// The proxy follows the name to its new owner by itself.
	set_string(&p->name_owner, owner);
	p->connected = 1;
	bool news = !same_owner(owner, p->known_owner);
	if (news)
		tell_owner(p, owner);
	g_free(owner);
}

void adopt_proxy(dbus_proxy *p, GDBusProxy *proxy)
{
	drop_proxy(p);
	p->proxy = proxy;
	p->connected = 1;
	p->name_owner = p->ops->get_name_owner(proxy);
	p->owner_handler = p->ops->watch_owner(proxy, G_CALLBACK(owner_changed), p);
	if (!p->owner_handler)
		debug_output(DEBUG_ERROR, 0, "Failed to connect to g-name-owner");
}

void call_done(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *c = static_cast<call_closure *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
	dbus_proxy *p = c->ref->proxy;
	// Only a failure of the proxy in use says anything about it, and a reply
	// that did not come in the call's time says nothing: the service may be
	// slow, and a new proxy would hold back the calls after it for nothing.
	bool current = p && (GObject *)p->proxy == source && !dbus_proxy_no_reply(error);
	if (!p) {
		// The wrapper is gone: nobody is left to hand the reply to.
		if (reply)
			g_variant_unref(reply);
	} else if (c->reporting) {
		if (!reply && current)
			p->connected = 0;
		c->reporting(c->user_data, reply, error);
	} else if (!reply) {
		debug_output(DEBUG_WARNING, 0, "DBus proxy async call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, error ? error->message : "");
		if (current)
			p->connected = 0;
	} else if (c->callback) {
		c->callback(c->user_data, reply);
	} else {
		g_variant_unref(reply);
	}
	g_clear_error(&error);
	ref_release(c->ref);
	g_free(c);
}

void free_waiting(waiting_call *w)
{
	g_free(w->method);
	if (w->parameters)
		g_variant_unref(w->parameters);
	g_free(w);
}

void send_now(dbus_proxy *p, waiting_call *w)
{
	auto *c = g_new(call_closure, 1);
	*c = w->closure;
	c->ref = ref_take(p->ref);
	p->ops->call(p->proxy, w->method, w->parameters, call_flags, w->timeout_ms, call_done, c);
	if (w->closure.sent)
		w->closure.sent(w->closure.user_data);
	free_waiting(w);
}

// A call that waited for a proxy that could not be made.
void fail_waiting(dbus_proxy *p, waiting_call *w)
{
	if (w->closure.reporting) {
		GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
		                            "no connection to service %s", p->bus_name);
		w->closure.reporting(w->closure.user_data, nullptr, error);
		g_error_free(error);
	} else {
		debug_output(DEBUG_WARNING, 0, "DBus proxy async call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, "(no connection)");
	}
	free_waiting(w);
}

// Sends what waited for the proxy, in order; a user's callback may start
// another proxy, and the rest then waits for that one.
void flush_waiting(dbus_proxy *p)
{
	if (!p->proxy && !g_queue_is_empty(&p->waiting))
		debug_output(DEBUG_ERROR, 0, "DBus proxy: connection to service %s is down\n", p->bus_name);
	proxy_ref *ref = ref_take(p->ref);
	while (ref->proxy && !p->building && !g_queue_is_empty(&p->waiting)) {
		auto *w = static_cast<waiting_call *>(g_queue_pop_head(&p->waiting));
		if (p->proxy)
			send_now(p, w);
		else
			fail_waiting(p, w);
	}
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
	if (!p) {
		if (proxy)
			g_object_unref(proxy);
		ref_release(c->ref);
		g_free(c);
		return;
	}
	p->building = 0;
	bool first = !p->made_once;
	p->made_once = 1;
	bool alive = true;
	if (proxy) {
		adopt_proxy(p, proxy);
		if (p->name_owner) {
			// The first proxy's owner is whom the user talks to, unless a
			// call answered from another before; a later one may have come
			// up without the wrapper hearing the name change hands (its old
			// proxy was gone by then).
			if (first && !p->known_owner)
				set_string(&p->known_owner, p->name_owner);
			else if (!same_owner(p->name_owner, p->known_owner))
				alive = tell_owner(p, p->name_owner);
		}
	} else {
		// No bus: the old proxy is no use either.
		drop_proxy(p);
		debug_output(DEBUG_WARNING, 0, "%s, DBus API: could not create proxy connection to %s: %s\n",
		             "real_dbus_proxy_new_async_callback", p->bus_name, p->object_path);
	}
	if (alive && first && p->ready_fn) {
		p->ready_fn(p, p->ready_data);
		alive = c->ref->proxy != nullptr;
	}
	if (alive)
		flush_waiting(p);
	ref_release(c->ref);
	g_free(c);
}

// Makes a proxy in the background; the old one serves (its owner watch
// included) until the new one is there.
void start_proxy(dbus_proxy *p)
{
	if (p->building)
		return;
	p->building = 1;
	auto *c = g_new0(new_closure, 1);
	c->ref = ref_take(p->ref);
	c->finish = p->ops->new_finish;
	p->ops->new_for_bus(proxy_flags, p->bus_name, p->object_path, p->interface_name,
	                    real_dbus_proxy_new_async_callback, c);
}

// Whether a call can go now: a proxy is there, no call failed since, and the
// service has the owner the proxy was made for. Otherwise a new proxy is
// started (once) and the call must wait for it.
bool ready_to_send(dbus_proxy *p)
{
	if (p->building)
		return false;
	char *owner = p->proxy ? p->ops->get_name_owner(p->proxy) : nullptr;
	bool keep = p->connected && p->proxy && same_owner(owner, p->name_owner);
	g_free(owner);
	if (!keep)
		start_proxy(p);
	return keep;
}

void dispatch_signal(GDBusConnection *, const char *, const char *, const char *, const char *signal_name,
                     GVariant *parameters, gpointer data);

void end_subscription(dbus_proxy *p, subscription *s)
{
	p->ops->signal_unsubscribe(s->connection, s->id);
	g_object_unref(s->connection);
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

// The bounded call: on the bus, to the service's name, so that it needs no
// proxy; the wrapper still makes a new proxy in the background when it
// should, so that a new owner is found and told.
GVariant *call_until(dbus_proxy *p, const char *interface_name, const char *method, GVariant *parameters,
                     int64_t *deadline, GError **error_out)
{
	ready_to_send(p);
	int64_t left = *deadline - p->ops->now_us();
	GError *error = nullptr;
	GVariant *reply = nullptr;
	if (left <= 0) {
		g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "no time left of its wait");
	} else {
		int timeout_ms = (int)MIN((left + 999) / 1000, (int64_t)DBUS_PROXY_WAIT_MS);
		char *sender = nullptr;
		reply = p->ops->call_sync(p->bus_name, p->object_path, interface_name, method, parameters,
		                          call_flags, timeout_ms, &sender, &error);
		// Before the first proxy is there, the owner the user talks to is
		// the one that answers: a first proxy that finds another is news.
		if (reply && sender && !p->made_once && !p->known_owner)
			p->known_owner = g_strdup(sender);
		g_free(sender);
	}
	if (!reply) {
		debug_output(DEBUG_WARNING, 0, "DBus proxy call to bus %s, object %s failed %s\n",
		             p->bus_name, p->object_path, error ? error->message : "");
		if (left > 0)
			p->connected = 0;
		// A service that did not answer one call of a batch will not answer
		// the next one within what is left.
		if (dbus_proxy_no_reply(error))
			*deadline = p->ops->now_us();
	}
	if (error_out && error)
		g_propagate_error(error_out, error);
	else
		g_clear_error(&error);
	return reply;
}

int start_call(struct dbus_proxy *proxy, const char *method, GVariant *parameters, int timeout_ms,
               call_closure closure)
{
	if (parameters)
		g_variant_ref_sink(parameters);
	int made = proxy && method;
	if (made) {
		auto *w = g_new0(waiting_call, 1);
		w->method = g_strdup(method);
		w->parameters = parameters ? g_variant_ref(parameters) : nullptr;
		w->timeout_ms = timeout_ms;
		w->closure = closure;
		if (ready_to_send(proxy))
			send_now(proxy, w);
		else if (proxy->telling && proxy->told_before)
			g_queue_insert_before(&proxy->waiting, proxy->told_before, w);
		else
			g_queue_push_tail(&proxy->waiting, w);
	}
	if (parameters)
		g_variant_unref(parameters);
	return made;
}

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
	dbus_proxy *p = wrapper_new(bus_name, object_path, interface_name);
	start_proxy(p);
	return p;
}

void dbus_proxy_new_async(const char *bus_name, const char *object_path, const char *interface_name,
                          dbus_proxy_ready_fn callback, void *user_data)
{
	dbus_proxy *p = wrapper_new(bus_name, object_path, interface_name);
	p->ready_fn = callback;
	p->ready_data = user_data;
	start_proxy(p);
}

void dbus_proxy_free(struct dbus_proxy *proxy)
{
	if (!proxy)
		return;
	proxy->ref->proxy = nullptr;
	ref_release(proxy->ref);
	for (GList *l = proxy->subscriptions; l; l = l->next)
		end_subscription(proxy, static_cast<subscription *>(l->data));
	g_list_free(proxy->subscriptions);
	// Calls that never left call nobody, as those in flight do not.
	while (!g_queue_is_empty(&proxy->waiting))
		free_waiting(static_cast<waiting_call *>(g_queue_pop_head(&proxy->waiting)));
	drop_proxy(proxy);
	g_free(proxy->known_owner);
	g_free(proxy->bus_name);
	g_free(proxy->object_path);
	g_free(proxy->interface_name);
	g_free(proxy->ops);
	g_free(proxy);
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
	if (proxy && method && deadline)
		reply = call_until(proxy, proxy->interface_name, method, parameters, deadline, error);
	if (parameters)
		g_variant_unref(parameters);
	return reply;
}

GVariant *dbus_proxy_call_sync(struct dbus_proxy *proxy, const char *method, GVariant *parameters)
{
	int64_t deadline = dbus_proxy_deadline(proxy);
	return dbus_proxy_call_sync_until(proxy, method, parameters, &deadline, nullptr);
}

GVariant *dbus_proxy_get_property(struct dbus_proxy *proxy, const char *name)
{
	if (!proxy || !name)
		return nullptr;
	int64_t deadline = dbus_proxy_deadline(proxy);
	GVariant *parameters = g_variant_ref_sink(g_variant_new("(ss)", proxy->interface_name, name));
	GVariant *reply =
	    call_until(proxy, "org.freedesktop.DBus.Properties", "Get", parameters, &deadline, nullptr);
	g_variant_unref(parameters);
	GVariant *value = nullptr;
	if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
		g_variant_get(reply, "(v)", &value);
	if (reply)
		g_variant_unref(reply);
	return value;
}

void dbus_proxy_call(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                     dbus_proxy_reply_fn callback, void *user_data)
{
	start_call(proxy, method, parameters, -1, {nullptr, callback, nullptr, nullptr, user_data});
}

int dbus_proxy_call_reporting(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                              int timeout_ms, dbus_proxy_result_fn callback, dbus_proxy_sent_fn sent,
                              void *user_data)
{
	return start_call(proxy, method, parameters, timeout_ms,
	                  {nullptr, nullptr, callback, sent, user_data});
}

int dbus_proxy_signal_subscribe(struct dbus_proxy *proxy, const char *signal_name,
                                dbus_proxy_signal_fn callback, void *user_data)
{
	if (!proxy || !signal_name || !callback)
		return 0;
	GError *error = nullptr;
	GDBusConnection *bus = proxy->ops->get_bus(&error);
	if (!bus) {
		debug_output(DEBUG_ERROR, 0, "DBus proxy: connection to service %s is down\n",
		             proxy->bus_name);
		g_clear_error(&error);
		return 0;
	}
	auto *s = g_new0(subscription, 1);
	s->signal_name = signal_name;
	s->callback = callback;
	s->user_data = user_data;
	s->connection = bus;
	s->id = proxy->ops->signal_subscribe(s->connection, proxy->bus_name, proxy->interface_name,
	                                     signal_name, proxy->object_path, dispatch_signal, s);
	proxy->subscriptions = g_list_prepend(proxy->subscriptions, s);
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
	return g_strdup(proxy->known_owner);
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
