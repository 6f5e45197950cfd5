#include "config.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon.h"
#include "debug_output.h"
#include "flash_retry.h"
#include "flash_writer.h"
#include "param_db.h"
#include "param_map.h"
#include "prodconf.h"
#include "safe_flash.h"
#include "stream_map.h"
#include "vistrad_path.h"

namespace
{

const char default_path[] = "/etc/vistrad/vistrad.conf";
const char damaged_path[] = "/etc/vistrad/vistrad.conf.bad";
const char legacy_root[] = "/etc/vistrad/legacy_config";
const char all_streams_group[] = "STREAM_ALL";
const char stream_group_prefix[] = "StreamID";

const struct config_file legacy_param_files[] = {
    {"/etc/sysconfig/image_source.conf", 0},
    {"/etc/sysconfig/image_source_calibration.conf", 0},
    {"/etc/sysconfig/image_source_iralarm.conf", 0},
    {"/etc/sysconfig/image_source_irisotherm.conf", 0},
    {"/etc/sysconfig/image_source_irradiometry.conf", 0},
    {"/etc/sysconfig/imagesource_dciris.conf", 0},
    {"/etc/sysconfig/imagesource_daynight.conf", 0},
    {"/etc/sysconfig/lens.conf", 0},
    {nullptr, 0},
};

// The last one was only ever a file at the top of the tree, beside etc/.
const struct config_file legacy_window_files[] = {
    {"/etc/dynamic/imagesource_i0_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i1_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i2_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i3_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i4_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i5_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i6_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i7_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i8_sensor_customexposurewindow.conf", 0},
    {"/etc/dynamic/imagesource_i9_sensor_customexposurewindow.conf", 0},
    {"/test.conf", 0},
    {nullptr, 0},
};

const struct config_file legacy_zone_files[] = {
    {"/etc/dynamic/imagesource_i0_sensor_temperaturezone.conf", 0},
    {"/etc/dynamic/imagesource_i1_sensor_temperaturezone.conf", 0},
    {"/etc/dynamic/imagesource_i2_sensor_temperaturezone.conf", 0},
    {"/etc/dynamic/imagesource_i3_sensor_temperaturezone.conf", 0},
    {"/etc/dynamic/imagesource_i4_sensor_temperaturezone.conf", 0},
    {"/etc/dynamic/imagesource_i5_sensor_temperaturezone.conf", 0},
    {nullptr, 0},
};

// Emptied in this order once the import is done: children first.
const char *const legacy_dirs[] = {"/etc/sysconfig", "/etc/dynamic", "/etc", ""};

// Keys that an older camera wrote whatever the user had set.
const char *const not_content_keys[] = {"NbrOfSources", "MotionDetection", "Name",
                                        "AutoRotation", "AspectRatio",     "CaptureMode"};

// At most this many bytes of what the last applied key file held that names
// no parameter here are written back; the rest is dropped with one warning.
constexpr size_t carried_limit = 64 * 1024;
// Lines naming single keys or groups one apply may log before it only counts.
constexpr unsigned named_limit = 10;

// Keys of the last applied key file that name no parameter here (written by
// a newer or another build, or by hand): they go back into every file
// written, so that nothing the user had is lost. Each keeps its comment
// lines; the groups keep the file's order.
struct carried_key {
	std::string key;
	std::string lines; // the comment lines and "key=value", each with its line end
};
struct carried_group {
	std::string name;
	std::vector<carried_key> keys;
};
std::vector<carried_group> carried;

void save_again(void);
flash_retry settings_retry = {"config", save_again, {}, 0, 0, 0, 0, 0};

// Set while a SIGHUP rereads the settings: values changed since the last
// save are kept over what the files say, and changes waiting for their
// callbacks are still delivered.
bool keep_unsaved;

// Names the first few lines of a kind and counts the rest, for one line at
// the end: a file of a hundred thousand such keys must not make as many
// log lines.
struct limited_log {
	const char *summary; // "%u" for the lines left out
	unsigned seen;

	bool next()
	{
		return ++seen <= named_limit;
	}
	~limited_log()
	{
		if (seen > named_limit)
			debug_output(DEBUG_WARNING, 0, summary, seen - named_limit);
	}
};

bool use_stream(const struct daemon_context *context)
{
	return context && context->conf && context->conf->use_stream;
}

void reset_if_unset(uint32_t id, int32_t stream_id)
{
	param_value probe = {};
	probe.id = id;
	probe.stream_id = stream_id;
	if (param_is_set(&probe) < 0)
		param_reset(id, stream_id);
}

// A legacy file list rooted at the real root or below the legacy directory.
struct file_list {
	std::vector<std::string> paths;
	std::vector<config_file> files;

	file_list(const config_file *names, const char *prefix)
	{
		for (const config_file *f = names; f->path; f++) {
			char *path = vistrad_path((std::string(prefix) + f->path).c_str());
			paths.push_back(path);
			g_free(path);
		}
		for (size_t i = 0; i < paths.size(); i++)
			files.push_back({paths[i].c_str(), names[i].required});
		files.push_back({nullptr, 0});
	}
	const config_file *get() const
	{
		return files.data();
	}
};

// ---- the key file ----

// "STREAM_ALL", or "StreamID" and a whole number that is a stream id.
bool group_stream(const char *group, int32_t *stream_id)
{
	if (strcmp(group, all_streams_group) == 0) {
		*stream_id = -1;
		return true;
	}
	if (!g_str_has_prefix(group, stream_group_prefix))
		return false;
	gint64 n;
	if (!g_ascii_string_to_signed(group + strlen(stream_group_prefix), 10, INT32_MIN, INT32_MAX, &n,
	                              nullptr))
		return false;
	if (!stream_id_is_valid((int32_t)n))
		return false;
	*stream_id = (int32_t)n;
	return true;
}

// One apply of a key file: the map's rows by name, whether anything is to be
// carried, and the logs it may write.
struct apply_state {
	std::unordered_map<std::string, const struct param_def *> rows;
	bool carries = false;
	limited_log unknown{"config: %u more keys or groups that name nothing here are not listed\n", 0};
	limited_log skipped{"config: %u more values of the key file skipped, not listed\n", 0};

