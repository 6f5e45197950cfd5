/*
 * Turns tables of method, property and signal records, gathered in a builder, into an interface
 * that indexes them by name and by parameter, describes them to GDBus as introspection data, and
 * serves calls on them for a given stream id. Method calls are checked (handler present, text
 * lengths, deprecation) and passed to the record's handler. Property reads, writes, defaults,
 * resets and ranges go through the parameter database, converting between its records and D-Bus
 * values. Parameter changes are queued per interface by property name and taken out together as
 * one PropertiesChanged dictionary. A file-wide table remembers which callers were already
 * reported for each deprecated member, and dbus_deprecated_callers_clear empties it.
 */
#include "dbus_interface.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "call_release.h"
#include "core/daemon.h"
#include "core/debug_output.h"
#include "core/param_db.h"

namespace
{

// One queued PropertiesChanged entry: the property's own copy of its name and the latest value
// announced for it; property_change_free releases both and the entry.
struct property_change {
	char *name;
	GVariant *value; // sunk
};

void property_change_free(gpointer data)
{
	property_change *change = static_cast<property_change *>(data);
	g_free(change->name);
	g_variant_unref(change->value);
	g_free(change);
}

// Value destroy function of properties_by_param: frees the list cells only, since the records they
// point at belong to the caller's tables.
void slist_free(gpointer data)
{
	g_slist_free(static_cast<GSList *>(data));
}

// Turns a pointer array into a plain null-terminated C array, freed with g_free, and gives its
// length without the terminator in count. A missing array still yields a one-slot array holding
// only the terminator, so the interface's arrays are never null and can always be walked and
// freed. g_ptr_array_free with FALSE releases the wrapper and keeps the data.
template <typename T> const T **take_array(GPtrArray *array, uint32_t *count)
{
	if (!array) {
		*count = 0;
		return g_new0(const T *, 1);
	}
	*count = array->len;
	g_ptr_array_add(array, nullptr);
	return (const T **)g_ptr_array_free(array, FALSE);
}

// Adds a pointer to each record of a table, stepping size bytes at a time (with size 40 the third
// record is at byte 80). Only pointers are kept, so the table must outlive the interface built
// from it. The array is created on first use, so a builder that got nothing keeps a null array.
void append(GPtrArray **array, const void *table, size_t size, uint32_t count)
{
	if (!table || count == 0)
		return;
	if (!*array)
		*array = g_ptr_array_new();
	for (uint32_t i = 0; i < count; i++)
		g_ptr_array_add(*array, (gpointer)(static_cast<const char *>(table) + i * size));
}

} // namespace

GQuark dbus_interface_error_quark(void)
{
	return g_quark_from_static_string("dbus-interface-error-quark");
}

// Nothing happens for a null builder; adding twice appends both tables, in order.
void dbus_interface_builder_add_methods(struct dbus_interface_builder *builder,
                                        const struct dbus_interface_method *table, uint32_t count)
{
	if (builder)
		append(&builder->methods, table, sizeof(*table), count);
}

void dbus_interface_builder_add_properties(struct dbus_interface_builder *builder,
                                           const struct dbus_interface_property *table, uint32_t count)
{
	if (builder)
		append(&builder->properties, table, sizeof(*table), count);
}

void dbus_interface_builder_add_signals(struct dbus_interface_builder *builder,
                                        const struct dbus_interface_signal *table, uint32_t count)
{
	if (builder)
		append(&builder->signals, table, sizeof(*table), count);
}

// Frees the pointer arrays a builder gathered but never handed to dbus_interface_new; the records
// pointed at are left alone, and the builder can be filled again.
void dbus_interface_builder_clear(struct dbus_interface_builder *builder)
{
	if (!builder)
		return;
	for (GPtrArray **a : {&builder->methods, &builder->properties, &builder->signals}) {
		if (*a)
			g_ptr_array_free(*a, TRUE);
		*a = nullptr;
	}
}

// An explicit name in the record wins; otherwise the name comes from the parameter's definition,
// and the result is null when there is neither. The hash tables keep this pointer as their key
// without copying it.
const char *dbus_interface_property_name(const struct dbus_interface_property *property)
{
	if (property->name)
		return property->name;
	const struct param_def *def = param_def(property->param_id);
	return def ? def->name : nullptr;
}

namespace
{

// Same order as the name: the record's own type, else the definition's, else 0, which no signature
// maps.
uint32_t effective_type(const struct dbus_interface_property *property)
{
	if (property->type)
		return property->type;
	const struct param_def *def = param_def(property->param_id);
	return def ? def->type : 0;
}

// A later record of a name already taken is left out everywhere, so that
// reads, writes, announcements and introspection all follow the first.
void enter_properties(struct dbus_interface *in, GPtrArray *array)
{
	// Nameless records are logged and dropped. Each kept record goes into properties_by_name and
	// onto the list of its param_id in properties_by_param, since several property names may stand
	// for one parameter and a change must reach them all.
	if (!array)
		return;
	GPtrArray *kept = g_ptr_array_new();
	for (guint i = 0; i < array->len; i++) {
		auto *p = static_cast<const dbus_interface_property *>(array->pdata[i]);
		const char *name = dbus_interface_property_name(p);
		if (!name) {
			debug_output(DEBUG_ERROR, 0, "DBus: property of parameter %u has no name\n",
			             (unsigned)p->param_id);
			continue;
		}
		if (g_hash_table_contains(in->properties_by_name, name)) {
			debug_output(DEBUG_ERROR, 0, "DBus: duplicate versions of property %s found\n", name);
			continue;
		}
		g_hash_table_insert(in->properties_by_name, (gpointer)name, (gpointer)p);
		// The longest name, in bytes, among the kept properties only.
		in->longest_property_name = MAX(in->longest_property_name, (uint32_t)strlen(name));
		gpointer key = GUINT_TO_POINTER(p->param_id);
		GSList *list = static_cast<GSList *>(g_hash_table_lookup(in->properties_by_param, key));
		// Stealing first keeps the table from running slist_free on the list about to be stored
		// again: g_slist_append returns the same head for a non-empty list, and replacing a key's
		// value would free it.
		g_hash_table_steal(in->properties_by_param, key);
		g_hash_table_insert(in->properties_by_param, key, g_slist_append(list, (gpointer)p));
		g_ptr_array_add(kept, (gpointer)p);
	}
	// Only the array wrapper goes; the records stay with the caller, and the kept ones become the
	// interface's properties array.
	g_ptr_array_free(array, TRUE);
	in->properties = take_array<dbus_interface_property>(kept, &in->property_count);
}

// Unlike properties, a duplicate is only logged: the later record replaces the earlier one in the
// map, so lookups reach the last, while both stay in the array.
template <typename T>
void enter_named(GHashTable *map, const T *const *records, uint32_t count, const char *duplicate_message)
{
	for (uint32_t i = 0; i < count; i++) {
		if (g_hash_table_contains(map, records[i]->name))
			debug_output(DEBUG_ERROR, 0, duplicate_message, records[i]->name);
		g_hash_table_insert(map, (gpointer)records[i]->name, (gpointer)records[i]);
	}
}

} // namespace

