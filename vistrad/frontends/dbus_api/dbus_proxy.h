#pragma once
// A client of another service on the system bus that outlives the service:
// it is made even when the service is absent, makes its proxy again when a
// call failed or the service's owner changed, and tells its user each time
// it finds the service with a new owner. For the main thread only.
//
// It never waits on the service nor on the bus daemon. The process's bus
// connection is taken once, in the background, for every wrapper; until it
// is there a call whose answer the caller needs at once fails at once ("not
// connected yet"), signal subscriptions wait for it, and asynchronous calls
// wait with the proxy, which is made once the connection is there. The
// GDBus proxy loads no properties and starts nothing. Asynchronous
// calls go to the unique name that owns the service's name as the proxy
// knows it, as a GDBus proxy's calls do, never to the service's name: while
// no owner is known, the wrapper asks the bus to start the service
// (StartServiceByName, answered once the name has an owner), learns the
// owner (GetNameOwner) and sends the call there, the calls made meanwhile
// following in order; where the bus cannot start it, the call fails with
// org.freedesktop.DBus.Error.ServiceUnknown. They are sent in order once
// the proxy is ready. A call whose answer the caller
// needs at once (dbus_proxy_call_sync, dbus_proxy_call_waiting,
// dbus_proxy_get_property) waits at most DBUS_PROXY_WAIT_MS, runs nothing of
// the main loop meanwhile, never starts the service, and needs no proxy; a
// batch of them can share one deadline. One whose answer is taken when it
// comes after the wait goes to the unique name that owns the service's name
// (asked of the bus within the same wait while the wrapper knows none), and
// that answer is waited for only until the wrapper finds another owner; an
// error for it counts only while that owner holds the name.

#include <gio/gio.h>
#include <stdint.h>

// The longest a caller waits for a service's answer. A service on this bus
// answers in milliseconds; one that takes a second is hung or starting, and
// the main loop (frames, the daemon's own bus) must not wait for it longer.
#define DBUS_PROXY_WAIT_MS 1000

struct dbus_proxy;

typedef void (*dbus_proxy_signal_fn)(const char *signal_name, GVariant *parameters, void *user_data);
typedef void (*dbus_proxy_owner_fn)(struct dbus_proxy *proxy, void *user_data);
typedef void (*dbus_proxy_reply_fn)(void *user_data, GVariant *reply);
// Exactly one of reply (the callback's) and error is set.
typedef void (*dbus_proxy_result_fn)(void *user_data, GVariant *reply, const GError *error);
// As dbus_proxy_result_fn, and the unique name that answered (null with an
// error).
typedef void (*dbus_proxy_answer_fn)(void *user_data, GVariant *reply, const GError *error,
                                     const char *sender);
// owner: the unique name the call went to.
typedef void (*dbus_proxy_sent_fn)(void *user_data, const char *owner);
typedef void (*dbus_proxy_ready_fn)(struct dbus_proxy *proxy, void *user_data);

// The bus operations the wrapper performs; filled with the GDBus calls. A
// wrapper copies the process-wide table (dbus_proxy_default_ops) when it is
// made; tests replace slots in either.
struct dbus_proxy_ops {
	// Sends a call whose answer a caller waits for; *serial gets the
	// call's serial (0 when it could not be sent), done the answer (a
	// GDBusMessage, g_dbus_connection_send_message_with_reply_finish).
	void (*send)(GDBusConnection *bus, GDBusMessage *message, int timeout_ms, GCancellable *cancellable,
	             guint32 *serial, GAsyncReadyCallback done, gpointer data);
	// An asynchronous call to the proxy's object and interface on its
	// connection, at destination: the unique name the wrapper tells the
	// caller it went to. done gets g_dbus_connection_call_finish's source.
	void (*call)(GDBusProxy *proxy, const char *destination, const char *method, GVariant *parameters,
	             GDBusCallFlags flags, int timeout_ms, GAsyncReadyCallback done, gpointer data);
	guint (*signal_subscribe)(GDBusConnection *connection, const char *sender, const char *interface_name,
	                          const char *member, const char *object_path, GDBusSignalCallback callback,
	                          gpointer data);
	void (*signal_unsubscribe)(GDBusConnection *connection, guint id);
	// Starts making a proxy on the system bus; done gets the result, which
	// new_finish turns into the proxy.
	void (*new_for_bus)(GDBusProxyFlags flags, const char *bus_name, const char *object_path,
	                    const char *interface_name, GAsyncReadyCallback done, gpointer data);
	GDBusProxy *(*new_finish)(GAsyncResult *result, GError **error);
	const char *(*get_name)(GDBusProxy *proxy);
	char *(*get_name_owner)(GDBusProxy *proxy);
	// Connects the handler to the proxy's "notify::g-name-owner"; 0 when not.
	gulong (*watch_owner)(GDBusProxy *proxy, GCallback handler, gpointer data);
	// The process's system bus connection (a reference) once it is there;
	// until then null with G_IO_ERROR_NOT_CONNECTED ("not connected yet"),
	// and it is being taken in the background. Never waits.
	GDBusConnection *(*get_bus)(GError **error);
	// The monotonic clock deadlines are counted on, in microseconds.
	int64_t (*now_us)(void);
	// A call to the bus itself (org.freedesktop.DBus: StartServiceByName,
	// GetNameOwner) whose reply, of that type, goes to done as the call
	// slot's does.
	void (*ask_bus)(GDBusConnection *bus, const char *method, GVariant *parameters,
	                const GVariantType *reply_type, int timeout_ms, GAsyncReadyCallback done,
	                gpointer data);
};

