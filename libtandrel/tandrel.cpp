/*
 * Connects a host video service's per-channel overlay objects to an overlay daemon on the system
 * bus, so that property changes on them become create, change and remove calls on overlay records.
 * Init pings the daemon and watches its bus name. When the name gains an owner, each channel in
 * the host's "channels" array gets an image record and a text record, with notify handlers holding
 * references to them, and the host gets handlers for text formats and the overlay path. When the
 * name loses its owner, the records are forgotten without remove calls and every handler is
 * disconnected. After a stall of the daemon, bringOverlaysInStep makes each record match its
 * switches again.
 */
#include "tandrel.h"

#include "overlay_call.h"
#include "overlay_format.h"
#include "overlay_record.h"

#include <gio/gio.h>

#define OVERLAY_NAME "com.tovi.Overlay2"
#define OVERLAY_PATH "/com/tovi/Overlay2"

// Defines tandrel_error_quark(), the domain behind TANDREL_ERROR, which is set when the bus name
// watch cannot be set up.
G_DEFINE_QUARK(tandrel_error, tandrel_error)

static const char *const imageSignals[] = {
    "notify::overlay-enabled",
    "notify::overlay-x",
    "notify::overlay-y",
};

// Notify signals of a channel's legacy overlay that go to onTextOverlayChanged; this array's
// length sizes ChannelHandlers.text.
static const char *const textSignals[] = {
    "notify::date-enabled", "notify::text",         "notify::text-background-color",
    "notify::text-color",   "notify::text-enabled", "notify::text-position",
    "notify::text-size",    "notify::time-enabled",
};

// Notify signals of the host itself; any of them resends the text of every text overlay through
// onHostTextFormatChanged.
static const char *const hostTextSignals[] = {
    "notify::date-format",     "notify::own-date-format",         "notify::own-date-format-enabled",
    "notify::own-time-format", "notify::own-time-format-enabled", "notify::time-format",
    "notify::time-resolution",
};

/* The three switches of a text overlay: property and overlay property. */
static const char *const textSwitches[][2] = {
    {"text-enabled", "TextEnabled"},
    {"time-enabled", "TimeEnabled"},
    {"date-enabled", "DateEnabled"},
};

// Connection state of one channel, stored at index channel minus one in channelHandlers; text and
// image line up with textSignals and imageSignals, so disconnectAll walks them in the same order.
struct ChannelHandlers {
	GObject *legacyOverlay; /* what the ids belong to; NULL when not connected */
	gulong text[G_N_ELEMENTS(textSignals)];
	gulong image[G_N_ELEMENTS(imageSignals)];
	// Holds the reference returned by overlayRecordNew, apart from those held by the signal
	// connections; it is dropped in onOverlayServiceVanished.
	struct OverlayRecord *textRecord; /* for bringing them in step after a stall */
	struct OverlayRecord *imageRecord;
};

// An array of channelCount entries, allocated when the daemon's name appears and freed when it
// vanishes; NULL with a count of 0 in between.
static struct ChannelHandlers *channelHandlers;
static guint channelCount;
// Ids in the order of hostTextSignals; 0 marks a failed or dropped connection, which disconnectAll
// skips.
static gulong hostTextHandlers[G_N_ELEMENTS(hostTextSignals)];
static gulong hostOverlayPathHandler;

static void logNotification(GParamSpec *pspec)
{
	g_log(NULL, G_LOG_LEVEL_DEBUG, "tandrel: Received notification for '%s' property.\n", pspec->name);
}

// Takes ownership of the error, logging and freeing it; NULL is ignored, so callers can pass
// whatever their calls left.
static void reportFailure(GError *error)
{
	if (!error)
		return;
	g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel: %s", error->message);
	g_error_free(error);
}

// A property that cannot be read counts as off, so an unreadable switch never creates an overlay.
static gboolean isOn(GObject *obj, const char *name)
{
	gboolean on = FALSE;

	return readBoolProperty(obj, name, &on) && on;
}

// The text overlay is wanted while at least one switch is on; for example, with text-enabled off
// but time-enabled on it still exists.
static gboolean anyTextSwitchOn(GObject *legacyOverlay)
{
	for (gsize k = 0; k < G_N_ELEMENTS(textSwitches); k++) {
		if (isOn(legacyOverlay, textSwitches[k][0]))
			return TRUE;
	}
	return FALSE;
}