// The interface keeps name and the records by pointer, not copies. The builder's arrays are
// consumed and the builder is zeroed, so clearing it afterwards frees nothing twice; a null
// builder gives an interface with no members.
struct dbus_interface *dbus_interface_new(const char *name, struct dbus_interface_builder *builder)
{
	dbus_interface_builder empty = {};
	if (!builder)
		builder = &empty;
	dbus_interface *in = g_new0(dbus_interface, 1);
	in->name = name;
	in->methods_by_name = g_hash_table_new(g_str_hash, g_str_equal);
	in->properties_by_name = g_hash_table_new(g_str_hash, g_str_equal);
	in->properties_by_param = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, slist_free);
	in->signals_by_name = g_hash_table_new(g_str_hash, g_str_equal);
	// Pending changes, in the order their property first changed since the last take.
	in->changed = g_ptr_array_new_with_free_func(property_change_free);

	// Methods and signals keep every record in their arrays; properties go through
	// enter_properties, which drops nameless and duplicate ones.
	in->methods = take_array<dbus_interface_method>(builder->methods, &in->method_count);
	enter_named(in->methods_by_name, in->methods, in->method_count,
	            "DBus: duplicate versions of method %s found\n");
	enter_properties(in, builder->properties);
	in->signals = take_array<dbus_interface_signal>(builder->signals, &in->signal_count);
	enter_named(in->signals_by_name, in->signals, in->signal_count,
	            "DBus: duplicate versions of signal %s found\n");
	*builder = {};
	return in;
}

// Destroying properties_by_param frees its lists and in->changed frees the pending entries; the
// member records and the name are not owned here and stay.
void dbus_interface_free(struct dbus_interface *in)
{
	if (!in)
		return;
	g_hash_table_destroy(in->methods_by_name);
	g_hash_table_destroy(in->properties_by_name);
	g_hash_table_destroy(in->properties_by_param);
	g_hash_table_destroy(in->signals_by_name);
	g_ptr_array_free(in->changed, TRUE);
	g_free(in->methods);
	g_free(in->properties);
	g_free(in->signals);
	g_free(in);
}

// ---- Introspection data ----