	explicit apply_state(const struct param_def *map)
	{
		for (const struct param_def *row = map ? map : param_def_by_index(0); row && row->id != 0;
		     row++)
			rows.emplace(row->name, row);
	}
	const struct param_def *find(const char *name) const
	{
		auto it = rows.find(name);
		return it == rows.end() ? nullptr : it->second;
	}
	// A key the database holds no value of: the file's own goes back.
	bool carried(bool group_names_stream, const char *key) const
	{
		const struct param_def *def = group_names_stream ? find(key) : nullptr;
		return !def || !held_in_key_file(def->type);
	}
	static bool held_in_key_file(uint32_t type)
	{
		return type == PARAM_TYPE_INT || type == PARAM_TYPE_ENUM || type == PARAM_TYPE_BOOL ||
		       type == PARAM_TYPE_STRING;
	}
};

// 0 with the value in the record, -1 for a value that cannot be read, 1 for a
// type that the key file does not hold.
int read_value(GKeyFile *key_file, const char *group, const char *key, const struct param_def *def,
               struct param_value *rec, apply_state *apply)
{
	GError *error = nullptr;
	switch (def->type) {
	case PARAM_TYPE_INT:
		rec->value = g_key_file_get_integer(key_file, group, key, &error);
		break;
	case PARAM_TYPE_ENUM: {
		char *name = g_key_file_get_string(key_file, group, key, nullptr);
		rec->value = param_convert_enum_to_int(def->id, rec->stream_id, name ? name : "");
		g_free(name);
		return rec->value < 0 ? -1 : 0;
	}
	case PARAM_TYPE_BOOL:
		rec->value = g_key_file_get_boolean(key_file, group, key, &error) ? 1 : 0;
		break;
	case PARAM_TYPE_STRING:
		rec->text = g_key_file_get_string(key_file, group, key, &error);
		break;
	default:
		if (apply->skipped.next())
			debug_output(DEBUG_ERROR, 0, "Unknown parameter type %d\n", (int)def->type);
		return 1;
	}
	if (!error)
		return 0;
	g_error_free(error);
	return -1;
}

void apply_key(GKeyFile *key_file, const char *group, int32_t stream_id, const char *key, apply_state *apply)
{
	const struct param_def *def = apply->find(key);
	if (!def) {
		if (apply->unknown.next())
			debug_output(DEBUG_WARNING, 0, "config: no param_map exists for name %s\n", key);
		apply->carries = true;
		return;
	}
	// A change acknowledged before the reread is newer than the file.
	if (keep_unsaved && param_is_unsaved(def->id, stream_id))
		return;
	param_value rec = {};
	rec.id = def->id;
	rec.stream_id = stream_id;
	rec.type = def->type;
	param_set_def(&rec, def);
	int r = read_value(key_file, group, key, def, &rec, apply);
	if (r > 0) {
		apply->carries = true;
		return;
	}
	if (r < 0 || !param_value_valid(&rec, def)) {
		if (apply->skipped.next()) {
			char *raw = g_key_file_get_value(key_file, group, key, nullptr);
			debug_output(DEBUG_WARNING, 0,
			             "config: skipping invalid value \"%s\" of %s in group %s\n",
			             raw ? raw : "", key, group);
			g_free(raw);
		}
	} else if (param_set_loaded(&rec) != 0) {
		debug_output(DEBUG_ERROR, 0, "config: could not set param %s (id %d), stream %d\n", key,
		             (int)def->id, (int)stream_id);
	}
	g_free(rec.text);
}

void apply_group(GKeyFile *key_file, const char *group, apply_state *apply)
{
	gchar **keys = g_key_file_get_keys(key_file, group, nullptr, nullptr);
	int32_t stream_id;
	if (!group_stream(group, &stream_id)) {
		if (apply->unknown.next())
			debug_output(DEBUG_WARNING, 0, "config: group %s names no stream, kept as it is\n",
			             group);
		apply->carries = apply->carries || (keys && *keys);
	} else {
		for (gchar **k = keys; k && *k; k++)
			apply_key(key_file, group, stream_id, *k, apply);
	}
	g_strfreev(keys);
}

// The key file's own text, in which every key follows its comment lines,
// gives the keys to carry with their comments in one pass: asking the key
// file for each key's comment would take time in the key's place.
void take_carried(GKeyFile *key_file, const apply_state &apply)
{
	carried.clear();
	if (!apply.carries)
		return;
	gchar *text = g_key_file_to_data(key_file, nullptr, nullptr);
	size_t bytes = 0, dropped_bytes = 0;
	unsigned dropped = 0;
	std::string comments, group, key;
	bool in_group = false, names_stream = false;
	for (const char *line = text; line && *line;) {
		const char *end = strchr(line, '\n');
		size_t length = end ? (size_t)(end - line) : strlen(line);
		const char *next = end ? end + 1 : line + length;
		if (line[0] == '[') {
			group.assign(line + 1, length >= 2 ? length - 2 : 0);
			int32_t stream_id;
			names_stream = group_stream(group.c_str(), &stream_id);
			in_group = true;
			comments.clear();
		} else if (line[0] == '#') {
			comments.append(line, length).push_back('\n');
		} else if (length > 0 && in_group) {
			const char *equals = static_cast<const char *>(memchr(line, '=', length));
			key.assign(line, equals ? (size_t)(equals - line) : length);
			if (apply.carried(names_stream, key.c_str())) {
				std::string lines = comments + std::string(line, length) + "\n";
				if (bytes + lines.size() > carried_limit) {
					dropped++;
					dropped_bytes += lines.size();
				} else {
					bytes += lines.size();
					if (carried.empty() || carried.back().name != group)
						carried.push_back({group, {}});
					carried.back().keys.push_back({key, lines});
				}
			}
			comments.clear();
		}
		line = next;
	}
	g_free(text);
	if (dropped)
		debug_output(DEBUG_WARNING, 0,
		             "config: %u keys that name nothing here (%zu bytes) are beyond the %zu bytes "
		             "kept and will not be written again\n",
		             dropped, dropped_bytes, carried_limit);
}

void apply_keyfile(GKeyFile *key_file, const struct param_def *map)
{
	if (!keep_unsaved)
		param_clear_changes();
	carried.clear();
	gchar **groups = key_file ? g_key_file_get_groups(key_file, nullptr) : nullptr;
	if (!groups) {
		debug_output(DEBUG_ERROR, 0, "internal key_file corrupt\n");
		return;
	}
	apply_state apply(map);
	for (gchar **g = groups; *g; g++)
		apply_group(key_file, *g, &apply);
	g_strfreev(groups);
	take_carried(key_file, apply);
}

void append_carried(std::string *out, const carried_group &group, GKeyFile *backup)
{
	for (const carried_key &k : group.keys)
		if (!g_key_file_has_key(backup, group.name.c_str(), k.key.c_str(), nullptr))
			out->append(k.lines);
}

// The saved parameters' file with what is carried: each carried key in its
// group after the parameters, groups of carried keys only after the others.
// What the database now holds under a carried key's name wins.
char *keyfile_text(GKeyFile *backup)
{
	gchar *text = g_key_file_to_data(backup, nullptr, nullptr);
	if (carried.empty())
		return text;
	std::unordered_map<std::string, const carried_group *> by_name;
	for (const carried_group &group : carried)
		by_name.emplace(group.name, &group);
	std::string out;
	std::string group;
	auto close_group = [&]() {
		auto it = by_name.find(group);
		if (it == by_name.end())
			return;
		append_carried(&out, *it->second, backup);
		by_name.erase(it);
	};
	for (const char *line = text; *line;) {
		const char *end = strchr(line, '\n');
		size_t length = end ? (size_t)(end - line) : strlen(line);
		if (line[0] == '[') {
			close_group();
			if (!out.empty())
				out += "\n";
			group.assign(line + 1, length >= 2 ? length - 2 : 0);
		}
		if (length > 0)
			out.append(line, length).push_back('\n');
		line = end ? end + 1 : line + length;
	}
	close_group();
	g_free(text);
	for (const carried_group &g : carried) {
		if (!by_name.count(g.name))
			continue;
		std::string lines;
		append_carried(&lines, g, backup);
		if (lines.empty())
			continue;
		if (!out.empty())
			out += "\n";
		out += "[" + g.name + "]\n" + lines;
	}
	return g_strdup(out.c_str());
}

void backup_one(GKeyFile *key_file, const struct param_def *row, int32_t stream_id)
{
	if (param_is_default(row->id, stream_id))
		return;
	char *group = stream_id == -1 ? g_strdup(all_streams_group)
	                              : g_strdup_printf("%s%d", stream_group_prefix, (int)stream_id);
	param_value rec = {};
	rec.id = row->id;
	rec.stream_id = stream_id;
	// Writing whatever was left in the record would replace the user's
	// value with garbage: the key is left out instead.
	bool written = param_get(&rec) == 0;
	if (!written)
		debug_output(DEBUG_ERROR, 0, "%s: could not get param %s for stream_id %d\n", "config_backup",
		             row->key, (int)stream_id);
	else if (row->type == PARAM_TYPE_INT)
		g_key_file_set_integer(key_file, group, row->name, rec.value);
	else if (row->type == PARAM_TYPE_BOOL)
		g_key_file_set_boolean(key_file, group, row->name, rec.value != 0);
	else if (row->type == PARAM_TYPE_STRING)
		g_key_file_set_string(key_file, group, row->name, rec.text ? rec.text : "");
	else if (row->type == PARAM_TYPE_FIX)
		g_key_file_set_double(key_file, group, row->name, rec.value / 16384.0);
	else if (row->type == PARAM_TYPE_ENUM) {
		char *name = param_convert_int_to_enum(row->id, stream_id, rec.value);
		written = name != nullptr;
		if (written)
			g_key_file_set_string(key_file, group, row->name, name);
		else
			debug_output(DEBUG_ERROR, 0, "%s: could not get param %s for stream_id %d\n",
			             "config_backup", row->key, (int)stream_id);
		g_free(name);
	} else {
		debug_output(DEBUG_ERROR, 0, "%s: no such parameter type %d\n", "config_backup",
		             (int)row->type);
		written = false;
	}
	if (written) {
		char *comment = row->group ? g_strdup_printf("%s.%s, id = %u", row->group, row->key, row->id)
		                           : g_strdup_printf("%s, id = %u", row->key, row->id);
		g_key_file_set_comment(key_file, group, row->name, comment, nullptr);
		g_free(comment);
	}
	g_free(rec.text);
	g_free(group);
}

// ---- saving ----

// The key file's writer, made with the first save or load.
flash_writer *settings_writer;
void flush_settings(void);

flash_writer *writer(void)
{
	if (!settings_writer) {
		char *path = vistrad_path(default_path);
		settings_writer = flash_writer_new(path, flush_settings);
		g_free(path);
	}
	return settings_writer;
}

// The older files of an import: the only copy of the settings until a save
// that holds what they gave is on flash, and removed then.
struct leftovers {
	std::vector<std::string> files, dirs;
};
leftovers import_leftovers;
bool leftovers_wait;
uint64_t leftovers_mark; // the changes the import made

int remove_leftovers(void *data, int)
{
	auto *l = static_cast<leftovers *>(data);
	for (const std::string &f : l->files)
		unlink(f.c_str());
	for (const std::string &d : l->dirs)
		rmdir(d.c_str());
	return 0;
}

void free_leftovers(void *data)
{
	delete static_cast<leftovers *>(data);
}

void hand_leftovers(void)
{
	leftovers_wait = false;
	flash_job job = {
	    remove_leftovers, nullptr, free_leftovers, new leftovers(std::move(import_leftovers)), 0, 0};
	import_leftovers = leftovers();
	flash_writer_hand(writer(), &job);
}

// One save: the file's text, the count of changes it holds, and its place
// among the saves handed.
struct settings_save {
	std::string path, text;
	uint64_t mark;
	uint64_t seq;
};

// What the file holds, main thread only. A save of the text the file holds
// already, with no change made since, is not written (a start saves what it
// loaded: on a slow flash that save could land over a hand edit made after
// the start); nor is one of the text a save on its way will write.
struct settings_file {
	bool known;       // the text on flash
	std::string text; // as loaded or last written
	uint64_t mark;    // the changes it holds
	uint64_t handed;  // the last save handed to the writer
	uint64_t told;    // the last one whose end was told
	std::string handed_text;
	// A save found to have the last handed one's text: once that is on
	// flash, so are the changes up to this mark.
	uint64_t covered_seq, covered_mark;
} on_flash;

int write_settings(void *data, int quiet)
{
	auto *save = static_cast<settings_save *>(data);
	int error = 0;
	if (safe_write_string_to_flash_ex(save->path.c_str(), save->text.c_str(), quiet, &error) == 0)
		return 0;
	return error ? error : EIO;
}

// Only a file renamed and flushed counts: until then the values stay
// unsaved for a reread, and pending for the retry.
void settings_written(void *data, int result)
{
	auto *save = static_cast<settings_save *>(data);
	on_flash.told = save->seq;
	// A failure after the rename leaves the new file: what is there is not
	// known.
	on_flash.known = result == 0;
	if (result == 0) {
		on_flash.text = save->text;
		uint64_t mark = save->mark;
		if (on_flash.covered_seq == save->seq)
			mark = MAX(mark, on_flash.covered_mark);
		on_flash.mark = mark;
		param_unsaved_saved(mark);
		if (leftovers_wait && mark >= leftovers_mark)
			hand_leftovers();
	} else {
		param_set_save_pending(1);
	}
	if (result != FLASH_WRITER_SKIPPED)
		flash_retry_done(&settings_retry, save->path.c_str(), result);
}

void free_save(void *data)
{
	delete static_cast<settings_save *>(data);
}

// Hands the writer the saved parameters as they are now, when a change is
// pending. False when it waits for the back-off of an outage (the change
// stays pending), unless forced: the stop tries once more. The flag is
// cleared before the values are read, so a change made meanwhile is not
// lost.
bool save_pending_settings(bool force = false)
{
	if (!param_get_save_pending())
		return true;
	int quiet = 0;
	if (!flash_retry_may_write(&settings_retry, &quiet) && !force)
		return false;
	param_set_save_pending(0);
	uint64_t mark = param_unsaved_mark();
	GKeyFile *key_file = config_backup(param_def_by_index(0));
	char *text = keyfile_text(key_file);
	g_key_file_free(key_file);
	bool in_flight = on_flash.handed != on_flash.told;
	if (!in_flight && on_flash.known && on_flash.mark == mark && on_flash.text == text) {
		g_free(text);
		return true;
	}
	if (in_flight && on_flash.handed_text == text) {
		g_free(text);
		on_flash.covered_seq = on_flash.handed;
		on_flash.covered_mark = mark;
		return true;
	}
	auto *save = new settings_save;
	save->mark = mark;
	save->text = text;
	g_free(text);
	char *path = vistrad_path(default_path);
	save->path = path;
	g_free(path);
	save->seq = ++on_flash.handed;
	on_flash.handed_text = save->text;
	flash_job job = {write_settings, settings_written, free_save, save, 1, quiet};
	flash_writer_hand(writer(), &job);
	return true;
}

void save_again(void)
{
	save_pending_settings();
}

void flush_settings(void)
{
	save_pending_settings(true);
}

// ---- a damaged key file ----

// A line the key-file parser accepts on its own. A header that does not
// parse ends the group: its keys must not land in the group before it.
bool line_is_sound(const std::string &line, bool *in_group)
{
	if (line.find('\0') != std::string::npos || !g_utf8_validate(line.data(), line.size(), nullptr))
		return false;
	const char *start = line.c_str();
	while (g_ascii_isspace(*start))
		start++;
	if (*start == '\0' || *start == '#')
		return true;
	bool header = *start == '[';
	if (!header && !*in_group)
		return false;
	std::string probe = "[probe]\n" + line + "\n";
	GKeyFile *key_file = g_key_file_new();
	bool sound =
	    g_key_file_load_from_data(key_file, probe.data(), probe.size(), G_KEY_FILE_NONE, nullptr);
	g_key_file_free(key_file);
	if (header)
		*in_group = sound;
	return sound;
}

// The sound lines of a damaged file; a last line without its line end may
// have been cut anywhere and is left out. Null when no key survives.
GKeyFile *sound_part(const std::string &text)
{
	std::string kept;
	bool in_group = false;
	const char *p = text.data();
	const char *end = p + text.size();
	while (p < end) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
		if (!nl)
			break;
		std::string line(p, (size_t)(nl - p));
		if (line_is_sound(line, &in_group))
			kept += line + "\n";
		p = nl + 1;
	}
	GKeyFile *key_file = g_key_file_new();
	bool any =
	    g_key_file_load_from_data(key_file, kept.data(), kept.size(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
	gchar **groups = any ? g_key_file_get_groups(key_file, nullptr) : nullptr;
	any = false;
	for (gchar **g = groups; g && *g && !any; g++) {
		gsize count = 0;
		g_strfreev(g_key_file_get_keys(key_file, *g, &count, nullptr));
		any = count > 0;
	}
	g_strfreev(groups);
	if (!any) {
		g_key_file_free(key_file);
		return nullptr;
	}
	return key_file;
}

// Which file a read found at its path: the writer may have put another
// there since.
struct file_identity {
	bool known;
	dev_t dev;
	ino_t ino;
};

// A damaged file, set aside by the writer: after whatever it was handed
// before, and only when the file at the path is still the one read (a save
// of the daemon's own may have replaced it meanwhile).
struct damaged_file {
	std::string path, bad, reason;
	file_identity read;
};

int set_aside(void *data, int)
{
	auto *d = static_cast<damaged_file *>(data);
	struct stat now;
	if (!d->read.known || stat(d->path.c_str(), &now) != 0)
		return ENOENT;
	if (now.st_dev != d->read.dev || now.st_ino != d->read.ino)
		return ESTALE;
	return rename(d->path.c_str(), d->bad.c_str()) == 0 ? 0 : errno;
}

void set_aside_done(void *data, int result)
{
	auto *d = static_cast<damaged_file *>(data);
	const char *path = d->path.c_str(), *reason = d->reason.c_str(), *bad = d->bad.c_str();
	if (result == 0)
		debug_output(DEBUG_ERROR, 0, "config: %s is damaged (%s), kept as %s\n", path, reason, bad);
	else if (result == ESTALE || result == ENOENT)
		debug_output(DEBUG_ERROR, 0,
		             "config: %s is damaged (%s), replaced before it was kept as %s\n", path, reason,
		             bad);
	else
		debug_output(DEBUG_ERROR, 0, "config: %s is damaged (%s), could not keep it as %s: %s\n",
		             path, reason, bad, g_strerror(result));
}

void free_damaged(void *data)
{
	delete static_cast<damaged_file *>(data);
}

// Has the file moved out of the way before anything can write the default
// path, and gives back what can still be used of what was read.
GKeyFile *set_damaged_aside(const char *path, const GError *error, const std::string &text,
                            const file_identity &read)
{
	auto *d = new damaged_file;
	d->path = path;
	char *bad = vistrad_path(damaged_path);
	d->bad = bad;
	g_free(bad);
	d->reason = error->message;
	d->read = read;
	flash_job job = {set_aside, set_aside_done, free_damaged, d, 0, 0};
	flash_writer_hand(writer(), &job);
	GKeyFile *key_file = sound_part(text);
	if (key_file)
		debug_output(DEBUG_WARNING, 0, "config: applying the sound lines of %s\n", path);
	return key_file;
}

// The whole file and which file it was, through one descriptor.
bool read_whole(const char *path, std::string *text, file_identity *id, GError **error)
{
	struct stat st = {};
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		int e = errno;
		// A file that cannot be opened is set aside all the same.
		*id = {stat(path, &st) == 0, st.st_dev, st.st_ino};
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "%s", g_strerror(e));
		return false;
	}
	int e = 0;
	if (fstat(fd, &st) != 0)
		e = errno;
	else
		*id = {true, st.st_dev, st.st_ino};
	char chunk[65536];
	while (!e) {
		ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n == 0)
			break;
		if (n > 0)
			text->append(chunk, (size_t)n);
		else if (errno != EINTR)
			e = errno;
	}
	close(fd);
	if (e)
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "%s", g_strerror(e));
	return e == 0;
}

