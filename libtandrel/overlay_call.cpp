#include "overlay_call.h"

#include <pthread.h>
#include <time.h>

/*
 * Calls are made, and their answers taken, on a thread of the plug-in's own
 * that iterates callContext: the caller waits on a condition, so that it can
 * stop waiting while the answer still has somewhere to go.
 */
static GMainContext *callContext;
static GMainContext *hostContext;
static void (*resumedHook)(void);

/*
 * Hands calls to a thread through its context. A source alone would do, but
 * its locks are GLib's, which the thread checker does not see: the calls go
 * through a queue under a POSIX lock, and the source only wakes the thread.
 */
struct Mailbox {
	pthread_mutex_t lock;
	GQueue items;
	GMainContext **context;
	void (*take)(gpointer item);
};

static gboolean drainMailbox(gpointer data)
{
	struct Mailbox *box = static_cast<struct Mailbox *>(data);

	for (;;) {
		pthread_mutex_lock(&box->lock);
		gpointer item = g_queue_pop_head(&box->items);
		pthread_mutex_unlock(&box->lock);
		if (!item)
			return G_SOURCE_REMOVE;
		box->take(item);
	}
}

static void post(struct Mailbox *box, gpointer item)
{
	GSource *wake = g_idle_source_new();

	pthread_mutex_lock(&box->lock);
	g_queue_push_tail(&box->items, item);
	pthread_mutex_unlock(&box->lock);
	g_source_set_callback(wake, drainMailbox, box, NULL);
	g_source_attach(wake, *box->context);
	g_source_unref(wake);
}

static void startCall(gpointer item);
static void takeLateAnswer(gpointer item);
static struct Mailbox calls = {PTHREAD_MUTEX_INITIALIZER, G_QUEUE_INIT, &callContext, startCall};
/* Late answers go to the host's context: an invoke would run them on the
 * answer thread whenever the host's context is free, and the handlers read
 * the host's objects. */
static struct Mailbox lateAnswers = {PTHREAD_MUTEX_INITIALIZER, G_QUEUE_INIT, &hostContext, takeLateAnswer};

/* POSIX locks throughout: the thread checker sees them taken. */
static pthread_mutex_t stallMutex = PTHREAD_MUTEX_INITIALIZER;
static gboolean stalled;
static guint owed;       /* answers a stalled daemon still owes */
static guint generation; /* which daemon owes them */

struct PendingCall {
	gint refs;
	pthread_mutex_t lock;
	pthread_cond_t answered;
	GDBusProxy *proxy; /* until the call is made */
	char *member;
	GVariant *params;
	gboolean done;
	gboolean late; /* the caller stopped waiting */
	GVariant *reply;
	GError *error;
	guint generation;
	OverlayLateAnswer onLate;
	gpointer data;
	GDestroyNotify destroy;
};

static struct PendingCall *pendingNew(OverlayLateAnswer onLate, gpointer data, GDestroyNotify destroy)
{
	struct PendingCall *p = g_new0(struct PendingCall, 1);
	pthread_condattr_t attr;

	p->refs = 2; /* the caller's and the answer's */
	pthread_mutex_init(&p->lock, NULL);
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&p->answered, &attr);
	pthread_condattr_destroy(&attr);
	p->onLate = onLate;
	p->data = data;
	p->destroy = destroy;
	return p;
}

static void pendingUnref(gpointer data)
{
	struct PendingCall *p = static_cast<struct PendingCall *>(data);

	if (!g_atomic_int_dec_and_test(&p->refs))
		return;
	if (p->destroy)
		p->destroy(p->data);
	g_clear_object(&p->proxy);
	g_free(p->member);
	g_clear_pointer(&p->params, g_variant_unref);
	g_clear_pointer(&p->reply, g_variant_unref);
	g_clear_error(&p->error);
	pthread_cond_destroy(&p->answered);
	pthread_mutex_destroy(&p->lock);
	g_free(p);
}

static gpointer runCalls(gpointer data)
{
	GMainContext *context = static_cast<GMainContext *>(data);

	g_main_context_push_thread_default(context);
	for (;;)
		g_main_context_iteration(context, TRUE);
	return NULL;
}

void overlayCallsStart(void (*resumed)(void))
{
	resumedHook = resumed;
	if (callContext)
		return;
	hostContext = g_main_context_ref_thread_default();
	callContext = g_main_context_new();
	/* Lives as long as the process: the plug-in is never unloaded. */
	g_thread_unref(g_thread_new("tandrel-answers", runCalls, callContext));
}

void overlayCallsReset(void)
{
	pthread_mutex_lock(&stallMutex);
	stalled = FALSE;
	owed = 0;
	generation++;
	pthread_mutex_unlock(&stallMutex);
}

gboolean overlayDaemonStalled(void)
{
	pthread_mutex_lock(&stallMutex);
	gboolean s = stalled;
	pthread_mutex_unlock(&stallMutex);
	return s;
}

/* On the host's context, after the caller has returned. The answer is taken
 * before the daemon counts as answering again: a handler must not find the
 * overlay missing and create a second one in between. */