// Checks only the switches other than the one named, to tell whether flipping that one changes
// whether the overlay should exist.
static gboolean otherTextSwitchOn(GObject *legacyOverlay, const char *overlayProperty)
{
	for (gsize k = 0; k < G_N_ELEMENTS(textSwitches); k++) {
		if (!g_str_equal(textSwitches[k][1], overlayProperty) &&
		    isOn(legacyOverlay, textSwitches[k][0]))
			return TRUE;
	}
	return FALSE;
}

static gboolean isTextSwitch(const char *overlayProperty)
{
	for (gsize k = 0; k < G_N_ELEMENTS(textSwitches); k++) {
		if (g_str_equal(textSwitches[k][1], overlayProperty))
			return TRUE;
	}
	return FALSE;
}

// data is the record, kept alive by this connection's reference. getOverlayProperty supplies the
// overlay property name and a value that this handler unrefs before returning.
static void onImageOverlayChanged(GObject *obj, GParamSpec *pspec, gpointer data)
{
	struct OverlayRecord *record = static_cast<struct OverlayRecord *>(data);
	const char *name = NULL;
	GVariant *value = NULL;
	GError *error = NULL;

	logNotification(pspec);
	if (!getOverlayProperty(obj, pspec->name, &name, &value))
		return;
	// The enable switch decides existence; other properties are only sent while it is on, since
	// with it off there is no overlay to change.
	if (g_str_equal(name, "OverlayEnabled")) {
		if (g_variant_get_boolean(value))
			createOverlay(record, &error);
		else
			removeOverlay(record, &error);
	} else if (isOn(record->legacyOverlay, "overlay-enabled")) {
		setImageProperty(record, name, value, &error);
	} else {
		g_log(NULL, G_LOG_LEVEL_DEBUG, "tandrel: overlay is not enabled, can not update overlay");
	}
	reportFailure(error);
	g_variant_unref(value);
}

static void onTextOverlayChanged(GObject *obj, GParamSpec *pspec, gpointer data)
{
	struct OverlayRecord *record = static_cast<struct OverlayRecord *>(data);
	const char *name = NULL;
	GVariant *value = NULL;
	GError *error = NULL;

	logNotification(pspec);
	if (!getOverlayProperty(obj, pspec->name, &name, &value))
		return;
	// A switch creates or removes only when no other switch is on. Turning TimeEnabled on while
	// TextEnabled is already on falls through to the last branch and sends TimeEnabled to the
	// existing overlay instead.
	if (isTextSwitch(name) && !otherTextSwitchOn(record->legacyOverlay, name)) {
		/* The overlay exists exactly while one of the switches is on. */
		if (g_variant_get_boolean(value))
			createOverlay(record, &error);
		else
			removeOverlay(record, &error);
	} else if (!anyTextSwitchOn(record->legacyOverlay)) {
		g_log(NULL, G_LOG_LEVEL_DEBUG, "tandrel: overlay is not enabled, can not update overlay");
	} else if (!overlayCreated(record)) {
		/* After a failed create, the next change is the next chance. */
		createOverlay(record, &error);
	} else {
		// Text properties go out as strings; the string from variantToString is freed below
		// whether or not it was sent.
		char *text = variantToString(value);

		if (text)
			setTextProperty(record, name, text, &error);
		else
			g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel:Failed to convert variant to string");
		g_free(text);
	}
	reportFailure(error);
	g_variant_unref(value);
}

// The new value itself is dropped unused: each text overlay with a switch on is sent "Text" with a
// NULL value.
static void onHostTextFormatChanged(GObject *host, GParamSpec *pspec, gpointer)
{
	const char *name = NULL;
	GVariant *value = NULL;

	logNotification(pspec);
	if (!getOverlayProperty(host, pspec->name, &name, &value))
		return;
	g_variant_unref(value);

	// The mutex is held for the whole walk, guarding textOverlays and the overlays of its records.
	pthread_mutex_lock(&overlaysMutex);
	for (GList *l = textOverlays; l; l = l->next) {
		struct OverlayRecord *record = static_cast<struct OverlayRecord *>(l->data);
		GError *error = NULL;

		if (!anyTextSwitchOn(record->legacyOverlay)) {
			g_log(NULL, G_LOG_LEVEL_DEBUG,
			      "tandrel: overlay is not enabled, can not set property: Text");
			continue;
		}
		setTextProperty(record, "Text", NULL, &error);
		reportFailure(error);
	}
	pthread_mutex_unlock(&overlaysMutex);
}