// Never null; a wrapper whose service cannot be reached stays disconnected.
// Its proxy is made in the background.
struct dbus_proxy *dbus_proxy_new(const char *bus_name, const char *object_path, const char *interface_name);
// As dbus_proxy_new, and callback(wrapper, user data) once its first proxy
// was made or could not be.
struct dbus_proxy *dbus_proxy_new_async(const char *bus_name, const char *object_path,
                                        const char *interface_name, dbus_proxy_ready_fn callback,
                                        void *user_data);
void dbus_proxy_free(struct dbus_proxy *proxy);

// Waits at most timeout_ms for the process's bus connection, running nothing
// of the default main context meanwhile. Non-zero once it is there; it keeps
// being taken in the background otherwise. When connecting failed (rather
// than the time running out), error says why, the bus's address first, and
// the wrapper does not say it again, nor that a proxy could not be made for
// it.
int dbus_proxy_wait_for_bus(int timeout_ms, GError **error = nullptr);
// Runs a context of the caller's own until *done is set (by what the
// context dispatches) or timeout_ms have passed; true when *done is set.
bool dbus_run_context_until(GMainContext *context, const bool *done, int timeout_ms);
// Lets go of the process's bus connection, which the next use takes again in
// the background: for the front-end's stop, which closes it, and for tests
// of what comes before it. A closed connection is never taken again.
void dbus_proxy_forget_bus(void);

// The reply tuple (the caller's) or null, after at most DBUS_PROXY_WAIT_MS.
// Parameters may be floating.
GVariant *dbus_proxy_call_sync(struct dbus_proxy *proxy, const char *method, GVariant *parameters);
// A deadline DBUS_PROXY_WAIT_MS from now, for a batch of calls.
int64_t dbus_proxy_deadline(struct dbus_proxy *proxy);
// As dbus_proxy_call_sync, waiting only until the deadline (nothing is sent
// once it has passed); an answer that comes later is dropped. error
// (optional) gets what failed.
GVariant *dbus_proxy_call_sync_until(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                                     int64_t *deadline, GError **error);
// A call whose answer the caller waits for until the deadline, and takes
// later when it comes after: done gets the answer (or what failed) once,
// within this call when it came in time or failed at once, else later on
// the main loop, unless the wrapper is freed first. Sent even when the
// deadline has passed (then nobody waits), to the unique name that owns the
// service's name: the one the wrapper knows, or else the one the bus names
// before the deadline (none, or no time left to ask: it fails at once). 1
// when done has run, 0 when the answer is owed; to (optional) then gets the
// unique name that owes it (g_free it). The bus does not start the service
// for it. Once the wrapper finds another owner, an answer still owed is not
// waited for: done gets G_IO_ERROR_CANCELLED, and the answer is ignored
// should it come. An error that comes for an owed answer once the owner
// asked no longer holds the name (it gave the name up, or died: the bus then
// answers NoReply for it) is CANCELLED too; while the wrapper still counts
// that owner as the name's, it asks the bus first, without waiting, and
// hands the error on as it came when the bus names that owner or cannot
// say. A reply counts whoever holds the name: an owner that gave it up and
// took it back still owes what it was asked. CANCELLED says nothing of the
// service, only that the owner asked holds its name no more, and never got
// the call if another does: whoever watches the owner
// (dbus_proxy_watch_name_owner) hears of the next one, and asks it again, so
// done should change nothing on it. It is the only case in which done gets
// that error. Owed answers reach done in the order they came.
int dbus_proxy_call_waiting(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                            int64_t *deadline, dbus_proxy_answer_fn done, void *user_data,
                            char **to = nullptr);