namespace
{

// A ref_count of 1 on every node lets g_dbus_interface_info_unref free the whole tree built in
// this section.
GDBusAnnotationInfo *annotation_new(const char *key, const char *value)
{
	GDBusAnnotationInfo *a = g_new0(GDBusAnnotationInfo, 1);
	a->ref_count = 1;
	a->key = g_strdup(key);
	a->value = g_strdup(value);
	return a;
}

// Null when there is nothing to say. A deprecation text counts only with the deprecated flag,
// which without a text gives the value "true"; the list is null-terminated as GDBus expects.
GDBusAnnotationInfo **annotations_new(const char *description, const char *deprecation, uint8_t deprecated)
{
	if (!description && !deprecated)
		return nullptr;
	GPtrArray *list = g_ptr_array_new();
	if (description)
		g_ptr_array_add(list, annotation_new("org.freedesktop.DBus.Description", description));
	if (deprecated)
		g_ptr_array_add(list, annotation_new("org.freedesktop.DBus.Deprecated",
		                                     deprecation ? deprecation : "true"));
	g_ptr_array_add(list, nullptr);
	return reinterpret_cast<GDBusAnnotationInfo **>(g_ptr_array_free(list, FALSE));
}

// Arguments of one direction, or null when there are none.
GDBusArgInfo **args_new(const struct dbus_interface_arg *args, uint32_t count, int direction)
{
	GPtrArray *list = g_ptr_array_new();
	for (uint32_t i = 0; i < count; i++) {
		// A negative direction takes every argument, as signal arguments have no direction.
		if (direction >= 0 && args[i].direction != direction)
			continue;
		GDBusArgInfo *a = g_new0(GDBusArgInfo, 1);
		a->ref_count = 1;
		a->name = g_strdup(args[i].name);
		a->signature = g_strdup(args[i].signature);
		a->annotations =
		    annotations_new(args[i].description, args[i].deprecation, args[i].deprecated);
		g_ptr_array_add(list, a);
	}
	// GDBus accepts a null array for no arguments, so an empty list is not handed out.
	if (list->len == 0) {
		g_ptr_array_free(list, TRUE);
		return nullptr;
	}
	g_ptr_array_add(list, nullptr);
	return reinterpret_cast<GDBusArgInfo **>(g_ptr_array_free(list, FALSE));
}

// A read-write record and any unknown access (after a warning) both give the readable and writable
// flags.
GDBusPropertyInfoFlags property_flags(const struct dbus_interface_property *p, const char *name)
{
	switch (p->access) {
	case DBUS_ACCESS_READ:
		return G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
	case DBUS_ACCESS_WRITE:
		return G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
	case DBUS_ACCESS_READ_WRITE:
		break;
	default:
		debug_output(DEBUG_WARNING, 0, "DBus: property %s has a weird access type\n", name);
		break;
	}
	return (GDBusPropertyInfoFlags)(G_DBUS_PROPERTY_INFO_FLAGS_READABLE |
	                                G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
}

// Always a valid, possibly empty, terminated array, since GDBus reads the method, property and
// signal lists up to the null.
template <typename T> T **null_ended(GPtrArray *list)
{
	g_ptr_array_add(list, nullptr);
	return reinterpret_cast<T **>(g_ptr_array_free(list, FALSE));
}

} // namespace

// Wire type of a parameter type for this interface: enums and strings travel as byte strings
// ("ay") when the interface asks for it, else as "s"; null for an unknown type.
const char *dbus_interface_type_signature(const struct dbus_interface *in, uint32_t type)
{
	switch (type) {
	case PARAM_TYPE_INT:
		return "i";
	case PARAM_TYPE_ENUM:
		return in->enum_as_bytestring ? "ay" : "s";
	case PARAM_TYPE_FIX:
		return "d";
	case PARAM_TYPE_BOOL:
		return "b";
	case PARAM_TYPE_STRING:
		return in->string_as_bytestring ? "ay" : "s";
	default:
		return nullptr;
	}
}

// An unknown type is logged and advertised as "i", so introspection still gets a valid signature.
const char *dbus_interface_property_signature(const struct dbus_interface *in,
                                              const struct dbus_interface_property *property)
{
	uint32_t type = effective_type(property);
	const char *signature = dbus_interface_type_signature(in, type);
	if (signature)
		return signature;
	debug_output(DEBUG_ERROR, 0, "DBus: unknown param_type %d for property %s\n", (int)type,
	             dbus_interface_property_name(property));
	return "i";
}

// Builds the introspection data from the interface's arrays; all names and signatures are
// duplicated, so the result does not depend on the records and is released with
// g_dbus_interface_info_unref. Methods without handlers are advertised too, and
// dbus_interface_call_method answers calls to them as unknown methods. Each property appears once,
// as enter_properties dropped later duplicates.
GDBusInterfaceInfo *dbus_interface_info_new(const struct dbus_interface *in)
{
	GDBusInterfaceInfo *info = g_new0(GDBusInterfaceInfo, 1);
	info->ref_count = 1;
	info->name = g_strdup(in->name);

	GPtrArray *methods = g_ptr_array_new();
	for (uint32_t i = 0; i < in->method_count; i++) {
		const dbus_interface_method *m = in->methods[i];
		GDBusMethodInfo *mi = g_new0(GDBusMethodInfo, 1);
		mi->ref_count = 1;
		mi->name = g_strdup(m->name);
		// Each method's single argument table is split by direction into the in and out lists.
		mi->in_args = args_new(m->args, m->arg_count, DBUS_ARG_IN);
		mi->out_args = args_new(m->args, m->arg_count, DBUS_ARG_OUT);
		mi->annotations = annotations_new(m->description, m->deprecation, m->deprecated);
		g_ptr_array_add(methods, mi);
	}
	info->methods = null_ended<GDBusMethodInfo>(methods);

	GPtrArray *properties = g_ptr_array_new();
	for (uint32_t i = 0; i < in->property_count; i++) {
		const dbus_interface_property *p = in->properties[i];
		GDBusPropertyInfo *pi = g_new0(GDBusPropertyInfo, 1);
		pi->ref_count = 1;
		pi->name = g_strdup(dbus_interface_property_name(p));
		pi->signature = g_strdup(dbus_interface_property_signature(in, p));
		pi->flags = property_flags(p, pi->name);
		pi->annotations = annotations_new(p->description, p->deprecation, p->deprecated);
		g_ptr_array_add(properties, pi);
	}
	info->properties = null_ended<GDBusPropertyInfo>(properties);

	GPtrArray *signals = g_ptr_array_new();
	for (uint32_t i = 0; i < in->signal_count; i++) {
		const dbus_interface_signal *s = in->signals[i];
		GDBusSignalInfo *si = g_new0(GDBusSignalInfo, 1);
		si->ref_count = 1;
		si->name = g_strdup(s->name);
		si->args = args_new(s->args, s->arg_count, -1);
		si->annotations = annotations_new(s->description, s->deprecation, s->deprecated);
		g_ptr_array_add(signals, si);
	}
	info->signals = null_ended<GDBusSignalInfo>(signals);
	return info;
}

// ---- Caller reports ----

namespace
{

// The lines of a deprecated call are logged for a caller's first call of
// each member only: a program calling one in a loop would otherwise fill
// the log, and asking the bus for every call's process costs the main loop,
// which also runs the frames. The callers are kept until their unique name
// leaves the bus, at most DBUS_DEPRECATED_CALLERS_MAX of them.
struct deprecated_caller {
	GDBusConnection *connection; // null for a sender-less (peer) call
	guint watch;                 // NameOwnerChanged for this name
	GHashTable *members;         // "interface.method" already reported
};

GHashTable *deprecated_callers; // unique name -> deprecated_caller
bool callers_full;              // said that the table is full

// Unsubscribes the watch before dropping the connection reference it was made on; peer callers
// have neither.
void deprecated_caller_free(gpointer data)
{
	auto *caller = static_cast<deprecated_caller *>(data);
	if (caller->connection) {
		g_dbus_connection_signal_unsubscribe(caller->connection, caller->watch);
		g_object_unref(caller->connection);
	}
	g_hash_table_destroy(caller->members);
	g_free(caller);
}

// Runs when a unique name leaves the bus or was already gone. Removing a caller while the table is
// full makes room, so reporting resumes and that is announced once.
void forget_caller(const char *sender)
{
	if (!deprecated_callers || !g_hash_table_remove(deprecated_callers, sender))
		return;
	if (callers_full && g_hash_table_size(deprecated_callers) < DBUS_DEPRECATED_CALLERS_MAX) {
		callers_full = false;
		debug_output(DEBUG_INFO, 0, "DBus API: deprecated calls are reported again\n");
	}
}

// The match made in caller_new already limits arg0 to the caller's name; an empty new owner means
// the name left the bus. Parameters of any other shape are ignored.
void caller_owner_changed(GDBusConnection *, const char *, const char *, const char *, const char *,
                          GVariant *parameters, gpointer)
{
	const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
	if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
		return;
	g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
	if (!*new_owner)
		forget_caller(name);
}

// A watch is set up only for a caller with a connection and a non-empty name; a peer call's entry
// (key "") has none and stays until the table is cleared.
deprecated_caller *caller_new(GDBusConnection *connection, const char *sender)
{
	auto *caller = g_new0(deprecated_caller, 1);
	caller->members = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	if (connection && *sender) {
		caller->connection = G_DBUS_CONNECTION(g_object_ref(connection));
		caller->watch = g_dbus_connection_signal_subscribe(
		    connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
		    "/org/freedesktop/DBus", sender, G_DBUS_SIGNAL_FLAGS_NONE, caller_owner_changed, nullptr,
		    nullptr);
	}
	return caller;
}

// Whether this is the caller's first call of the member; the table notes it.
bool deprecated_call_is_new(GDBusConnection *connection, const char *sender, const char *interface_name,
                            const char *method)
{
	// A sender-less call is kept under the empty name.
	if (!sender)
		sender = "";
	if (!deprecated_callers)
		deprecated_callers =
		    g_hash_table_new_full(g_str_hash, g_str_equal, g_free, deprecated_caller_free);
	auto *caller = static_cast<deprecated_caller *>(g_hash_table_lookup(deprecated_callers, sender));
	if (!caller) {
		// A caller not yet known while the table holds DBUS_DEPRECATED_CALLERS_MAX entries is
		// neither recorded nor reported; the warning is given once per filling, callers_full
		// marking that it was said.
		if (g_hash_table_size(deprecated_callers) >= DBUS_DEPRECATED_CALLERS_MAX) {
			if (!callers_full)
				debug_output(DEBUG_WARNING, 0,
				             "DBus API: deprecated calls of more than %d callers; the others "
				             "are not reported until one leaves the bus\n",
				             DBUS_DEPRECATED_CALLERS_MAX);
			callers_full = true;
			return false;
		}
		caller = caller_new(connection, sender);
		g_hash_table_insert(deprecated_callers, g_strdup(sender), caller);
	}
	// The key has the form "iface.Method"; a missing interface gives ".Method".
	char *member = g_strconcat(interface_name ? interface_name : "", ".", method, NULL);
	if (g_hash_table_contains(caller->members, member)) {
		g_free(member);
		return false;
	}
	g_hash_table_add(caller->members, member);
	return true;
}

// Command field and parent of a process, from its stat file.
bool read_stat(unsigned pid, char command[32], int *parent)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%u/stat", pid);
	FILE *f = fopen(path, "r");
	if (!f) {
		int e = errno;
		debug_output(DEBUG_WARNING, 0, "Failed to open proc file \"%s\": %d, %s\n", path, e,
		             strerror(e));
		return false;
	}
	// Reads the pid, the command field, the state letter and the parent pid. The command is taken
	// as one whitespace-free word of at most 31 characters, still in its parentheses, such as
	// "(bash)"; fewer than two fields read counts as failure.
	int n = fscanf(f, "%*d %31s %*c %d", command, parent);
	// errno is saved before fclose can change it.
	int e = errno;
	fclose(f);
	if (n < 2) {
		debug_output(DEBUG_WARNING, 0, "Failed to read stats for %u: %d, %s\n", pid, e, strerror(e));
		return false;
	}
	return true;
}

// Answer to the PID query; data is the sender's name, duplicated by dbus_warn_caller and freed
// here on every path.
void pid_answered(GObject *source, GAsyncResult *result, gpointer data)
{
	char *sender = static_cast<char *>(data);
	GError *error = nullptr;
	GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
	if (!reply) {
		// Gone before its watch was in place: nothing would tell it left.
		if (g_dbus_error_is_remote_error(error)) {
			gchar *name = g_dbus_error_get_remote_error(error);
			if (g_strcmp0(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0)
				forget_caller(sender);
			g_free(name);
		}
		// The front-end closed its connection: no one left to tell.
		if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
			debug_output(DEBUG_ERROR, 0, "Unable to get dbus remote PID\n");
		g_error_free(error);
		g_free(sender);
		return;
	}
	// Logs the calling process and the command of its parent, both read from /proc; if either read
	// fails, only read_stat's warning appears.
	guint32 pid = 0;
	g_variant_get(reply, "(u)", &pid);
	g_variant_unref(reply);
	g_free(sender);
	char command[32] = "", parent_command[32] = "";
	int parent = 0, grandparent = 0;
	if (read_stat(pid, command, &parent) && read_stat((unsigned)parent, parent_command, &grandparent))
		debug_output(DEBUG_WARNING, 0,
		             "Process %s (PID: %u, from %s) is calling vistrad in an illegal manner\n",
		             command, (unsigned)pid, parent_command);
}

} // namespace

// Asks the bus asynchronously for the sender's process id; the report comes later from
// pid_answered. A call without a sender or connection cannot be traced and is only logged.
void dbus_warn_caller(GDBusConnection *connection, const char *sender)
{
	if (!connection || !sender) {
		debug_output(DEBUG_ERROR, 0, "Unable to get dbus remote PID\n");
		return;
	}
	g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
	                       "org.freedesktop.DBus", "GetConnectionUnixProcessID",
	                       g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
	                       DBUS_CALLER_QUERY_TIMEOUT_MS, nullptr, pid_answered, g_strdup(sender));
}