// Every file this daemon writes ends with a line end: a file without one was
// cut short, even when what is left still parses. The text and identity are
// given whether or not it loads.
GKeyFile *load_keyfile(const char *path, GError **error, std::string *text, file_identity *id)
{
	if (!read_whole(path, text, id, error))
		return nullptr;
	GKeyFile *key_file = g_key_file_new();
	bool loaded =
	    g_key_file_load_from_data(key_file, text->data(), text->size(), G_KEY_FILE_KEEP_COMMENTS, error);
	if (loaded && !text->empty() && text->back() != '\n') {
		g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "the last line has no line end");
		loaded = false;
	}
	if (loaded)
		return key_file;
	g_key_file_free(key_file);
	return nullptr;
}

// ---- the older configuration ----

// 0 with the files' text as one key file (null when there was none or it did
// not parse), -1 when a required file is missing, -2 when one could not be
// read. *damaged tells the import to keep the files.
int read_legacy_files(const config_file *files, GKeyFile **out, bool *damaged)
{
	*out = nullptr;
	GString *text = g_string_new(nullptr);
	int result = 0;
	for (const config_file *f = files; f->path && result == 0; f++) {
		FILE *fp = fopen(f->path, "r");
		if (!fp) {
			if (f->required) {
				debug_output(DEBUG_ERROR, 0, "Required config-file failure '%s': %s\n",
				             f->path, g_strerror(errno));
				result = -1;
			}
			continue;
		}
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
			g_string_append_len(text, buf, (gssize)n);
		if (ferror(fp)) {
			debug_output(DEBUG_ERROR, 0, "Failure for file '%s': %s\n", f->path,
			             g_strerror(errno));
			result = -2;
		}
		fclose(fp);
		g_string_append_c(text, '\n');
	}
	if (result == 0 && text->len > 0) {
		GKeyFile *key_file = g_key_file_new();
		if (g_key_file_load_from_data(key_file, text->str, text->len, G_KEY_FILE_NONE, nullptr)) {
			*out = key_file;
		} else {
			debug_output(DEBUG_WARNING, 0, "Could not load settings\n");
			g_key_file_free(key_file);
			*damaged = true;
		}
	}
	if (result != 0)
		*damaged = true;
	g_string_free(text, TRUE);
	return result;
}

