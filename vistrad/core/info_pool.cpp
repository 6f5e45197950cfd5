/*
 * Holds typed values (float, imfix, int, bool, blob, pointer) in one list per id, keyed by id and
 * mapped stream, and keeps the persistent word-sized ones in a file on flash. Setters and getters
 * go through pool_set and pool_get, which check the id range, the type and the persistent flag
 * under pool_lock. A set never writes the file. info_pool_write_changes or info_pool_write_entry
 * turn the persistent entries into fixed-size little-endian records and hand them as a snapshot to
 * a flash_writer, remembering what was handed so that unchanged values are not written again.
 * info_pool_read_entry checks the whole file before it sets any value. info_pool_init must come
 * first, and info_pool_free ends it all.
 */
#include "info_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "debug_output.h"
#include "flash_retry.h"
#include "flash_writer.h"
#include "safe_flash.h"
#include "stream_map.h"
#include "vistrad_path.h"

namespace
{

// A store larger than this cannot come from the daemon (91 ids with a few
// streams each); reading it whole would only waste memory.
constexpr size_t max_db_size = 4 * 1024 * 1024;

// Null before info_pool_init and after info_pool_free. Every function that walks it checks for
// null under pool_lock first, and then fails with -1 or does nothing.
GList **pool; // INFO_POOL_IDS lists, most recently created entry first
// Locks the sanitizer sees: GLib's own are futexes out of its sight.
pthread_rwlock_t pool_lock = PTHREAD_RWLOCK_INITIALIZER;

// The snapshots of ip.db are taken and handed to its writer one at a time.
std::mutex write_lock;
// Declared ahead because db_retry's timer calls write_again and the writer calls flush_db at the
// stop; both are defined with the store below.
void write_again(void);
void flush_db(void);
// Paced: steps that keep values for a restart publish them at every frame.
flash_retry db_retry = {"info pool", write_again, {}, 0, 0, 0, 0, 0};

// What the last snapshot handed to the writer holds, under write_lock: the
// same values are not written again, for flash wears with every write.
// Unknown until the pool has handed one, and again after a failed write.
struct stored_db {
	// False at start, after info_pool_free and after any failed or skipped write, so the next
	// snapshot is handed even when its records match.
	bool known;
	bool any; // false: the file is to be removed
	std::vector<uint8_t> records;
} stored;
// Null before info_pool_init and once info_pool_free has taken it; hand_snapshot then hands
// nothing and returns -1.
flash_writer *db_writer; // under write_lock

// Holds pool_lock exclusively for the scope. The lock order is write_lock first, then pool_lock:
// collect_records takes pool_lock inside write_lock, and nothing here takes write_lock while
// pool_lock is held.
struct write_guard {
	write_guard()
	{
		pthread_rwlock_wrlock(&pool_lock);
	}
	~write_guard()
	{
		pthread_rwlock_unlock(&pool_lock);
	}
};

// A shared hold, for collect_records and records_agree, which only read the lists.
struct read_guard {
	read_guard()
	{
		pthread_rwlock_rdlock(&pool_lock);
	}
	~read_guard()
	{
		pthread_rwlock_unlock(&pool_lock);
	}
};

// The argument of pool_set in one form for every type. store_value reads word for the four word
// types, pointer for a pointer, and blob with blob_size for a blob; the helpers below zero the
// other fields.
struct set_value {
	uint32_t word; // float bits, Q14, int, or the bool
	void *pointer;
	const void *blob;
	uint32_t blob_size;
};

// Stream -1 stays -1, and any other id becomes stream_map_substream_by_id(stream_id, 0). Entries
// are keyed by the result, so set, get, remove and the loader all map before they search.
int32_t map_stream(int32_t stream_id)
{
	return stream_id == -1 ? -1 : stream_map_substream_by_id(stream_id, 0);
}

// Gives the first entry with that mapped stream, whatever its type. pool_set searches before it
// creates, so each id and mapped stream has at most one entry.
info_pool_entry *find_entry(uint32_t id, int32_t mapped)
{
	for (GList *l = pool[id]; l; l = l->next) {
		auto *e = static_cast<info_pool_entry *>(l->data);
		if (e->stream_id == mapped)
			return e;
	}
	return nullptr;
}

// Only a blob owns its buffer. A pointer entry's value belongs to whoever set it and is not freed.
void free_entry(info_pool_entry *e)
{
	if (e->type == INFO_POOL_BLOB)
		g_free(e->value.ptr);
	g_free(e);
}

// A blob buffer is kept while its size stays the same and is reallocated otherwise. A size of 0
// still allocates one byte, so value.ptr stays non-null while blob_size is 0 and the getters copy
// nothing.
void store_value(info_pool_entry *e, const set_value &v)
{
	switch (e->type) {
	case INFO_POOL_FLOAT:
	case INFO_POOL_IMFIX:
	case INFO_POOL_INT:
		memcpy(&e->value.i, &v.word, sizeof(v.word));
		break;
	case INFO_POOL_BOOL:
		e->value.b = (uint8_t)v.word;
		break;
	case INFO_POOL_POINTER:
		e->value.ptr = v.pointer;
		break;
	case INFO_POOL_BLOB:
		if (e->blob_size != v.blob_size || !e->value.ptr) {
			g_free(e->value.ptr);
			e->value.ptr = g_malloc(v.blob_size ? v.blob_size : 1);
			e->blob_size = v.blob_size;
		}
		if (v.blob_size)
			memcpy(e->value.ptr, v.blob, v.blob_size);
		break;
	}
}

// Refuses only an explicit 1 for blob and pointer. Flag 2 on a new entry gives 0, so these two
// types never become persistent.
bool persistent_type_ok(uint32_t type, uint32_t persistent)
{
	if ((type == INFO_POOL_BLOB || type == INFO_POOL_POINTER) && persistent == 1) {
		debug_output(DEBUG_ERROR, 0, "Can't set unsupported persistent type %d.\n", (int)type);
		return false;
	}
	return true;
}

// persistent is 0, 1 or 2; 2 keeps an existing entry's flag and makes a new entry non-persistent.
// Returns -1, leaving the entry untouched, for an id out of range, no pool, a type other than the
// entry's, or a refused flag. With publisher, source and timestamp are set as well; without it
// they keep their values, which are zero on a new entry.
int pool_set(uint32_t id, int32_t stream_id, uint32_t type, uint32_t persistent, const set_value &v,
             const uint32_t *publisher)
{
	if (id >= INFO_POOL_IDS) {
		debug_output(DEBUG_ERROR, 0, "Info-pool id %u out of range.\n", id);
		return -1;
	}
	write_guard guard;
	if (!pool)
		return -1;
	int32_t mapped = map_stream(stream_id);
	info_pool_entry *e = find_entry(id, mapped);
	bool created = false;
	if (e) {
		if (e->type != type) {
			debug_output(DEBUG_WARNING, 0,
			             "Can't set info-pool value with wrong type, found %d, requested %d.\n",
			             (int)e->type, (int)type);
			return -1;
		}
		if (persistent > 2) {
			debug_output(DEBUG_ERROR, 0, "Unknown persistent type %d.\n", (int)persistent);
			return -1;
		}
		// Example: an entry stored with flag 1 and set again with 2 keeps 1. Set again with 0, it
		// stops going into the file.
		uint32_t flag = persistent == 2 ? e->persistent : persistent;
		if (!persistent_type_ok(type, flag))
			return -1;
		e->persistent = flag;
	} else {
		if (persistent > 2) {
			debug_output(DEBUG_ERROR, 0, "Unknown persistent type %d.\n", (int)persistent);
			return -1;
		}
		if (!persistent_type_ok(type, persistent))
			return -1;
		e = g_new0(info_pool_entry, 1);
		e->id = id;
		e->type = type;
		e->stream_id = mapped;
		e->persistent = persistent == 2 ? 0 : persistent;
		created = true;
	}
	store_value(e, v);
	if (publisher) {
		e->source = *publisher;
		control_get_timestamp(&e->timestamp);
	}
	// Prepended, so each list runs from the newest created entry to the oldest, and
	// collect_records writes its records in that order.
	if (created)
		pool[id] = g_list_prepend(pool[id], e);
	return 0;
}

// Copies the entry (not a blob's bytes) out under the lock, checking its type.
int pool_get(uint32_t id, int32_t stream_id, uint32_t type, info_pool_entry *out, void **blob_copy)
{
	// out receives a copy of the whole entry. For a blob, its value.ptr still points at the pool's
	// buffer, which a later set may free once the lock is released. The bytes are therefore copied
	// here into blob_copy, which the caller must g_free; a size of 0 gives null.
	if (id >= INFO_POOL_IDS)
		return -1;
	write_guard guard;
	if (!pool)
		return -1;
	info_pool_entry *e = find_entry(id, map_stream(stream_id));
	if (!e)
		return -1;
	if (e->type != type) {
		debug_output(DEBUG_WARNING, 0,
		             "Can't get info-pool value with wrong type, found %d, requested %d.\n",
		             (int)e->type, (int)type);
		return -1;
	}
	*out = *e;
	if (blob_copy)
		*blob_copy = e->blob_size ? g_memdup2(e->value.ptr, e->blob_size) : nullptr;
	return 0;
}

set_value word_value(uint32_t word)
{
	set_value v = {};
	v.word = word;
	return v;
}

// memcpy moves the float's bit pattern into the word with no numeric conversion; the getter reads
// it back through value.f.
uint32_t float_bits(float f)
{
	uint32_t w;
	memcpy(&w, &f, sizeof(w));
	return w;
}

// A null data makes the size 0 whatever size says, so store_value never copies from null.
set_value blob_value(const void *data, uint32_t size)
{
	set_value v = {};
	v.blob = data;
	v.blob_size = data ? size : 0;
	return v;
}

set_value pointer_value(void *pointer)
{
	set_value v = {};
	v.pointer = pointer;
	return v;
}

} // namespace

