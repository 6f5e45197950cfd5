/*
 * Keeps an in-memory registry of D-Bus services and the objects they publish, and mirrors it into
 * a text file that other processes can read without calling introspection.
 * quick_introspect_publish renders an object's interfaces into an indented block of O, I, M, P and
 * S lines and stores it under the service name and object path. quick_introspect_set_unique_name
 * attaches a bus unique name to a service, and only services that have one are written out. Each
 * public call takes registry_lock and then calls refresh, which rebuilds the whole file from the
 * registry. The registry is created on first use and freed at exit.
 */
#include "quick_introspect.h"

#include <errno.h>
#include <glib.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/debug_output.h"
#include "core/param_map.h"
#include "core/vistrad_path.h"
#include "frontends/dbus_api/dbus_interface.h"
#include "name_map.h"

namespace
{

// One published object: text is its rendered block, starting with its "O" line, exactly as it goes
// into the file.
struct object_entry {
	std::string path;
	std::string text;
};

// has_unique separates a service with no unique name from one whose name is empty; refresh skips
// services without one.
struct service_entry {
	std::string name;
	bool has_unique = false;
	std::string unique_name;
	std::vector<object_entry> objects;
};

// names keeps well-known to unique name mappings even for services not yet published, so a later
// publish picks the mapping up.
struct registry {
	std::vector<service_entry> services;
	name_map names = {};
	// Owned g_malloc'd string, freed by registry_free or replaced by quick_introspect_set_path.
	char *path = nullptr;
};

// A lock the thread checker sees: GLib's are futexes it cannot follow, so
// every change made under one looked like a race with the next.
std::mutex registry_lock;
// Touched only under registry_lock, apart from registry_free at exit.
registry *reg;

// Runs through atexit; leaves reg null, so a later get_registry would build a fresh registry.
void registry_free()
{
	if (!reg)
		return;
	name_map_clear(&reg->names);
	g_free(reg->path);
	delete reg;
	reg = nullptr;
}

// Caller must hold registry_lock; the path is filled again whenever it is null, including after
// quick_introspect_set_path(nullptr).
registry *get_registry()
{
	if (!reg) {
		reg = new registry;
		atexit(registry_free);
	}
	if (!reg->path)
		reg->path = vistrad_path(QUICK_INTROSPECT_PATH);
	return reg;
}

typedef std::lock_guard<std::mutex> locked;

// Linear search; the pointer returned points into the vector and becomes invalid after any
// push_back or erase on services.
service_entry *find_service(registry *r, const char *name)
{
	for (service_entry &s : r->services)
		if (s.name == name)
			return &s;
	return nullptr;
}

void remove_file(const char *path)
{
	// A file that is already gone is not an error, so refreshing an empty registry again stays
	// quiet.
	if (unlink(path) != 0 && errno != ENOENT)
		debug_output(DEBUG_ERROR, 0, "%s: unlink %s: %s\n", "quick_introspect", path,
		             g_strerror(errno));
}

bool file_equals(const char *path, const std::string &text)
{
	struct stat st;
	// The size check avoids reading the file when the lengths differ; any stat or read failure
	// counts as different, so refresh writes.
	if (stat(path, &st) != 0 || (size_t)st.st_size != text.size())
		return false;
	gchar *contents = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(path, &contents, &length, nullptr))
		return false;
	bool same = length == text.size() && memcmp(contents, text.data(), length) == 0;
	g_free(contents);
	return same;
}

// File format: for each service with a unique name, "SERVICE <unique> <object count>" followed by
// its object blocks in publish order, e.g. "SERVICE :1.5 2" and then two O blocks.
void refresh(registry *r)
{
	if (r->services.empty()) {
		remove_file(r->path);
		return;
	}
	std::string text;
	for (const service_entry &s : r->services) {
		if (!s.has_unique)
			continue;
		char *line =
		    g_strdup_printf("SERVICE %s %u\n", s.unique_name.c_str(), (unsigned)s.objects.size());
		text += line;
		g_free(line);
		for (const object_entry &o : s.objects)
			text += o.text;
	}
	// Services exist but none has a unique name yet: the file is removed, not left empty.
	if (text.empty()) {
		remove_file(r->path);
		return;
	}
	// Unchanged content skips the temporary file and rename entirely.
	if (file_equals(r->path, text))
		return;
	write_file(r->path, text.data(), text.size());
}