const char *last_part(const char *key)
{
	const char *dot = strrchr(key, '.');
	return dot ? dot + 1 : key;
}

int legacy_read_int(GKeyFile *key_file, const char *group, const char *key, struct param_value *rec)
{
	GError *error = nullptr;
	rec->value = g_key_file_get_integer(key_file, group, key, &error);
	if (!error)
		return 0;
	char *text = g_key_file_get_string(key_file, group, key, nullptr);
	int r = -1;
	if (text && text[0] == '"') {
		char *end;
		errno = 0;
		long v = strtol(text + 1, &end, 10);
		if (end != text + 1 && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
			rec->value = (int32_t)v;
			r = 0;
		}
	}
	if (r != 0)
		debug_output(DEBUG_ERROR, 0, "Type check error %s;%s: %s\n", group, key, error->message);
	g_free(text);
	g_error_free(error);
	return r;
}

// A value in matching quotes loses them; an opening quote alone is refused.
int unquote(char *text, const char *quotes, const char *group, const char *key)
{
	size_t len = strlen(text);
	if (len == 0 || !strchr(quotes, text[0]))
		return 0;
	if (len < 2 || text[len - 1] != text[0]) {
		debug_output(DEBUG_ERROR, 0, "Missing quote in value for key %s, group %s.\n", key, group);
		return -1;
	}
	memmove(text, text + 1, len - 2);
	text[len - 2] = '\0';
	return 0;
}