// Returns -1 when the pool exists already, and creates no second writer. write_lock is taken only
// after pool_lock is released, which keeps the lock order.
int info_pool_init(void)
{
	{
		write_guard guard;
		if (pool)
			return -1;
		pool = g_new0(GList *, INFO_POOL_IDS);
	}
	char *path = vistrad_path(INFO_POOL_DB_PATH);
	std::lock_guard<std::mutex> writing(write_lock);
	db_writer = flash_writer_new(path, flush_db);
	g_free(path);
	return 0;
}

void info_pool_free(void)
{
	// A change the pace held back would be lost by a clean stop.
	if (flash_retry_deferred(&db_retry))
		info_pool_write_entry();
	// db_writer is cleared under write_lock before the wait, so any snapshot handed meanwhile gets
	// -1 and does not reach a writer that is being freed. stored is reset after the cancel, so a
	// later info_pool_init starts with nothing known.
	flash_writer *writer;
	{
		std::lock_guard<std::mutex> writing(write_lock);
		writer = db_writer;
		db_writer = nullptr;
	}
	// Waits for what was handed; what it tells may arm the retry's timer.
	flash_writer_free(writer);
	flash_retry_cancel(&db_retry);
	{
		std::lock_guard<std::mutex> writing(write_lock);
		stored = stored_db();
	}
	write_guard guard;
	if (!pool)
		return;
	for (int id = 0; id < INFO_POOL_IDS; id++)
		g_list_free_full(pool[id], [](gpointer e) { free_entry(static_cast<info_pool_entry *>(e)); });
	g_free(pool);
	pool = nullptr;
}

