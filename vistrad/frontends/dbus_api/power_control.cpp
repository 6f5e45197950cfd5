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
// The two together are GDBus's reply time-out of the call: a service that
// answers within that is answered by its own request, whatever its pace.
guint answer_ms = 10000;
guint late_ms = 20000;

// GDBus gives up on a RequestPower's reply when its late window ends: the
// service may still answer until then. (Its time-out is no refusal in any
// case; see on_request_power_reply.)
int request_reply_ms(void)
{
	return (int)MIN((guint64)answer_ms + late_ms, (guint64)G_MAXINT);
}

// Peers other than the service that call SetPower are logged at most once
// a minute; the line counts the refusals since the last one.
const gint64 refusal_log_interval_us = 60 * G_USEC_PER_SEC;

/* The bus, the clock and the main loop ----------------------------------------------------- */

void (*owner_news)(void);

void on_proxy_owner(dbus_proxy *, void *)
{
	if (owner_news)
		owner_news();
}

void *proxy_link_new(void (*new_owner)(void))
{
	dbus_proxy *proxy =
	    dbus_proxy_new("com.tovi.PowerControl.Consumer", "/com/tovi/PowerControl/Consumer",
	                   "com.tovi.PowerControl.Consumer");
	owner_news = new_owner;
	dbus_proxy_watch_name_owner(proxy, on_proxy_owner, nullptr);
	return proxy;
}

void proxy_link_free(void *link)
{
	dbus_proxy_free(static_cast<dbus_proxy *>(link));
	owner_news = nullptr;
}

void proxy_call(void *link, const char *method, GVariant *parameters)
{
	dbus_proxy_call(static_cast<dbus_proxy *>(link), method, parameters, nullptr, nullptr);
}

int proxy_call_reporting(void *link, const char *to, const char *method, GVariant *parameters, int timeout_ms,
                         power_control_result_fn result, power_control_sent_fn sent, void *data)
{
	return dbus_proxy_call_reporting_to(static_cast<dbus_proxy *>(link), to, method, parameters,
	                                    timeout_ms, result, sent, data);
}

char *proxy_owner(void *link)
{
	return dbus_proxy_get_name_owner(static_cast<dbus_proxy *>(link));
}

int64_t monotonic_us(void)
{
	return g_get_monotonic_time();
}

guint main_loop_timeout(guint ms, GSourceFunc fn, gpointer data)
{
	return g_timeout_add(ms, fn, data);
}

guint main_loop_idle(GSourceFunc fn, gpointer data)
{
	return g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr);
}

void main_loop_remove(guint id)
{
	g_source_remove(id);
}

const power_control_ops default_ops = {
    proxy_link_new, proxy_link_free,   proxy_call,     proxy_call_reporting, proxy_owner,
    monotonic_us,   main_loop_timeout, main_loop_idle, main_loop_remove,
};
power_control_ops ops = default_ops;

/* The queue and what is owed ------------------------------------------------------------------ */

struct power_item {
	// For an unregister item: the item's own copy (name and delay only).
	// Null once the consumer of a queued request unregistered.
	power_consumer *consumer;
	uint8_t unregister;
	// The client's own "off" for power the consumer does not want: the
	// consumer asked nothing, and is told nothing.
	uint8_t give_back;
	// Its RequestPower is with the link, which sends it once it can.
	uint8_t handed;
	// Its RequestPower left and waits for its SetPower: only the head can.
	uint8_t sent;
	// It asked for nothing ("off").
	uint8_t off;
	// The head's delay timer, when one runs.
	guint timer;
	// Which RequestPower was sent for it (a late error reply names it), and
	// what that asked for (Q14). A request sent again to a new owner is a
	// RequestPower of its own; first: the seq of its first.
	uint32_t seq;
	uint32_t first;
	int32_t asked;
	// The unique name its RequestPower is sent to (null: none was known,
	// and the link finds one), and when its late window ends should it get
	// no answer in time (monotonic microseconds).
	char *to;
	gint64 late_end;
};

// A request that timed out, while its late window is open: the next answer
// is its own.
struct late_request {
	uint32_t seq;             // 0: none
	power_consumer *consumer; // null once it unregistered
	uint8_t off;
	int32_t asked;
	power_consumer *give_back; // the consumer of a late "off" of the client's own
	char *to;                  // as power_item's; owned
	gint64 late_end;           // when its late window ends
};