// Drops every remembered caller, which unsubscribes their watches, and allows the full-table
// warning again.
void dbus_deprecated_callers_clear(void)
{
	if (deprecated_callers)
		g_hash_table_destroy(deprecated_callers);
	deprecated_callers = nullptr;
	callers_full = false;
}

// ---- Method calls ----

namespace
{

// The method arguments' texts: none longer than a parameter's text.
bool texts_within_bounds(GVariant *parameters, char *why, size_t why_size)
{
	if (!parameters)
		return true;
	// Only direct string arguments are measured, by byte length; other types, and strings nested
	// inside containers, count as length 0.
	gsize n = g_variant_n_children(parameters);
	for (gsize i = 0; i < n; i++) {
		GVariant *arg = g_variant_get_child_value(parameters, i);
		gsize length = 0;
		if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING))
			g_variant_get_string(arg, &length);
		g_variant_unref(arg);
		if (length > DBUS_TEXT_MAX) {
			snprintf(why, why_size, "argument %u has %zu characters (at most %d)", (unsigned)i,
			         (size_t)length, DBUS_TEXT_MAX);
			return false;
		}
	}
	return true;
}

// Whether the caller expects a reply with values, judged from the record's argument directions.
bool has_out_args(const struct dbus_interface_method *m)
{
	for (uint32_t i = 0; i < m->arg_count; i++)
		if (m->args[i].direction == DBUS_ARG_OUT)
			return true;
	return false;
}

} // namespace