// The plain setters leave source and timestamp as they are; the _from forms below stamp them.
int info_pool_set_float(uint32_t id, int32_t stream_id, uint32_t persistent, float value)
{
	return pool_set(id, stream_id, INFO_POOL_FLOAT, persistent, word_value(float_bits(value)), nullptr);
}

int info_pool_set_imfix(uint32_t id, int32_t stream_id, uint32_t persistent, int32_t value)
{
	return pool_set(id, stream_id, INFO_POOL_IMFIX, persistent, word_value((uint32_t)value), nullptr);
}

int info_pool_set_int(uint32_t id, int32_t stream_id, uint32_t persistent, int32_t value)
{
	return pool_set(id, stream_id, INFO_POOL_INT, persistent, word_value((uint32_t)value), nullptr);
}

int info_pool_set_bool(uint32_t id, int32_t stream_id, uint32_t persistent, uint8_t value)
{
	return pool_set(id, stream_id, INFO_POOL_BOOL, persistent, word_value(value), nullptr);
}

// The warning comes before pool_set's own refusal, so a persistent blob logs twice and returns -1
// with nothing stored; the pointer setters behave the same way.
int info_pool_set_blob(uint32_t id, int32_t stream_id, uint32_t persistent, const void *data, uint32_t size)
{
	if (persistent == 1)
		debug_output(DEBUG_WARNING, 0, "Persistent info-pool blobs are not supported!\n");
	return pool_set(id, stream_id, INFO_POOL_BLOB, persistent, blob_value(data, size), nullptr);
}

int info_pool_set_pointer(uint32_t id, int32_t stream_id, uint32_t persistent, void *pointer)
{
	if (persistent == 1)
		debug_output(DEBUG_WARNING, 0, "Persistent info-pool pointers are not supported!\n");
	return pool_set(id, stream_id, INFO_POOL_POINTER, persistent, pointer_value(pointer), nullptr);
}

// The same as the plain setters, except that source becomes publisher and timestamp the current
// control_get_timestamp.
int info_pool_set_float_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                             float value)
{
	return pool_set(id, stream_id, INFO_POOL_FLOAT, persistent, word_value(float_bits(value)),
	                &publisher);
}

int info_pool_set_imfix_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                             int32_t value)
{
	return pool_set(id, stream_id, INFO_POOL_IMFIX, persistent, word_value((uint32_t)value), &publisher);
}

int info_pool_set_int_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                           int32_t value)
{
	return pool_set(id, stream_id, INFO_POOL_INT, persistent, word_value((uint32_t)value), &publisher);
}