// The new path goes to every image overlay whose switch is on; value is unreffed only after the
// loop, because each setImageProperty call is passed it.
static void onHostOverlayPathChanged(GObject *host, GParamSpec *pspec, gpointer)
{
	const char *name = NULL;
	GVariant *value = NULL;

	logNotification(pspec);
	if (!getOverlayProperty(host, pspec->name, &name, &value))
		return;

	pthread_mutex_lock(&overlaysMutex);
	for (GList *l = imageOverlays; l; l = l->next) {
		struct OverlayRecord *record = static_cast<struct OverlayRecord *>(l->data);
		GError *error = NULL;

		if (!isOn(record->legacyOverlay, "overlay-enabled")) {
			g_log(NULL, G_LOG_LEVEL_DEBUG,
			      "tandrel: overlay is not enabled, can not set property: %s", name);
			continue;
		}
		setImageProperty(record, name, value, &error);
		reportFailure(error);
	}
	pthread_mutex_unlock(&overlaysMutex);
	g_variant_unref(value);
}

/* Each connection holds a reference on the record; disconnecting drops it. */
static gboolean connectRecord(GObject *legacyOverlay, const char *const *signals, gulong *ids, gsize count,
                              GCallback handler, struct OverlayRecord *record)
{
	// The loop goes on after a failed connection so the remaining signals still connect; ok turns
	// false if any one failed, and a failed slot keeps id 0.
	gboolean ok = TRUE;

	for (gsize k = 0; k < count; k++) {
		ids[k] = g_signal_connect_data(legacyOverlay, signals[k], handler, overlayRecordRef(record),
		                               overlayRecordRelease, (GConnectFlags)0);
		if (ids[k] == 0) {
			overlayRecordUnref(record);
			g_log(NULL, G_LOG_LEVEL_WARNING, "failed to connect to '%s' from streamer plugin.",
			      signals[k]);
			ok = FALSE;
		}
	}
	return ok;
}

// Reads "legacy-overlay" only after checking that the property exists and holds an object, so a
// channel of another shape yields NULL. The object returned carries a reference from g_object_get,
// which the caller keeps.
static GObject *channelLegacyOverlay(gpointer channel)
{
	GObject *legacyOverlay = NULL;

	if (!G_IS_OBJECT(channel))
		return NULL;
	GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(channel), "legacy-overlay");
	if (!pspec || !g_type_is_a(pspec->value_type, G_TYPE_OBJECT))
		return NULL;
	g_object_get(channel, "legacy-overlay", &legacyOverlay, NULL);
	return legacyOverlay;
}

// A failed first create is logged and its error consumed; the channel stays connected, and a later
// change or bringOverlaysInStep can create the overlay.
static void createInitialOverlay(struct OverlayRecord *record, guint channel)
{
	GError *error = NULL;

	if (createOverlay(record, &error))
		return;
	g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel: failed to recreate %s for channel %u",
	      record->kind == OVERLAY_IMAGE ? "image-overlay" : "text-overlay", channel);
	g_log(NULL, G_LOG_LEVEL_WARNING, "failed to connect to legacy-overlay notify");
	reportFailure(error);
}

static void connectChannel(GObject *host, guint channel, gpointer channelObject,
                           struct ChannelHandlers *handlers)
{
	// Channel numbers start at 1 (k + 1 in onOverlayServiceAppeared). Both records are connected
	// before either create is tried, so every change after connecting reaches a handler.
	GObject *legacyOverlay = channelLegacyOverlay(channelObject);
	gboolean connected;

	if (!legacyOverlay) {
		g_log(NULL, G_LOG_LEVEL_WARNING,
		      "Could not connect to notifications from legacy-overlay on channel %u.", channel);
		return;
	}
	handlers->legacyOverlay = legacyOverlay;

	struct OverlayRecord *image = overlayRecordNew(OVERLAY_IMAGE, channel, legacyOverlay, host);
	g_log(NULL, G_LOG_LEVEL_DEBUG,
	      "tandrel: connect to notifications from legacy-image-overlay  parameters on channel %u",
	      channel);
	connected = connectRecord(legacyOverlay, imageSignals, handlers->image, G_N_ELEMENTS(imageSignals),
	                          G_CALLBACK(onImageOverlayChanged), image);

