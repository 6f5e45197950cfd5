#include "power_control.h"

#include <glib.h>
#include <string.h>

#include "core/debug_output.h"
#include "dbus_proxy.h"

namespace
{

// At most 163/16384 W short of a request counts as granted, and a grant
// below 164 (0.01 W) as none.
const int32_t tolerance = 163;
const uint32_t least_grant = 164;
const float q14 = 16384.0f;

// A service that never answers must not block the queue for good: a request
// not answered in time is taken as a grant of nothing. Its answer may still
// come; the queue sends nothing more until it has, or until the late window
// has passed too, so that the answer cannot be taken for the next request's.
guint answer_ms = 10000;
guint late_ms = 15000;

// GDBus's own reply time-out of a RequestPower outlasts the wait for its
// answer and the late window: the service may still answer until then, so a
// call that GDBus gives up on earlier would be no news. (Its time-out is no
// refusal in any case; see on_request_power_reply.)
int request_reply_ms(void)
{
	return (int)MIN((guint64)answer_ms + late_ms + answer_ms / 2, (guint64)G_MAXINT);
}

// Peers other than the service that call SetPower are logged at most once
// a minute; the line counts the refusals since the last one.
const gint64 refusal_log_interval_us = 60 * G_USEC_PER_SEC;

struct power_item {
	// For an unregister item: the item's own copy (name and delay only).
	// Null once the consumer of a queued request unregistered.
	power_consumer *consumer;
	uint8_t unregister;
	// Its RequestPower is with the proxy, which sends it once it can.
	uint8_t handed;
	// Its RequestPower left and waits for its SetPower: only the head can.
	uint8_t sent;
	// It asked for nothing ("off").
	uint8_t off;
	// The head's delay timer, when one runs.
	guint timer;
	// Which RequestPower was sent for it (a late error reply names it), and
	// what that asked for (Q14).
	uint32_t seq;
	int32_t asked;
};

GQueue *queue;
dbus_proxy *proxy;
GList *consumers; // most recently registered first; not owned
guint idle;
uint32_t last_seq;
// The sent head's wait for its answer.
guint answer_timer;
// The request whose answer is owed after it timed out (0: none), and the end
// of the wait for it.
uint32_t owed_seq;
guint late_timer;
// SetPower names no request. The service answers in the order it was asked
// (one connection), but an answer may come after its late window, or never.
// The requests whose late window passed without their answer (oldest first):
// each such answer may still come, ahead of the answers to anything sent
// since.
// Entries are struct forgotten_answer. A service that lost answers (it
// neither restarted nor will ever send them) would otherwise keep every
// later grant after an "off" waiting for them for good: an answer not come
// within forget_after_us() of its late window's end is taken as lost, and
// the list holds at most forgotten_max (the oldest go first).
GQueue *forgotten;
// The SetPowers still to come before one can answer a request sent after
// the last "off": as many as answers were forgotten when that "off" left. A
// grant (more than nothing) cannot be the "off"'s own answer, which gives
// nothing, so from then on it answers a later request.
guint answers_before_grant;

struct forgotten_answer {
	uint32_t seq;
	gint64 lost_at; // monotonic microseconds: from then on taken as lost
};
const guint forgotten_max = 32;
// Names of the consumers whose last answer left them short: their shortage
// was logged, and its end will be.
GHashTable *short_names;
gint64 refusals_quiet_until;
unsigned refusals_unlogged;

power_item *head(void)
{
	return static_cast<power_item *>(g_queue_peek_head(queue));
}

void stop_source(guint *id)
{
	if (*id)
		g_source_remove(*id);
	*id = 0;
}

// Twelve times the time a request has for its answer and its late window
// (5 min at 10 s and 15 s), as they were when it was forgotten: far longer
// than any service that still works takes, short enough that a camera whose
// service lost answers moves promptly again a few minutes after the service
// works again. One request is forgotten per answer time and late window at
// most, so the list holds about twelve.
gint64 forget_after_us(void)
{
	return (gint64)(answer_ms + (guint64)late_ms) * 12 * 1000;
}

void remember_forgotten(uint32_t seq)
{
	auto *f = g_new(forgotten_answer, 1);
	f->seq = seq;
	f->lost_at = g_get_monotonic_time() + forget_after_us();
	g_queue_push_tail(forgotten, f);
}

// Drops what is taken as lost; answers_before_grant counts forgotten answers
// still to come, so it never exceeds what is left.
void prune_forgotten(void)
{
	gint64 now = g_get_monotonic_time();
	for (;;) {
		auto *f = static_cast<forgotten_answer *>(g_queue_peek_head(forgotten));
		if (!f || (g_queue_get_length(forgotten) <= forgotten_max && now < f->lost_at))
			break;
		g_free(g_queue_pop_head(forgotten));
	}
	answers_before_grant = MIN(answers_before_grant, g_queue_get_length(forgotten));
}

bool drop_forgotten(uint32_t seq)
{
	for (GList *l = forgotten->head; l; l = l->next) {
		auto *f = static_cast<forgotten_answer *>(l->data);
		if (f->seq != seq)
			continue;
		g_free(f);
		g_queue_delete_link(forgotten, l);
		return true;
	}
	return false;
}

void free_item(power_item *item)
{
	if (item->timer)
		g_source_remove(item->timer);
	if (item->unregister && item->consumer) {
		g_free(const_cast<char *>(item->consumer->name));
		g_free(item->consumer);
	}
	g_free(item);
}

// Only the head is ever sent: its answer's wait ends with it.
power_item *pop_head(void)
{
	stop_source(&answer_timer);
	return static_cast<power_item *>(g_queue_pop_head(queue));
}

void drop_head(void)
{
	free_item(pop_head());
}

void forget_owed_answer(void)
{
	owed_seq = 0;
	stop_source(&late_timer);
}

void begin_shortage(const power_item *item, const char *what)
{
	const char *name = item->consumer->name;
	if (g_hash_table_contains(short_names, name))
		return;
	g_hash_table_add(short_names, g_strdup(name));
	debug_output(DEBUG_WARNING, 0, "power control: %s asked for %.2f W; %s\n", name,
	             (double)(item->asked / q14), what);
}

// What the service granted and what the consumer keeps of it.
void note_answer(const power_item *item, uint32_t granted, uint32_t kept)
{
	const char *name = item->consumer->name;
	if (kept != granted) {
		char *what = g_strdup_printf("the power service granted %.2f W, which may answer an earlier "
		                             "request, taken as 0 W",
		                             (double)(granted / q14));
		begin_shortage(item, what);
		g_free(what);
		return;
	}
	if ((int64_t)kept - item->asked < -tolerance) {
		char *what = g_strdup_printf("the power service granted %.2f W", (double)(kept / q14));
		begin_shortage(item, what);
		g_free(what);
		return;
	}
	if (g_hash_table_remove(short_names, name))
		debug_output(DEBUG_INFO, 0,
		             "power control: %s granted %.2f W of %.2f W asked, no longer short\n", name,
		             (double)(kept / q14), (double)(item->asked / q14));
}

void send_register(const char *name)
{
	dbus_proxy_call(proxy, "Register",
	                g_variant_new("(sbsss)", name, FALSE, "com.tovi.ImageControl",
	                              "/com/tovi/ImageControl", "com.tovi.ImageControl.Power"),
	                nullptr, nullptr);
}

void process_head(void);

gboolean on_idle(gpointer)
{
	idle = 0;
	process_head();
	return G_SOURCE_REMOVE;
}

void schedule_processing(void)
{
	if (!idle)
		idle = g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, nullptr, nullptr);
}