int info_pool_set_bool_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                            uint8_t value)
{
	return pool_set(id, stream_id, INFO_POOL_BOOL, persistent, word_value(value), &publisher);
}

int info_pool_set_blob_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                            const void *data, uint32_t size)
{
	if (persistent == 1)
		debug_output(DEBUG_WARNING, 0, "Persistent info-pool blobs are not supported!\n");
	return pool_set(id, stream_id, INFO_POOL_BLOB, persistent, blob_value(data, size), &publisher);
}

int info_pool_set_pointer_from(uint32_t publisher, uint32_t id, int32_t stream_id, uint32_t persistent,
                               void *pointer)
{
	if (persistent == 1)
		debug_output(DEBUG_WARNING, 0, "Persistent info-pool pointers are not supported!\n");
	return pool_set(id, stream_id, INFO_POOL_POINTER, persistent, pointer_value(pointer), &publisher);
}

// Writes through an entry pointer the caller holds, under the exclusive lock. A null timestamp
// keeps the old one.
void info_pool_entry_set_source(struct info_pool_entry *entry, uint32_t source,
                                const struct control_timestamp *timestamp)
{
	if (!entry)
		return;
	write_guard guard;
	entry->source = source;
	if (timestamp)
		entry->timestamp = *timestamp;
}

// The getters return -1 and leave *value untouched when the id, the entry or the type does not
// match. A null value still returns 0, which tells the caller that an entry of that type exists.
int info_pool_get_float(uint32_t id, int32_t stream_id, float *value)
{
	info_pool_entry e;
	if (pool_get(id, stream_id, INFO_POOL_FLOAT, &e, nullptr) != 0)
		return -1;
	if (value)
		*value = e.value.f;
	return 0;
}

int info_pool_get_imfix(uint32_t id, int32_t stream_id, int32_t *value)
{
	info_pool_entry e;
	if (pool_get(id, stream_id, INFO_POOL_IMFIX, &e, nullptr) != 0)
		return -1;
	if (value)
		*value = e.value.i;
	return 0;
}

int info_pool_get_int(uint32_t id, int32_t stream_id, int32_t *value)
{
	info_pool_entry e;
	if (pool_get(id, stream_id, INFO_POOL_INT, &e, nullptr) != 0)
		return -1;
	if (value)
		*value = e.value.i;
	return 0;
}

int info_pool_get_bool(uint32_t id, int32_t stream_id, uint8_t *value)
{
	info_pool_entry e;
	if (pool_get(id, stream_id, INFO_POOL_BOOL, &e, nullptr) != 0)
		return -1;
	if (value)
		*value = e.value.b;
	return 0;
}

int info_pool_get_pointer(uint32_t id, int32_t stream_id, void **pointer)
{
	info_pool_entry e;
	if (pool_get(id, stream_id, INFO_POOL_POINTER, &e, nullptr) != 0)
		return -1;
	if (pointer)
		*pointer = e.value.ptr;
	return 0;
}

// The caller owns *data and frees it with g_free; with data null, the copy is freed here. An empty
// blob gives null data and size 0.
int info_pool_get_blob(uint32_t id, int32_t stream_id, void **data, uint32_t *size)
{
	info_pool_entry e;
	void *copy = nullptr;
	if (pool_get(id, stream_id, INFO_POOL_BLOB, &e, &copy) != 0)
		return -1;
	if (data)
		*data = copy;
	else
		g_free(copy);
	if (size)
		*size = e.blob_size;
	return 0;
}

// Unlike pool_set, this also matches the type: a remove with another type leaves the entry in
// place and returns -1.
int info_pool_remove(uint32_t id, int32_t stream_id, uint32_t type)
{
	if (id >= INFO_POOL_IDS)
		return -1;
	write_guard guard;
	if (!pool)
		return -1;
	int32_t mapped = map_stream(stream_id);
	for (GList *l = pool[id]; l; l = l->next) {
		auto *e = static_cast<info_pool_entry *>(l->data);
		if (e->stream_id != mapped || e->type != type)
			continue;
		pool[id] = g_list_delete_link(pool[id], l);
		free_entry(e);
		return 0;
	}
	return -1;
}

// ---- the store ----

