/*
 * A simulated event library: callers build declarations of typed keys, declare them on a producer,
 * and send events that set values for those keys. Every call appends text lines to a shared log
 * and emits Declare, Undeclare or Event signals on a D-Bus connection that only the environment
 * can name. All globals and every producer's fields sit behind one mutex. A producer's connection
 * is made asynchronously; until it completes, emit queues signals on the producer and connected
 * sends them in order. Tests read and clear the log, force declare failures, run a key's property
 * callback and compare the live count.
 */
#include "tessel.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

// One key of a declaration. has_value tells add_key_value from add_key, since value may be null
// either way.
struct key_entry {
	std::string key;
	int type = 0;
	const void *value = nullptr; // the caller's, read at declare time
	bool has_value = false;
	std::string key_nice_text;
	std::string value_nice_text;
	std::vector<std::string> tags;
	std::string name_space;
	event_property_fn property = nullptr;
	void *property_data = nullptr;
};

struct declared {
	std::vector<key_entry> keys;
};

// Guards every global here and every producer's fields; sim_tessel_run_property releases it around
// the callback.
std::mutex lock;
std::string log_text;
// The number of coming declares that return -1. The first event_producer_new reads it from
// SIM_TESSEL_FAIL_DECLARE; sim_tessel_fail_declare sets it and reset zeroes it.
int fail_declares;
// Once set, the environment is not read again, so a later producer cannot restore a count that a
// test changed.
bool env_read;
// Ids are shared by all producers, so find_declared can search every producer for one id; reset
// starts them again at 1.
int32_t next_id = 1;
// Producers, declarations and prepared events not yet freed.
int live;

void log_line(const std::string &line)
{
	log_text += line;
	log_text += '\n';
}

// Returns the first match, so a key added twice leaves the later entry out of reach of the
// setters. A null key matches nothing.
key_entry *find_key(std::vector<key_entry> &keys, const char *key)
{
	for (auto &k : keys)
		if (key && k.key == key)
			return &k;
	return nullptr;
}

// Strings are printed quoted. Any other type prints the first four bytes at value as an unsigned
// 32-bit integer, so an int32 of -1 prints 4294967295.
std::string render_value(int type, const void *value)
{
	if (!value)
		return "(null)";
	if (type == TESSEL_TYPE_STRING)
		return std::string("\"") + static_cast<const char *>(value) + "\"";
	uint32_t word;
	memcpy(&word, value, sizeof(word));
	return std::to_string(word);
}

std::string render_key(const key_entry &k)
{
	std::string line = "  key " + k.key + " type=" + std::to_string(k.type);
	if (k.has_value)
		line += " value=" + render_value(k.type, k.value);
	if (!k.key_nice_text.empty())
		line += " key_nice=\"" + k.key_nice_text + "\"";
	if (!k.value_nice_text.empty())
		line += " value_nice=\"" + k.value_nice_text + "\"";
	for (const auto &t : k.tags)
		line += " tag=" + t;
	if (!k.name_space.empty())
		line += " ns=" + k.name_space;
	if (k.property)
		line += " property";
	return line;
}

} // namespace

// The keys are copied into the producer at declare, so later changes to the declaration do not
// reach what was declared.
struct event_declaration {
	gboolean flag;
	std::vector<key_entry> keys;
};

namespace
{

// A signal sent before the producer's connection was made.
struct queued_signal {
	std::string member;
	GVariant *params; // a full reference
};

// The producer's own connection is made in the background: a producer never
// waits for the bus, and what it sends meanwhile waits, at most
// queued_max signals (past them the oldest go, counted in the log).
const size_t queued_max = 256;
// The longest the producer's end waits for what it sent to leave.
const int flush_wait_ms = 1000;

struct connecting;

} // namespace

struct event_producer {
	std::string name;
	GDBusConnection *bus;
	connecting *pending; // while the connection is being made
	std::deque<queued_signal> queued;
	size_t dropped;
	// The keys of each successful declare, by id, until undeclare or free.
	std::map<int32_t, declared> declarations;
};

namespace
{

// Outlives a producer freed before its connection was made.
struct connecting {
	event_producer *producer; // null once it is gone
	GCancellable *cancellable;
};

} // namespace

struct event {
	event_producer *producer;
	int32_t id;
	std::vector<std::pair<std::string, const void *>> values;
};