// The service's property (the caller's) or null, read as dbus_proxy_call_sync.
GVariant *dbus_proxy_get_property(struct dbus_proxy *proxy, const char *name);
// The property read without waiting: done gets the "(v)" reply, as
// dbus_proxy_call_waiting's done; 1 when it has run already. As there, done
// gets G_IO_ERROR_CANCELLED when the owner asked gave the name to another
// before it answered, or its error came once it held the name no more (it
// died with the read owed): no word on the property, which the next owner is
// asked for by whoever watches the owner.
int dbus_proxy_get_property_later(struct dbus_proxy *proxy, const char *name, dbus_proxy_answer_fn done,
                                  void *user_data);

// The reply goes to callback(user data, reply), which owns it.
void dbus_proxy_call(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                     dbus_proxy_reply_fn callback, void *user_data);
// For a caller that must know when the service failed to answer: the
// callback gets the reply or the call's error, once, unless the wrapper is
// freed first. A failure marks the wrapper disconnected as any call's does
// (not a mere lack of answer in time, nor the failure of a call to an owner
// the service no longer has), and is the caller's to log. sent (optional)
// runs when the call leaves, which is later than this when the proxy is
// being made or the bus starts the service, with the owner it went to;
// a call that fails before it left never does. timeout_ms is GDBus's reply
// time-out (-1: its default), and bounds each answer the bus gives while
// it starts the service. 0 when nothing could be sent (no callback then),
// else 1. With no service on the bus, the error is the bus's
// (org.freedesktop.DBus.Error.ServiceUnknown, or NameHasNoOwner), a
// ServiceUnknown that says why the bus did not start it, or
// G_IO_ERROR_NOT_CONNECTED when the proxy could not be made.
int dbus_proxy_call_reporting(struct dbus_proxy *proxy, const char *method, GVariant *parameters,
                              int timeout_ms, dbus_proxy_result_fn callback, dbus_proxy_sent_fn sent,
                              void *user_data);
// As dbus_proxy_call_reporting, to destination (a unique name) whatever
// owner the wrapper knows when the call leaves: a caller that keeps track of
// which owner got what decides it. Null: as dbus_proxy_call_reporting.
int dbus_proxy_call_reporting_to(struct dbus_proxy *proxy, const char *destination, const char *method,
                                 GVariant *parameters, int timeout_ms, dbus_proxy_result_fn callback,
                                 dbus_proxy_sent_fn sent, void *user_data);
// True when the error says only that no reply came in time (GDBus's or the
// bus's time-out): the peer may have the call all the same, and act on it.
bool dbus_proxy_no_reply(const GError *error);
// The unique name that owns the service's name as the wrapper last heard
// (g_free it), or null when none does or none was ever found. Asks the bus
// nothing, so it costs no round trip.
char *dbus_proxy_get_name_owner(struct dbus_proxy *proxy);

// signal_name must outlive the subscription; user_data becomes the wrapper's
// and is released with g_free() when the subscription ends. Non-zero when
// subscribed, or asked for and made once the bus connection is there; the
// subscription needs the bus, not the service or the proxy.
int dbus_proxy_signal_subscribe(struct dbus_proxy *proxy, const char *signal_name,
                                dbus_proxy_signal_fn callback, void *user_data);
int dbus_proxy_signal_unsubscribe(struct dbus_proxy *proxy, const char *signal_name);
// The callback runs each time the wrapper finds the service with a new
// owner: the name got an owner, a proxy made again found another one, or the
// bus named one when it started the service for a call (before that call
// leaves). An owner is new after the name had none, as the wrapper heard or
// a proxy made found, the one before it included. Not
// for the first owner the wrapper finds (by its first proxy, or by an
// answer or the bus's word on the owner before it): whatever the user sent
// before goes to that one. Calls
// the callback makes leave before those that waited for the proxy. Always 1.
int dbus_proxy_watch_name_owner(struct dbus_proxy *proxy, dbus_proxy_owner_fn callback, void *user_data);
int dbus_proxy_unwatch_name_owner(struct dbus_proxy *proxy);

int dbus_proxy_is_connected(const struct dbus_proxy *proxy);
// The table the wrapper calls through, for replacing single operations.
struct dbus_proxy_ops *dbus_proxy_get_ops(struct dbus_proxy *proxy);
// The table every wrapper made from now on starts with.
struct dbus_proxy_ops *dbus_proxy_default_ops(void);
