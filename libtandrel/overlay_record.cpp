/*
 * Mirrors legacy overlay objects onto the overlay daemon: one reference-counted record per
 * overlay, created, removed and changed through overlayCall, with records whose create was
 * answered kept in the text or image list under overlaysMutex. A create or remove whose answer
 * comes late is finished by lateCreate or lateRemove on the host's context, which check the
 * record's state again under the lock. Every held or late step marks the record out of step.
 * takeOutOfStep clears that mark for a single caller, which can then resendOverlay the record's
 * current settings. Each outstanding call owns its own record reference, dropped by releaseRecord.
 */
#include "overlay_record.h"

#include "overlay_call.h"
#include "overlay_format.h"
#include "tandrel.h"

// OVERLAY_NAME is the bus name both for the factory and for each overlay object; an overlay's own
// object path is the one its create reply carries.
#define OVERLAY_NAME "com.tovi.Overlay2"
#define OVERLAY_PATH "/com/tovi/Overlay2"
#define FACTORY_IFACE "com.tovi.Overlay2.Factory"
#define OVERLAY_IFACE "com.tovi.Overlay2.Overlay"
// internalCallee uses this one name as both bus name and interface.
#define INTERNAL_NAME "com.tovi.OverlayInternal1"
#define INTERNAL_PATH "/com/tovi/OverlayInternal1"

// Held across the whole create or remove call, so checking createReply and acting on it is one
// step; it also guards both lists.
pthread_mutex_t overlaysMutex = PTHREAD_MUTEX_INITIALIZER;
/* The object path is written under both locks and read under this one by
 * changes, which may run with overlaysMutex held or not. */
static pthread_mutex_t pathMutex = PTHREAD_MUTEX_INITIALIZER;
// Neither list holds a reference of its own: records are added by keepCreated and taken out by
// dropRemoved or forgetAllOverlays without any ref or unref.
GList *textOverlays;
GList *imageOverlays;

static const char *kindName(const struct OverlayRecord *record)
{
	return record->kind == OVERLAY_IMAGE ? "image" : "text";
}

// Starts with the caller's single reference and takes its own reference on both objects; the
// camera is the channel as decimal text, so channel 3 becomes "3".
struct OverlayRecord *overlayRecordNew(enum OverlayKind kind, guint channel, GObject *legacyOverlay,
                                       GObject *host)
{
	struct OverlayRecord *record = g_new0(struct OverlayRecord, 1);

	record->refCount = 1;
	record->kind = kind;
	record->camera = g_strdup_printf("%u", channel);
	record->legacyOverlay = G_OBJECT(g_object_ref(legacyOverlay));
	record->host = G_OBJECT(g_object_ref(host));
	return record;
}

struct OverlayRecord *overlayRecordRef(struct OverlayRecord *record)
{
	g_atomic_int_inc(&record->refCount);
	return record;
}

// Accepts NULL; frees only on the last reference.
void overlayRecordUnref(struct OverlayRecord *record)
{
	if (!record || !g_atomic_int_dec_and_test(&record->refCount))
		return;
	g_free(record->camera);
	g_clear_pointer(&record->createReply, g_variant_unref);
	g_free(record->objectPath);
	g_object_unref(record->legacyOverlay);
	g_object_unref(record->host);
	g_free(record);
}

// Has the shape of a GClosureNotify, so the record can be a signal handler's data and be released
// with it.
void overlayRecordRelease(gpointer record, GClosure *)
{
	overlayRecordUnref(static_cast<struct OverlayRecord *>(record));
}

// Returns a record to "not created" without freeing it. The path is cleared under pathMutex
// because sendChange reads it without overlaysMutex.
static void forgetOverlay(gpointer data)
{
	struct OverlayRecord *record = static_cast<struct OverlayRecord *>(data);

	g_clear_pointer(&record->createReply, g_variant_unref);
	pthread_mutex_lock(&pathMutex);
	g_clear_pointer(&record->objectPath, g_free);
	pthread_mutex_unlock(&pathMutex);
	g_atomic_int_set(&record->outOfStep, 0);
}