// The format attribute lets the compiler check the arguments against the format string.
void append_printf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string &out, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	char *text = g_strdup_vprintf(format, args);
	va_end(args);
	out += text;
	g_free(text);
}

// Concatenates the signatures of the arguments with the given direction, or of all of them when
// direction is negative; args in "s", out "i", in "u" give "su" for in and "i" for out.
std::string signatures(const struct dbus_interface_arg *args, uint32_t count, int direction)
{
	std::string out;
	for (uint32_t i = 0; i < count; i++)
		if (direction < 0 || args[i].direction == direction)
			out += args[i].signature;
	// "-" keeps an empty list as one token, so each line splits into a fixed number of fields.
	return out.empty() ? "-" : out;
}

// Null when the property needs its parameter's definition and has none.
const char *property_signature(const dbus_interface *in, const dbus_interface_property *p)
{
	// A type of 0 means the property takes its type from its parameter's definition.
	uint32_t type = p->type;
	if (!type) {
		const struct param_def *def = param_def(p->param_id);
		if (!def)
			return nullptr;
		type = def->type;
	}
	const char *signature = dbus_interface_type_signature(in, type);
	// "?" keeps the line well-formed when the interface has no signature for the type.
	return signature ? signature : "?";
}

// Access 0 gives read and write, 1 read only, 2 write only, and any other value "--".
const char *access_text(uint32_t access)
{
	switch (access) {
	case 0:
		return "RW";
	case 1:
		return "R-";
	case 2:
		return "-W";
	default:
		return "--";
	}
}

bool render_object(const char *path, dbus_interface *const *interfaces, uint32_t count, std::string &out)
{
	append_printf(out, "\tO %s %u\n", path, (unsigned)count);
	for (uint32_t i = 0; i < count; i++) {
		const dbus_interface *in = interfaces[i];
		if (!in)
			return false;
		append_printf(out, "\t\tI %s %u %u %u\n", in->name, (unsigned)in->method_count,
		              (unsigned)in->property_count, (unsigned)in->signal_count);
		for (uint32_t m = 0; m < in->method_count; m++) {
			const dbus_interface_method *rec = in->methods[m];
			append_printf(out, "\t\t\tM %s %s %s\n", rec->name,
			              signatures(rec->args, rec->arg_count, DBUS_ARG_IN).c_str(),
			              signatures(rec->args, rec->arg_count, DBUS_ARG_OUT).c_str());
		}
		for (uint32_t p = 0; p < in->property_count; p++) {
			const dbus_interface_property *rec = in->properties[p];
			const char *name = dbus_interface_property_name(rec);
			const char *signature = property_signature(in, rec);
			// One bad property aborts the whole object, so no interface is published half-listed.
			if (!name || !signature) {
				debug_output(DEBUG_ERROR, 0,
				             "%s: property of parameter %u has no definition\n",
				             "quick_introspect_publish", (unsigned)rec->param_id);
				return false;
			}
			append_printf(out, "\t\t\tP %s %s %s\n", name, signature, access_text(rec->access));
		}
		for (uint32_t s = 0; s < in->signal_count; s++) {
			const dbus_interface_signal *rec = in->signals[s];
			append_printf(out, "\t\t\tS %s %s\n", rec->name,
			              signatures(rec->args, rec->arg_count, -1).c_str());
		}
	}
	return true;
}

// A null unique name clears both fields together.
void set_service_unique(service_entry &s, const char *unique_name)
{
	s.has_unique = unique_name != nullptr;
	s.unique_name = unique_name ? unique_name : "";
}

} // namespace

