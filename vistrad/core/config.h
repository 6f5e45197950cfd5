#pragma once
// User settings: the key file "/etc/vistrad/vistrad.conf", the one-time
// import of the older configuration files, and the defaults of parameters
// that still have no value.

#include <glib.h>
#include <stdint.h>

struct daemon_context;
struct param_def;

// One file of the older configuration; the lists end with a null path.
struct config_file {
	const char *path;
	int required;
};

// 1 when the key file or an imported configuration was applied, 0 when no
// configuration was available and the parameters got their defaults for the
// context's streams. Run at start.
int config_load(struct daemon_context *context);
// The same on SIGHUP, except that a value changed since the last save (one
// the file may not hold yet) is kept over what the files say, and changes
// waiting for their callbacks are still delivered.
int config_reread(struct daemon_context *context);
// Hands the key file, as the parameters are now, to its writer when a saved
// parameter changed since the last save: the writer's thread puts it on
// flash (flash_writer.h), and a change counts as saved once a file holding
// it is there. A failed write leaves the change pending: while the flash
// fails, the write is tried again with a back-off (flash_retry.h), also
// when no round asks for it. When the daemon stops, what is pending is
// handed once more, back-off or not.
void config_save_if_pending(void);
// Waits for the writer (a bounded time), stops the retries and forgets what
// the key file carried.
void config_free(void);
// Every parameter without a value gets its default, for each stream of the
// list (stream ids as list data) and then for stream -1.
void config_reset_unset_params(GList *stream_ids);

// The key file at the path ("/etc/vistrad/vistrad.conf" when null), comments
// kept, or null.
GKeyFile *config_load_keyfile(const char *path);
// Stores every value of the key file in the parameter database. Groups and
// keys it cannot use are kept aside and written back by later saves, up to
// 64 KiB of them.
void config_apply_keyfile(GKeyFile *key_file, const struct param_def *map);
// A new key file holding every saved parameter whose value did not come from
// its default.
GKeyFile *config_backup(const struct param_def *map);
// 0, or the flash writer's failure code. Written at once, on the caller's
// thread: for tools, not for the daemon's own file while it runs.
int config_write_keyfile(GKeyFile *key_file, const char *path);

// The stream ids the older parameter files name. result: 0 when they held a
// configuration, -1 when they held none, or a reading failure.
GList *config_read_legacy_params(struct daemon_context *context, const struct config_file *files,
                                 const struct param_def *map, int *result);
// The custom exposure window of a stream from the older window files.
int config_setup_custom_exposure_window(struct daemon_context *context, const struct config_file *files,
                                        int32_t stream_id);
bool stream_id_is_valid(int32_t stream_id);
