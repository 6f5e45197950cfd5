/*
 * Keeps a video host's settings as GObject properties: a host object with format and overlay-path
 * settings and a read-only array of channels, each channel owning one legacy-overlay object with
 * that channel's overlay settings. Both setting classes build their properties from a static
 * table, where entry k becomes property id k+1 stored in values[k] and starts at the entry's
 * default. vs_host_apply takes one text line of target, property and value, resolves the target to
 * the host or a channel's overlay, converts the text by the property's type and sets it.
 * vs_host_load_plugin opens a module and hands the host to its init entry.
 */
#include "vs_host.h"

#include <gmodule.h>

/*
 * Both setting objects are tables of plain values: one GValue per property,
 * described once, so that a setting is added in one line.
 */
struct vs_prop_def {
	const char *name;
	// type selects which of b, i and s holds the default; the other two are ignored.
	GType type;
	gboolean b;
	gint i;
	const char *s;
};

// The position in this table fixes each property's id and slot: max-width at index 3 is id 4, kept
// in values[3], starting at 1920.
static const struct vs_prop_def legacy_props[] = {
    {"overlay-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"overlay-x", G_TYPE_INT, FALSE, 0, NULL},
    {"overlay-y", G_TYPE_INT, FALSE, 0, NULL},
    {"max-width", G_TYPE_INT, FALSE, 1920, NULL},
    {"max-height", G_TYPE_INT, FALSE, 1080, NULL},
    {"text-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"time-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"date-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"text", G_TYPE_STRING, FALSE, 0, ""},
    {"text-size", G_TYPE_STRING, FALSE, 0, "medium"},
    {"text-color", G_TYPE_STRING, FALSE, 0, "white"},
    {"text-background-color", G_TYPE_STRING, FALSE, 0, "black"},
    {"text-position", G_TYPE_STRING, FALSE, 0, "top"},
};
#define N_LEGACY_PROPS G_N_ELEMENTS(legacy_props)

/* Index 0 of the host's values is unused: property id 1 is "channels". */
static const struct vs_prop_def host_props[] = {
    {"channels", G_TYPE_PTR_ARRAY, FALSE, 0, NULL},
    {"overlay-path", G_TYPE_STRING, FALSE, 0, "/usr/share/overlays/logo.bmp"},
    {"date-format", G_TYPE_STRING, FALSE, 0, "YYYY-MM-DD"},
    {"own-date-format", G_TYPE_STRING, FALSE, 0, ""},
    {"own-date-format-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"own-time-format", G_TYPE_STRING, FALSE, 0, ""},
    {"own-time-format-enabled", G_TYPE_BOOLEAN, FALSE, 0, NULL},
    {"time-format", G_TYPE_STRING, FALSE, 0, "24"},
    {"time-resolution", G_TYPE_INT, FALSE, 1, NULL},
};
// This count includes the channels entry, so the host's values array has one slot more than its
// settings use.
#define N_HOST_PROPS G_N_ELEMENTS(host_props)

// Builds a read-write spec named after the entry, defaulting to its b, i or s; int properties
// accept the whole gint range. Any other type yields NULL, which is why vs_host_class_init
// installs channels separately.
static GParamSpec *prop_spec(const struct vs_prop_def *def)
{
	const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

	switch (def->type) {
	case G_TYPE_BOOLEAN:
		return g_param_spec_boolean(def->name, NULL, NULL, def->b, flags);
	case G_TYPE_INT:
		return g_param_spec_int(def->name, NULL, NULL, G_MININT, G_MAXINT, def->i, flags);
	case G_TYPE_STRING:
		return g_param_spec_string(def->name, NULL, NULL, def->s, flags);
	default:
		return NULL;
	}
}

// g_value_init requires each slot to be unset; GObject instance memory starts zero-filled, which
// satisfies that for the values arrays.
static void prop_values_init(GValue *values, const struct vs_prop_def *defs, guint n)
{
	for (guint k = 0; k < n; k++) {
		g_value_init(&values[k], defs[k].type);
		if (defs[k].type == G_TYPE_BOOLEAN)
			g_value_set_boolean(&values[k], defs[k].b);
		else if (defs[k].type == G_TYPE_INT)
			g_value_set_int(&values[k], defs[k].i);
		else if (defs[k].type == G_TYPE_STRING)
			g_value_set_string(&values[k], defs[k].s);
	}
}

// Frees the string copies; every slot in range must have been set up by prop_values_init.
static void prop_values_clear(GValue *values, guint n)
{
	for (guint k = 0; k < n; k++)
		g_value_unset(&values[k]);
}

/* ---- legacy overlay ---- */

struct _VsLegacyOverlay {
	GObject parent;
	// values[k] holds the current value of legacy_props[k].
	GValue values[N_LEGACY_PROPS];
};

G_DEFINE_TYPE(VsLegacyOverlay, vs_legacy_overlay, G_TYPE_OBJECT)

static void vs_legacy_overlay_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec)
{
	VsLegacyOverlay *self = VS_LEGACY_OVERLAY(obj);

	// GObject reserves id 0, so id k maps to values[k-1]: setting text-size, id 10, replaces
	// values[9].
	if (id == 0 || id > N_LEGACY_PROPS) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	g_value_copy(value, &self->values[id - 1]);
}

static void vs_legacy_overlay_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec)
{
	VsLegacyOverlay *self = VS_LEGACY_OVERLAY(obj);

	if (id == 0 || id > N_LEGACY_PROPS) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	g_value_copy(&self->values[id - 1], value);
}

static void vs_legacy_overlay_finalize(GObject *obj)
{
	// The slots own their strings, so they are released before chaining up.
	prop_values_clear(VS_LEGACY_OVERLAY(obj)->values, N_LEGACY_PROPS);
	G_OBJECT_CLASS(vs_legacy_overlay_parent_class)->finalize(obj);
}

static void vs_legacy_overlay_class_init(VsLegacyOverlayClass *klass)
{
	GObjectClass *oc = G_OBJECT_CLASS(klass);

	oc->set_property = vs_legacy_overlay_set_property;
	oc->get_property = vs_legacy_overlay_get_property;
	oc->finalize = vs_legacy_overlay_finalize;
	for (guint k = 0; k < N_LEGACY_PROPS; k++)
		g_object_class_install_property(oc, k + 1, prop_spec(&legacy_props[k]));
}

static void vs_legacy_overlay_init(VsLegacyOverlay *self)
{
	prop_values_init(self->values, legacy_props, N_LEGACY_PROPS);
}

VsLegacyOverlay *vs_legacy_overlay_new(void)
{
	return VS_LEGACY_OVERLAY(g_object_new(VS_TYPE_LEGACY_OVERLAY, NULL));
}

/* ---- channel ---- */

struct _VsChannel {
	GObject parent;
	// Owned reference taken at construction; NULL when the channel was built without an overlay.
	VsLegacyOverlay *legacy_overlay;
};

G_DEFINE_TYPE(VsChannel, vs_channel, G_TYPE_OBJECT)

enum { CHANNEL_PROP_LEGACY_OVERLAY = 1 };

static void vs_channel_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec)
{
	VsChannel *self = VS_CHANNEL(obj);

	if (id != CHANNEL_PROP_LEGACY_OVERLAY) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	// The property is construct-only, so this normally runs once inside g_object_new;
	// g_value_dup_object takes the channel's own reference and the caller keeps theirs.
	g_clear_object(&self->legacy_overlay);
	self->legacy_overlay = VS_LEGACY_OVERLAY(g_value_dup_object(value));
}

