#include "control_temperature.h"

#include <string.h>

#include "control_private.h"
#include "debug_output.h"
#include "frontends/dbus_api/dbus_proxy.h"

namespace
{

typedef control_temperature_limit limit_t;
typedef control_temperature_limit_set set_t;

// What the signal subscription carries: the proxy frees it with the
// subscription, so it cannot be the engine itself.
struct signal_target {
	control *engine;
};

// What the engine knows of one limit's registration with the service.
struct registration {
	uint32_t in_flight; // the token of the registration whose answer is owed; 0 for none
	char *holder;       // the unique name that holds it (its answer's sender); null for none
	char *to;           // the unique name the one in flight went to, once its answer is owed
	// The client knew the name it went to as the service's owner once it
	// was sent (before, or as its first owner from the call itself): news
	// of that owner now means it gave the name up and took it back. Not so
	// for one sent where the bus named the owner after the client had found
	// none: that news is the first.
	bool told;
};

// A registration's answer, owed until it comes.
struct owed_answer {
	control *engine;
	limit_t *limit;
	uint32_t token;
	bool late; // the registering call has returned: the limit's owner hears of it
};

} // namespace

struct control_temperature_registry {
	GHashTable *registrations; // limit -> struct registration
	GList *owed;               // struct owed_answer
	uint32_t last_token;
};

namespace
{

dbus_proxy *client(control *engine)
{
	return static_cast<dbus_proxy *>(engine->temperature_client);
}

bool same_name(const char *a, const char *b)
{
	return a && b && strcmp(a, b) == 0;
}

void set_name(char **slot, const char *value)
{
	char *copy = g_strdup(value);
	g_free(*slot);
	*slot = copy;
}

void registration_free(gpointer data)
{
	auto *r = static_cast<registration *>(data);
	g_free(r->holder);
	g_free(r->to);
	g_free(r);
}

registration *registration_of(control *engine, limit_t *limit, bool make)
{
	control_temperature_registry *reg = engine->temperature_registry;
	if (!reg)
		return nullptr;
	auto *r = static_cast<registration *>(g_hash_table_lookup(reg->registrations, limit));
	if (!r && make) {
		r = g_new0(registration, 1);
		g_hash_table_insert(reg->registrations, limit, r);
	}
	return r;
}

bool registered(control *engine, limit_t *limit)
{
	registration *r = registration_of(engine, limit, false);
	return r && r->holder;
}

// An id means the limit it was given to only to the owner that gave it: once
// another owns the service, the limit waits for that one's answer and no
// signal reaches it meanwhile (the new owner may give its old id to
// another). What the old owner said of it holds no more either.
void lose_holder(limit_t *limit, registration *r)
{
	g_clear_pointer(&r->holder, g_free);
	limit->limit_id = -1;
	limit->state = 0;
}

// Takes a limit out of the engine: its signals reach it no more, and an
// answer still owed to it is dropped when it comes.
void forget_limit(control *engine, limit_t *limit)
{
	engine->temperature_limits = g_list_remove(engine->temperature_limits, limit);
	if (engine->temperature_registry)
		g_hash_table_remove(engine->temperature_registry->registrations, limit);
}

// The id and state of a registration's answer; false (logged) for none.
bool read_answer(GVariant *reply, int32_t *id, uint8_t *state)
{
	if (!reply) {
		debug_output(DEBUG_WARNING, 0, "Temperature: got no reply via DBus\n");
		return false;
	}
	if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(ib)"))) {
		debug_output(DEBUG_WARNING, 0, "Temperature: got wrong answer\n");
		g_variant_unref(reply);
		return false;
	}
	gint32 given = 0;
	gboolean holds = FALSE;
	g_variant_get(reply, "(ib)", &given, &holds);
	g_variant_unref(reply);
	*id = given;
	*state = holds ? 1 : 0;
	return true;
}

void registration_answered(void *data, GVariant *reply, const GError *, const char *sender)
{
	auto *o = static_cast<owed_answer *>(data);
	control *engine = o->engine;
	control_temperature_registry *reg = engine->temperature_registry;
	reg->owed = g_list_remove(reg->owed, o);
	limit_t *limit = o->limit;
	uint32_t token = o->token;
	bool late = o->late;
	g_free(o);
	registration *r = registration_of(engine, limit, false);
	if (!r || r->in_flight != token) {
		// Taken out, or registered again since with the service's next
		// owner: the answer is nobody's, and nothing of it is kept.
		if (reply)
			g_variant_unref(reply);
		return;
	}
	r->in_flight = 0;
	g_clear_pointer(&r->to, g_free);
	int32_t id = -1;
	uint8_t state = 0;
	if (!read_answer(reply, &id, &state)) {
		lose_holder(limit, r);
		return;
	}
	limit->limit_id = id;
	limit->state = state;
	set_name(&r->holder, sender);
	if (late && limit->answered)
		limit->answered(engine, limit->limit_id, limit);
}

