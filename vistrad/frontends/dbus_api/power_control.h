#pragma once
// The client of the power-control service: consumers (the IR illumination)
// register by name and ask for power; requests go to the service one at a
// time, and each is completed by the service's SetPower call on the daemon
// (power_control_set_power_from), or as a grant of nothing when the service
// refuses the request or does not answer in time. Consumers register again
// whenever the service (re)appears. For the main thread only.

// Declarations marked extern "C" keep plain symbol names: tests stand in
// for them at link time (ld --wrap) whatever the compiler mangles.
#include <gio/gio.h>
#include <stdint.h>

// Powers are watts in Q14 fixed point (value / 16384).
struct power_consumer {
	const char *name;                                    // the consumer's name on the bus
	uint32_t granted;                                    // written only by the client
	int32_t requested;                                   // set by the consumer before it asks
	void (*callback)(void *user_data, uint32_t granted); // optional
	void *user_data;
	uint32_t delay; // ms to wait before a small request goes out
};

// The result of watching the service's owner (1).
int power_control_init(void);
void power_control_deinit(void);

// The consumer must stay valid until it is unregistered. Both return 0.
extern "C" int power_control_register_consumer(struct power_consumer *consumer);
extern "C" int power_control_unregister_consumer(struct power_consumer *consumer);
// 1 when the request was queued, 0 without a client of the service.
extern "C" int power_control_request(struct power_consumer *consumer);
// 1 while a request of the consumer is queued or waits for its answer.
extern "C" int power_control_pending(const struct power_consumer *consumer);
// When the oldest answer the service's owner still owes from before the
// request that waits now is given up (the clock of power_control_ops,
// microseconds), or 0 when none is. For diagnostics and tests.
int64_t power_control_owed_until(void);

// SetPower names no request: which request an answer completes, and what
// its consumer keeps, follows a rule judged by the order in which answers
// arrive. Each owner of the service's name answers in the order it was
// asked, one SetPower per RequestPower; an answer may still come late, never
// or twice, and an owner the client is told of holds nothing and owes only
// what reached it. A request goes to the unique owner the client knows when
// it hands it to the link, whatever the link learns before it leaves, and
// never to the service's name: while no owner is known, the link asks the
// bus to start the service and sends it to the owner the bus names, and
// where the bus cannot start it, it completes as one that found no service.
// Every request that leaves has one known destination, and reaches no other.
// For one consumer the rule keeps three properties:
//  - Safety: a consumer starts a move only on a grant that the client took
//    as the answer to a "control" of that consumer sent after its last
//    "off", and the client never believes a consumer holds more than the
//    latest answer it received. This holds for every answer that comes at
//    most once and within the forget time (12 x (answer + late window) after
//    its late window); a duplicated answer, or one later than that, may be
//    taken for another request's. It does not rest on the service refusing
//    a consumer that has not registered with it: no owner gets a request
//    twice, but for one whose refusal of it had come when it was sent again
//    (a refused copy holds nothing and brings no answer; see 7).
//  - Liveness: from a time T after which the owner answers every request
//    once, in order, within the reply time-out (answer time and late window,
//    30 s), a wanted move happens within one answer delay plus the
//    consumer's back-off of the later of T and the moment every answer owed
//    from before T has come (or the late window of one that never comes has
//    ended), and within one more of each for every answer owed from before
//    T that never comes (see the price below); after the owner changes, of
//    the moment the client is told of the new one.
//  - Agreement: from such a T, once the service also answers an "off" with
//    nothing, no request waits for its answer and the answers owed from
//    before T that never come are forgotten, what the client believes a
//    consumer holds equals the owner's latest answer, and a consumer that
//    wants no power (asks for less than 0.01 W) holds none. (A grant the
//    service sends twice or unasked after an "off" of the client's own is
//    not given back until the consumer asks again: see 6.)
// The rule:
//  1. One request waits for its answer at a time, for the answer time (10 s);
//     the next answer completes it.
//  2. Not answered in that time, it completes as a grant of nothing, and
//     nothing else is sent during its late window (20 s): the next answer
//     still completes it. A grant reaches its consumer if that still wants
//     power (a late shortfall is kept as one).
//  3. After the late window its answer is owed by the owner it went to,
//     until the forget time after the late window. So is the answer of a
//     request completed before it left (an answer came while it waited for
//     the link): from when it leaves, until the forget time after the end
//     its late window would have had. Answers come in the order their
//     requests left: one that comes while its owner owes answers is the
//     oldest owed one's, whichever request 1 or 2 completes with it, and the
//     answer of that request stays owed in its place, until the forget time
//     after its own late window. One that comes while no request waits
//     completes nothing. An owed answer not come within its forget time is
//     taken as lost; at most 32 are kept, the oldest dropped first.
//  4. An "off" keeps nothing, whatever the answer grants. A grant is kept
//     only when it cannot be the answer to a request sent before the last
//     "off" or to that "off" itself: an answer keeps nothing while the owner
//     owes answers placed up to the "off"'s own (those owed when it left,
//     and its own), however many it owes of requests sent since.
//  5. Every answer lowers what every consumer believes it holds to at most
//     what it grants.
//  6. Once no request waits for its answer, a consumer that wants no power
//     while the latest answer granted more than it keeps (an owed answer's
//     grant, one kept as nothing by 4) is sent an "off", and no other until
//     it asks again: an answer that comes while nothing waits for one (owed,
//     sent twice or unasked) sends none. The "off" goes again only when it
//     was refused (in its answer time or after it) or found no service, an
//     answer time and late window later, or got no answer within its late
//     window, at once, or was completed by an answer while answers were owed
//     (it may have been another's) and its own is taken as lost, at once. A
//     request of its own for nothing goes to the service then too.
//  7. An owner the client is told of (a new one, or one that gave up the
//     name and took it again) holds nothing for anyone, and owes the
//     answers of the requests that reached it and of no other: while it
//     owns the name, the answers owed by other owners count for nothing
//     (they count again should their owner take the name back), every
//     consumer holds nothing, a request in its late window that went to
//     another owner is owed by that one, and the request waiting for its
//     answer, if it went (or is on its way) to another owner, is sent to
//     this one, unless it reached this one before: its answer is then
//     waited for from this one, and the request is not sent again. A copy
//     this one refused, its refusal come, counts as none: the request goes
//     to it again. A copy on its way to another owner goes there all the
//     same, its answer owed by that one, whichever owner answers first.
// Two timelines are the rule's price, not faults. A grant of an earlier
// "control" that comes after its late window, with no "off" between, is
// taken for the next "control" (the start's request granted 35 s late, the
// night's own request denied 6 s after it was sent: night on the first
// grant, the own denial then taken for the "off" after the move, after which
// nothing is held). An answer lost for good stays owed in the place of each
// request answered after it (any of those answers may have been the lost
// one's), so it is forgotten only the forget time after the late window of
// the last request answered while it was owed; until then the first grant
// after each "off" counts for nothing, one for each answer lost.
// With several consumers the rule keeps one count for the client: an answer
// names no consumer, so a late or lost answer can be taken for another
// consumer's request, every answer lowers every consumer (one consumer's
// "off" answered with nothing takes what the others hold in the client's
// eyes, never in the service's), an "off" of any consumer makes the answers
// owed before it keep nothing for all, and 6 compares each consumer with
// the latest answer whoever it answered. It assumes the consumers take the
// safe side of that: they ask again when they hold less than they need.
//
// Completes the request at the head of the queue with the granted watts:
// 1, or 0 when nothing was queued and no answer was owed.
int power_control_set_power(double watts);
// SetPower as a peer on the bus sent it: only the connection that owns the
// service's name may grant power. POWER_CONTROL_REFUSED for any other sender
// (or while nobody owns the name), and nothing changes; otherwise as
// power_control_set_power.
#define POWER_CONTROL_REFUSED (-1)
int power_control_set_power_from(const char *sender, double watts);