static void vs_channel_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec)
{
	VsChannel *self = VS_CHANNEL(obj);

	if (id != CHANNEL_PROP_LEGACY_OVERLAY) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	g_value_set_object(value, self->legacy_overlay);
}

static void vs_channel_dispose(GObject *obj)
{
	// Dispose can run more than once; g_clear_object leaves NULL so a second run unrefs nothing.
	g_clear_object(&VS_CHANNEL(obj)->legacy_overlay);
	G_OBJECT_CLASS(vs_channel_parent_class)->dispose(obj);
}

static void vs_channel_class_init(VsChannelClass *klass)
{
	GObjectClass *oc = G_OBJECT_CLASS(klass);

	oc->set_property = vs_channel_set_property;
	oc->get_property = vs_channel_get_property;
	oc->dispose = vs_channel_dispose;
	g_object_class_install_property(
	    oc, CHANNEL_PROP_LEGACY_OVERLAY,
	    g_param_spec_object(
	        "legacy-overlay", NULL, NULL, VS_TYPE_LEGACY_OVERLAY,
	        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void vs_channel_init(VsChannel *self)
{
	self->legacy_overlay = NULL;
}

VsChannel *vs_channel_new(VsLegacyOverlay *legacy_overlay)
{
	return VS_CHANNEL(g_object_new(VS_TYPE_CHANNEL, "legacy-overlay", legacy_overlay, NULL));
}

/* ---- host ---- */

struct _VsHost {
	GObject parent;
	// Each element is an owned VsChannel reference, dropped by the array's free function.
	GPtrArray *channels;
	// values[0] is never initialized; values[k] holds host_props[k] for property id k+1.
	GValue values[N_HOST_PROPS];
	// The most recently loaded module; it is resident and never closed.
	GModule *plugin;
};

G_DEFINE_TYPE(VsHost, vs_host, G_TYPE_OBJECT)

enum { HOST_PROP_CHANNELS = 1 };

static void vs_host_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec)
{
	VsHost *self = VS_HOST(obj);

	// Id 1, channels, is read-only and has no value slot, so only ids 2 through N_HOST_PROPS are
	// stored.
	if (id <= HOST_PROP_CHANNELS || id > N_HOST_PROPS) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	g_value_copy(value, &self->values[id - 1]);
}

static void vs_host_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec)
{
	VsHost *self = VS_HOST(obj);

	if (id == HOST_PROP_CHANNELS) {
		// For G_TYPE_PTR_ARRAY the boxed copy is a new reference to the same array, so a reader
		// sees the host's live channel list.
		g_value_set_boxed(value, self->channels);
		return;
	}
	if (id == 0 || id > N_HOST_PROPS) {
		G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
		return;
	}
	g_value_copy(&self->values[id - 1], value);
}

static void vs_host_finalize(GObject *obj)
{
	VsHost *self = VS_HOST(obj);

	g_ptr_array_unref(self->channels);
	// Starts at values[1] to match vs_host_init, which leaves values[0] untouched.
	prop_values_clear(&self->values[1], N_HOST_PROPS - 1);
	G_OBJECT_CLASS(vs_host_parent_class)->finalize(obj);
}

static void vs_host_class_init(VsHostClass *klass)
{
	GObjectClass *oc = G_OBJECT_CLASS(klass);

	oc->set_property = vs_host_set_property;
	oc->get_property = vs_host_get_property;
	oc->finalize = vs_host_finalize;
	g_object_class_install_property(
	    oc, HOST_PROP_CHANNELS,
	    g_param_spec_boxed("channels", NULL, NULL, G_TYPE_PTR_ARRAY,
	                       (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
	// Starts at 1 to skip channels, which needs a boxed spec prop_spec cannot build; overlay-path
	// becomes id 2 in values[1].
	for (guint k = 1; k < N_HOST_PROPS; k++)
		g_object_class_install_property(oc, k + 1, prop_spec(&host_props[k]));
}

static void vs_host_init(VsHost *self)
{
	self->channels = g_ptr_array_new_with_free_func(g_object_unref);
	prop_values_init(&self->values[1], &host_props[1], N_HOST_PROPS - 1);
	self->plugin = NULL;
}

// Takes its own reference on each given channel; the caller still owns and must drop its own.
VsHost *vs_host_new_with_channels(VsChannel **channels, guint n_channels)
{
	VsHost *host = VS_HOST(g_object_new(VS_TYPE_HOST, NULL));

	for (guint k = 0; k < n_channels; k++)
		g_ptr_array_add(host->channels, g_object_ref(channels[k]));
	return host;
}

// Three channels here are the targets "1", "2" and "3" of vs_host_apply.
VsHost *vs_host_new(guint n_channels)
{
	VsHost *host = VS_HOST(g_object_new(VS_TYPE_HOST, NULL));

	for (guint k = 0; k < n_channels; k++) {
		VsLegacyOverlay *lo = vs_legacy_overlay_new();

		g_ptr_array_add(host->channels, vs_channel_new(lo));
		// The channel holds its own reference through its construct property, so this leaves it
		// sole owner of the overlay.
		g_object_unref(lo);
	}
	return host;
}

guint vs_host_get_n_channels(VsHost *host)
{
	return host->channels->len;
}

// Returns a borrowed pointer, or NULL past the last channel or for a channel without an overlay;
// index counts from 0.
VsLegacyOverlay *vs_host_get_legacy_overlay(VsHost *host, guint index)
{
	if (index >= host->channels->len)
		return NULL;
	return VS_CHANNEL(g_ptr_array_index(host->channels, index))->legacy_overlay;
}

static gboolean value_from_text(GParamSpec *pspec, const char *text, GValue *value, GError **error)
{
	char *end = NULL;

	// The value is initialized even when conversion fails, so the caller must always unset it.
	g_value_init(value, pspec->value_type);
	switch (pspec->value_type) {
	case G_TYPE_BOOLEAN:
		// Only lowercase "true" and "false" are accepted; "TRUE" or "1" fail.
		if (!g_str_equal(text, "true") && !g_str_equal(text, "false"))
			break;
		g_value_set_boolean(value, g_str_equal(text, "true"));
		return TRUE;
	case G_TYPE_INT: {
		gint64 n = g_ascii_strtoll(text, &end, 10);
		// The whole text must be a decimal number in gint range: "42px" leaves end on 'p', an
		// empty text stops at !*text, and 3000000000 exceeds G_MAXINT, all failing.
		if (!*text || *end || n < G_MININT || n > G_MAXINT)
			break;
		g_value_set_int(value, (gint)n);
		return TRUE;
	}
	case G_TYPE_STRING:
		g_value_set_string(value, text);
		return TRUE;
	default:
		break;
	}
	g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "bad value '%s' for %s", text,
	            pspec->name);
	return FALSE;
}

static GObject *apply_target(VsHost *host, const char *target, GError **error)
{
	char *end = NULL;
	guint64 channel;

	if (g_str_equal(target, "host"))
		return G_OBJECT(host);
	// Channel targets count from 1: with 4 channels "1" picks index 0, while "0", "5" and "1x"
	// fail.
	channel = g_ascii_strtoull(target, &end, 10);
	if (*target && !*end && channel >= 1 && channel <= host->channels->len &&
	    vs_host_get_legacy_overlay(host, (guint)channel - 1))
		return G_OBJECT(vs_host_get_legacy_overlay(host, (guint)channel - 1));
	g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "no target '%s'", target);
	return NULL;
}

static gboolean apply_words(VsHost *host, char **words, GError **error)
{
	GValue value = G_VALUE_INIT;

	// The split keeps at most three words, so the third is the rest of the line.
	if (g_strv_length(words) < 3) {
		g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
		            "want: <target> <property> <value>");
		return FALSE;
	}
	GObject *target = apply_target(host, words[0], error);
	if (!target)
		return FALSE;
	// Host and overlay properties differ, so "host text" fails here, as does "host channels",
	// which is found but not writable.
	GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(target), words[1]);
	if (!pspec || !(pspec->flags & G_PARAM_WRITABLE)) {
		g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "no writable property '%s'",
		            words[1]);
		return FALSE;
	}
	gboolean ok = value_from_text(pspec, words[2], &value, error);
	// g_object_set_property runs set_property and then emits notify, so handlers connected to the
	// object run before this returns.
	if (ok)
		g_object_set_property(target, words[1], &value);
	g_value_unset(&value);
	return ok;
}