// Registers the limit with the unique name that owns the service's name (as
// the client knows it, or as the bus names it within the wait); the caller
// waits until the deadline (null: nobody waits), and an answer after it is
// taken when it comes, unless the name is another's first.
void send_registration(control *engine, limit_t *limit, int64_t *deadline)
{
	control_temperature_registry *reg = engine->temperature_registry;
	registration *r = registration_of(engine, limit, true);
	if (++reg->last_token == 0)
		reg->last_token = 1;
	r->in_flight = reg->last_token;
	g_clear_pointer(&r->to, g_free);
	auto *o = g_new0(owed_answer, 1);
	o->engine = engine;
	o->limit = limit;
	o->token = r->in_flight;
	o->late = deadline == nullptr;
	reg->owed = g_list_prepend(reg->owed, o);
	int64_t past = 0;
	char *to = nullptr;
	int answered =
	    dbus_proxy_call_waiting(client(engine), "RegisterForTemperatureSignal",
	                            g_variant_new("(idb)", (gint32)limit->sensor_id, (double)limit->limit,
	                                          (gboolean)(limit->direction != 0)),
	                            deadline ? deadline : &past, registration_answered, o, &to);
	// Owed: whoever registered it has gone on by the time it comes.
	if (!answered) {
		o->late = true;
		r->to = to;
	}
	char *known = dbus_proxy_get_name_owner(client(engine));
	r->told = same_name(known, answered ? r->holder : r->to);
	g_free(known);
}

// The service has an owner the limits may not be registered with: it came
// up, came back, took the name over, or the client's first proxy found it
// (first). Each limit it does not hold loses the holder it had and is
// registered with it, with nobody waiting, unless its registration went to
// this very owner and the answer is owed still: registration_answered goes
// on from there. One that went to another is nobody's now, whether that one
// answers late or never: this owner never got it. An owner that holds a
// limit and took the name back (from another or from none) gets it again:
// signals come only from the name's owner, so what it said meanwhile never
// came, and its answer is all the client can learn of the limit's state.
void owner_found(dbus_proxy *proxy, control *engine, bool first)
{
	char *owner = dbus_proxy_get_name_owner(proxy);
	if (!owner)
		return;
	GList *limits = g_list_copy(engine->temperature_limits);
	for (GList *l = limits; l; l = l->next) {
		auto *limit = static_cast<limit_t *>(l->data);
		if (!limit || !g_list_find(engine->temperature_limits, limit))
			continue;
		registration *r = registration_of(engine, limit, true);
		bool returned = r->told && !first;
		bool owed_here = r->in_flight && same_name(r->to, owner);
		if (!owed_here && same_name(r->holder, owner) && !returned) {
			r->told = true;
			continue;
		}
		lose_holder(limit, r);
		if (owed_here) {
			r->told = true;
			continue;
		}
		send_registration(engine, limit, nullptr);
	}
	g_list_free(limits);
	g_free(owner);
}

void first_owner_found(dbus_proxy *proxy, void *data)
{
	owner_found(proxy, static_cast<control *>(data), true);
}

void owner_changed(dbus_proxy *proxy, void *data)
{
	owner_found(proxy, static_cast<control *>(data), false);
}

void ensure_client(control *engine)
{
	if (engine->temperature_client)
		return;
	auto *reg = g_new0(control_temperature_registry, 1);
	reg->registrations = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, registration_free);
	engine->temperature_registry = reg;
	// The first owner found counts as appearing too: the limits asked for
	// before the bus was there wait for it.
	dbus_proxy *proxy = dbus_proxy_new_async(TEMPERATURE_SERVICE, TEMPERATURE_PATH, TEMPERATURE_INTERFACE,
	                                         first_owner_found, engine);
	dbus_proxy_watch_name_owner(proxy, owner_changed, engine);
	engine->temperature_client = proxy;
}