// The records stay alive for their holders; with createReply cleared, a later createOverlay makes
// a new overlay for them.
void forgetAllOverlays(void)
{
	pthread_mutex_lock(&overlaysMutex);
	g_list_free_full(g_steal_pointer(&textOverlays), forgetOverlay);
	g_list_free_full(g_steal_pointer(&imageOverlays), forgetOverlay);
	pthread_mutex_unlock(&overlaysMutex);
}

static const struct OverlayCallee internalCallee = {INTERNAL_NAME, INTERNAL_PATH, INTERNAL_NAME};
static const struct OverlayCallee factoryCallee = {OVERLAY_NAME, OVERLAY_PATH, FACTORY_IFACE};

static void markOutOfStep(struct OverlayRecord *record)
{
	g_atomic_int_set(&record->outOfStep, 1);
}

// Only the caller that turns 1 into 0 gets TRUE, so of two racing callers just one resends.
gboolean takeOutOfStep(struct OverlayRecord *record)
{
	return g_atomic_int_compare_and_exchange(&record->outOfStep, 1, 0);
}

static void releaseRecord(gpointer record)
{
	overlayRecordUnref(static_cast<struct OverlayRecord *>(record));
}

// On a missing property the error is set and the builder keeps what was already added; the caller
// clears it.
static gboolean addSetting(GVariantBuilder *b, const char *key, GObject *obj, const char *property,
                           GError **error)
{
	char *value = readStringProperty(obj, property);

	if (!value) {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED, "Failed to get %s", property);
		return FALSE;
	}
	g_variant_builder_add(b, "{ss}", key, value);
	g_free(value);
	return TRUE;
}

// Image overlays are created with ZIndex "1", text overlays with "2".
static gboolean buildImageArgs(struct OverlayRecord *record, GVariantBuilder *b, GError **error)
{
	g_variant_builder_add(b, "{ss}", "Camera", record->camera);
	if (!addSetting(b, "OverlayPath", record->host, "overlay-path", error))
		return FALSE;
	char *position = positionString(record->legacyOverlay, error);
	if (!position)
		return FALSE;
	g_variant_builder_add(b, "{ss}", "Position", position);
	g_free(position);
	g_variant_builder_add(b, "{ss}", "ZIndex", "1");
	return TRUE;
}

static gboolean buildTextArgs(struct OverlayRecord *record, GVariantBuilder *b, GError **error)
{
	GObject *lo = record->legacyOverlay;
	char *size = readStringProperty(lo, "text-size");
	char *background = readStringProperty(lo, "text-background-color");
	char *position = readStringProperty(lo, "text-position");
	char *color = readStringProperty(lo, "text-color");
	// All four are read before checking, so each is freed on both paths; the error names the first
	// one missing, in this order.
	const char *missing = !size         ? "text-size"
	                      : !background ? "text-background-color"
	                      : !position   ? "text-position"
	                      : !color      ? "text-color"
	                                    : NULL;

	if (missing) {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED, "Failed to get %s", missing);
	} else {
		char *text = composeText(lo, record->host);

		g_variant_builder_add(b, "{ss}", "Camera", record->camera);
		g_variant_builder_add(b, "{ss}", "Text", text);
		// The same conversion is done by setTextProperty for a later TextSize change.
		g_variant_builder_add(b, "{ss}", "FontSize", textSizeToFontSize(size));
		g_variant_builder_add(b, "{ss}", "TextColor", color);
		g_variant_builder_add(b, "{ss}", "TextBGColor", background);
		g_variant_builder_add(b, "{ss}", "TextOLColor", "transparent");
		g_variant_builder_add(b, "{ss}", "Position", position);
		g_variant_builder_add(b, "{ss}", "ZIndex", "2");
		g_free(text);
	}
	g_free(size);
	g_free(background);
	g_free(position);
	g_free(color);
	return missing == NULL;
}

static void warnLate(const GError *error)
{
	if (error)
		g_log(NULL, G_LOG_LEVEL_WARNING, "tandrel: %s", error->message);
}