// An answer owed after its late window, ahead of the answers to anything
// sent to its owner since: taken as lost from lost_at (monotonic
// microseconds) on. Each owner answers in the order it was asked, so the
// list, in the order the requests left, is also the order their answers
// come in; an answer takes the oldest entry of its owner, whichever request
// it completes.
struct owed_answer {
	uint32_t seq;
	gint64 lost_at;
	char *to; // the owner it went to; owned
	// A request sent again before it left: owed from when it leaves (its
	// clock runs from then).
	bool on_its_way;
	// The consumer of an "off" of the client's own that an answer completed
	// while answers were owed, so that the answer may have been another's:
	// should its own be lost, it goes again.
	power_consumer *give_back;
};
const guint forgotten_max = 32;

GQueue *queue;
void *service_link;
GList *consumers; // most recently registered first; not owned
guint idle;
uint32_t last_seq;
// The sent head's wait for its answer.
guint answer_timer;
late_request late;
guint late_timer;
GQueue *forgotten; // struct owed_answer of every owner, oldest first
// The last "off" that left, and the latest handed to the link: the answers
// owed from before it, and its own, keep no grant.
uint32_t stale_off;
uint32_t off_handed;
// What the latest answer granted (Q14).
uint32_t latest;
// Consumers sent an "off" of the client's own since they last asked; one
// that got no answer (refused, or no service) may go again after a while.
GList *given_back;
guint give_back_timer;
// When the first answer owed to an "off" of the client's own is lost.
guint owed_timer;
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
		ops.source_remove(*id);
	*id = 0;
}

bool wants_none(const power_consumer *c)
{
	return c->requested <= tolerance;
}

// Twelve times the time a request has for its answer and its late window
// (6 min at 10 s and 20 s), as they were when it was forgotten: far longer
// than any service that still works takes, short enough that a camera whose
// service lost answers moves promptly again a few minutes after the service
// works again. One request is forgotten per answer time and late window at
// most, so the list holds about twelve.
gint64 forget_after_us(void)
{
	return (gint64)(answer_ms + (guint64)late_ms) * 12 * 1000;
}

bool same_name(const char *a, const char *b)
{
	return a && b && strcmp(a, b) == 0;
}

// Whether request a left no later than request b (seqs wrap).
bool sent_by(uint32_t a, uint32_t b)
{
	return (int32_t)(a - b) <= 0;
}

void free_owed(gpointer data)
{
	auto *f = static_cast<owed_answer *>(data);
	g_free(f->to);
	g_free(f);
}

void delete_owed(GList *l)
{
	free_owed(l->data);
	g_queue_delete_link(forgotten, l);
}

// The oldest answer the owner owes, or null.
GList *oldest_owed_by(const char *owner)
{
	for (GList *l = forgotten->head; l; l = l->next)
		if (same_name(static_cast<owed_answer *>(l->data)->to, owner))
			return l;
	return nullptr;
}

void schedule_processing(void);
void prune_forgotten(void);

gboolean on_owed_lost(gpointer)
{
	owed_timer = 0;
	prune_forgotten();
	return G_SOURCE_REMOVE;
}

// An answer taken as lost. The "off" of the client's own it answered got
// none, as far as the client knows: it may go again.
void lose_owed(GList *l)
{
	auto *f = static_cast<owed_answer *>(l->data);
	if (f->give_back) {
		given_back = g_list_remove(given_back, f->give_back);
		schedule_processing();
	}
	delete_owed(l);
}

// Drops what is taken as lost, and the oldest beyond the bound.
void prune_forgotten(void)
{
	gint64 now = ops.now_us();
	for (GList *l = forgotten->head; l;) {
		GList *next = l->next;
		if (now >= static_cast<owed_answer *>(l->data)->lost_at)
			lose_owed(l);
		l = next;
	}
	while (g_queue_get_length(forgotten) > forgotten_max)
		lose_owed(forgotten->head);
	stop_source(&owed_timer);
	gint64 first = 0;
	for (GList *l = forgotten->head; l; l = l->next) {
		auto *f = static_cast<owed_answer *>(l->data);
		if (f->give_back && (!first || f->lost_at < first))
			first = f->lost_at;
	}
	if (first)
		owed_timer = ops.timeout_add((guint)MIN((first - now + 999) / 1000, (gint64)G_MAXUINT),
		                             on_owed_lost, nullptr);
}