	struct OverlayRecord *text = overlayRecordNew(OVERLAY_TEXT, channel, legacyOverlay, host);
	g_log(NULL, G_LOG_LEVEL_DEBUG,
	      "tandrel: connect to notifications from legacy-overlay text parameters on channel %u", channel);
	// The call comes before && connected so the text signals are connected even when the image
	// ones failed.
	connected = connectRecord(legacyOverlay, textSignals, handlers->text, G_N_ELEMENTS(textSignals),
	                          G_CALLBACK(onTextOverlayChanged), text) &&
	            connected;
	if (!connected)
		g_log(NULL, G_LOG_LEVEL_WARNING,
		      "Could not connect to notifications from legacy-overlay on channel %u.", channel);

	/* A channel whose overlay cannot be made must not cost the others theirs. */
	if (isOn(legacyOverlay, "overlay-enabled"))
		createInitialOverlay(image, channel);
	if (anyTextSwitchOn(legacyOverlay))
		createInitialOverlay(text, channel);
	// The records' initial references move here; bringOverlaysInStep reads them back after a
	// stall.
	handlers->imageRecord = image;
	handlers->textRecord = text;
}

static gulong connectHost(GObject *host, const char *signal, GCallback handler)
{
	gulong id = g_signal_connect(host, signal, handler, NULL);

	if (id == 0)
		g_log(NULL, G_LOG_LEVEL_WARNING, "failed to connect to '%s'", signal);
	return id;
}

// Returns the array with a reference that the caller drops, or NULL when the host has no
// "channels" property of GPtrArray type.
static GPtrArray *hostChannels(GObject *host)
{
	GPtrArray *channels = NULL;
	GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(host), "channels");

	if (!pspec || pspec->value_type != G_TYPE_PTR_ARRAY) {
		g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel: video-service offers no channels");
		return NULL;
	}
	g_object_get(host, "channels", &channels, NULL);
	return channels;
}

// Runs each time the daemon's name gains an owner. The property map is built again because
// onOverlayServiceVanished destroyed it.
static void onOverlayServiceAppeared(GDBusConnection *, const char *, const char *, gpointer data)
{
	GObject *host = G_OBJECT(data);
	GPtrArray *channels;

	buildPropertyMap();
	channels = hostChannels(host);
	channelCount = channels ? channels->len : 0;
	// With a count of 0, g_new0 gives NULL, so a host without channels leaves every later loop
	// empty.
	channelHandlers = g_new0(struct ChannelHandlers, channelCount);
	for (guint k = 0; k < channelCount; k++)
		connectChannel(host, k + 1, g_ptr_array_index(channels, k), &channelHandlers[k]);
	if (channels)
		g_ptr_array_unref(channels);

	for (gsize k = 0; k < G_N_ELEMENTS(hostTextSignals); k++)
		hostTextHandlers[k] =
		    connectHost(host, hostTextSignals[k], G_CALLBACK(onHostTextFormatChanged));
	hostOverlayPathHandler =
	    connectHost(host, "notify::overlay-path", G_CALLBACK(onHostOverlayPathChanged));
}

// Ids are zeroed as they go, so calling this twice on the same array disconnects nothing the
// second time.
static void disconnectAll(GObject *obj, gulong *ids, gsize count)
{
	for (gsize k = 0; k < count; k++) {
		if (ids[k])
			g_signal_handler_disconnect(obj, ids[k]);
		ids[k] = 0;
	}
}