// Dispatches a call that GDBus routed to this interface for stream_id. Every path answers the
// invocation exactly once, with an error or with the handler's reply.
void dbus_interface_call_method(struct dbus_interface *in, int32_t stream_id,
                                GDBusMethodInvocation *invocation)
{
	const char *interface_name = g_dbus_method_invocation_get_interface_name(invocation);
	const char *sender = g_dbus_method_invocation_get_sender(invocation);
	const char *path = g_dbus_method_invocation_get_object_path(invocation);
	const char *method_name = g_dbus_method_invocation_get_method_name(invocation);
	GVariant *parameters = g_dbus_method_invocation_get_parameters(invocation);

	auto *m =
	    static_cast<const dbus_interface_method *>(g_hash_table_lookup(in->methods_by_name, method_name));
	// A record without either handler is listed in introspection but answered like an unknown
	// name.
	if (!m || (!m->handler && !m->object_handler)) {
		g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
		                                      "No such method %s in interface %s", method_name,
		                                      interface_name);
		return;
	}
	// GDBus has matched the signature; only a text's length is left open.
	char why[128];
	if (!texts_within_bounds(parameters, why, sizeof why)) {
		GError *error = nullptr;
		dbus_refuse_call(&error, m->name, why);
		dbus_release_later(parameters);
		g_dbus_method_invocation_take_error(invocation, error);
		return;
	}
	// Reporting happens for a deprecated method or for any method of a deprecated interface, and
	// only on the caller's first call of that member.
	if ((m->deprecated || in->deprecated) &&
	    deprecated_call_is_new(g_dbus_method_invocation_get_connection(invocation), sender,
	                           interface_name, m->name)) {
		if (m->deprecated) {
			debug_output(DEBUG_WARNING, 0,
			             "Got call to deprecated method %s, interface %s, object %s\n", m->name,
			             interface_name, path);
			debug_output(DEBUG_WARNING, 0,
			             "Sender %s must be rewritten (method %s marked for removal)\n",
			             sender ? sender : "(none)", m->name);
		}
		if (in->deprecated)
			debug_output(DEBUG_WARNING, 0,
			             "DBus interface %s is deprecated in this service (method %s)\n",
			             interface_name, m->name);
		// One PID query per first call, shared by both reasons.
		dbus_warn_caller(g_dbus_method_invocation_get_connection(invocation), sender);
	}

	GError *error = nullptr;
	// An object-level handler, when present, is preferred and also gets the invocation; the plain
	// handler gets only the arguments, the daemon context and the stream id.
	GVariant *reply = m->object_handler ? m->object_handler(parameters, daemon_get_context(), invocation,
	                                                        stream_id, &error)
	                                    : m->handler(parameters, daemon_get_context(), stream_id, &error);
	if (error) {
		// A reply returned together with an error is released; ref_sink first makes this work
		// whether the handler gave a floating or an owned reference.
		if (reply)
			g_variant_unref(g_variant_ref_sink(reply));
		// A refused call's arguments can be the largest thing on the heap.
		dbus_release_later(parameters);
		g_dbus_method_invocation_take_error(invocation, error);
		return;
	}
	// An empty reply where the caller expects values would be dropped by
	// GDBus and leave the caller waiting.
	if (!reply && has_out_args(m)) {
		g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
		                                           "Method gave no result");
		return;
	}
	// Consumes a floating reply; a null reply answers with no values, which only methods without
	// out arguments reach here.
	g_dbus_method_invocation_return_value(invocation, reply);
}

// ---- Properties ----

bool dbus_value_within_bounds(GVariant *value, char *why, size_t why_size)
{
	// Strings, object paths and signatures are measured by byte length and byte strings by element
	// count. Other basic types pass unmeasured, and any other container is refused with its type
	// string cut to 16 characters plus "...". For example, a value of type a{sv} is refused as "a
	// value of type a{sv} (a basic value or a byte string only)".
	if (!value)
		return true;
	const GVariantType *type = g_variant_get_type(value);
	gsize length = 0;
	if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING) ||
	    g_variant_type_equal(type, G_VARIANT_TYPE_OBJECT_PATH) ||
	    g_variant_type_equal(type, G_VARIANT_TYPE_SIGNATURE))
		g_variant_get_string(value, &length);
	else if (g_variant_type_equal(type, G_VARIANT_TYPE_BYTESTRING))
		length = g_variant_n_children(value);
	else if (!g_variant_type_is_basic(type)) {
		snprintf(why, why_size, "a value of type %.16s%s (a basic value or a byte string only)",
		         g_variant_get_type_string(value),
		         strlen(g_variant_get_type_string(value)) > 16 ? "..." : "");
		return false;
	}
	// A byte string may end in a NUL of its own.
	gsize max = g_variant_type_equal(type, G_VARIANT_TYPE_BYTESTRING) ? DBUS_TEXT_MAX + 1 : DBUS_TEXT_MAX;
	if (length > max) {
		snprintf(why, why_size, "a text of %zu characters (at most %d)", (size_t)length,
		         DBUS_TEXT_MAX);
		return false;
	}
	return true;
}

// Logs the refusal and sets an InvalidArgs error reading "<call> refused: <why>", the text the
// caller sees.
void dbus_refuse_call(GError **error, const char *call, const char *why)
{
	// GDBus built the refused call's arguments on its own thread before the
	// call got here, which for an oversized one means many megabytes in that
	// thread's heap; once the call is answered and freed, they go back to the
	// system instead of staying with the daemon.
	dbus_trim_later();
	debug_output(DEBUG_WARNING, 0, "DBus API: %s refused: %s\n", call, why);
	g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s refused: %s", call, why);
}

namespace
{

// GDBus guards the standard Get and Set by the introspection flags; the
// batch calls reach the properties here, so the record's access is checked
// again, with GDBus's own error.
bool readable(const dbus_interface_property *p, const char *name, GError **error)
{
	// Only a write-only record is refused; read-write and unknown access values can be read.
	if (p->access != DBUS_ACCESS_WRITE)
		return true;
	g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Property \u201c%s\u201d is not readable",
	            name);
	return false;
}

bool writable(const dbus_interface_property *p, const char *name, GError **error)
{
	// Only a read-only record is refused; read-write and unknown access values can be written.
	if (p->access != DBUS_ACCESS_READ)
		return true;
	g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "Property \u201c%s\u201d is not writable",
	            name);
	return false;
}

// A null name finds nothing instead of being hashed.
const dbus_interface_property *find_property(struct dbus_interface *in, const char *name)
{
	return name ? static_cast<const dbus_interface_property *>(
	                  g_hash_table_lookup(in->properties_by_name, name))
	            : nullptr;
}