// The answer of a request whose late window ends (or would have ended) at
// late_end is owed by the owner it went to until the forget time after that.
// Takes to.
void remember_owed(uint32_t seq, gint64 late_end, char *to, bool on_its_way = false,
                   power_consumer *give_back = nullptr)
{
	auto *f = g_new(owed_answer, 1);
	f->seq = seq;
	f->lost_at = late_end + forget_after_us();
	f->to = to;
	f->on_its_way = on_its_way;
	f->give_back = give_back;
	g_queue_push_tail(forgotten, f);
	prune_forgotten();
}

// The owed answer of that request, or null.
GList *find_owed(uint32_t seq)
{
	for (GList *l = forgotten->head; l; l = l->next)
		if (static_cast<owed_answer *>(l->data)->seq == seq)
			return l;
	return nullptr;
}

// When the late window of a request that leaves now ends, should it get no
// answer in its time.
gint64 late_end_if_sent_now(void)
{
	return ops.now_us() + ((gint64)answer_ms + late_ms) * 1000;
}

char *owner_now(void)
{
	return ops.owner(service_link);
}

// Whether the service's owner still owes an answer from after a late window.
bool owes_answers(void)
{
	char *owner = owner_now();
	bool owes = oldest_owed_by(owner) != nullptr;
	g_free(owner);
	return owes;
}

// The answers still to come from the owner that may answer a request sent
// before the last "off", or that "off" itself: by their place, those up to
// the "off"'s (the entries after it, the late request and the one waiting
// are of requests sent since, unless the "off" is one of the latter).
guint stale_answers(const char *owner)
{
	if (!stale_off)
		return 0;
	guint n = 0;
	for (GList *l = forgotten->head; l; l = l->next) {
		auto *f = static_cast<owed_answer *>(l->data);
		if (same_name(f->to, owner) && sent_by(f->seq, stale_off))
			n++;
	}
	power_item *item = head();
	if (late.seq && sent_by(late.seq, stale_off))
		n++;
	if (item && item->sent && sent_by(item->seq, stale_off))
		n++;
	return n;
}