// GLib also calls this when the name has no owner at the start, before anything was connected;
// with channelCount at 0 and ids at 0, each step below then does nothing.
static void onOverlayServiceVanished(GDBusConnection *, const char *, gpointer data)
{
	GObject *host = G_OBJECT(data);

	destroyPropertyMap();
	/* The daemon took its overlays with it: nothing to remove, only to forget. */
	overlayCallsReset();
	forgetAllOverlays();
	// Disconnecting drops the references held by the connections; the channel's own references are
	// dropped right after.
	for (guint k = 0; k < channelCount; k++) {
		struct ChannelHandlers *h = &channelHandlers[k];

		if (!h->legacyOverlay)
			continue;
		disconnectAll(h->legacyOverlay, h->text, G_N_ELEMENTS(h->text));
		disconnectAll(h->legacyOverlay, h->image, G_N_ELEMENTS(h->image));
		g_clear_object(&h->legacyOverlay);
		g_clear_pointer(&h->textRecord, overlayRecordUnref);
		g_clear_pointer(&h->imageRecord, overlayRecordUnref);
	}
	g_clear_pointer(&channelHandlers, g_free);
	channelCount = 0;
	disconnectAll(host, hostTextHandlers, G_N_ELEMENTS(hostTextHandlers));
	disconnectAll(host, &hostOverlayPathHandler, 1);
}

/* Whether a stall left the record's overlay other than its settings want:
 * make it exist or not, and send what it missed. */
static void bringInStep(struct OverlayRecord *record, gboolean wanted)
{
	GError *error = NULL;

	// Existence is settled first. Only an overlay that already exists as wanted is resent, and
	// only when takeOutOfStep reports a missed change, which also clears that mark.
	if (wanted != overlayCreated(record)) {
		if (wanted)
			createOverlay(record, &error);
		else
			removeOverlay(record, &error);
	} else if (wanted && takeOutOfStep(record)) {
		resendOverlay(record, &error);
	}
	reportFailure(error);
}

/* The daemon answers again after a stall; on the host's context. */
static void bringOverlaysInStep(void)
{
	// The loop stops as soon as the daemon stalls again, leaving the later channels as they are.
	for (guint k = 0; k < channelCount && !overlayDaemonStalled(); k++) {
		struct ChannelHandlers *h = &channelHandlers[k];

		if (!h->legacyOverlay)
			continue;
		bringInStep(h->imageRecord, isOn(h->legacyOverlay, "overlay-enabled"));
		bringInStep(h->textRecord, anyTextSwitchOn(h->legacyOverlay));
	}
}

gboolean video_service_plugin_init(GObject *host, GError **error)
{
	GDBusConnection *bus;
	GVariant *reply;
	GError *pingError = NULL;
	guint watch;

	// The map is built here as well as in onOverlayServiceAppeared.
	g_return_val_if_fail(G_IS_OBJECT(host), FALSE);
	buildPropertyMap();
	bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
	if (!bus) {
		g_log(NULL, G_LOG_LEVEL_WARNING, "failed to create dbus connection");
		return FALSE;
	}
	/* Starts the overlay daemon when it is not running yet. */
	reply = g_dbus_connection_call_sync(bus, OVERLAY_NAME, OVERLAY_PATH, "org.freedesktop.DBus.Peer",
	                                    "Ping", NULL, NULL, G_DBUS_CALL_FLAGS_NONE, OVERLAY_CALL_WAIT_MS,
	                                    NULL, &pingError);
	// A Ping timeout is not fatal: the name watch creates the overlays once the name has an owner.
	// Any other Ping failure ends init with that error.
	if (!reply && g_error_matches(pingError, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
		/* There, or on its way, but slow: its overlays follow when its name
		 * has an owner that answers. */
		g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel: glimmord did not answer Ping within %d ms",
		      OVERLAY_CALL_WAIT_MS);
		g_clear_error(&pingError);
	} else if (!reply) {
		g_propagate_error(error, pingError);
		g_log(NULL, G_LOG_LEVEL_WARNING, "failed to dbus-activate glimmord with Ping");
		g_object_unref(bus);
		return FALSE;
	}
	g_clear_pointer(&reply, g_variant_unref);

	// The watch holds a host reference, dropped by g_object_unref when the watch ends, so the
	// local bus reference can go right after.
	watch = g_bus_watch_name_on_connection(bus, OVERLAY_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
	                                       onOverlayServiceAppeared, onOverlayServiceVanished,
	                                       g_object_ref(host), g_object_unref);
	g_object_unref(bus);
	if (watch == 0) {
		g_log(NULL, G_LOG_LEVEL_WARNING, "Could not setup DBus watch on glimmord service");
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED,
		            "Could not setup DBus watch on glimmord service");
		return FALSE;
	}
	/* Its thread runs the plug-in's code: only once the host keeps it loaded. */
	overlayCallsStart(bringOverlaysInStep);
	return TRUE;
}