void temperature_signal(const char *, GVariant *parameters, void *data)
{
	control *engine = static_cast<signal_target *>(data)->engine;
	if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
	    g_variant_n_children(parameters) < 1)
		return;
	GVariant *first = g_variant_get_child_value(parameters, 0);
	bool is_id = g_variant_is_of_type(first, G_VARIANT_TYPE_INT32);
	gint32 limit_id = is_id ? g_variant_get_int32(first) : 0;
	g_variant_unref(first);
	if (!is_id)
		return;
	// A callback may take limits out (a set freeing itself): walk a copy and
	// call only records still registered.
	GList *snapshot = g_list_copy(engine->temperature_limits);
	for (GList *l = snapshot; l; l = l->next) {
		auto *limit = static_cast<limit_t *>(l->data);
		if (!limit) {
			debug_output(DEBUG_ERROR, 0, "Temperature: bad entry in temperature_limits\n");
			continue;
		}
		if (limit->limit_id != limit_id || !g_list_find(engine->temperature_limits, limit) ||
		    !registered(engine, limit))
			continue;
		if (limit->callback)
			limit->callback(engine, limit_id, limit);
	}
	g_list_free(snapshot);
}

// Once per engine; the subscription is made once the bus connection is there.
void subscribe(control *engine, limit_t *limit)
{
	if (engine->temperature_subscribed)
		return;
	auto *target = g_new0(signal_target, 1);
	target->engine = engine;
	if (!dbus_proxy_signal_subscribe(client(engine), "TemperatureSignal", temperature_signal, target)) {
		g_free(target);
		debug_output(DEBUG_ERROR, 0, "Temperature: Failed to register for signal on sensor %d\n",
		             (int)limit->sensor_id);
		return;
	}
	engine->temperature_subscribed = 1;
}

// Keeps the limit, whatever its registration does.
void register_limit(control *engine, limit_t *limit, int64_t *deadline)
{
	engine->temperature_limits = g_list_prepend(engine->temperature_limits, limit);
	subscribe(engine, limit);
	send_registration(engine, limit, deadline);
}

void set_state_machine(control *engine, int32_t limit_id, limit_t *limit)
{
	auto *set = static_cast<set_t *>(limit->user_data);
	if (!set)
		return;
	int report;
	if (limit == set->limits[0]) {
		set->low = 0;
		set->high = 0;
		report = 0;
	} else if (limit == set->limits[1]) {
		set->low = 2;
		report = set->high == 2 ? 2 : 1;
	} else if (limit == set->limits[2]) {
		set->high = 0;
		report = set->low == 0 ? 0 : 1;
	} else if (limit == set->limits[3]) {
		set->low = 2;
		set->high = 2;
		report = 2;
	} else {
		return;
	}
	if (set->callback)
		set->callback(engine, limit_id, set, report);
}

int initial_state(set_t *set)
{
	limit_t **l = set->limits;
	if (l[0]->state) {
		set->low = set->high = 0;
		return 0;
	}
	if (l[3]->state) {
		set->low = set->high = 2;
		return 4;
	}
	if (l[1]->state && !l[2]->state) {
		set->low = set->high = 2;
		return 3;
	}
	if (!l[1]->state && l[2]->state) {
		set->low = set->high = 0;
		return 1;
	}
	set->low = 2;
	set->high = 0;
	return 2;
}

// Each limit of a set has been answered by the same owner: the set's state
// is the one the service says, reported as a signal would be.
void set_answered(control *engine, int32_t limit_id, limit_t *limit)
{
	auto *set = static_cast<set_t *>(limit->user_data);
	if (!set)
		return;
	const char *holder = nullptr;
	for (auto *l : set->limits) {
		registration *r = l ? registration_of(engine, l, false) : nullptr;
		if (!r || !r->holder || r->in_flight || (holder && strcmp(holder, r->holder) != 0))
			return;
		holder = r->holder;
	}
	int initial = initial_state(set);
	int report = initial == 0 ? 0 : initial == 4 ? 2 : 1;
	if (set->callback)
		set->callback(engine, limit_id, set, report);
}

// One wait for the limits registered from now until the deadline.
int64_t batch_deadline(control *engine)
{
	ensure_client(engine);
	return dbus_proxy_deadline(client(engine));
}

limit_t *new_limit(control *engine, uint32_t sensor_id, int32_t limit, uint8_t direction,
                   control_temperature_fn callback, void *user_data, int64_t *deadline)
{
	limit_t *record = g_new0(limit_t, 1);
	record->sensor_id = sensor_id;
	record->limit_id = -1;
	record->limit = limit;
	record->direction = direction;
	record->callback = callback;
	record->user_data = user_data;
	register_limit(engine, record, deadline);
	return record;
}

} // namespace

struct control_temperature_limit *
control_register_temperature_limit(struct control *engine, uint32_t sensor_id, int32_t limit,
                                   uint8_t direction, control_temperature_fn callback, void *user_data)
{
	if (!engine)
		return nullptr;
	int64_t deadline = batch_deadline(engine);
	return new_limit(engine, sensor_id, limit, direction, callback, user_data, &deadline);
}