// Errors of this file carry the DBUS_INTERFACE_ERROR domain with a code naming the reason; their
// messages end in a newline.
void set_no_property(GError **error, const char *operation, const char *name, int32_t stream_id)
{
	g_set_error(error, DBUS_INTERFACE_ERROR, DBUS_INTERFACE_ERROR_NO_PROPERTY,
	            "%s: No such property found %s (sid %d)\n", operation, name ? name : "(null)",
	            (int)stream_id);
}

// The message names dbus_interface_set_property whichever step refused the value.
void set_invalid(GError **error, const char *name)
{
	g_set_error(error, DBUS_INTERFACE_ERROR, DBUS_INTERFACE_ERROR_INVALID_VALUE,
	            "%s: given value invalid for property %s\n", "dbus_interface_set_property", name);
}

// The record of a property that the operation names, or null after the
// warning and the code-0 error.
const dbus_interface_property *lookup_or_fail(struct dbus_interface *in, const char *name, int32_t stream_id,
                                              const char *operation, GError **error)
{
	const dbus_interface_property *p = find_property(in, name);
	if (p)
		return p;
	debug_output(DEBUG_WARNING, 0, "DBus API: interface %s (stream_id %d) has no property %s\n", in->name,
	             (int)stream_id, name ? name : "(null)");
	set_no_property(error, operation, name, stream_id);
	return nullptr;
}

// Converts to fixed point with 16384 units per 1.0, rounding half away from zero and clamping to
// the int32 range. For example, 1.5 gives 24576.5, truncated to 24576; -0.25 gives -4096.5,
// truncated to -4096; 0 gives -0.5, truncated to 0. Anything from 131072.0 up (2^31 units) gives
// INT32_MAX. The product is a float, so only about 24 bits of the value survive.
int32_t q14_from_double(double d)
{
	float f = (float)d * 16384.0f;
	f = d > 0 ? f + 0.5f : f - 0.5f;
	if (f >= 2147483647.0f)
		return INT32_MAX;
	if (f <= -2147483648.0f)
		return INT32_MIN;
	return (int32_t)f;
}

// The text of an "s" or "ay" value; byte strings must be UTF-8 without NUL
// (a single trailing NUL, as GLib's own byte strings carry, is allowed).
char *text_of(GVariant *value)
{
	if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
		return g_variant_dup_string(value, nullptr);
	gsize length = 0;
	// The value is an "ay" here, as the caller checked is_text. For "abc\0" the trailing NUL is
	// dropped and "abc" is returned, while "a\0b" or bytes that are not UTF-8 give null.
	const char *bytes = static_cast<const char *>(g_variant_get_fixed_array(value, &length, 1));
	if (length > 0 && bytes[length - 1] == '\0')
		length--;
	if (length > 0 && memchr(bytes, '\0', length))
		return nullptr;
	if (!g_utf8_validate_len(bytes, length, nullptr))
		return nullptr;
	return g_strndup(bytes, length);
}

bool is_text(GVariant *value)
{
	return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
	       g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING);
}

// Fills the record from a value of the property's own D-Bus form. False
// (with the error set) for any other form or an unusable value.
bool convert_incoming(const dbus_interface_property *p, const char *name, GVariant *value, int32_t stream_id,
                      param_value *rec, GError **error)
{
	// The accepted form follows the effective type, not the interface's bytestring flags: an enum
	// or string property takes either "s" or "ay", whatever it advertises.
	uint32_t type = effective_type(p);
	bool form_ok = false;
	switch (type) {
	case PARAM_TYPE_INT:
		form_ok = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32);
		break;
	case PARAM_TYPE_FIX:
		form_ok = g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE);
		break;
	case PARAM_TYPE_BOOL:
		form_ok = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
		break;
	case PARAM_TYPE_ENUM:
	case PARAM_TYPE_STRING:
		form_ok = is_text(value);
		break;
	default:
		break;
	}
	if (!form_ok) {
		debug_output(DEBUG_ERROR, 0, "DBus API: cannot set property %s, its type %s unsupported\n",
		             name, g_variant_get_type_string(value));
		set_invalid(error, name);
		return false;
	}

	// After the form check exactly one branch applies; text comes last as the only remaining form.
	if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
		rec->value = g_variant_get_boolean(value) ? 1 : 0;
	} else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
		rec->value = g_variant_get_int32(value);
	} else if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
		double d = g_variant_get_double(value);
		// NaN is refused here; infinities are clamped by q14_from_double instead.
		if (isnan(d)) {
			set_invalid(error, name);
			return false;
		}
		rec->value = q14_from_double(d);
	} else {
		char *text = text_of(value);
		if (!text) {
			debug_output(DEBUG_WARNING, 0, "DBus API: unusable text for property %s\n", name);
			set_invalid(error, name);
			return false;
		}
		const struct param_def *def = param_def(p->param_id);
		// Enum texts are turned into the parameter's integer by name for this stream, and
		// INT32_MIN is the not-found answer. Other texts are handed to the record, and the caller
		// frees rec->text.
		if (def && def->type == PARAM_TYPE_ENUM) {
			rec->value = param_convert_enum_to_int(p->param_id, stream_id, text);
			if (rec->value == INT32_MIN) {
				debug_output(DEBUG_WARNING, 0,
				             "DBus API: did not find value %s for param %s\n", text,
				             def->key);
				g_free(text);
				set_invalid(error, name);
				return false;
			}
			g_free(text);
		} else {
			rec->text = text;
		}
	}
	return true;
}

} // namespace

// Reads one property for stream_id; the sender argument is unused. A getter record answers by
// itself, and a null from it becomes the no-such-property error. Otherwise the parameter is read
// from the database and converted to the interface's wire form; rec.text, which param_get may
// fill, is freed on both paths.
GVariant *dbus_interface_get_property(struct dbus_interface *in, const char *name, int32_t stream_id,
                                      const char *, GError **error)
{
	const dbus_interface_property *p = find_property(in, name);
	if (!p) {
		set_no_property(error, "dbus_interface_get_property", name, stream_id);
		return nullptr;
	}
	if (!readable(p, name, error))
		return nullptr;
	if (p->getter) {
		GVariant *value = p->getter(p, stream_id);
		if (!value)
			set_no_property(error, "dbus_interface_get_property", name, stream_id);
		return value;
	}
	param_value rec = {};
	rec.id = p->param_id;
	rec.stream_id = stream_id;
	if (param_get(&rec) != 0) {
		debug_output(DEBUG_ERROR, 0, "DBus API: internal error finding param %s (sid %d)\n", name,
		             (int)stream_id);
		g_free(rec.text);
		set_no_property(error, "dbus_interface_get_property", name, stream_id);
		return nullptr;
	}
	GVariant *value = param_value_to_variant(&rec, in->enum_as_bytestring, in->string_as_bytestring);
	g_free(rec.text);
	if (!value)
		set_no_property(error, "dbus_interface_get_property", name, stream_id);
	return value;
}