uint32_t to_q14(double watts)
{
	float q = (float)watts * q14;
	q += watts > 0 ? 0.5f : -0.5f;
	// Also keeps a value from the bus that no word can hold (or NaN) from
	// becoming an undefined conversion.
	if (!(q >= (float)least_grant))
		return 0;
	if (q >= 4294967296.0f)
		return UINT32_MAX;
	return (uint32_t)q;
}

// Completes the head with the grant (Q14) and moves the queue on.
int complete_head_with(uint32_t granted)
{
	power_item *item = pop_head();
	if (!item)
		return 0;
	if (!item->unregister && item->consumer) {
		power_consumer *c = item->consumer;
		c->granted = granted;
		if (c->callback)
			c->callback(c->user_data, c->granted);
	}
	schedule_processing();
	free_item(item);
	return 1;
}

int complete_head(double watts)
{
	return complete_head_with(to_q14(watts));
}

// No consumer believes it holds more than the service's latest answer: one
// that answered no request of it still says what the service now grants.
void lower_grants(uint32_t granted)
{
	for (GList *l = consumers; l; l = l->next) {
		auto *c = static_cast<power_consumer *>(l->data);
		if (c->granted > granted)
			c->granted = granted;
	}
}

// The service gave up on the request, or never got it: a grant of nothing.
void request_failed(power_item *item, const char *what)
{
	if (item->consumer)
		begin_shortage(item, what);
	complete_head(0.0);
}