int legacy_read_enum(GKeyFile *key_file, const char *group, const char *key, const struct param_def *row,
                     struct param_value *rec)
{
	char *text = g_key_file_get_string(key_file, group, key, nullptr);
	int r = -1;
	if (text && unquote(text, "\"'", group, key) == 0) {
		for (int32_t v = 0; row->enum_names && row->enum_names[v]; v++) {
			if (strcmp(row->enum_names[v], text) == 0) {
				rec->value = v;
				r = 0;
				break;
			}
		}
	}
	g_free(text);
	return r;
}

int legacy_read_text(GKeyFile *key_file, const char *group, const char *key, struct param_value *rec)
{
	char *text = g_key_file_get_string(key_file, group, key, nullptr);
	if (!text || unquote(text, "\"", group, key) != 0) {
		g_free(text);
		return -1;
	}
	rec->text = text;
	return 0;
}

int legacy_read_bool(GKeyFile *key_file, const char *group, const char *key, struct param_value *rec)
{
	GError *error = nullptr;
	char *text = g_key_file_get_string(key_file, group, key, &error);
	if (!text) {
		debug_output(DEBUG_ERROR, 0, "Type check error %s;%s: %s\n", group, key, error->message);
		g_error_free(error);
		return -1;
	}
	const char *quote = strchr(text, '"');
	const char *word = quote ? quote + 1 : text;
	rec->value = 0;
	for (const char *yes : {"true", "on", "enable", "yes"})
		if (g_str_has_prefix(word, yes))
			rec->value = 1;
	g_free(text);
	return 0;
}

