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

// Peers other than the service that call SetPower are logged at most once
// a minute; the line counts the refusals since the last one.
const gint64 refusal_log_interval_us = 60 * G_USEC_PER_SEC;

struct power_item {
	// For an unregister item: the item's own copy (name and delay only).
	// Null once the consumer of a queued request unregistered.
	power_consumer *consumer;
	uint8_t unregister;
	// Sent to the service and waiting for its SetPower: only the head can be.
	uint8_t sent;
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

void note_answer(const power_item *item, uint32_t granted)
{
	const char *name = item->consumer->name;
	if ((int64_t)granted - item->asked < -tolerance) {
		char *what = g_strdup_printf("the power service granted %.2f W", (double)(granted / q14));
		begin_shortage(item, what);
		g_free(what);
		return;
	}
	if (g_hash_table_remove(short_names, name))
		debug_output(DEBUG_INFO, 0,
		             "power control: %s granted %.2f W of %.2f W asked, no longer short\n", name,
		             (double)(granted / q14), (double)(item->asked / q14));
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

// Completes the head with the granted watts and moves the queue on.
int complete_head(double watts)
{
	power_item *item = pop_head();
	if (!item)
		return 0;
	if (!item->unregister && item->consumer) {
		power_consumer *c = item->consumer;
		c->granted = to_q14(watts);
		if (c->callback)
			c->callback(c->user_data, c->granted);
	}
	schedule_processing();
	free_item(item);
	return 1;
}

// The service gave up on the request, or never got it: a grant of nothing.
void request_failed(power_item *item, const char *what)
{
	if (item->consumer)
		begin_shortage(item, what);
	complete_head(0.0);
}

gboolean on_late_window_end(gpointer)
{
	late_timer = 0;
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
	if (!queue)
		return;
	if (seq == owed_seq) {
		// Refused after it timed out: no answer will come for it.
		forget_owed_answer();
		schedule_processing();
		return;
	}
	power_item *item = head();
	if (!item || !item->sent || item->seq != seq)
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

void send_request_power(power_item *item, const char *mode, float watts)
{
	item->sent = 1;
	if (++last_seq == 0)
		last_seq = 1;
	item->seq = last_seq;
	item->asked = item->consumer->requested;
	answer_timer = g_timeout_add(answer_ms, on_answer_timeout, nullptr);
	dbus_proxy_call_reporting(proxy, "RequestPower",
	                          g_variant_new("(ssd)", item->consumer->name, mode, (double)watts),
	                          on_request_power_reply, GUINT_TO_POINTER(item->seq));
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
			complete_head(g / q14);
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
	if (item && (item->sent || item->timer))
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

// The service came (back): it knows no consumer. A request it was answering
// died with the old owner, and the queue would wait for it for good; the new
// owner owes no answer of the old one's.
void on_service_owner(dbus_proxy *, void *)
{
	for (GList *l = consumers; l; l = l->next)
		send_register(static_cast<power_consumer *>(l->data)->name);
	if (owed_seq) {
		forget_owed_answer();
		schedule_processing();
	}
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
	short_names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	refusals_quiet_until = 0;
	refusals_unlogged = 0;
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

int power_control_set_power(double watts)
{
	if (!queue)
		return 0;
	if (owed_seq) {
		forget_owed_answer();
		schedule_processing();
		return 1;
	}
	power_item *item = head();
	if (!item)
		return 0;
	if (item->sent && item->consumer)
		note_answer(item, to_q14(watts));
	return complete_head(watts);
}

int power_control_set_power_from(const char *sender, double watts)
{
	if (!from_service(sender)) {
		log_refusal(sender);
		return POWER_CONTROL_REFUSED;
	}
	return power_control_set_power(watts);
}