// The late window passed: the queue goes on, and the answer, should it come
// after all, is one the service owes from before.
gboolean on_late_window_end(gpointer)
{
	late_timer = 0;
	if (owed_seq)
		remember_forgotten(owed_seq);
	prune_forgotten();
	owed_seq = 0;
	schedule_processing();
	return G_SOURCE_REMOVE;
}

gboolean on_answer_timeout(gpointer)
{
	answer_timer = 0;
	power_item *item = head();
	if (!item || !item->sent)
		return G_SOURCE_REMOVE;
	owed_seq = item->seq;
	late_timer = g_timeout_add(late_ms, on_late_window_end, nullptr);
	char *what = g_strdup_printf("no answer from the power service within %.1f s, taken as 0 W",
	                             answer_ms / 1000.0);
	request_failed(item, what);
	g_free(what);
	return G_SOURCE_REMOVE;
}

void on_request_power_reply(void *data, GVariant *reply, const GError *error)
{
	uint32_t seq = GPOINTER_TO_UINT(data);
	if (reply) {
		g_variant_unref(reply);
		return;
	}
	// No reply in GDBus's time (or the bus's) is no refusal: the service
	// may have the request all the same, and answer it.
	if (!queue || dbus_proxy_no_reply(error))
		return;
	if (seq == owed_seq) {
		// Refused after it timed out: no answer will come for it.
		forget_owed_answer();
		schedule_processing();
		return;
	}
	if (drop_forgotten(seq)) {
		prune_forgotten();
		return;
	}
	power_item *item = head();
	if (!item || !item->handed || item->seq != seq)
		return;
	// A service that restarted unseen has lost the consumer's registration
	// and refuses it until it registers again.
	char *owner = dbus_proxy_get_name_owner(proxy);
	if (owner && item->consumer && g_list_find(consumers, item->consumer))
		send_register(item->consumer->name);
	g_free(owner);
	char *what = g_strdup_printf("the power service refused it (%.200s), taken as 0 W",
	                             error ? error->message : "");
	request_failed(item, what);
	g_free(what);
}

// The wait for the answer starts when the request leaves, which is later
// than it was handed to the proxy while the proxy is being made.
void on_request_sent(void *data)
{
	uint32_t seq = GPOINTER_TO_UINT(data);
	power_item *item = head();
	if (!item || !item->handed || item->seq != seq) {
		// Completed while it waited (an unasked SetPower): its answer will
		// come all the same, and answers nothing.
		remember_forgotten(seq);
		prune_forgotten();
		return;
	}
	item->sent = 1;
	prune_forgotten();
	if (item->off)
		answers_before_grant = MAX(answers_before_grant, g_queue_get_length(forgotten));
	answer_timer = g_timeout_add(answer_ms, on_answer_timeout, nullptr);
}

void send_request_power(power_item *item, const char *mode, float watts)
{
	item->handed = 1;
	item->off = strcmp(mode, "off") == 0;
	if (++last_seq == 0)
		last_seq = 1;
	item->seq = last_seq;
	item->asked = item->consumer->requested;
	dbus_proxy_call_reporting(
	    proxy, "RequestPower", g_variant_new("(ssd)", item->consumer->name, mode, (double)watts),
	    request_reply_ms(), on_request_power_reply, on_request_sent, GUINT_TO_POINTER(item->seq));
}