void free_item(power_item *item)
{
	if (item->timer)
		ops.source_remove(item->timer);
	if (item->unregister && item->consumer) {
		g_free(const_cast<char *>(item->consumer->name));
		g_free(item->consumer);
	}
	g_free(item->to);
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

void close_late_window(void)
{
	g_free(late.to);
	late = {};
	stop_source(&late_timer);
}

void begin_shortage(const char *name, int32_t asked, const char *what)
{
	if (g_hash_table_contains(short_names, name))
		return;
	g_hash_table_add(short_names, g_strdup(name));
	debug_output(DEBUG_WARNING, 0, "power control: %s asked for %.2f W; %s\n", name,
	             (double)(asked / q14), what);
}

// What the service granted a consumer's "control" and what it keeps of it.
void note_answer(const char *name, int32_t asked, uint32_t granted, uint32_t kept)
{
	if (kept != granted) {
		char *what = g_strdup_printf("the power service granted %.2f W, which may answer an earlier "
		                             "request, taken as 0 W",
		                             (double)(granted / q14));
		begin_shortage(name, asked, what);
		g_free(what);
		return;
	}
	if ((int64_t)kept - asked < -tolerance) {
		char *what = g_strdup_printf("the power service granted %.2f W", (double)(kept / q14));
		begin_shortage(name, asked, what);
		g_free(what);
		return;
	}
	if (g_hash_table_remove(short_names, name))
		debug_output(DEBUG_INFO, 0,
		             "power control: %s granted %.2f W of %.2f W asked, no longer short\n", name,
		             (double)(kept / q14), (double)(asked / q14));
}

void send_register(const char *name)
{
	ops.call(service_link, "Register",
	         g_variant_new("(sbsss)", name, FALSE, "com.tovi.ImageControl", "/com/tovi/ImageControl",
	                       "com.tovi.ImageControl.Power"));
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
		idle = ops.idle_add(on_idle, nullptr);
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

void grant_to(power_consumer *c, uint32_t granted)
{
	c->granted = granted;
	if (c->callback)
		c->callback(c->user_data, c->granted);
}

// Completes the head with the grant (Q14) and moves the queue on.
int complete_head_with(uint32_t granted)
{
	power_item *item = pop_head();
	if (!item)
		return 0;
	if (item->give_back && item->consumer)
		item->consumer->granted = granted;
	else if (!item->unregister && item->consumer)
		grant_to(item->consumer, granted);
	schedule_processing();
	free_item(item);
	return 1;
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

gboolean on_give_back_retry(gpointer)
{
	give_back_timer = 0;
	g_list_free(given_back);
	given_back = nullptr;
	schedule_processing();
	return G_SOURCE_REMOVE;
}

// An "off" of the client's own that the service refused, or that found no
// service, is tried again an answer time and late window later, as one that
// got no answer is.
void retry_give_back(bool give_back)
{
	if (give_back && !give_back_timer)
		give_back_timer = ops.timeout_add(answer_ms + late_ms, on_give_back_retry, nullptr);
}

// The service gave up on the request, or never got it: a grant of nothing,
// a shortage unless it asked for nothing.
void request_failed(power_item *item, const char *what)
{
	if (item->consumer && !item->give_back && !item->off)
		begin_shortage(item->consumer->name, item->asked, what);
	complete_head_with(0);
}

// The late window passed: the queue goes on, and the answer, should it come
// after all, is one the service owes from before.
gboolean on_late_window_end(gpointer)
{
	late_timer = 0;
	uint32_t seq = late.seq;
	char *to = late.to;
	// The client's own "off" got no answer: it may be sent again.
	if (late.give_back)
		given_back = g_list_remove(given_back, late.give_back);
	late = {};
	if (seq)
		remember_owed(seq, ops.now_us(), to);
	else
		g_free(to);
	schedule_processing();
	return G_SOURCE_REMOVE;
}

gboolean on_answer_timeout(gpointer)
{
	answer_timer = 0;
	power_item *item = head();
	if (!item || !item->sent)
		return G_SOURCE_REMOVE;
	late = {item->seq,
	        item->give_back ? nullptr : item->consumer,
	        item->off,
	        item->asked,
	        item->give_back ? item->consumer : nullptr,
	        item->to,
	        ops.now_us() + (gint64)late_ms * 1000};
	item->to = nullptr;
	late_timer = ops.timeout_add(late_ms, on_late_window_end, nullptr);
	char *what = g_strdup_printf("no answer from the power service within %.1f s, taken as 0 W",
	                             answer_ms / 1000.0);
	request_failed(item, what);
	g_free(what);
	return G_SOURCE_REMOVE;
}

// The call found no service at all (the bus could not start it, the owner
// it went to is gone, or there is no way to the bus): nobody refused
// anything.
bool found_no_service(const GError *error)
{
	return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
	       g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED);
}

void on_request_power_reply(void *data, GVariant *reply, const GError *error)
{
	uint32_t seq = GPOINTER_TO_UINT(data);
	if (reply)
		g_variant_unref(reply);
	if (!queue || reply)
		return;
	// No reply in GDBus's time (or the bus's) is no refusal: the service
	// may have the request all the same, and answer it.
	if (dbus_proxy_no_reply(error))
		return;
	if (seq == late.seq) {
		// Refused after it timed out: no answer will come for it, and an
		// "off" of the client's own goes again as one refused in time does.
		retry_give_back(late.give_back != nullptr);
		close_late_window();
		schedule_processing();
		return;
	}
	// Owed, by this owner or another: no answer will come for it, and the
	// copy counts as none, so that an owner that refused a copy and takes
	// the name back gets the request again. An "off" of the client's own
	// whose own answer that was goes again, as one refused after its answer
	// time.
	if (GList *l = find_owed(seq)) {
		bool give_back = static_cast<owed_answer *>(l->data)->give_back != nullptr;
		delete_owed(l);
		retry_give_back(give_back);
		return;
	}
	// Otherwise no answer of it is waited for unless it is the head's: one
	// was taken as its own (none was owed from before it then), or it was
	// taken as lost.
	power_item *item = head();
	if (!item || !item->handed || item->seq != seq)
		return;
	bool none = found_no_service(error);
	// A service that restarted unseen has lost the consumer's registration
	// and refuses it until it registers again.
	char *owner = ops.owner(service_link);
	if (!none && owner && item->consumer && g_list_find(consumers, item->consumer))
		send_register(item->consumer->name);
	g_free(owner);
	char *what = g_strdup_printf(none ? "no power service was found (%.200s), taken as 0 W"
	                                  : "the power service refused it (%.200s), taken as 0 W",
	                             error ? error->message : "");
	retry_give_back(item->give_back);
	request_failed(item, what);
	g_free(what);
}

// The wait for the answer starts when the request leaves, which is later
// than it was handed to the link while the link makes its proxy.
void on_request_sent(void *data, const char *to)
{
	uint32_t seq = GPOINTER_TO_UINT(data);
	power_item *item = head();
	gint64 late_end = late_end_if_sent_now();
	if (seq == off_handed)
		stale_off = seq;
	if (!item || !item->handed || item->seq != seq) {
		// Completed while it waited (an unasked SetPower), or sent again to
		// a new owner before it left: its answer will come all the same, and
		// answers nothing. It is owed as long as it would be had it waited
		// for it and got none.
		GList *l = find_owed(seq);
		if (!l) {
			remember_owed(seq, late_end, g_strdup(to));
			return;
		}
		auto *f = static_cast<owed_answer *>(l->data);
		f->on_its_way = false;
		f->lost_at = late_end + forget_after_us();
		g_free(f->to);
		f->to = g_strdup(to);
		return;
	}
	item->sent = 1;
	g_free(item->to);
	item->to = g_strdup(to);
	item->late_end = late_end;
	prune_forgotten();
	answer_timer = ops.timeout_add(answer_ms, on_answer_timeout, nullptr);
}

void send_request_power(power_item *item, const char *mode, float watts)
{
	item->handed = 1;
	item->off = strcmp(mode, "off") == 0;
	if (++last_seq == 0)
		last_seq = 1;
	item->seq = last_seq;
	if (!item->first)
		item->first = last_seq;
	if (item->off)
		off_handed = last_seq;
	item->asked = item->consumer->requested;
	// To the owner the client knows, whatever the link learns before it
	// leaves: the client alone keeps track of which owner got what.
	g_free(item->to);
	item->to = owner_now();
	int sent = ops.call_reporting(service_link, item->to, "RequestPower",
	                              g_variant_new("(ssd)", item->consumer->name, mode, (double)watts),
	                              request_reply_ms(), on_request_power_reply, on_request_sent,
	                              GUINT_TO_POINTER(item->seq));
	if (!sent) {
		retry_give_back(item->give_back);
		request_failed(item, "no power service was found, taken as 0 W");
	}
}

// A request the current grant covers completes here, without the service;
// so does one for nothing from a consumer that holds nothing, unless the
// service may hold more for it.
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
	if (item->give_back) {
		send_request_power(item, "off", 0.0f);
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
	if (r == 0 && g == 0 && latest == 0 && !owes_answers()) {
		complete_head_with(0);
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

// Power the service may hold for consumers that want none goes back, once
// per consumer until it asks again.
void give_back_unwanted(void)
{
	for (GList *l = consumers; l; l = l->next) {
		auto *c = static_cast<power_consumer *>(l->data);
		if (!wants_none(c) || latest <= c->granted || g_list_find(given_back, c))
			continue;
		given_back = g_list_prepend(given_back, c);
		power_item *item = g_new0(power_item, 1);
		item->consumer = c;
		item->give_back = 1;
		g_queue_push_tail(queue, item);
	}
}

// Sends the head once: a head already sent or waiting for its delay is left
// alone, so a second pass (an idle after a request went out at once) cannot
// send it again. Nothing goes out while a timed-out request's answer may
// still come.
void process_head(void)
{
	if (!queue || late.seq)
		return;
	power_item *item = head();
	if (item && (item->handed || item->timer))
		return;
	while (item && !item->consumer) {
		drop_head();
		item = head();
	}
	if (!item) {
		give_back_unwanted();
		item = head();
		if (!item)
			return;
	}
	power_consumer *c = item->consumer;
	if (item->give_back || c->delay == 0 || c->requested > tolerance)
		send_head();
	else
		item->timer = ops.timeout_add(c->delay, on_timer, item);
}

// An earlier RequestPower of the head that reached this owner: the owner
// gave up the name and took it back, and still owes that answer (a copy it
// refused is owed no more, and counts as none).
GList *earlier_sending(const power_item *item, const char *owner)
{
	for (GList *l = forgotten->head; l; l = l->next) {
		auto *f = static_cast<owed_answer *>(l->data);
		if (same_name(f->to, owner) && sent_by(item->first, f->seq) && f->seq != item->seq)
			return l;
	}
	return nullptr;
}

// The service came (back), or the link found it with a new owner: it knows
// no consumer and holds nothing for any, so they register before anything
// else reaches it. It owes the answers of the requests that reached it and
// of no other: the answers owed by other owners count for nothing while it
// owns the name (they count again should their owner take it back, its
// answers coming in the order it was asked), and a request that went, or is
// on its way, to another owner is sent to this one, unless it reached it
// before: no owner gets a request twice.
void on_service_owner(void)
{
	char *owner = owner_now();
	for (GList *l = consumers; l; l = l->next)
		send_register(static_cast<power_consumer *>(l->data)->name);
	latest = 0;
	lower_grants(0);
	g_list_free(given_back);
	given_back = nullptr;
	stop_source(&give_back_timer);
	if (late.seq && !same_name(late.to, owner)) {
		remember_owed(late.seq, late.late_end, late.to);
		late.to = nullptr;
		close_late_window();
		schedule_processing();
	}
	// One handed to the link with no owner known goes where the link finds
	// one.
	power_item *item = head();
	if (!item || !item->handed || !item->to || same_name(item->to, owner)) {
		g_free(owner);
		return;
	}
	// Its answer is owed by the owner it reaches, should that one take the
	// name back.
	bool on_its_way = !item->sent;
	remember_owed(item->seq, on_its_way ? late_end_if_sent_now() : item->late_end, item->to, on_its_way);
	item->to = nullptr;
	stop_source(&answer_timer);
	GList *earlier = earlier_sending(item, owner);
	g_free(owner);
	if (earlier) {
		auto *f = static_cast<owed_answer *>(earlier->data);
		item->seq = f->seq;
		item->to = f->to;
		f->to = nullptr;
		item->sent = !f->on_its_way;
		delete_owed(earlier);
		if (item->sent) {
			item->late_end = late_end_if_sent_now();
			answer_timer = ops.timeout_add(answer_ms, on_answer_timeout, nullptr);
		}
		return;
	}
	if (!item->consumer) {
		drop_head();
		schedule_processing();
		return;
	}
	item->sent = 0;
	item->handed = 0;
	send_head();
}

bool from_service(const char *sender)
{
	char *owner = ops.owner(service_link);
	bool yes = owner && sender && strcmp(owner, sender) == 0;
	g_free(owner);
	return yes;
}

void log_refusal(const char *sender)
{
	gint64 now = ops.now_us();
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

// The answer of a request that timed out, in its late window.
void take_late_answer(uint32_t granted, bool keeps)
{
	late_request r = late;
	close_late_window();
	schedule_processing();
	power_consumer *c = r.consumer;
	if (!c || r.off)
		return;
	if (!keeps) {
		note_answer(c->name, r.asked, granted, 0);
		return;
	}
	if (wants_none(c))
		return;
	note_answer(c->name, r.asked, granted, granted);
	grant_to(c, granted);
}

} // namespace

int power_control_init(void)
{
	queue = g_queue_new();
	forgotten = g_queue_new();
	stale_off = 0;
	off_handed = 0;
	latest = 0;
	last_seq = 0;
	late = {};
	short_names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
	refusals_quiet_until = 0;
	refusals_unlogged = 0;
	// Made in the background: the first Register waits in the link.
	service_link = ops.link_new(on_service_owner);
	if (!service_link)
		debug_output(DEBUG_ERROR, 0, "Failed to setup proxy\n");
	return 1;
}

// The bus connection is closed by now: nothing here may call the bus.
void power_control_deinit(void)
{
	stop_source(&idle);
	stop_source(&answer_timer);
	stop_source(&give_back_timer);
	stop_source(&owed_timer);
	close_late_window();
	if (queue) {
		while (!g_queue_is_empty(queue))
			drop_head();
		g_queue_free(queue);
	}
	queue = nullptr;
	if (forgotten)
		g_queue_free_full(forgotten, free_owed);
	forgotten = nullptr;
	stale_off = 0;
	off_handed = 0;
	latest = 0;
	if (service_link)
		ops.link_free(service_link);
	service_link = nullptr;
	g_list_free(consumers);
	consumers = nullptr;
	g_list_free(given_back);
	given_back = nullptr;
	if (short_names)
		g_hash_table_destroy(short_names);
	short_names = nullptr;
}

void power_control_set_answer_times(unsigned new_answer_ms, unsigned new_late_ms)
{
	answer_ms = new_answer_ms;
	late_ms = new_late_ms;
}

void power_control_set_ops(const struct power_control_ops *new_ops)
{
	ops = new_ops ? *new_ops : default_ops;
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
	if (!service_link || !queue) {
		debug_output(DEBUG_ERROR, 0, "power control: no proxy\n");
		return 0;
	}
	if (!consumer)
		return 0;
	given_back = g_list_remove(given_back, consumer);
	power_item *item = g_new0(power_item, 1);
	item->consumer = consumer;
	g_queue_push_tail(queue, item);
	if (g_queue_get_length(queue) == 1)
		process_head();
	return 1;
}

int64_t power_control_owed_until(void)
{
	if (!forgotten)
		return 0;
	gint64 now = ops.now_us();
	char *owner = owner_now();
	gint64 until = 0;
	for (GList *l = forgotten->head; l && !until; l = l->next) {
		auto *f = static_cast<owed_answer *>(l->data);
		if (same_name(f->to, owner) && f->lost_at > now)
			until = f->lost_at;
	}
	g_free(owner);
	return until;
}

int power_control_pending(const struct power_consumer *consumer)
{
	if (!queue || !consumer)
		return 0;
	for (GList *l = queue->head; l; l = l->next) {
		auto *item = static_cast<power_item *>(l->data);
		if (item->consumer == consumer && !item->unregister && !item->give_back)
			return 1;
	}
	return 0;
}

int power_control_unregister_consumer(struct power_consumer *consumer)
{
	if (!consumer)
		return 0;
	consumers = g_list_remove(consumers, consumer);
	given_back = g_list_remove(given_back, consumer);
	for (GList *l = forgotten ? forgotten->head : nullptr; l; l = l->next) {
		auto *f = static_cast<owed_answer *>(l->data);
		if (f->give_back == consumer)
			f->give_back = nullptr;
	}
	if (late.consumer == consumer)
		late.consumer = nullptr;
	if (late.give_back == consumer)
		late.give_back = nullptr;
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

// Which request an answer completes, and what its consumer keeps: the rule
// in power_control.h.
int power_control_set_power(double watts)
{
	if (!queue)
		return 0;
	uint32_t granted = to_q14(watts);
	prune_forgotten();
	char *owner = owner_now();
	bool keeps = stale_answers(owner) == 0;
	// The owner answers in the order it was asked: this is the answer of the
	// oldest request it still owes one, whichever request it completes. The
	// answer of that one stays owed in its place, as long as it would be
	// had it got none.
	GList *oldest = oldest_owed_by(owner);
	g_free(owner);
	bool owed = oldest != nullptr;
	if (owed)
		delete_owed(oldest);
	latest = granted;
	lower_grants(granted);
	power_item *item = head();
	if (late.seq) {
		if (owed) {
			remember_owed(late.seq, late.late_end, late.to, false, late.give_back);
			late.to = nullptr;
		}
		take_late_answer(granted, keeps);
		return 1;
	}
	if (item && item->sent) {
		if (owed) {
			remember_owed(item->seq, item->late_end, item->to, false,
			              item->give_back ? item->consumer : nullptr);
			item->to = nullptr;
		}
		// A consumer that has given up wanting power since it asked (its
		// "off" waits behind) is granted nothing: what the service booked
		// goes back with that "off".
		power_consumer *c = item->consumer;
		bool unwanted = c && !item->give_back && !item->off && wants_none(c);
		uint32_t kept = item->off || !keeps || unwanted ? 0 : granted;
		if (c && !item->give_back && !unwanted)
			note_answer(c->name, item->asked, item->off ? kept : granted, kept);
		return complete_head_with(kept);
	}
	// Nothing sent waits for it: the answer of a forgotten request, one
	// sent twice or one nobody asked for. A consumer given power back since
	// it last asked is sent no other "off" for it: a service that grants
	// every "off", and says each answer twice, would have one sent for each
	// answer, for good. One that was never given back may be now.
	schedule_processing();
	if (owed)
		return 1;
	if (!item)
		return 0;
	// The service's call completes the head all the same, but the head
	// never asked it for anything.
	return complete_head_with(0);
}

int power_control_set_power_from(const char *sender, double watts)
{
	if (!from_service(sender)) {
		log_refusal(sender);
		return POWER_CONTROL_REFUSED;
	}
	return power_control_set_power(watts);
}