namespace
{

// Built once, through g_once_init_enter, because the writer's thread (write_db) and the main
// thread (check_header) both use it.
const uint32_t *crc_table()
{
	static uint32_t table[256];
	static gsize done;
	if (g_once_init_enter(&done)) {
		for (uint32_t n = 0; n < 256; n++) {
			uint32_t c = n;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
			table[n] = c;
		}
		g_once_init_leave(&done, 1);
	}
	return table;
}

// Plain table CRC-32, started at 0 and not inverted at the end: the value
// the store has always held.
uint32_t crc_update(uint32_t crc, const uint8_t *bytes, size_t length)
{
	const uint32_t *table = crc_table();
	for (size_t i = 0; i < length; i++)
		crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
	return crc;
}

// Little-endian whatever the host: 0x01020304 is stored as the bytes 04 03 02 01, and get_u32
// reverses that.
void put_u32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

uint32_t get_u32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The words are magic, CRC, header size and the two version words that check_header prints as
// major.minor. write_db writes the header first with CRC 0, then again once the CRC is known.
void make_header(uint8_t *h, uint32_t crc)
{
	put_u32(h, INFO_POOL_DB_MAGIC);
	put_u32(h + 4, crc);
	put_u32(h + 8, INFO_POOL_DB_HEADER_SIZE);
	put_u32(h + 12, 1);
	put_u32(h + 16, 0);
}

// collect_records uses the same test to choose what goes into the file, so a blob or pointer never
// becomes a record.
bool stored_in_file(const info_pool_entry *e)
{
	return e->persistent && e->type != INFO_POOL_BLOB && e->type != INFO_POOL_POINTER;
}

// Fields in order: id, type, the word 1, the entry's already-mapped stream, source, timestamp
// seconds, timestamp microseconds, the value word and blob_size. A bool is normalised to 0 or 1;
// every other type stores value.i, which for a float holds the bits store_value put there.
void make_record(uint8_t *r, const info_pool_entry *e)
{
	put_u32(r, e->id);
	put_u32(r + 4, e->type);
	put_u32(r + 8, 1);
	put_u32(r + 12, (uint32_t)e->stream_id);
	put_u32(r + 16, e->source);
	put_u32(r + 20, (uint32_t)e->timestamp.sec);
	put_u32(r + 24, (uint32_t)e->timestamp.usec);
	put_u32(r + 28, e->type == INFO_POOL_BOOL ? (e->value.b ? 1u : 0u) : (uint32_t)e->value.i);
	put_u32(r + 32, e->blob_size);
}

// The records of every persistent entry, ids in order, each list in order.
std::vector<uint8_t> collect_records(bool *any)
{
	// any is set by every persistent entry, even one left out of the records. Takes the shared
	// lock itself, so a caller may hold write_lock but must not hold pool_lock.
	std::vector<uint8_t> records;
	*any = false;
	read_guard guard;
	if (!pool)
		return records;
	for (int id = 0; id < INFO_POOL_IDS; id++) {
		for (GList *l = pool[id]; l; l = l->next) {
			auto *e = static_cast<const info_pool_entry *>(l->data);
			if (e->persistent)
				*any = true;
			if (!stored_in_file(e))
				continue;
			size_t at = records.size();
			records.resize(at + INFO_POOL_DB_RECORD_SIZE);
			make_record(records.data() + at, e);
		}
	}
	return records;
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as a failure rather
// than looping for ever.
bool write_all(int fd, const uint8_t *bytes, size_t length)
{
	while (length > 0) {
		ssize_t n = write(fd, bytes, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		bytes += n;
		length -= (size_t)n;
	}
	return true;
}

// A write of ip.db, on its writer's thread: its messages are left out when
// it retries a failure reported already; the first failure's errno is kept
// for the outage's line.
struct db_write {
	const char *path;
	safe_flash_report report;
};

// An absent file counts as removed, so a second removal also succeeds.
int remove_db(db_write *w)
{
	if (unlink(w->path) == 0 || errno == ENOENT)
		return 0;
	int e = errno;
	safe_flash_failed(&w->report, DEBUG_ERROR, e, "Failed to remove info-pool db-file: %s.\n",
	                  strerror(e));
	return -1;
}

// Closes the unfinished file through safe_flashclose_ex with its second argument 1 and returns -1,
// so each failing step can end with return discard(file).
int discard(safe_flash_file *file)
{
	safe_flashclose_ex(file, 1, nullptr);
	return -1;
}

// The CRC covers every byte from offset 8: the header after its magic and CRC words, then the
// records. It is built up while the file is written, and then the header is rewritten at offset 0.
// check_header recomputes over the same range.
int write_db(db_write *w, const std::vector<uint8_t> &records)
{
	safe_flash_file *file = safe_flashopen_ex(w->path, w->report.quiet, &w->report.error);
	if (!file) {
		safe_flash_failed(&w->report, DEBUG_ERROR, w->report.error,
		                  "Failed to open info-pool db-file: %s; %s.\n", w->path,
		                  strerror(w->report.error));
		return -1;
	}
	uint8_t header[INFO_POOL_DB_HEADER_SIZE];
	make_header(header, 0);
	if (!write_all(file->fd, header, sizeof(header))) {
		safe_flash_failed(&w->report, DEBUG_ERROR, errno,
		                  "Failed to write header to info-pool db-file: %s.\n", w->path);
		return discard(file);
	}
	uint32_t crc = crc_update(0, header + 8, INFO_POOL_DB_HEADER_SIZE - 8);
	if (!write_all(file->fd, records.data(), records.size())) {
		safe_flash_failed(&w->report, DEBUG_ERROR, errno,
		                  "Failed to write to info-pool db-file: %s.\n", w->path);
		return discard(file);
	}
	crc = crc_update(crc, records.data(), records.size());
	if (lseek(file->fd, 0, SEEK_SET) != 0) {
		safe_flash_failed(&w->report, DEBUG_ERROR, errno,
		                  "Failed to prepare header-crc to info-pool db-file: %s.\n", w->path);
		return discard(file);
	}
	make_header(header, crc);
	if (!write_all(file->fd, header, sizeof(header))) {
		safe_flash_failed(&w->report, DEBUG_ERROR, errno,
		                  "Failed to write to info-pool db-file: %s.\n", w->path);
		return discard(file);
	}
	int e = 0;
	// A failure here keeps any errno already recorded, or else the close's own, or else EIO, so
	// the caller always gets a nonzero code.
	if (safe_flashclose_ex(file, 0, &e) == 0)
		return 0;
	// The replacement logged its own steps.
	if (!w->report.error)
		w->report.error = e ? e : EIO;
	return -1;
}

// One snapshot of the persistent values; none removes the file.
struct db_snapshot {
	std::string path;
	bool any;
	std::vector<uint8_t> records;
};

// Runs on the writer's thread. Returns 0 or a positive errno, never -1, so a result cannot be
// mistaken for FLASH_WRITER_SKIPPED.
int write_snapshot(void *data, int quiet)
{
	auto *snap = static_cast<db_snapshot *>(data);
	db_write w = {snap->path.c_str(), {quiet, 0}};
	int r = snap->any ? write_db(&w, snap->records) : remove_db(&w);
	if (r == 0)
		return 0;
	return w.report.error ? w.report.error : EIO;
}

// Runs on the main loop. Any nonzero result, a skip included, forgets what the file holds, so the
// next snapshot is handed even if it is unchanged. A skip is not reported to db_retry, because
// that job was never tried.
void snapshot_written(void *data, int result)
{
	auto *snap = static_cast<db_snapshot *>(data);
	if (result != 0) {
		// What the file holds is not known now: the retry writes it whole.
		std::lock_guard<std::mutex> writing(write_lock);
		stored.known = false;
	}
	if (result != FLASH_WRITER_SKIPPED)
		flash_retry_done(&db_retry, snap->path.c_str(), result);
}

void free_snapshot(void *data)
{
	delete static_cast<db_snapshot *>(data);
}

// Under write_lock.
bool unchanged(bool any, const std::vector<uint8_t> &records)
{
	// Records are compared only when the file is to be written, so two snapshots that both remove
	// the file count as equal.
	return stored.known && stored.any == any && (!any || stored.records == records);
}

// Hands the writer the persistent values as they are now, unless it has
// them already. force: the stop's last try, whatever the back-off says.
int hand_snapshot(bool force)
{
	// Returns -1 when the back-off forbids a write (unless force) or no writer exists, and 0 when
	// the snapshot is handed or unchanged. stored takes the snapshot before the write runs, so an
	// identical snapshot is dropped while this one is under way; snapshot_written clears known if
	// the write fails.
	std::lock_guard<std::mutex> writing(write_lock);
	int quiet = 0;
	if (!flash_retry_may_write(&db_retry, &quiet) && !force) {
		// The timer writes the newest values once the back-off has passed.
		return -1;
	}
	if (!db_writer)
		return -1;
	// The snapshot is built and handed under write_lock, so two callers cannot hand an older
	// snapshot after a newer one.
	auto *snap = new db_snapshot;
	snap->records = collect_records(&snap->any);
	if (unchanged(snap->any, snap->records) && !force) {
		delete snap;
		return 0;
	}
	char *path = vistrad_path(INFO_POOL_DB_PATH);
	snap->path = path;
	g_free(path);
	stored.known = true;
	stored.any = snap->any;
	stored.records = snap->records;
	flash_retry_handed(&db_retry);
	// snapshot 1 lets a newer snapshot replace this one while it waits; snapshot_written is then
	// not called for it.
	flash_job job = {write_snapshot, snapshot_written, free_snapshot, snap, 1, quiet};
	flash_writer_hand(db_writer, &job);
	return 0;
}

// db_retry's timer calls this once the pace or the back-off allows; it never forces.
void write_again(void)
{
	hand_snapshot(false);
}

// What the pace or the back-off holds back goes to the flash at the stop.
void flush_db(void)
{
	// Acts only when something is held back. force skips both the back-off and the unchanged test,
	// because the stop is the last chance to write.
	if (flash_retry_deferred(&db_retry) || flash_retry_failing(&db_retry))
		hand_snapshot(true);
}

} // namespace

// hand_snapshot without force: -1 when the back-off holds or no writer exists, else 0.
int info_pool_write_entry(void)
{
	return hand_snapshot(false);
}

// Compares under write_lock, then releases it before flash_retry_pace, and info_pool_write_entry
// collects again, so values set in between go into that newer snapshot. Returns 0 both when
// nothing changed and when the pace holds the change back.
int info_pool_write_changes(void)
{
	{
		std::lock_guard<std::mutex> writing(write_lock);
		bool any = false;
		std::vector<uint8_t> records = collect_records(&any);
		if (unchanged(any, records))
			return 0;
	}
	// Held back, the change is written by the store's timer in its turn.
	if (!flash_retry_pace(&db_retry))
		return 0;
	return info_pool_write_entry();
}

namespace
{

// Reads in 4 KiB chunks up to end of file. errno is set to EFBIG when the file would pass
// max_db_size, so the caller's strerror line names the cause.
bool read_file(int fd, std::vector<uint8_t> *data)
{
	uint8_t chunk[4096];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			return true;
		if (data->size() + (size_t)n > max_db_size) {
			errno = EFBIG;
			return false;
		}
		data->insert(data->end(), chunk, chunk + n);
	}
}

// Checks the header; gives the offset of the first record, or 0 when the
// file must be ignored.
size_t check_header(const std::vector<uint8_t> &db)
{
	// Each size is checked before its word is read. The CRC runs from offset 8 to the end of the
	// file. A header_size above the writer's is accepted and its extra bytes are skipped.
	// Returning 0 can mark a failure because a valid header_size is at least
	// INFO_POOL_DB_HEADER_SIZE.
	const uint8_t *p = db.data();
	if (db.size() < 4) {
		debug_output(DEBUG_ERROR, 0, "Failed to read magic of header of info-pool db-file.\n");
		return 0;
	}
	if (get_u32(p) != INFO_POOL_DB_MAGIC) {
		debug_output(DEBUG_ERROR, 0, "Wrong magic in info-pool db-file.\n");
		return 0;
	}
	if (db.size() < 8) {
		debug_output(DEBUG_ERROR, 0, "Failed to read crc in header of info-pool db-file.\n");
		return 0;
	}
	if (db.size() < 12) {
		debug_output(DEBUG_ERROR, 0, "Failed to read header size of info-pool db-file.\n");
		return 0;
	}
	if (crc_update(0, p + 8, db.size() - 8) != get_u32(p + 4)) {
		debug_output(DEBUG_ERROR, 0, "Wrong CRC in info-pool db-file.\n");
		return 0;
	}
	uint32_t header_size = get_u32(p + 8);
	// A header without its version words cannot be trusted, whatever its CRC.
	if (header_size < INFO_POOL_DB_HEADER_SIZE || db.size() < INFO_POOL_DB_HEADER_SIZE) {
		debug_output(DEBUG_ERROR, 0, "Failed to read header info-pool db-file.\n");
		return 0;
	}
	if (get_u32(p + 12) != 1) {
		debug_output(DEBUG_ERROR, 0, "Can't handle file with version %d.%d.\n", (int)get_u32(p + 12),
		             (int)get_u32(p + 16));
		return 0;
	}
	if (header_size > db.size()) {
		debug_output(DEBUG_ERROR, 0, "Failed when seeking data info-pool db-file.\n");
		return 0;
	}
	return header_size;
}

// Admits only the four word types with an id below INFO_POOL_IDS; any other record rejects the
// whole file.
bool record_loadable(const uint8_t *r)
{
	uint32_t type = get_u32(r + 4);
	switch (type) {
	case INFO_POOL_FLOAT:
	case INFO_POOL_IMFIX:
	case INFO_POOL_INT:
	case INFO_POOL_BOOL:
		if (get_u32(r) < INFO_POOL_IDS)
			return true;
		debug_output(DEBUG_ERROR, 0, "Info-pool id %u out of range.\n", get_u32(r));
		break;
	case INFO_POOL_BLOB:
	case INFO_POOL_POINTER:
		debug_output(DEBUG_ERROR, 0, "Unmanagable blob for persistent storage\n");
		debug_output(DEBUG_ERROR, 0, "Unable to retrieve data from persistency\n");
		break;
	default:
		debug_output(DEBUG_ERROR, 0, "Unable to retrieve data from persistency\n");
		break;
	}
	debug_output(DEBUG_ERROR, 0, "Failed to read from db-file.\n");
	return false;
}

// Values are set as persistent (1) with no publisher, so source and timestamp are not taken from
// the record. A float's stored bits go straight to pool_set with no trip through a float. Only
// bool reaches default, since record_loadable admitted no other type; its low byte is kept.
int set_from_record(const uint8_t *r)
{
	uint32_t id = get_u32(r);
	int32_t stream_id = (int32_t)get_u32(r + 12);
	uint32_t word = get_u32(r + 28);
	switch (get_u32(r + 4)) {
	case INFO_POOL_FLOAT:
		return pool_set(id, stream_id, INFO_POOL_FLOAT, 1, word_value(word), nullptr);
	case INFO_POOL_IMFIX:
		return info_pool_set_imfix(id, stream_id, 1, (int32_t)word);
	case INFO_POOL_INT:
		return info_pool_set_int(id, stream_id, 1, (int32_t)word);
	default:
		return info_pool_set_bool(id, stream_id, 1, (uint8_t)(word & 0xff));
	}
}

// Two records for one id and stream must agree on the type, and so must a
// record and what the pool already holds.
bool records_agree(const uint8_t *records, size_t count)
{
	// types keeps the first type seen for each id and mapped stream, and an entry the pool already
	// holds takes precedence over it. Example: id 5, stream -1 recorded as int and then as float
	// fails on the second record; a float record for an id the pool holds as int fails at once.
	std::map<std::pair<uint32_t, int32_t>, uint32_t> types;
	read_guard guard;
	for (size_t i = 0; i < count; i++) {
		const uint8_t *r = records + i * INFO_POOL_DB_RECORD_SIZE;
		uint32_t id = get_u32(r);
		int32_t mapped = map_stream((int32_t)get_u32(r + 12));
		uint32_t type = get_u32(r + 4);
		auto known = types.emplace(std::make_pair(id, mapped), type).first;
		const info_pool_entry *held = pool ? find_entry(id, mapped) : nullptr;
		uint32_t found = held ? held->type : known->second;
		if (found != type) {
			debug_output(DEBUG_WARNING, 0,
			             "Can't set info-pool value with wrong type, found %d, requested %d.\n",
			             (int)found, (int)type);
			debug_output(DEBUG_ERROR, 0, "Failed to read data from info-pool db.\n");
			return false;
		}
	}
	return true;
}

// The whole file is checked before anything is loaded, so a damaged store
// never leaves half of its values in the pool.
int load_db(const std::vector<uint8_t> &db)
{
	size_t first = check_header(db);
	if (first == 0)
		return -1;
	// The body must be a whole number of records, so a body of 2.5 records fails here. Values are
	// set in file order, so a later record for the same id and stream overwrites an earlier one.
	size_t count = (db.size() - first) / INFO_POOL_DB_RECORD_SIZE;
	if ((db.size() - first) % INFO_POOL_DB_RECORD_SIZE != 0) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to read from info-pool db-file: %s.\n",
		             "info_pool_read_entry", "truncated record");
		debug_output(DEBUG_ERROR, 0, "Failed to read from db-file.\n");
		return -1;
	}
	for (size_t i = 0; i < count; i++)
		if (!record_loadable(db.data() + first + i * INFO_POOL_DB_RECORD_SIZE))
			return -1;
	if (!records_agree(db.data() + first, count))
		return -1;
	for (size_t i = 0; i < count; i++) {
		if (set_from_record(db.data() + first + i * INFO_POOL_DB_RECORD_SIZE) != 0) {
			debug_output(DEBUG_ERROR, 0, "Failed to read data from info-pool db.\n");
			return -1;
		}
	}
	return 0;
}

} // namespace

// engine is only tested for null. A file that is absent or cannot be opened gives -1 with no log
// line. A failed close turns any result into -1. Values already in the pool stay unless a record
// names them.
int info_pool_read_entry(struct control *engine)
{
	if (!engine)
		return -1;
	char *path = vistrad_path(INFO_POOL_DB_PATH);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	g_free(path);
	if (fd < 0)
		return -1;
	std::vector<uint8_t> db;
	int r;
	if (!read_file(fd, &db)) {
		debug_output(DEBUG_ERROR, 0, "%s: Failed to read from info-pool db-file: %s.\n",
		             "info_pool_read_entry", strerror(errno));
		debug_output(DEBUG_ERROR, 0, "Failed to read from db-file.\n");
		r = -1;
	} else {
		r = load_db(db);
	}
	if (close(fd) != 0) {
		debug_output(DEBUG_ERROR, 0, "Failed to close info-pool db-file: %s.\n", strerror(errno));
		return -1;
	}
	return r;
}