// A request the current grant covers completes here, without the service.
void send_head(void)
{
	power_item *item = head();
	power_consumer *c = item->consumer;
	if (item->unregister) {
		send_register(c->name);
		drop_head();
		schedule_processing();
		return;
	}
	int64_t r = c->requested;
	int64_t g = c->granted;
	if (r > 0) {
		if (g - r >= -tolerance) {
			complete_head_with(c->granted);
			return;
		}
		send_request_power(item, "control", r <= tolerance ? 0.0f : r / q14);
		return;
	}
	if (r == 0 && g == 0) {
		complete_head(0.0);
		return;
	}
	send_request_power(item, "off", 0.0f);
}

gboolean on_timer(gpointer data)
{
	auto *item = static_cast<power_item *>(data);
	item->timer = 0;
	// Only the head waits on a timer, and removing it stops the timer.
	if (item != head())
		return G_SOURCE_REMOVE;
	if (!item->consumer) {
		drop_head();
		schedule_processing();
		return G_SOURCE_REMOVE;
	}
	send_head();
	return G_SOURCE_REMOVE;
}

// Sends the head once: a head already sent or waiting for its delay is left
// alone, so a second pass (an idle after a request went out at once) cannot
// send it again. Nothing goes out while a timed-out request's answer may
// still come.
void process_head(void)
{
	if (!queue || owed_seq)
		return;
	power_item *item = head();
	if (item && (item->handed || item->timer))
		return;
	while (item && !item->consumer) {
		drop_head();
		item = head();
	}
	if (!item)
		return;
	power_consumer *c = item->consumer;
	if (c->delay == 0 || c->requested > tolerance)
		send_head();
	else
		item->timer = g_timeout_add(c->delay, on_timer, item);
}

// The service came (back), or the proxy found it with a new owner: it knows
// no consumer, so they register before anything else reaches it. A request
// it was answering died with the old owner, and the queue would wait for it
// for good; the new owner owes no answer of the old one's (and the old one's
// SetPower is refused from now on).
void on_service_owner(dbus_proxy *, void *)
{
	for (GList *l = consumers; l; l = l->next)
		send_register(static_cast<power_consumer *>(l->data)->name);
	g_queue_clear_full(forgotten, g_free);
	answers_before_grant = 0;
	if (owed_seq) {
		forget_owed_answer();
		schedule_processing();
	}
	// A request still waiting for the proxy goes to the new owner after the
	// registrations.
	power_item *item = head();
	if (!item || !item->sent)
		return;
	if (!item->consumer) {
		drop_head();
		schedule_processing();
		return;
	}
	stop_source(&answer_timer);
	item->sent = 0;
	item->handed = 0;
	send_head();
}

bool from_service(const char *sender)
{
	char *owner = dbus_proxy_get_name_owner(proxy);
	bool yes = owner && sender && strcmp(owner, sender) == 0;
	g_free(owner);
	return yes;
}

void log_refusal(const char *sender)
{
	gint64 now = g_get_monotonic_time();
	if (now < refusals_quiet_until) {
		refusals_unlogged++;
		return;
	}
	const char *who = sender ? sender : "(none)";
	if (refusals_unlogged)
		debug_output(DEBUG_WARNING, 0,
		             "power control: SetPower from %s refused, it does not own "
		             "com.tovi.PowerControl.Consumer (and %u more since the last such line)\n",
		             who, refusals_unlogged);
	else
		debug_output(DEBUG_WARNING, 0,
		             "power control: SetPower from %s refused, it does not own "
		             "com.tovi.PowerControl.Consumer\n",
		             who);
	refusals_unlogged = 0;
	refusals_quiet_until = now + refusal_log_interval_us;
}

} // namespace

int power_control_init(void)
{
	queue = g_queue_new();
	forgotten = g_queue_new();
	answers_before_grant = 0;
	short_names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	refusals_quiet_until = 0;
	refusals_unlogged = 0;
	// Made in the background: the first Register waits in the proxy.
	proxy = dbus_proxy_new("com.tovi.PowerControl.Consumer", "/com/tovi/PowerControl/Consumer",
	                       "com.tovi.PowerControl.Consumer");
	if (!proxy)
		debug_output(DEBUG_ERROR, 0, "Failed to setup proxy\n");
	return dbus_proxy_watch_name_owner(proxy, on_service_owner, nullptr);
}