// How long the service has to answer a RequestPower with its SetPower, and
// how long after that its late answer is still waited for before anything
// else is sent (milliseconds; 10 s and 20 s unless changed). GDBus waits for
// the call's reply the sum (30 s). Tests shorten them.
void power_control_set_answer_times(unsigned answer_ms, unsigned late_ms);

// What the client asks of the bus, of the clock and of the main loop: the
// client proxy and GLib's main loop unless a test replaces them
// (power_control_set_ops before power_control_init; null restores them).
typedef void (*power_control_result_fn)(void *data, GVariant *reply, const GError *error);
// owner: the unique name the call went to.
typedef void (*power_control_sent_fn)(void *data, const char *owner);
struct power_control_ops {
	// The way to the service, made at init and freed at deinit; new_owner
	// runs each time it finds the service with a new owner. Null: none.
	void *(*link_new)(void (*new_owner)(void));
	void (*link_free)(void *link);
	// A call whose reply nobody waits for.
	void (*call)(void *link, const char *method, GVariant *parameters);
	// A call to the unique name to (null: none is known, and the link finds
	// the owner, asking the bus to start the service). result gets the reply
	// or the error once (unless the link is freed first); sent runs when the
	// call leaves, saying to which owner. 0 when nothing could be sent.
	int (*call_reporting)(void *link, const char *to, const char *method, GVariant *parameters,
	                      int timeout_ms, power_control_result_fn result, power_control_sent_fn sent,
	                      void *data);
	// The unique name owning the service's name (g_free it), or null.
	char *(*owner)(void *link);
	// Monotonic microseconds, and the main loop's sources.
	int64_t (*now_us)(void);
	guint (*timeout_add)(guint ms, GSourceFunc fn, gpointer data);
	guint (*idle_add)(GSourceFunc fn, gpointer data);
	void (*source_remove)(guint id);
};
void power_control_set_ops(const struct power_control_ops *ops);