gboolean vs_host_apply(VsHost *host, const char *line, GError **error)
{
	// At most three pieces: "1 text hello world" sets text to "hello world"; "1  text x" gives an
	// empty property name and fails; an empty line gives no words.
	char **words = g_strsplit(line, " ", 3);
	gboolean ok = apply_words(host, words, error);

	g_strfreev(words);
	return ok;
}

gboolean vs_host_load_plugin(VsHost *host, const char *path, GError **error)
{
	// Lazy binding resolves the module's symbols on first use; local binding keeps them from
	// satisfying modules opened later.
	GModule *module = g_module_open(path, (GModuleFlags)(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
	gpointer sym = NULL;

	if (!module) {
		g_set_error(error, G_MODULE_ERROR, G_MODULE_ERROR_FAILED, "cannot load plug-in %s: %s", path,
		            g_module_error());
		return FALSE;
	}
	if (!g_module_symbol(module, VS_PLUGIN_INIT_SYMBOL, &sym) || !sym) {
		g_set_error(error, G_MODULE_ERROR, G_MODULE_ERROR_FAILED, "plug-in %s has no %s", path,
		            VS_PLUGIN_INIT_SYMBOL);
		g_module_close(module);
		return FALSE;
	}
	// The init entry receives the host as a plain GObject; on failure the module is closed and any
	// error is whatever init set.
	if (!((VsPluginInitFunc)sym)(G_OBJECT(host), error)) {
		g_module_close(module);
		return FALSE;
	}
	/* Its handlers stay connected to our objects: it must never go away. */
	g_module_make_resident(module);
	host->plugin = module;
	return TRUE;
}