// Writes one property. The steps run in order: lookup, access, presence, size, form conversion,
// validation against the definition, the pre_set hook, then param_set. Each refusal sets its own
// error and returns FALSE before anything is stored.
gboolean dbus_interface_set_property(struct dbus_interface *in, const char *name, GVariant *value,
                                     int32_t stream_id, const char *, GError **error)
{
	const dbus_interface_property *p =
	    lookup_or_fail(in, name, stream_id, "dbus_interface_set_property", error);
	if (!p)
		return FALSE;
	if (!writable(p, name, error))
		return FALSE;
	if (!value) {
		set_invalid(error, name);
		return FALSE;
	}
	char why[128];
	if (!dbus_value_within_bounds(value, why, sizeof why)) {
		char *call = g_strdup_printf("Set of %s", name);
		dbus_refuse_call(error, call, why);
		g_free(call);
		return FALSE;
	}
	const struct param_def *def = param_def(p->param_id);
	param_value rec = {};
	// With no definition the record's id is 0.
	rec.id = def ? def->id : 0;
	rec.stream_id = stream_id;
	if (!convert_incoming(p, name, value, stream_id, &rec, error))
		return FALSE;

	// A refused value must not reach the hook, which may act on its own.
	param_value check = rec;
	// check is a shallow copy that shares rec.text, so only rec.text is freed; the type is filled
	// in for validation only, and rec keeps type 0.
	check.type = def ? def->type : 0;
	if (!param_value_valid(&check, def)) {
		debug_output(DEBUG_WARNING, 0, "DBUS API: could not set param %s to vistrad\n", name);
		g_free(rec.text);
		set_invalid(error, name);
		return FALSE;
	}
	// The hook sees the wire value and may adjust the record before it is stored.
	if (p->pre_set)
		p->pre_set(p, stream_id, value, &rec);
	int r = param_set(&rec);
	g_free(rec.text);
	if (r != 0) {
		debug_output(DEBUG_WARNING, 0, "DBUS API: could not set param %s to vistrad\n", name);
		set_invalid(error, name);
		return FALSE;
	}
	return TRUE;
}

// Default of one property for the stream, in the same wire form as a read. The text that
// param_default_from_entry may return is freed whether or not the lookup succeeded, and a property
// with no definition has no default.
GVariant *dbus_interface_get_default_value(struct dbus_interface *in, const char *name, int32_t stream_id,
                                           GError **error)
{
	const dbus_interface_property *p =
	    lookup_or_fail(in, name, stream_id, "dbus_interface_get_default_value", error);
	if (!p)
		return nullptr;
	int32_t value = 0;
	char *text = nullptr;
	const struct param_def *def = param_def(p->param_id);
	if (!def || param_default_from_entry(p->param_id, stream_id, &value, &text) != 0) {
		debug_output(DEBUG_WARNING, 0, "DBus API: default value is N/A for property %s\n", name);
		g_free(text);
		g_set_error(error, DBUS_INTERFACE_ERROR, DBUS_INTERFACE_ERROR_NO_DEFAULT,
		            "%s: Property %s has no default value\n", "dbus_interface_get_default_value",
		            name);
		return nullptr;
	}
	param_value rec = {};
	rec.id = def->id;
	rec.stream_id = stream_id;
	rec.type = def->type;
	rec.value = value;
	rec.text = text;
	GVariant *result = param_value_to_variant(&rec, in->enum_as_bytestring, in->string_as_bytestring);
	g_free(text);
	if (!result)
		set_no_property(error, "dbus_interface_get_default_value", name, stream_id);
	return result;
}

// Resets the property's parameter for the stream; TRUE only when param_reset returns 0.
gboolean dbus_interface_restore_to_default(struct dbus_interface *in, const char *name, int32_t stream_id,
                                           GError **error)
{
	const dbus_interface_property *p =
	    lookup_or_fail(in, name, stream_id, "dbus_interface_restore_to_default", error);
	if (!p)
		return FALSE;
	return param_reset(p->param_id, stream_id) == 0;
}

namespace
{

// The inverse of the fixed-point scale: 24576 gives 1.5 and -16384 gives -1.0.
float q14_to_float(int32_t v)
{
	return (float)v * (1.0f / 16384.0f);
}

// Describes a range as a{sv}. Integers, fixed-point values and booleans get "min" and "max" in the
// property's D-Bus type, plus "valid_values" when the range lists values. Enums get only
// "valid_values", their names. Strings get an empty dictionary, as does an unknown type after a
// log line.
GVariant *range_dictionary(const struct param_def *def, const param_range *range)
{
	GVariantBuilder dict;
	g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
	bool list = range->values != nullptr;
	switch (def->type) {
	case PARAM_TYPE_INT:
		g_variant_builder_add(&dict, "{sv}", "min", g_variant_new_int32(range->min));
		g_variant_builder_add(&dict, "{sv}", "max", g_variant_new_int32(range->max));
		if (list) {
			GVariantBuilder values;
			g_variant_builder_init(&values, G_VARIANT_TYPE("ai"));
			for (uint32_t i = 0; i < range->count; i++)
				g_variant_builder_add(&values, "i", (int32_t)range->values[i]);
			g_variant_builder_add(&dict, "{sv}", "valid_values", g_variant_builder_end(&values));
		}
		break;
	case PARAM_TYPE_ENUM: {
		GVariantBuilder names;
		g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
		// The loop stops at count or at the first null name, whichever comes first, and a null
		// names array gives an empty list.
		for (uint32_t i = 0; range->names && i < range->count && range->names[i]; i++)
			g_variant_builder_add(&names, "s", range->names[i]);
		g_variant_builder_add(&dict, "{sv}", "valid_values", g_variant_builder_end(&names));
		break;
	}
	case PARAM_TYPE_FIX:
		// Fixed-point bounds go through float, so a min of 8192 becomes 0.5.
		g_variant_builder_add(&dict, "{sv}", "min", g_variant_new_double(q14_to_float(range->min)));
		g_variant_builder_add(&dict, "{sv}", "max", g_variant_new_double(q14_to_float(range->max)));
		if (list) {
			GVariantBuilder values;
			g_variant_builder_init(&values, G_VARIANT_TYPE("ad"));
			for (uint32_t i = 0; i < range->count; i++)
				g_variant_builder_add(&values, "d",
				                      (double)q14_to_float((int32_t)range->values[i]));
			g_variant_builder_add(&dict, "{sv}", "valid_values", g_variant_builder_end(&values));
		}
		break;
	case PARAM_TYPE_BOOL:
		g_variant_builder_add(&dict, "{sv}", "min", g_variant_new_boolean(range->min != 0));
		g_variant_builder_add(&dict, "{sv}", "max", g_variant_new_boolean(range->max != 0));
		if (list) {
			GVariantBuilder values;
			g_variant_builder_init(&values, G_VARIANT_TYPE("ab"));
			for (uint32_t i = 0; i < range->count; i++)
				g_variant_builder_add(&values, "b", (gboolean)(range->values[i] != 0));
			g_variant_builder_add(&dict, "{sv}", "valid_values", g_variant_builder_end(&values));
		}
		break;
	case PARAM_TYPE_STRING:
		break;
	default:
		debug_output(DEBUG_ERROR, 0, "%s: unknown param_type %d\n", "dbus_interface_get_range",
		             (int)def->type);
		break;
	}
	return g_variant_builder_end(&dict);
}

} // namespace