/* Called with overlaysMutex held. */
static gboolean keepCreated(struct OverlayRecord *record, GVariant *reply, GError **error)
{
	// The whole "(o)" tuple is kept because RemoveOverlay is sent it as its parameters.
	if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED,
		            "Unexpected reply %s to create %s overlay", g_variant_get_type_string(reply),
		            kindName(record));
		return FALSE;
	}
	record->createReply = g_variant_ref(reply);
	pthread_mutex_lock(&pathMutex);
	g_variant_get(reply, "(o)", &record->objectPath);
	pthread_mutex_unlock(&pathMutex);
	if (record->kind == OVERLAY_IMAGE)
		imageOverlays = g_list_append(imageOverlays, record);
	else
		textOverlays = g_list_append(textOverlays, record);
	return TRUE;
}

/* Called with overlaysMutex held. */
static void dropRemoved(struct OverlayRecord *record)
{
	if (record->kind == OVERLAY_IMAGE)
		imageOverlays = g_list_remove(imageOverlays, record);
	else
		textOverlays = g_list_remove(textOverlays, record);
	forgetOverlay(record);
}

/* The overlay was made from the settings of when it was asked for: the
 * resume sends what changed since. */
static void lateCreate(gpointer data, GVariant *reply, const GError *error)
{
	struct OverlayRecord *record = static_cast<struct OverlayRecord *>(data);
	GError *kept = NULL;

	warnLate(error);
	if (!reply)
		return;
	pthread_mutex_lock(&overlaysMutex);
	// A create answered in the meantime wins and this reply is dropped. Otherwise the overlay
	// holds the settings from when it was asked for, so it is marked for a resend.
	if (!record->createReply && keepCreated(record, reply, &kept))
		markOutOfStep(record);
	pthread_mutex_unlock(&overlaysMutex);
	warnLate(kept);
	g_clear_error(&kept);
}

static void lateRemove(gpointer data, GVariant *reply, const GError *error)
{
	struct OverlayRecord *record = static_cast<struct OverlayRecord *>(data);

	warnLate(error);
	if (!reply)
		return;
	pthread_mutex_lock(&overlaysMutex);
	// Skips a record already forgotten or removed, since its createReply is then NULL.
	if (record->createReply)
		dropRemoved(record);
	pthread_mutex_unlock(&overlaysMutex);
}

/* Check and create are one step under overlaysMutex: handlers on two threads
 * must not both find no overlay and both create one. */
static gboolean createOverlayLocked(struct OverlayRecord *record, GError **error)
{
	GVariantBuilder b;
	gboolean image = record->kind == OVERLAY_IMAGE;
	GVariant *reply = NULL;

	/* A second create would leave an overlay that nothing can remove. */
	if (record->createReply) {
		g_log(NULL, G_LOG_LEVEL_DEBUG, "tandrel: %s overlay of camera %s exists already",
		      kindName(record), record->camera);
		return TRUE;
	}
	g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
	if (!(image ? buildImageArgs(record, &b, error) : buildTextArgs(record, &b, error))) {
		g_variant_builder_clear(&b);
		return FALSE;
	}
	// The extra reference belongs to the late handler; overlayCall releases it through
	// releaseRecord whether or not the call is made.
	if (overlayCall(&internalCallee, image ? "CreateLegacyImageOverlay" : "CreateLegacyTextOverlay",
	                g_variant_new("(a{ss})", &b), &reply, error, lateCreate, overlayRecordRef(record),
	                releaseRecord) == OVERLAY_CALL_HELD) {
		// Held means either the call was not made or its answer comes late; the caller sees
		// success, and the out-of-step mark asks for a resend after the resume.
		markOutOfStep(record);
		return TRUE;
	}
	// Answered with an error: reply is NULL and error is set.
	if (!reply)
		return FALSE;
	gboolean kept = keepCreated(record, reply, error);
	g_variant_unref(reply);
	// Clears a mark left by an earlier held step, since the new overlay was built from the current
	// settings.
	if (kept)
		g_atomic_int_set(&record->outOfStep, 0);
	return kept;
}