namespace
{

std::vector<event_producer *> producers;

void send_signal(event_producer *p, const char *member, GVariant *params)
{
	g_dbus_connection_emit_signal(p->bus, nullptr, "/sim/Tessel", "sim.Tessel", member, params, nullptr);
}

// Called with the lock held.
void emit(event_producer *p, const char *member, GVariant *params)
{
	// Sinks the floating reference from g_variant_new, so the final unref frees it on every
	// branch, including the one that drops the signal when neither bus nor pending is set.
	g_variant_ref_sink(params);
	if (p->bus) {
		send_signal(p, member, params);
	} else if (p->pending) {
		// With 256 already queued, the 257th push evicts the oldest and dropped becomes 1.
		if (p->queued.size() == queued_max) {
			g_variant_unref(p->queued.front().params);
			p->queued.pop_front();
			p->dropped++;
		}
		p->queued.push_back({member, g_variant_ref(params)});
	}
	g_variant_unref(params);
}

// Frees the connecting record in every case. If the producer still exists, it installs the bus and
// sends the queue in order. A failed connection leaves bus null: the queued params are released
// unsent and later emits drop their signals.
void connected(GObject *, GAsyncResult *result, gpointer data)
{
	auto *c = static_cast<connecting *>(data);
	GDBusConnection *bus = g_dbus_connection_new_for_address_finish(result, nullptr);
	std::lock_guard<std::mutex> g(lock);
	event_producer *p = c->producer;
	g_object_unref(c->cancellable);
	delete c;
	// The producer was freed first, which also cancelled the attempt.
	if (!p) {
		if (bus)
			g_object_unref(bus);
		return;
	}
	p->pending = nullptr;
	p->bus = bus;
	if (p->dropped)
		log_line("bus: " + std::to_string(p->dropped) + " signals dropped while connecting");
	for (auto &q : p->queued) {
		if (bus)
			send_signal(p, q.member.c_str(), q.params);
		g_variant_unref(q.params);
	}
	p->queued.clear();
	p->dropped = 0;
}

// Only a bus the environment names: a test must never reach a real system
// bus. SIM_TESSEL_BUS_ADDRESS, when set, names the producer's own (empty:
// none).
const char *bus_address(void)
{
	const char *address = getenv("SIM_TESSEL_BUS_ADDRESS");
	if (!address)
		address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
	// The fallback only happens when the first variable is unset, so an empty
	// SIM_TESSEL_BUS_ADDRESS disables the bus even if DBUS_SYSTEM_BUS_ADDRESS is set.
	return address && *address ? address : nullptr;
}

void connect_bus(event_producer *p)
{
	const char *address = bus_address();
	if (!address)
		return;
	auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
	                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
	// Allocated apart from the producer, so connected can learn whether the producer was freed
	// meanwhile.
	auto *c = new connecting{p, g_cancellable_new()};
	p->pending = c;
	g_dbus_connection_new_for_address(address, flags, nullptr, c->cancellable, connected, c);
}

// Heap-allocated because the completion can run after flush_bounded has returned.
struct flushing {
	bool done;
};

void flushed(GObject *source, GAsyncResult *result, gpointer data)
{
	g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
	static_cast<flushing *>(data)->done = true;
}

gboolean flush_over(gpointer data)
{
	*static_cast<bool *>(data) = true;
	return G_SOURCE_REMOVE;
}

// What was sent leaves before the connection goes, or the wait ends; runs
// nothing of the caller's main context meanwhile.
void flush_bounded(GDBusConnection *bus)
{
	// Pushed as thread default so the flush completion is dispatched here, and this loop runs only
	// the flush and the timer.
	GMainContext *context = g_main_context_new();
	g_main_context_push_thread_default(context);
	auto *f = new flushing{false};
	g_dbus_connection_flush(bus, nullptr, flushed, f);
	bool over = false;
	GSource *timer = g_timeout_source_new(flush_wait_ms);
	g_source_set_callback(timer, flush_over, &over, nullptr);
	g_source_attach(timer, context);
	// Stops at whichever comes first: the flush completing or flush_wait_ms passing.
	while (!f->done && !over)
		g_main_context_iteration(context, TRUE);
	g_source_destroy(timer);
	g_source_unref(timer);
	g_main_context_pop_thread_default(context);
	g_main_context_unref(context);
	// Not done: its completion is never run, and keeps it.
	if (f->done)
		delete f;
}

// Ids are unique across producers, so the first hit is the only one; owner is set only when found.
declared *find_declared(int32_t id, event_producer **owner)
{
	for (auto *p : producers) {
		auto it = p->declarations.find(id);
		if (it != p->declarations.end()) {
			if (owner)
				*owner = p;
			return &it->second;
		}
	}
	return nullptr;
}

} // namespace