// An empty or null unique name drops the mapping and takes the service out of the file. Returns
// false only for an empty name or when name_map_set fails.
bool quick_introspect_set_unique_name(const char *name, const char *unique_name)
{
	if (!name || !*name)
		return false;
	locked guard(registry_lock);
	registry *r = get_registry();
	if (unique_name && *unique_name) {
		if (!name_map_set(&r->names, name, unique_name))
			return false;
	} else {
		name_map_remove(&r->names, name);
		// Normalised to null so set_service_unique clears has_unique.
		unique_name = nullptr;
	}
	if (service_entry *s = find_service(r, name))
		set_service_unique(*s, unique_name);
	refresh(r);
	return true;
}

// Rendering happens before the registry is touched, so a failed render leaves it unchanged; count
// 0 with null interfaces gives an object with "O <path> 0".
bool quick_introspect_publish(const char *name, const char *object_path,
                              struct dbus_interface *const *interfaces, uint32_t count)
{
	if (!name || !*name || !object_path || (count && !interfaces))
		return false;
	locked guard(registry_lock);
	registry *r = get_registry();
	std::string text;
	if (!render_object(object_path, interfaces, count, text))
		return false;
	service_entry *s = find_service(r, name);
	if (!s) {
		r->services.push_back(service_entry());
		s = &r->services.back();
		s->name = name;
	}
	// Each publish takes the unique name from the map again.
	set_service_unique(*s, name_map_lookup(&r->names, name));
	object_entry *o = nullptr;
	for (object_entry &e : s->objects)
		if (e.path == object_path)
			o = &e;
	// The same text for the same path returns without refresh, so republishing costs no file I/O.
	if (o && o->text == text)
		return true;
	if (!o) {
		s->objects.push_back(object_entry());
		o = &s->objects.back();
		o->path = object_path;
	}
	o->text = text;
	refresh(r);
	return true;
}

// A known service with an unknown path still returns true and refreshes; dropping the last object
// drops the service, but its name mapping stays.
bool quick_introspect_remove(const char *name, const char *object_path)
{
	if (!name || !object_path)
		return false;
	locked guard(registry_lock);
	registry *r = get_registry();
	service_entry *s = find_service(r, name);
	if (!s)
		return false;
	for (auto o = s->objects.begin(); o != s->objects.end(); ++o) {
		if (o->path == object_path) {
			s->objects.erase(o);
			break;
		}
	}
	if (s->objects.empty())
		r->services.erase(r->services.begin() + (s - r->services.data()));
	refresh(r);
	return true;
}

// Keeps the name map and path; refresh then removes the file.
bool quick_introspect_clear(void)
{
	locked guard(registry_lock);
	registry *r = get_registry();
	r->services.clear();
	refresh(r);
	return true;
}

// Does not refresh: the old file stays, and the next change writes at the new path.
void quick_introspect_set_path(const char *path)
{
	locked guard(registry_lock);
	registry *r = get_registry();
	g_free(r->path);
	r->path = g_strdup(path);
}

// The temporary sits beside the target, so rename replaces it in one step and readers see either
// the old or the new file. umask is process-wide and stays set after return. A short write counts
// as failure and is not retried; the temporary is unlinked on any failure.
bool write_file(const char *path, const char *bytes, size_t length)
{
	char *temporary = g_strdup_printf("%s.XXXXXX", path);
	umask(022);
	bool ok = false;
	int fd = mkstemp(temporary);
	if (fd < 0) {
		debug_output(DEBUG_ERROR, 0, "%s: mkstemp: %s\n", "write_file", g_strerror(errno));
	} else {
		ssize_t n = write(fd, bytes, length);
		const char *why = n < 0 ? g_strerror(errno) : "short write";
		close(fd);
		if (n != (ssize_t)length) {
			debug_output(DEBUG_ERROR, 0, "%s: write: %s (n =%d, expected %d)\n", "write_file",
			             why, (int)n, (int)length);
		} else if (rename(temporary, path) != 0) {
			debug_output(DEBUG_ERROR, 0, "%s: rename: %s\n", "write_file", g_strerror(errno));
		} else {
			debug_output(DEBUG_INFO, 0, "%s: Wrote %s\n", "write_file", path);
			ok = true;
		}
		if (!ok)
			unlink(temporary);
	}
	g_free(temporary);
	return ok;
}