static void takeLateAnswer(gpointer data)
{
	struct PendingCall *p = static_cast<struct PendingCall *>(data);
	gboolean current;
	gboolean resume = FALSE;

	/* Filled on the caller's and the answer thread, under this lock. */
	pthread_mutex_lock(&p->lock);
	guint owner = p->generation;
	GVariant *reply = p->reply;
	const GError *error = p->error;
	pthread_mutex_unlock(&p->lock);

	pthread_mutex_lock(&stallMutex);
	current = owner == generation;
	pthread_mutex_unlock(&stallMutex);
	if (current && p->onLate)
		p->onLate(p->data, reply, error);

	pthread_mutex_lock(&stallMutex);
	if (current && owner == generation && --owed == 0) {
		resume = stalled;
		stalled = FALSE;
	}
	pthread_mutex_unlock(&stallMutex);
	pendingUnref(p);
	if (!resume)
		return;
	g_log(NULL, G_LOG_LEVEL_MESSAGE, "tandrel: glimmord answers again, sending the overlay changes held");
	if (resumedHook)
		resumedHook();
}

/* On the answer thread. */
static void onAnswer(GObject *source, GAsyncResult *result, gpointer data)
{
	struct PendingCall *p = static_cast<struct PendingCall *>(data);
	GError *error = NULL;
	GVariant *reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);

	pthread_mutex_lock(&p->lock);
	p->reply = reply;
	p->error = error;
	p->done = TRUE;
	gboolean late = p->late;
	pthread_cond_signal(&p->answered);
	pthread_mutex_unlock(&p->lock);
	if (late)
		post(&lateAnswers, p);
	else
		pendingUnref(p);
}

/* On the answer thread, so that the answer comes back to it. */
static void startCall(gpointer data)
{
	struct PendingCall *p = static_cast<struct PendingCall *>(data);

	pthread_mutex_lock(&p->lock);
	GDBusProxy *proxy = g_steal_pointer(&p->proxy);
	GVariant *params = g_steal_pointer(&p->params);
	const char *member = p->member;
	pthread_mutex_unlock(&p->lock);
	g_dbus_proxy_call(proxy, member, params, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, NULL, onAnswer, p);
	g_variant_unref(params);
	g_object_unref(proxy);
}

static gboolean waitForAnswer(struct PendingCall *p)
{
	struct timespec until;

	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += OVERLAY_CALL_WAIT_MS / 1000;
	until.tv_nsec += (OVERLAY_CALL_WAIT_MS % 1000) * 1000000L;
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	while (!p->done) {
		if (pthread_cond_timedwait(&p->answered, &p->lock, &until) != 0)
			break;
	}
	return p->done;
}

/* Called with p->lock held: the answer cannot slip in between. */
static void holdCall(struct PendingCall *p, const char *member)
{
	gboolean began;

	pthread_mutex_lock(&stallMutex);
	began = !stalled;
	stalled = TRUE;
	owed++;
	p->generation = generation;
	pthread_mutex_unlock(&stallMutex);
	p->late = TRUE;
	if (began)
		g_log(
		    NULL, G_LOG_LEVEL_WARNING,
		    "tandrel: glimmord did not answer %s within %d ms, holding overlay changes until it does",
		    member, OVERLAY_CALL_WAIT_MS);
}

static GDBusProxy *bareProxy(const struct OverlayCallee *callee, GError **error)
{
	GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
	GDBusProxy *proxy;

	if (!bus)
		return NULL;
	/* Loading properties would be a call to the daemon that nothing bounds. */
	proxy = g_dbus_proxy_new_sync(bus,
	                              (GDBusProxyFlags)(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
	                                                G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
	                              NULL, callee->name, callee->path, callee->iface, NULL, error);
	g_object_unref(bus);
	return proxy;
}

enum OverlayCallOutcome overlayCall(const struct OverlayCallee *callee, const char *member, GVariant *params,
                                    GVariant **reply, GError **error, OverlayLateAnswer late, gpointer data,
                                    GDestroyNotify destroy)
{
	gboolean held = overlayDaemonStalled();
	GDBusProxy *proxy = held ? NULL : bareProxy(callee, error);

	g_variant_ref_sink(params);
	*reply = NULL;
	if (!proxy) {
		g_variant_unref(params);
		if (destroy)
			destroy(data);
		return held ? OVERLAY_CALL_HELD : OVERLAY_CALL_ANSWERED;
	}

	struct PendingCall *p = pendingNew(late, data, destroy);

	p->proxy = proxy;
	p->member = g_strdup(member);
	p->params = params;
	post(&calls, p);
	pthread_mutex_lock(&p->lock);
	gboolean answered = waitForAnswer(p);
	if (answered) {
		*reply = g_steal_pointer(&p->reply);
		if (p->error)
			g_propagate_error(error, g_steal_pointer(&p->error));
	} else {
		holdCall(p, member);
	}
	pthread_mutex_unlock(&p->lock);
	pendingUnref(p);
	return answered ? OVERLAY_CALL_ANSWERED : OVERLAY_CALL_HELD;
}