// Reads one key of an older file into the record's stream and stores it.
int legacy_store(GKeyFile *key_file, const char *group, const char *key, const struct param_def *row,
                 struct param_value *rec)
{
	int r;
	switch (row->type) {
	case PARAM_TYPE_INT:
		r = legacy_read_int(key_file, group, key, rec);
		break;
	case PARAM_TYPE_ENUM:
		r = legacy_read_enum(key_file, group, key, row, rec);
		break;
	case PARAM_TYPE_BOOL:
		r = legacy_read_bool(key_file, group, key, rec);
		break;
	case PARAM_TYPE_STRING:
		r = legacy_read_text(key_file, group, key, rec);
		break;
	default:
		// The older files never held other types; storing an unread
		// value would overwrite a good one.
		r = -1;
		break;
	}
	if (r == 0 && !param_value_valid(rec, row))
		r = -1;
	if (r != 0)
		debug_output(DEBUG_ERROR, 0, "Error in %s in section '%s'\n", key, group);
	else if (param_set(rec) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed adding %s.%s to DB\n", row->group, row->key);
		r = -1;
	}
	g_free(rec->text);
	rec->text = nullptr;
	return r;
}

// Sub-streams of a channel are numbered below this: a larger number would
// name a stream of the next channel.
constexpr gint64 sub_streams = 256;
// Groups the summary of skipped groups names before it only counts.
constexpr unsigned skipped_named = 5;

// A group of the older files, worked out once for all rows of the map: the
// files may hold tens of thousands of groups.
struct legacy_group {
	const char *name;
	int channel;   // the digit after "ce.I", -1 for none
	bool refused;  // a channel above 9, which names no stream
	size_t stem;   // the length before ".StreamID", 0 without one
	bool resolved; // the fields below are known
	bool usable;
	int32_t stream_id;
};

// The channel of an older group, logged once when it is not one.
int legacy_channel(const char *group, bool per_stream, bool *refused)
{
	*refused = false;
	const char *mark = per_stream ? strstr(group, "ce.I") : nullptr;
	if (!mark)
		return -1;
	const char *digits = mark + 4;
	errno = 0;
	long channel = isdigit((unsigned char)*digits) ? strtol(digits, nullptr, 10) : -1;
	if (channel < 0 || errno != 0) {
		debug_output(DEBUG_WARNING, 0, "Illegal channel in: %s.\n", group);
		return -1;
	}
	if (channel > 9) {
		// Channel·256 would name no stream, or overflow.
		debug_output(DEBUG_ERROR, 0, "config: channel: %ld >= 10\n", channel);
		*refused = true;
	}
	return (int)channel;
}

// The map's group as written for a channel: "ce.I0" names the channel.
std::string channel_group(const char *row_group, int channel)
{
	std::string expected = row_group;
	size_t at = expected.find("ce.I0");
	if (channel >= 0 && at != std::string::npos)
		expected[at + 4] = (char)('0' + channel);
	return expected;
}

// The older files' groups and what names them.
struct legacy_groups {
	std::vector<legacy_group> groups;
	std::unordered_map<std::string, std::vector<size_t>> by_name;
	std::unordered_map<std::string, std::vector<size_t>> by_stem;
	std::unordered_set<int32_t> product_streams; // empty: any
	std::vector<std::string> skipped;

	legacy_groups(gchar **names, bool per_stream, const struct daemon_context *context)
	{
		for (GList *l = context ? context->streams : nullptr; l; l = l->next)
			product_streams.insert(GPOINTER_TO_INT(l->data));
		for (gchar **g = names; g && *g; g++) {
			legacy_group group = {*g, -1, false, 0, false, false, 0};
			group.channel = legacy_channel(*g, per_stream, &group.refused);
			const char *sub = strstr(*g, ".StreamID");
			group.stem = sub ? (size_t)(sub - *g) : 0;
			by_name[*g].push_back(groups.size());
			if (sub)
				by_stem[std::string(*g, group.stem)].push_back(groups.size());
			groups.push_back(group);
		}
	}

	// The groups a map group names, in file order.
	std::vector<size_t> matching(const char *row_group, bool per_stream) const
	{
		std::vector<size_t> found;
		for (int channel = -1; channel <= (per_stream ? 9 : -1); channel++) {
			std::string expected = channel_group(row_group, channel);
			for (const auto *index : {&by_name, &by_stem}) {
				auto it = index->find(expected);
				if (it == index->end())
					continue;
				for (size_t i : it->second)
					if (groups[i].channel == channel && !groups[i].refused)
						found.push_back(i);
			}
		}
		std::sort(found.begin(), found.end());
		found.erase(std::unique(found.begin(), found.end()), found.end());
		return found;
	}

	bool in_product(int32_t stream_id, gint64 sub) const
	{
		if (sub >= sub_streams)
			return false;
		return stream_id == -1 || product_streams.empty() || product_streams.count(stream_id);
	}

	// The stream of a group that a map group named; false when it gives
	// none this camera has.
	bool stream_of(size_t index, int32_t *stream_id)
	{
		legacy_group &g = groups[index];
		if (!g.resolved) {
			g.resolved = true;
			resolve(&g);
		}
		*stream_id = g.stream_id;
		return g.usable;
	}