extern "C" {

event_producer *event_producer_new(const char *name, GMainContext *)
{
	std::lock_guard<std::mutex> g(lock);
	if (!env_read) {
		env_read = true;
		if (const char *n = getenv("SIM_TESSEL_FAIL_DECLARE"))
			fail_declares = atoi(n);
	}
	auto *p = new event_producer();
	p->name = name ? name : "";
	connect_bus(p);
	producers.push_back(p);
	live++;
	log_line("new \"" + p->name + "\"");
	return p;
}

int32_t event_producer_declare(event_producer *producer, event_declaration *declaration)
{
	std::lock_guard<std::mutex> g(lock);
	// Forced failures return before next_id++, so the next successful declare still gets the next
	// number.
	if (!producer || !declaration)
		return -1;
	if (fail_declares > 0) {
		fail_declares--;
		log_line("declare failed");
		return -1;
	}
	int32_t id = next_id++;
	// The same text goes to the log and into the Declare signal.
	std::string text = "declare " + std::to_string(id) + " flag=" + (declaration->flag ? "1" : "0");
	for (const auto &k : declaration->keys)
		text += "\n" + render_key(k);
	log_line(text);
	declared d;
	d.keys = declaration->keys;
	producer->declarations[id] = d;
	emit(producer, "Declare", g_variant_new("(is)", id, text.c_str()));
	return id;
}

void event_producer_undeclare(event_producer *producer, int32_t id)
{
	std::lock_guard<std::mutex> g(lock);
	if (!producer)
		return;
	// An unknown id is still logged and signalled; only the log marks it.
	bool known = producer->declarations.erase(id) > 0;
	log_line("undeclare " + std::to_string(id) + (known ? "" : " (unknown)"));
	emit(producer, "Undeclare", g_variant_new("(i)", id));
}

event *event_producer_prepare_event(event_producer *producer, int32_t id)
{
	std::lock_guard<std::mutex> g(lock);
	// Only ids this producer has declared; each prepared event adds one to live.
	if (!producer || producer->declarations.count(id) == 0)
		return nullptr;
	live++;
	return new event{producer, id, {}};
}

void event_producer_send_event_async(event_producer *producer, event *ev)
{
	std::lock_guard<std::mutex> g(lock);
	if (!producer || !ev)
		return;
	// The declaration may have been undeclared since prepare; values then render as integers. Each
	// value becomes one Event signal, in set order. An event with no values only logs "event N".
	// The event is not freed here.
	auto it = producer->declarations.find(ev->id);
	std::string text = "event " + std::to_string(ev->id);
	for (const auto &v : ev->values) {
		key_entry *k =
		    it == producer->declarations.end() ? nullptr : find_key(it->second.keys, v.first.c_str());
		int type = k ? k->type : TESSEL_TYPE_INT;
		std::string value = render_value(type, v.second);
		text += " " + v.first + "=" + value;
		emit(producer, "Event", g_variant_new("(iss)", ev->id, v.first.c_str(), value.c_str()));
	}
	log_line(text);
}

void event_producer_free(event_producer *producer)
{
	std::lock_guard<std::mutex> g(lock);
	if (!producer)
		return;
	log_line("free");
	// Removed first so find_declared no longer reaches its declarations.
	for (auto it = producers.begin(); it != producers.end(); ++it)
		if (*it == producer) {
			producers.erase(it);
			break;
		}
	// Clearing the back pointer lets connected drop the late connection without touching freed
	// memory; cancelling makes it finish early.
	if (producer->pending) {
		producer->pending->producer = nullptr;
		g_cancellable_cancel(producer->pending->cancellable);
	}
	for (auto &q : producer->queued)
		g_variant_unref(q.params);
	if (producer->bus) {
		// Gives signals already emitted a bounded chance to leave before the last reference goes.
		flush_bounded(producer->bus);
		g_object_unref(producer->bus);
	}
	live--;
	delete producer;
}

event_declaration *event_declaration_new(gboolean flag)
{
	std::lock_guard<std::mutex> g(lock);
	live++;
	return new event_declaration{flag, {}};
}

// Stores the pointer, not the value; declare reads it when it renders the declaration text.
void event_declaration_add_key_value(event_declaration *declaration, const char *key, const void *value,
                                     int type)
{
	if (!declaration || !key)
		return;
	key_entry k;
	k.key = key;
	k.type = type;
	k.value = value;
	k.has_value = true;
	declaration->keys.push_back(k);
}

void event_declaration_add_key(event_declaration *declaration, const char *key, int type)
{
	if (!declaration || !key)
		return;
	key_entry k;
	k.key = key;
	k.type = type;
	declaration->keys.push_back(k);
}

// Does nothing for an unknown key. A null text is stored as empty, which render_key omits.
void event_declaration_set_nice_names(event_declaration *declaration, const char *key, const char *key_nice,
                                      const char *value_nice)
{
	key_entry *k = declaration ? find_key(declaration->keys, key) : nullptr;
	if (!k)
		return;
	k->key_nice_text = key_nice ? key_nice : "";
	k->value_nice_text = value_nice ? value_nice : "";
}

void event_declaration_add_key_tag(event_declaration *declaration, const char *key, const char *tag)
{
	key_entry *k = declaration ? find_key(declaration->keys, key) : nullptr;
	if (k && tag)
		k->tags.push_back(tag);
}

void event_declaration_set_property(event_declaration *declaration, const char *key,
                                    event_property_fn callback, void *user_data)
{
	key_entry *k = declaration ? find_key(declaration->keys, key) : nullptr;
	if (!k)
		return;
	k->property = callback;
	k->property_data = user_data;
}

void event_declaration_set_name_space(event_declaration *declaration, const char *key, const char *name_space)
{
	key_entry *k = declaration ? find_key(declaration->keys, key) : nullptr;
	if (k && name_space)
		k->name_space = name_space;
}

void event_declaration_free(event_declaration *declaration)
{
	if (!declaration)
		return;
	std::lock_guard<std::mutex> g(lock);
	live--;
	delete declaration;
}

// Setting a key again replaces its pointer in place, keeping its first position. Values are read
// when the event is sent. Returns ev so calls can chain.
event *event_set_value(event *ev, const char *key, const void *value)
{
	if (!ev || !key)
		return ev;
	for (auto &v : ev->values)
		if (v.first == key) {
			v.second = value;
			return ev;
		}
	ev->values.emplace_back(key, value);
	return ev;
}

void event_free(event *ev)
{
	if (!ev)
		return;
	std::lock_guard<std::mutex> g(lock);
	live--;
	delete ev;
}

// Leaves live, the producers and their declarations as they are, and does not read the environment
// again.
void sim_tessel_reset(void)
{
	std::lock_guard<std::mutex> g(lock);
	log_text.clear();
	fail_declares = 0;
	next_id = 1;
}

void sim_tessel_fail_declare(int n)
{
	std::lock_guard<std::mutex> g(lock);
	fail_declares = n;
}

// The caller owns the copy and releases it with free().
char *sim_tessel_take_log(void)
{
	std::lock_guard<std::mutex> g(lock);
	char *text = strdup(log_text.c_str());
	log_text.clear();
	return text;
}

// Returns -1 when no producer holds the id, the key is unknown or it has no property. The callback
// gets a stack event for that id and is expected to set the key; a non-string value of int32 5
// yields 5. String and null values give -1, logged as none.
int64_t sim_tessel_run_property(int32_t id, const char *key)
{
	event_property_fn fn = nullptr;
	void *data = nullptr;
	event_producer *owner = nullptr;
	int type = TESSEL_TYPE_INT;
	{
		std::lock_guard<std::mutex> g(lock);
		declared *d = find_declared(id, &owner);
		key_entry *k = d ? find_key(d->keys, key) : nullptr;
		if (!k || !k->property)
			return -1;
		fn = k->property;
		data = k->property_data;
		type = k->type;
	}
	event ev{owner, id, {}};
	// The callback may call back into the library: no lock held.
	event *got = fn(&ev, data);
	int64_t value = -1;
	for (const auto &v : ev.values)
		if (v.first == key && v.second && type != TESSEL_TYPE_STRING) {
			uint32_t word;
			memcpy(&word, v.second, sizeof(word));
			value = word;
		}
	std::lock_guard<std::mutex> g(lock);
	log_line("property " + std::to_string(id) + " " + key + "=" +
	         (value < 0 ? "none" : std::to_string(value)) + (got == &ev ? "" : " (other event)"));
	return value;
}

int sim_tessel_live(void)
{
	std::lock_guard<std::mutex> g(lock);
	return live;
}

} // extern "C"