// The bus connection is closed by now: nothing here may call the bus.
void power_control_deinit(void)
{
	stop_source(&idle);
	stop_source(&answer_timer);
	forget_owed_answer();
	if (queue) {
		while (!g_queue_is_empty(queue))
			drop_head();
		g_queue_free(queue);
	}
	queue = nullptr;
	if (forgotten)
		g_queue_free_full(forgotten, g_free);
	forgotten = nullptr;
	answers_before_grant = 0;
	dbus_proxy_free(proxy);
	proxy = nullptr;
	g_list_free(consumers);
	consumers = nullptr;
	if (short_names)
		g_hash_table_destroy(short_names);
	short_names = nullptr;
}

void power_control_set_answer_times(unsigned new_answer_ms, unsigned new_late_ms)
{
	answer_ms = new_answer_ms;
	late_ms = new_late_ms;
}

int power_control_register_consumer(struct power_consumer *consumer)
{
	if (!consumer)
		return 0;
	send_register(consumer->name);
	consumers = g_list_prepend(consumers, consumer);
	return 0;
}

int power_control_request(struct power_consumer *consumer)
{
	if (!proxy || !queue) {
		debug_output(DEBUG_ERROR, 0, "power control: no proxy\n");
		return 0;
	}
	if (!consumer)
		return 0;
	power_item *item = g_new0(power_item, 1);
	item->consumer = consumer;
	g_queue_push_tail(queue, item);
	if (g_queue_get_length(queue) == 1)
		process_head();
	return 1;
}

int power_control_unregister_consumer(struct power_consumer *consumer)
{
	if (!consumer)
		return 0;
	consumers = g_list_remove(consumers, consumer);
	if (!queue)
		return 0;
	g_hash_table_remove(short_names, consumer->name);
	for (GList *l = queue->head; l; l = l->next) {
		auto *item = static_cast<power_item *>(l->data);
		if (!item->unregister && item->consumer && strcmp(item->consumer->name, consumer->name) == 0)
			item->consumer = nullptr;
	}
	power_consumer *copy = g_new0(power_consumer, 1);
	copy->name = g_strdup(consumer->name);
	copy->delay = consumer->delay;
	power_item *item = g_new0(power_item, 1);
	item->consumer = copy;
	item->unregister = 1;
	g_queue_push_tail(queue, item);
	if (g_queue_get_length(queue) == 1)
		process_head();
	return 0;
}

// Which request an answer completes, and with what: see the rule at
// "forgotten". An "off" keeps nothing, whatever came; a grant that may be the
// answer to a request from before the last "off" is kept as nothing (the next
// request asks again); an answer that completes nothing still lowers what
// every consumer believes it holds to it.
int power_control_set_power(double watts)
{
	if (!queue)
		return 0;
	uint32_t granted = to_q14(watts);
	prune_forgotten();
	bool after_off = answers_before_grant == 0;
	if (answers_before_grant)
		answers_before_grant--;
	if (owed_seq) {
		forget_owed_answer();
		lower_grants(granted);
		schedule_processing();
		return 1;
	}
	power_item *item = head();
	if (!item || !item->sent) {
		// Nothing sent waits for it: the answer of a forgotten request, or
		// one nobody asked for.
		bool expected = !g_queue_is_empty(forgotten);
		if (expected)
			g_free(g_queue_pop_head(forgotten));
		lower_grants(granted);
		if (!item)
			return expected ? 1 : 0;
		// The service's call completes the head all the same, but the head
		// never asked it for anything.
		return complete_head_with(0);
	}
	uint32_t kept = granted;
	if (item->off || !after_off)
		kept = 0;
	if (item->consumer)
		note_answer(item, item->off ? kept : granted, kept);
	return complete_head_with(kept);
}

int power_control_set_power_from(const char *sender, double watts)
{
	if (!from_service(sender)) {
		log_refusal(sender);
		return POWER_CONTROL_REFUSED;
	}
	return power_control_set_power(watts);
}