static gboolean removeOverlayLocked(struct OverlayRecord *record, GError **error)
{
	GVariant *reply = NULL;

	if (!record->createReply) {
		g_log(NULL, G_LOG_LEVEL_DEBUG, "tandrel: no %s overlay of camera %s to remove",
		      kindName(record), record->camera);
		return TRUE;
	}
	// overlayCall sinks its own reference to createReply, so the record's copy survives the call.
	if (overlayCall(&factoryCallee, "RemoveOverlay", record->createReply, &reply, error, lateRemove,
	                overlayRecordRef(record), releaseRecord) == OVERLAY_CALL_HELD) {
		markOutOfStep(record);
		return TRUE;
	}
	if (!reply)
		return FALSE;
	g_variant_unref(reply);
	// The record stays alive and can be created again later.
	dropRemoved(record);
	return TRUE;
}

gboolean createOverlay(struct OverlayRecord *record, GError **error)
{
	pthread_mutex_lock(&overlaysMutex);
	gboolean ok = createOverlayLocked(record, error);
	pthread_mutex_unlock(&overlaysMutex);
	return ok;
}

gboolean removeOverlay(struct OverlayRecord *record, GError **error)
{
	pthread_mutex_lock(&overlaysMutex);
	gboolean ok = removeOverlayLocked(record, error);
	pthread_mutex_unlock(&overlaysMutex);
	return ok;
}

gboolean overlayCreated(struct OverlayRecord *record)
{
	pthread_mutex_lock(&overlaysMutex);
	gboolean created = record->createReply != NULL;
	pthread_mutex_unlock(&overlaysMutex);
	return created;
}

// A composed rule sends the whole composed text whichever part changed; "TimeEnabled", for
// example, sends Text set to composeText of the record.
struct ParamRule {
	const char *overlayProperty;
	const char *key;
	gboolean composed; /* the record's whole text, not the value */
};

static const struct ParamRule paramRules[] = {
    {"DateEnabled", "Text", TRUE},         {"Text", "Text", TRUE},
    {"TextEnabled", "Text", TRUE},         {"TimeEnabled", "Text", TRUE},
    {"TextSize", "FontSize", FALSE},       {"TextBackgroundColor", "TextBGColor", FALSE},
    {"TextPosition", "Position", FALSE},   {"OverlayX", "Position", FALSE},
    {"OverlayY", "Position", FALSE},       {"TextColor", "TextColor", FALSE},
    {"OverlayPath", "OverlayPath", FALSE},
};

GVariant *buildParams(struct OverlayRecord *record, const char *overlayProperty, const char *value,
                      GError **error)
{
	// Linear search, first match wins. An unknown property gives a NO_PARAMETER error and NULL,
	// and a NULL value is sent as "".
	for (gsize k = 0; k < G_N_ELEMENTS(paramRules); k++) {
		const struct ParamRule *rule = &paramRules[k];

		if (g_strcmp0(rule->overlayProperty, overlayProperty) != 0)
			continue;
		GVariantBuilder b;
		g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
		if (rule->composed) {
			char *text = composeText(record->legacyOverlay, record->host);

			g_variant_builder_add(&b, "{ss}", rule->key, text);
			g_free(text);
		} else {
			g_variant_builder_add(&b, "{ss}", rule->key, value ? value : "");
		}
		return g_variant_new("(a{ss})", &b);
	}
	g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_NO_PARAMETER,
	            "Failed to create_parameter for property %s", overlayProperty);
	return NULL;
}

/* A change the daemon cannot take now is held: the resume sends the record's
 * settings as they are then. */
static gboolean sendChange(struct OverlayRecord *record, GVariant *params, GError **error)
{
	// While the daemon is stalled nothing is sent and the record is only marked. Otherwise the
	// path is copied under pathMutex so a concurrent forgetOverlay cannot free it during the call.
	// Returns TRUE when the change was held or answered, FALSE when there is no path or the call
	// failed.
	GVariant *reply = NULL;
	gboolean held = overlayDaemonStalled();

	pthread_mutex_lock(&pathMutex);
	char *path = g_strdup(record->objectPath);
	pthread_mutex_unlock(&pathMutex);
	if (!held && !path) {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED,
		            "No %s overlay of camera %s to change", kindName(record), record->camera);
	} else if (!held) {
		const struct OverlayCallee callee = {OVERLAY_NAME, path, OVERLAY_IFACE};

		held = overlayCall(&callee, "SetProperties", g_steal_pointer(&params), &reply, error, NULL,
		                   NULL, NULL) == OVERLAY_CALL_HELD;
	}
	// Still set only if no call took it: sinking a floating value and then unreffing it frees it.
	if (params)
		g_variant_unref(g_variant_ref_sink(params));
	g_free(path);
	if (held)
		markOutOfStep(record);
	gboolean ok = held || reply;
	if (reply)
		g_variant_unref(reply);
	return ok;
}