	void resolve(legacy_group *g)
	{
		int64_t base = g->channel < 0 ? -1 : g->channel * 256;
		if (!g->stem) {
			g->stream_id = (int32_t)base;
			g->usable = in_product(g->stream_id, 0);
			if (!g->usable)
				skipped.push_back(g->name);
			return;
		}
		gint64 sub;
		const char *digits = g->name + g->stem + strlen(".StreamID");
		if (!g_ascii_string_to_signed(digits, 10, INT32_MIN, INT32_MAX, &sub, nullptr)) {
			debug_output(DEBUG_WARNING, 0, "Illegal streamid in: %s.\n", g->name);
			return;
		}
		int64_t stream = g->channel < 0 ? sub : sub > 0 ? base + sub : base;
		if (stream > INT32_MAX || !stream_id_is_valid((int32_t)stream)) {
			debug_output(DEBUG_WARNING, 0, "Illegal streamid in: %s.\n", g->name);
			return;
		}
		g->stream_id = (int32_t)stream;
		g->usable = in_product(g->stream_id, sub);
		if (!g->usable)
			skipped.push_back(g->name);
	}

	void report_skipped() const
	{
		if (skipped.empty())
			return;
		std::string names;
		for (size_t i = 0; i < skipped.size() && i < skipped_named; i++)
			names += (i ? ", " : "") + skipped[i];
		if (skipped.size() > skipped_named)
			names += ", ...";
		debug_output(DEBUG_WARNING, 0,
		             "config: skipped %zu groups of the older files for streams this camera does not "
		             "have: %s\n",
		             skipped.size(), names.c_str());
	}
};

void legacy_row(GKeyFile *key_file, const struct param_def *row, legacy_groups *groups, bool per_stream,
                std::vector<int32_t> *streams, std::unordered_set<int32_t> *seen, bool *content)
{
	param_value rec = {};
	rec.id = row->id;
	rec.stream_id = -1;
	rec.type = row->type;
	rec.value = -1;
	param_set_def(&rec, row);
	const char *key = row->key ? last_part(row->key) : nullptr;
	std::vector<size_t> found;
	if (key_file && row->group && row->key)
		found = groups->matching(row->group, per_stream);
	for (size_t i : found) {
		int32_t stream_id;
		if (!groups->stream_of(i, &stream_id))
			continue;
		if (seen->insert(stream_id).second)
			streams->push_back(stream_id);
		const char *group = groups->groups[i].name;
		if (!g_key_file_has_key(key_file, group, key, nullptr))
			continue;
		bool counts = true;
		for (const char *skip : not_content_keys)
			counts = counts && strcmp(key, skip) != 0;
		*content = *content || counts;
		if (keep_unsaved && param_is_unsaved(row->id, stream_id))
			continue;
		rec.stream_id = stream_id;
		legacy_store(key_file, group, key, row, &rec);
	}
	reset_if_unset(row->id, -1);
}

GList *read_legacy_params(struct daemon_context *context, const config_file *files,
                          const struct param_def *map, int *result, bool *damaged)
{
	if (!files) {
		debug_output(DEBUG_ERROR, 0, "Configuration file(s) failed.\n");
		*result = -255;
		return nullptr;
	}
	if (!keep_unsaved)
		param_clear_changes();
	GKeyFile *key_file = nullptr;
	int r = read_legacy_files(files, &key_file, damaged);
	if (r != 0) {
		debug_output(DEBUG_ERROR, 0, "Configuration file(s) failed.\n");
		*result = r;
		return nullptr;
	}
	bool per_stream = use_stream(context);
	gchar **names = key_file ? g_key_file_get_groups(key_file, nullptr) : nullptr;
	legacy_groups groups(names, per_stream, context);
	std::vector<int32_t> streams;
	std::unordered_set<int32_t> seen;
	bool content = false;
	for (const struct param_def *row = map; row && row->id != 0; row++)
		legacy_row(key_file, row, &groups, per_stream, &streams, &seen, &content);
	groups.report_skipped();
	g_strfreev(names);
	if (key_file)
		g_key_file_free(key_file);
	GList *list = nullptr;
	for (int32_t stream_id : streams)
		list = g_list_prepend(list, GINT_TO_POINTER(stream_id));
	list = g_list_reverse(list);
	if (!list)
		list = g_list_append(nullptr, GINT_TO_POINTER(-1));
	*result = content ? 0 : -1;
	return list;
}

// One value of the window group, stored as the map's channel-0 parameter.
// Fails without a word when the map or the file lacks the key.
int window_value(GKeyFile *key_file, const char *group, const char *map_group, const char *key,
                 int32_t stream_id)
{
	const struct param_def *row = param_def_by_key(map_group, key);
	if (!row || !g_key_file_has_key(key_file, group, key, nullptr))
		return -1;
	param_value rec = {};
	rec.id = row->id;
	rec.stream_id = stream_id;
	rec.type = row->type;
	return legacy_store(key_file, group, key, row, &rec);
}

int window_type_default(const char *map_group)
{
	const struct param_def *row = param_def_by_key(map_group, "WindowType");
	if (!row) {
		debug_output(DEBUG_ERROR, 0,
		             "Internal failure to find WindowType parameter for Custom Exposure Window.\n");
		return -1;
	}
	if (param_set_int(row->id, -1, row->def) != 0) {
		debug_output(DEBUG_ERROR, 0,
		             "Failure to set WindowType parameter for Custom Exposure Window.\n");
		debug_output(DEBUG_ERROR, 0, "Failed adding %s.%s to DB\n", row->group, row->key);
		return -1;
	}
	return 0;
}

char *window_group(int channel)
{
	return g_strdup_printf("%s%d.%s.%s.C%s", "ImageSource.I", channel, "Sensor", "CustomExposureWindow",
	                       "0");
}

int setup_window(struct daemon_context *context, const config_file *files, int32_t stream_id, bool *damaged)
{
	if (!context || !files) {
		debug_output(DEBUG_ERROR, 0, "Configuration file(s) failed.\n");
		return -255;
	}
	GKeyFile *key_file = nullptr;
	int r = read_legacy_files(files, &key_file, damaged);
	if (r != 0) {
		debug_output(DEBUG_ERROR, 0, "Configuration file(s) failed.\n");
		return r;
	}
	if (!key_file)
		return 0;
	char *group = window_group(stream_id_channel(stream_id));
	char *map_group = window_group(0);
	int32_t target = use_stream(context) ? stream_id : -1;
	if (g_key_file_has_group(key_file, group)) {
		for (const char *side : {"Left", "Right", "Top", "Bottom"})
			if ((r = window_value(key_file, group, map_group, side, target)) != 0)
				break;
		if (r == 0) {
			r = window_value(key_file, group, map_group, "WindowType", target);
			if (r != 0)
				debug_output(
				    DEBUG_ERROR, 0,
				    "Failure to set WindowType parameter for Custom Exposure Window.\n");
		} else {
			debug_output(DEBUG_INFO, 0,
			             "Failure in %s section, disabling custom exposure window.\n", group);
			r = window_type_default(map_group);
		}
	}
	g_free(map_group);
	g_free(group);
	g_key_file_free(key_file);
	return r;
}