void control_unregister_temperature_limit(struct control *engine, struct control_temperature_limit *limit)
{
	if (engine && limit)
		forget_limit(engine, limit);
}

GList *control_register_temperature_limits(struct control *engine, GList *limits)
{
	if (!engine)
		return nullptr;
	GList *kept = nullptr;
	int64_t deadline = batch_deadline(engine);
	for (GList *l = limits; l; l = l->next) {
		auto *limit = static_cast<limit_t *>(l->data);
		if (!limit) {
			debug_output(DEBUG_WARNING, 0, "Temperature: Bad limit in, ignoring!\n");
			break;
		}
		register_limit(engine, limit, &deadline);
		kept = g_list_append(kept, limit);
	}
	return kept;
}

void control_unregister_temperature_limits(struct control *engine, GList *limits)
{
	if (!engine)
		return;
	for (GList *l = limits; l; l = l->next) {
		if (!l->data) {
			debug_output(DEBUG_WARNING, 0, "Temperature: Bad limit in, ignoring!\n");
			continue;
		}
		control_unregister_temperature_limit(engine, static_cast<limit_t *>(l->data));
	}
}

GList *control_register_temperature_limit_pair(struct control *engine, uint32_t sensor_id, int32_t low,
                                               int32_t high, control_temperature_fn callback, int *state)
{
	if (!engine) {
		if (state)
			*state = 1;
		return nullptr;
	}
	int64_t deadline = batch_deadline(engine);
	limit_t *upper = new_limit(engine, sensor_id, high, 0, callback, nullptr, &deadline);
	limit_t *lower = new_limit(engine, sensor_id, low, 1, callback, nullptr, &deadline);
	// A limit not answered yet counts as one that failed.
	bool both = registered(engine, upper) && registered(engine, lower);
	if (state)
		*state = both && upper->state ? 2 : registered(engine, lower) ? !lower->state : 1;
	return g_list_append(g_list_append(nullptr, upper), lower);
}

struct control_temperature_limit_set *
control_register_temperature_limit_set(struct control *engine, uint32_t sensor_id, int32_t limit0,
                                       int32_t limit1, int32_t limit2, int32_t limit3,
                                       control_temperature_set_fn callback, void *user_data, int *initial)
{
	if (!engine) {
		g_free(user_data);
		if (initial)
			*initial = 2;
		return nullptr;
	}
	const int32_t values[4] = {limit0, limit1, limit2, limit3};
	const uint8_t directions[4] = {1, 0, 1, 0};
	set_t *set = g_new0(set_t, 1);
	set->callback = callback;
	set->user_data = user_data;
	int64_t deadline = batch_deadline(engine);
	for (int i = 0; i < 4; i++) {
		set->limits[i] =
		    new_limit(engine, sensor_id, values[i], directions[i], set_state_machine, set, &deadline);
		set->limits[i]->answered = set_answered;
	}
	// Normal until every limit has its answer (set_answered goes on then).
	bool all = true;
	for (auto *l : set->limits)
		all = all && registered(engine, l);
	int state = 2;
	if (all) {
		state = initial_state(set);
	} else {
		set->low = 2;
		set->high = 0;
	}
	if (initial)
		*initial = state;
	return set;
}

void control_free_temperature_limit_set(struct control *engine, struct control_temperature_limit_set *set)
{
	if (!set)
		return;
	for (auto *limit : set->limits) {
		if (!limit)
			continue;
		if (engine)
			forget_limit(engine, limit);
		g_free(limit);
	}
	g_free(set->user_data);
	g_free(set);
}

void control_set_temperature_halt_set(struct control *engine, struct control_temperature_limit_set *set)
{
	if (!engine)
		return;
	// One halt set at a time: a new one replaces the old limits.
	control_free_temperature_limit_set(engine, engine->temperature_halt_set);
	engine->temperature_halt_set = set;
}

void control_temperature_stop(struct control *engine)
{
	if (!engine)
		return;
	// No answer comes once the client is gone.
	if (engine->temperature_client)
		dbus_proxy_free(client(engine));
	engine->temperature_client = nullptr;
	engine->temperature_subscribed = 0;
	control_temperature_registry *reg = engine->temperature_registry;
	if (reg) {
		g_list_free_full(reg->owed, g_free);
		g_hash_table_destroy(reg->registrations);
		g_free(reg);
	}
	engine->temperature_registry = nullptr;
	// The records belong to the modules that registered them.
	g_list_free(engine->temperature_limits);
	engine->temperature_limits = nullptr;
}