// Range of one property for the stream. A record with param_id 0 has no parameter behind it and no
// range. The range filled by param_get_range is cleared once the dictionary is built, which holds
// its own copies of the values.
GVariant *dbus_interface_get_range(struct dbus_interface *in, const char *name, int32_t stream_id,
                                   GError **error)
{
	const dbus_interface_property *p =
	    lookup_or_fail(in, name, stream_id, "dbus_interface_get_range", error);
	if (!p)
		return nullptr;
	if (p->param_id == 0) {
		debug_output(DEBUG_WARNING, 0, "DBus API: range not meaningful for for property %s.%s\n",
		             in->name, name);
		g_set_error(error, DBUS_INTERFACE_ERROR, DBUS_INTERFACE_ERROR_NO_RANGE,
		            "%s: property %s has no meaningful range\n", "dbus_interface_get_range", name);
		return nullptr;
	}
	const struct param_def *def = param_def(p->param_id);
	param_range range = {};
	if (!def || param_get_range(p->param_id, stream_id, &range) != 0) {
		debug_output(DEBUG_WARNING, 0, "DBus API: could not get range for property %s\n", name);
		g_set_error(error, DBUS_INTERFACE_ERROR, DBUS_INTERFACE_ERROR_NO_RANGE,
		            "%s: could not get range for property %s\n", "dbus_interface_get_range", name);
		return nullptr;
	}
	GVariant *dict = range_dictionary(def, &range);
	param_range_clear(&range);
	return dict;
}

// ---- Changes and signals ----

void dbus_interface_mark_param_changed(struct dbus_interface *in, const struct param_value *value)
{
	// Queues a changed parameter for every property that stands for it; a parameter that no
	// property uses is ignored. The value is converted once, and a property already pending gets
	// the newer value in its old place, so one PropertiesChanged carries each name once, with its
	// latest value. Finding a pending entry is a linear walk over in->changed.
	if (!value)
		return;
	auto *list =
	    static_cast<GSList *>(g_hash_table_lookup(in->properties_by_param, GUINT_TO_POINTER(value->id)));
	if (!list)
		return;
	GVariant *converted = param_value_to_variant(value, in->enum_as_bytestring, in->string_as_bytestring);
	if (!converted) {
		debug_output(DEBUG_WARNING, 0, "DBus API: cannot announce parameter %u of interface %s\n",
		             (unsigned)value->id, in->name);
		return;
	}
	// Sinks a floating result so that the per-entry references and the final unref balance.
	g_variant_ref_sink(converted);
	for (GSList *l = list; l; l = l->next) {
		const char *name =
		    dbus_interface_property_name(static_cast<const dbus_interface_property *>(l->data));
		property_change *change = nullptr;
		for (guint i = 0; i < in->changed->len && !change; i++) {
			auto *c = static_cast<property_change *>(in->changed->pdata[i]);
			if (strcmp(c->name, name) == 0)
				change = c;
		}
		if (change) {
			g_variant_unref(change->value);
		} else {
			change = g_new0(property_change, 1);
			change->name = g_strdup(name);
			g_ptr_array_add(in->changed, change);
		}
		change->value = g_variant_ref(converted);
	}
	g_variant_unref(converted);
}

// Hands out the pending changes as one floating a{sv} dictionary, in first-change order, and
// empties the queue; null when nothing is pending. The dictionary keeps each value before set_size
// frees the entries.
GVariant *dbus_interface_take_changes(struct dbus_interface *in)
{
	if (in->changed->len == 0)
		return nullptr;
	GVariantBuilder dict;
	g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
	for (guint i = 0; i < in->changed->len; i++) {
		auto *c = static_cast<property_change *>(in->changed->pdata[i]);
		g_variant_builder_add(&dict, "{sv}", c->name, c->value);
	}
	g_ptr_array_set_size(in->changed, 0);
	return g_variant_builder_end(&dict);
}

// Builds the parameters of a named signal for the stream. A value_builder, when the record has
// one, decides them and value is unused; otherwise value is wrapped in a one-element tuple, which
// consumes it if floating. Returns FALSE, with *parameters null, for an unknown signal, a null
// out-pointer, or when nothing could be built.
gboolean dbus_interface_signal_value(struct dbus_interface *in, int32_t stream_id, const char *name,
                                     GVariant *value, GVariant **parameters)
{
	if (parameters)
		*parameters = nullptr;
	auto *s = static_cast<const dbus_interface_signal *>(g_hash_table_lookup(in->signals_by_name, name));
	if (!s || !parameters)
		return FALSE;
	if (s->value_builder)
		*parameters = s->value_builder(s, stream_id);
	else if (value)
		*parameters = g_variant_new_tuple(&value, 1);
	return *parameters != nullptr;
}