int import_legacy(struct daemon_context *context)
{
	char *root = vistrad_path(legacy_root);
	bool below = g_file_test(root, G_FILE_TEST_IS_DIR);
	g_free(root);
	const char *prefix = below ? legacy_root : "";
	file_list params(legacy_param_files, prefix);
	file_list windows(legacy_window_files, prefix);
	file_list zones(legacy_zone_files, prefix);

	bool damaged = false;
	int result = 0;
	const struct param_def *map = param_def_by_index(0);
	GList *streams = read_legacy_params(context, params.get(), map, &result, &damaged);
	for (GList *l = streams; l; l = l->next) {
		int r = setup_window(context, windows.get(), GPOINTER_TO_INT(l->data), &damaged);
		if (result == 0)
			result = r;
	}
	g_list_free(streams);

	int loaded = 1;
	if (result != 0) {
		debug_output(DEBUG_INFO, 0, "Config unavailable, resetting\n");
		config_reset_unset_params(context ? context->streams : nullptr);
		loaded = 0;
	}
	if (damaged) {
		debug_output(DEBUG_WARNING, 0, "config: the older configuration files are kept\n");
		return loaded;
	}
	const file_list *lists[] = {&params, &windows, &zones};
	import_leftovers = leftovers();
	for (const file_list *list : lists)
		for (const config_file *f = list->get(); f->path; f++)
			import_leftovers.files.push_back(f->path);
	for (const char *dir : legacy_dirs) {
		char *path = vistrad_path((std::string(legacy_root) + dir).c_str());
		import_leftovers.dirs.push_back(path);
		g_free(path);
	}
	leftovers_mark = param_unsaved_mark();
	leftovers_wait = true;
	// With nothing to save the files are no copy of anything.
	if (!param_get_save_pending())
		hand_leftovers();
	else
		save_pending_settings();
	return loaded;
}

} // namespace

bool stream_id_is_valid(int32_t stream_id)
{
	return stream_id >= -1;
}

GKeyFile *config_load_keyfile(const char *path)
{
	char *full = path ? g_strdup(path) : vistrad_path(default_path);
	std::string text;
	file_identity id = {};
	GKeyFile *key_file = load_keyfile(full, nullptr, &text, &id);
	g_free(full);
	return key_file;
}

void config_apply_keyfile(GKeyFile *key_file, const struct param_def *map)
{
	apply_keyfile(key_file, map);
}

GKeyFile *config_backup(const struct param_def *map)
{
	GKeyFile *key_file = g_key_file_new();
	for (const struct param_def *row = map; row && row->id != 0; row++) {
		if (!row->saved)
			continue;
		GList *streams = param_get_streams(row->id);
		for (GList *l = streams; l; l = l->next)
			backup_one(key_file, row, GPOINTER_TO_INT(l->data));
		g_list_free(streams);
	}
	return key_file;
}

int config_write_keyfile(GKeyFile *key_file, const char *path)
{
	char *full = path ? g_strdup(path) : vistrad_path(default_path);
	gchar *text = g_key_file_to_data(key_file, nullptr, nullptr);
	int r = safe_write_string_to_flash(full, text);
	g_free(text);
	g_free(full);
	return r;
}

GList *config_read_legacy_params(struct daemon_context *context, const struct config_file *files,
                                 const struct param_def *map, int *result)
{
	bool damaged = false;
	return read_legacy_params(context, files, map, result, &damaged);
}

int config_setup_custom_exposure_window(struct daemon_context *context, const struct config_file *files,
                                        int32_t stream_id)
{
	bool damaged = false;
	return setup_window(context, files, stream_id, &damaged);
}

namespace
{

int load(struct daemon_context *context)
{
	char *path = vistrad_path(default_path);
	GError *error = nullptr;
	std::string text;
	file_identity id = {};
	writer();
	GKeyFile *key_file = load_keyfile(path, &error, &text, &id);
	on_flash.known = key_file != nullptr;
	on_flash.text = text;
	bool salvaged = false;
	if (!key_file && !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
		key_file = set_damaged_aside(path, error, text, id);
		salvaged = key_file != nullptr;
	}
	g_clear_error(&error);
	g_free(path);
	if (!key_file) {
		carried.clear();
		return import_legacy(context);
	}
	apply_keyfile(key_file, param_def_by_index(0));
	g_key_file_free(key_file);
	// The default path is empty now: what was saved of the file goes back
	// there with the next round.
	if (salvaged)
		param_set_save_pending(1);
	return 1;
}

} // namespace

int config_load(struct daemon_context *context)
{
	keep_unsaved = false;
	int r = load(context);
	// What the start set before (defaults) and what it read is no change
	// of the user's: a reread may apply the file over it.
	on_flash.mark = param_unsaved_mark();
	param_unsaved_saved(on_flash.mark);
	return r;
}

int config_reread(struct daemon_context *context)
{
	keep_unsaved = true;
	int r = load(context);
	keep_unsaved = false;
	return r;
}

void config_save_if_pending(void)
{
	save_pending_settings();
}

void config_free(void)
{
	flash_writer_free(settings_writer);
	settings_writer = nullptr;
	on_flash = settings_file();
	leftovers_wait = false;
	import_leftovers = leftovers();
	flash_retry_cancel(&settings_retry);
	carried.clear();
	carried.shrink_to_fit();
}

void config_reset_unset_params(GList *stream_ids)
{
	for (int i = 0;; i++) {
		const struct param_def *def = param_def_by_index(i);
		if (!def || def->id == 0)
			break;
		for (GList *l = stream_ids; l; l = l->next)
			reset_if_unset(def->id, GPOINTER_TO_INT(l->data));
		reset_if_unset(def->id, -1);
	}
}