gboolean setTextProperty(struct OverlayRecord *record, const char *overlayProperty, const char *value,
                         GError **error)
{
	// Converted before buildParams, since the rule copies the value as given.
	if (g_strcmp0(overlayProperty, "TextSize") == 0)
		value = textSizeToFontSize(value);
	GVariant *params = buildParams(record, overlayProperty, value, error);
	if (!params)
		return FALSE;
	return sendChange(record, params, error);
}

gboolean setImageProperty(struct OverlayRecord *record, const char *overlayProperty, GVariant *value,
                          GError **error)
{
	char *text = NULL;

	if (g_strcmp0(overlayProperty, "OverlayPath") == 0) {
		text = variantToString(value);
		if (!text) {
			g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED,
			            "Failed to convert variant to string");
			return FALSE;
		}
	} else if (g_strcmp0(overlayProperty, "OverlayX") == 0 ||
	           g_strcmp0(overlayProperty, "OverlayY") == 0) {
		/* Both coordinates travel together, whichever one moved. */
		text = positionString(record->legacyOverlay, error);
		if (!text)
			return FALSE;
	} else {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_NO_PARAMETER,
		            "Failed to create_parameter for property %s", overlayProperty);
		return FALSE;
	}
	GVariant *params = buildParams(record, overlayProperty, text, error);
	g_free(text);
	// buildParams has already set the error when it returns NULL.
	return params && sendChange(record, params, error);
}

/* Overlay property names of a text overlay's settings on the legacy-overlay
 * object; the text itself is composed. */
static const char *const textSettings[][2] = {
    {"text-size", "TextSize"},
    {"text-color", "TextColor"},
    {"text-background-color", "TextBackgroundColor"},
    {"text-position", "TextPosition"},
};

// Text goes first with a NULL value, because its composed rule ignores the value. The loop stops
// at the first setting that cannot be read or sent, leaving the rest unsent.
static gboolean resendText(struct OverlayRecord *record, GError **error)
{
	if (!setTextProperty(record, "Text", NULL, error))
		return FALSE;
	for (gsize k = 0; k < G_N_ELEMENTS(textSettings); k++) {
		char *value = readStringProperty(record->legacyOverlay, textSettings[k][0]);
		gboolean ok = value && setTextProperty(record, textSettings[k][1], value, error);

		// ok is already FALSE here, so the loop returns after this error.
		if (!value)
			g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED, "Failed to get %s",
			            textSettings[k][0]);
		g_free(value);
		if (!ok)
			return FALSE;
	}
	return TRUE;
}

static gboolean resendImage(struct OverlayRecord *record, GError **error)
{
	char *path = readStringProperty(record->host, "overlay-path");

	if (!path) {
		g_set_error(error, TANDREL_ERROR, TANDREL_ERROR_FAILED, "Failed to get overlay-path");
		return FALSE;
	}
	// Sinking the floating string makes this function its owner for both calls. OverlayX alone
	// resends both coordinates, so OverlayY is not sent.
	GVariant *value = g_variant_ref_sink(g_variant_new_take_string(path));
	gboolean ok = setImageProperty(record, "OverlayX", NULL, error) &&
	              setImageProperty(record, "OverlayPath", value, error);
	g_variant_unref(value);
	return ok;
}

// Only the kind decides which settings are sent; on a stalled daemon each step is held and the
// record stays marked.
gboolean resendOverlay(struct OverlayRecord *record, GError **error)
{
	return record->kind == OVERLAY_IMAGE ? resendImage(record, error) : resendText(record, error);
}
