// The power client's answer rule and day/night's use of it, against a model
// of the power service and of the bus, over random timelines in virtual time:
// one clock for the engine's timeouts (day/night's evaluations and back-off)
// and for the client's clock and main-loop sources, no bus, no sleeping. The
// service answers late, never, twice or at once after a hang, refuses, and
// changes hands: its process ends and another takes the name later, a new
// one replaces it at once or the owner gives the name up, while the old one
// runs on (answering what it has late, to be refused) and may queue for the
// name and have it back. The bus tells the client of each owner in the order
// of what it sends, sometimes seconds late, when the name has moved on; the
// link to the service is slow to come up now and then. A request goes where
// the client sends it, to the owner it knows, and reaches that process
// while it runs, whoever owns the name; with no owner known, the link asks
// the bus to start the service (in runs where the bus may), learns the owner
// and sends it there. In some runs the service takes requests of consumers
// that have not registered with it. Each run then gives it a well-behaved
// tail: every request answered once, in order, after one delay under 30 s,
// an "off" with nothing, the bus prompt; in some runs the name changes hands
// once in the tail while a request waits for its answer. Checked:
//  - that no process gets the same request of the client's twice, at every
//    delivery, unless it refused the first and the client had that refusal
//    when it sent the request again (a refused copy holds nothing and brings
//    no answer): the model reckons which RequestPowers send one request
//    again from its own record (one handed while the one before may still
//    wait for its answer: no answer or error came, no request completed, its
//    answer time not over);
//  - Safety, after every event: the filter moves only when the grant it moves
//    on truly answers a "control" of its consumer sent after the consumer's
//    last "off", the consumer never believes it holds more than the latest
//    answer, and no answer completes a request of which no copy has left the
//    client (a copy sent again to a new owner may still wait in the link
//    when the owner that got the request first has the name back and
//    answers it).
//    Half the runs are clean (no answer twice, none later than its forget
//    time: such an answer is lost instead) and are checked whole; in the
//    others the checks stop at the first such answer taken. Which answer is
//    later than the forget time the model reckons from when the request
//    left, with the client's constants, and which answer counts (it comes
//    from the owner the client was told of) from its own record of what the
//    bus told the client, never from what the client says; the client must
//    take and refuse the same;
//  - Liveness in the tail: each move the scene asks for comes within the
//    answer delay and one back-off of the moment every answer owed from
//    before it has come, one more of each for each answer that never comes
//    and the client may still count, and of the time the client heard of a
//    new owner;
//  - Agreement in the tail, whenever by the model's record nothing is in
//    flight, the filter has settled and nothing is asked: what the consumer
//    believes it holds is the owner's latest answer, and that answer holds
//    nothing for it.
// A failing seed is printed with the events that led to it; the test prints
// how much it checked. POWER_RULE_SEEDS=n runs n seeds (300 unless set) from
// POWER_RULE_FIRST_SEED (1 unless set) besides the kept ones;
// POWER_RULE_SEED=s runs that one alone, with its events printed as they
// happen when POWER_RULE_TRACE is set. POWER_RULE_SHARD=i/n runs every n-th
// seed of that list from its i-th (counting from 0): n programs with the
// shards 0/n to n-1/n run the list between them, each in about an n-th of
// the time, as the emulated build's tests do.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algostep/daynight_vorsalind.h"
#include "daynight_settings.h"
#include "frontends/dbus_api/power_control.h"
#include "libcl_fake.h"
#include "platform/frame_source.h"
#include "step_fixture.h"

namespace
{

const int64_t MS = 1000;
const int64_t SEC = 1000 * MS;
const uint32_t need = 24576; // 1.5 W, the filter's power
// The client's times: the answer time, the late window, and how long after
// the late window an owed answer is still waited for.
const int64_t answer_time = 10 * SEC, late_window = 20 * SEC, forget_time = 12 * 30 * SEC;
const int64_t back_off = 10 * SEC;
// GDBus's reply time-out of a RequestPower: the answer time and the late
// window.
const int64_t reply_timeout = answer_time + late_window;

struct World;
World *world;

} // namespace

// The consumer the day/night step registers: the test follows its grants.
extern "C" int __real_power_control_register_consumer(power_consumer *c);
extern "C" int __wrap_power_control_register_consumer(power_consumer *c);

extern "C" {
void __wrap_event_handler_ircut_property_changed(int32_t, uint32_t) {}
void __wrap_event_handler_above_ill_level_changed(int32_t, uint32_t) {}
}

namespace
{

// The client's Q14 reading of a SetPower.
uint32_t q14_of(double watts)
{
	float q = (float)watts * 16384.0f + (watts > 0 ? 0.5f : -0.5f);
	if (!(q >= 164.0f))
		return 0;
	return (uint32_t)q;
}

struct Request {
	bool off;       // "off", else "control"
	double watts;   // what it asked
	int64_t handed; // when the client handed it to the link
	// The client's request it is a sending of, as the model reckons it: a
	// RequestPower handed while the one before may still wait for its answer
	// (no answer came, no error, no request of the consumer completed, its
	// answer time not over) sends that one again.
	long item;
	int64_t left = -1;     // when it left, -1 before
	int to = 0;            // the process it was sent to
	int64_t honour = 0;    // its forget time's end: an answer later may be taken for another's
	int proc = 0;          // the process that got it, 0: none
	bool resolved = false; // its answer came, or none will (refused, its process gone, the bus's error)
	bool lost = false;     // its process will never answer it
	int64_t lost_when = 0; // when that was so
	bool counted = false;  // an answer of it came from the owner the client was told of
	bool client_error = false;  // an error that completes it reached the client
	int64_t refused_at = -1;    // when its process's refusal reached the client
	bool client_answer = false; // an answer reached the client, or a request of the consumer
	                            // completed, while it was the latest handed
	int64_t answered = 0;       // when its (first) answer arrived
	int again = 0;              // duplicates of its answer still to come
	int64_t last = 0;           // when its last answer arrived
};

struct Answer {
	int64_t due;
	size_t request;
	double watts;
	bool second; // a duplicate
};

// How the service treats the requests it gets.
struct Behaviour {
	bool chaos;
	int64_t tail_delay; // the tail's answer delay
};

// A process of the service on the bus, owning the service's name or not: one
// that lost it runs on, answers what it has, and gets what is sent to its
// unique name.
struct Process {
	bool alive = true;
	int64_t hung_until = 0;
	// Replies it owes while hung, sent when it runs again.
	std::vector<std::function<void()>> held;
	std::set<std::string> registered;
	std::deque<Answer> outbox;
	bool sending = false;
	uint64_t send_token = 0; // the send that is due; a restart drops it
	int64_t last_due = 0;
	// Its latest answer to "irc" since it last took the name: what it holds
	// for it (a process that takes the name holds nothing), and whether
	// that answered an "off".
	double holds = 0;
	bool holds_off = false;
	// The client's requests it got.
	std::map<long, size_t> items;
};

// A call the client's link holds: a RequestPower (request) or a Register.
struct LinkCall {
	bool request;
	size_t index;
	std::string name;
	power_control_result_fn result;
	power_control_sent_fn sent;
	void *data;
	int to;      // the process the client sent it to, 0: the owner the link knows
	int learned; // the owner the bus named when it started the service for it
};

struct World {
	uint64_t seed;
	std::mt19937_64 rng;
	int64_t now = 1000 * SEC;
	uint64_t event_order = 0;
	std::map<std::pair<int64_t, uint64_t>, std::function<void()>> events;
	std::map<guint, std::pair<int64_t, uint64_t>> sources;
	guint next_source = 1;
	std::vector<std::string> trace;
	bool tracing = false;
	std::string failure;

	// The run's kind: no answer twice nor later than its forget time; the
	// bus may start the service; the service takes the requests of
	// consumers it has no registration of.
	bool clean = false;
	bool activation = false;
	bool knows_consumers = false;

	/* The bus: who owns the name, and what reaches the client, in the order
	   the bus sent it (an owner's news before what that owner sends after
	   taking the name; the news may come late, when the name has moved on). */
	std::map<int, Process> procs;
	int owner = 1;
	std::deque<int> queued; // processes waiting for the name
	int next_proc = 2;
	int64_t lag = 1 * MS;
	int64_t last_client_due = 0;
	std::vector<LinkCall> pending_starts; // StartServiceByName calls waiting for an owner
	bool activating = false;
	bool reviving = false;

	/* The link to the service, as the client proxy is. */
	void (*new_owner)(void) = nullptr;
	int known = 1; // the owner the link knows: the client's ops.owner
	int told = 1;  // the last owner the client was told of
	int64_t owner_seen = 0;
	bool building = false; // making its proxy: calls wait
	int64_t building_since = 0;
	int64_t link_busy = 0; // how long it has made proxies in all
	bool connected = true; // no call to the owner failed since the proxy was made
	bool starting = false; // the bus starts the service for a call: calls wait
	std::deque<LinkCall> waiting;
	int waiting_requests = 0; // RequestPowers handed that have not left
	bool telling = false;
	size_t told_count = 0;

	// A hand-over of the tail, once a "control" has left.
	bool restart_armed = false;

	// The service's behaviour, and the requests.
	Behaviour behaviour = {true, 0};
	std::vector<Request> requests;
	long next_item = 0;
	long last_off = -1; // the request of the last "off" that left

	// The consumer and what the client last handed it.
	power_consumer *consumer = nullptr;
	void (*consumer_callback)(void *, uint32_t) = nullptr;
	long delivering = -1; // the request whose answer is being delivered
	long grant_from = -1; // the request the consumer's sufficient grant answered
	uint32_t latest_q14 = 0;
	bool safety = true; // no duplicate, nothing later than the forget time taken so far

	daynight_state *state = nullptr;
	int moves = 0;
	int checked = 0;              // moves checked for Safety
	int delivered = 0;            // RequestPowers that reached a process, each checked for a repeat
	int resent_after_refusal = 0; // of those, a request again to a process that refused it
	int repeats = 0;              // a request again to a process that had not refused it
	int completions = 0;          // grants checked to answer a request that had left
	int agreements = 0;           // times Agreement was checked
	int handovers = 0;            // owner changes
	bool dark = false;

	explicit World(uint64_t s) : seed(s), rng(s)
	{
		tracing = getenv("POWER_RULE_TRACE") != nullptr;
		procs[1] = Process();
	}

	double uniform(double a, double b)
	{
		return std::uniform_real_distribution<double>(a, b)(rng);
	}
	bool chance(double p)
	{
		return uniform(0, 1) < p;
	}
	int64_t seconds(double a, double b)
	{
		return (int64_t)(uniform(a, b) * SEC);
	}

	void note(const std::string &what)
	{
		std::ostringstream line;
		line << (now / (double)SEC - 1000) << " s: " << what;
		trace.push_back(line.str());
		if (trace.size() > 60)
			trace.erase(trace.begin());
		if (tracing)
			printf("%s\n", line.str().c_str());
	}

	void fail(const std::string &what)
	{
		if (!failure.empty())
			return;
		std::ostringstream out;
		out << "seed " << seed << ": " << what << " at " << (now / (double)SEC - 1000) << " s ("
		    << (clean ? "clean" : "not clean") << (activation ? ", the bus starts the service" : "")
		    << (knows_consumers ? ", unregistered requests taken" : "") << ")\n";
		for (const std::string &line : trace)
			out << "  " << line << "\n";
		failure = out.str();
	}

	std::pair<int64_t, uint64_t> at(int64_t when, std::function<void()> fn)
	{
		auto key = std::make_pair(std::max(when, now), event_order++);
		events.emplace(key, std::move(fn));
		return key;
	}

	static std::string name_of(int process)
	{
		return ":1." + std::to_string(process);
	}

	// What the bus sends the client reaches it in order.
	int64_t client_due() const
	{
		return std::max(now + lag, last_client_due);
	}
	void to_client(std::function<void()> fn)
	{
		last_client_due = client_due();
		at(last_client_due, std::move(fn));
	}
	// What the client sends reaches the bus in order.
	void to_bus(std::function<void()> fn)
	{
		at(now + 1 * MS, std::move(fn));
	}

	/* The name -------------------------------------------------------------------------- */

	int spawn()
	{
		int p = next_proc++;
		procs[p] = Process();
		return p;
	}

	void unqueue(int p)
	{
		queued.erase(std::remove(queued.begin(), queued.end(), p), queued.end());
	}

	// p takes the name (0: it has none). It holds nothing for anyone then.
	void take_name(int p)
	{
		owner = p;
		handovers++;
		if (p) {
			unqueue(p);
			procs[p].holds = 0;
			procs[p].holds_off = false;
			note("the name goes to " + name_of(p));
		} else {
			note("the name has no owner");
			// A service that is gone comes back (or the bus starts it).
			if (!reviving) {
				reviving = true;
				at(now + seconds(0.1, 15), [this] {
					reviving = false;
					if (!owner)
						take_name(spawn());
				});
			}
		}
		to_client([this, p] { owner_changed(p); });
		if (p) {
			std::vector<LinkCall> starts;
			starts.swap(pending_starts);
			for (LinkCall &c : starts)
				to_client([this, c] { route_started(c); });
		}
	}

	// p gives up the name, or ended: the first live process queued for it
	// takes it.
	void release(int p)
	{
		unqueue(p);
		if (owner != p)
			return;
		int next = 0;
		while (!queued.empty() && !next) {
			int q = queued.front();
			queued.pop_front();
			if (procs[q].alive)
				next = q;
		}
		take_name(next);
	}

	/* The service ------------------------------------------------------------------------- */

	// When a hung process gets to something due then.
	int64_t served(int p, int64_t when)
	{
		return std::max(when, procs[p].hung_until);
	}

	void after_hang(int p, std::function<void()> fn)
	{
		if (now >= procs[p].hung_until) {
			at(now + 1 * MS, fn);
			return;
		}
		procs[p].held.push_back(std::move(fn));
	}

	void run_again(int p)
	{
		Process &s = procs[p];
		if (now < s.hung_until)
			return;
		for (auto &fn : s.held)
			at(now + 1 * MS, std::move(fn));
		s.held.clear();
		s.send_token++;
		s.sending = false;
		send_next(p);
	}

	// Whether the reply reached the client: GDBus may have given up first.
	bool reply(power_control_result_fn result, void *data, GError *error, bool *replied)
	{
		if (*replied) {
			if (error)
				g_error_free(error);
			return false;
		}
		*replied = true;
		if (error) {
			result(data, nullptr, error);
			g_error_free(error);
			return true;
		}
		result(data, g_variant_ref_sink(g_variant_new("()")), nullptr);
		return true;
	}

	// A RequestPower reaches process p.
	void receive_request(size_t index, int p, power_control_result_fn result, void *data,
	                     std::shared_ptr<bool> replied)
	{
		Request &r = requests[index];
		Process &s = procs[p];
		delivered++;
		auto got = s.items.emplace(r.item, index);
		if (!got.second) {
			// A copy the process refused holds nothing and brings no
			// answer: once the client has its refusal, the request may
			// go to that process again, and that copy brings its one
			// answer.
			const Request &before = requests[got.first->second];
			if (before.refused_at < 0 || before.refused_at > r.handed) {
				repeats++;
				return fail(name_of(p) + " got the same request twice: request " +
				            std::to_string(index) + " sends request " +
				            std::to_string(got.first->second) + " again");
			}
			resent_after_refusal++;
			got.first->second = index;
		}
		r.proc = p;
		// A hung process replies once it runs again; one that ended never
		// does, and the bus says so. An error reply that GDBus gave up on
		// before it came leaves the client waiting for an answer that
		// never comes.
		auto answer_call = [this, index, result, data, replied, p](GError *error) {
			after_hang(p, [this, index, result, data, replied, p, error] {
				if (!procs[p].alive) {
					if (error)
						g_error_free(error);
					to_client([this, result, data, replied] {
						reply(result, data,
						      g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
						                  "recipient disconnected"),
						      replied.get());
					});
					return;
				}
				to_client([this, index, result, data, replied, p, error] {
					bool failed = error != nullptr;
					bool came = reply(result, data, error, replied.get());
					Request &q = requests[index];
					if (failed && came) {
						q.resolved = true;
						q.client_error = true;
						q.refused_at = now;
						// A failure of the owner the proxy knows has it made again.
						if (p == known)
							connected = false;
					} else if (failed) {
						lose(q);
					}
				});
			});
		};
		bool chaos = behaviour.chaos;
		if ((!s.registered.count("irc") && !knows_consumers) || (chaos && chance(0.03))) {
			note(name_of(p) + " refuses request " + std::to_string(index));
			answer_call(g_dbus_error_new_for_dbus_error("com.tovi.PowerControl.Error.Refused",
			                                            "request refused"));
			return;
		}
		if (!(chaos && chance(0.04)))
			answer_call(nullptr);
		double watts = r.off ? 0.0 : r.watts;
		if (chaos) {
			double v = uniform(0, 1);
			if (r.off)
				watts = v < 0.25 ? 1.5 : 0.0;
			else if (v < 0.08)
				watts = 0.0;
			else if (v < 0.12)
				watts = r.watts / 2;
			else if (v < 0.14)
				watts = 0.005;
		}
		if (chaos && chance(0.05)) {
			lose(r);
			note(name_of(p) + " loses the answer to request " + std::to_string(index));
			return;
		}
		int64_t delay = behaviour.tail_delay;
		if (chaos) {
			double v = uniform(0, 1);
			delay = v < 0.45   ? seconds(0, 2)
			        : v < 0.6  ? seconds(2, 10)
			        : v < 0.75 ? seconds(10, 25)
			        : v < 0.87 ? seconds(25, 30)
			        : v < 0.96 ? seconds(30, 90)
			                   : seconds(90, 400);
		}
		queue_answer(p, {now + delay, index, watts, false});
		if (chaos && !clean && chance(0.02)) {
			r.again++;
			queue_answer(p, {now + delay + seconds(0, 20), index, watts, true});
		}
	}

	void lose(Request &r)
	{
		r.lost = true;
		r.lost_when = now;
	}

	// A process answers in the order it was asked.
	void queue_answer(int p, Answer a)
	{
		Process &s = procs[p];
		a.due = std::max(a.due, s.last_due + 1);
		s.last_due = a.due;
		s.outbox.push_back(a);
		send_next(p);
	}

	void send_next(int p)
	{
		Process &s = procs[p];
		if (s.sending || s.outbox.empty())
			return;
		s.sending = true;
		uint64_t token = ++s.send_token;
		at(served(p, s.outbox.front().due), [this, p, token] {
			Process &s = procs[p];
			if (token != s.send_token)
				return;
			s.sending = false;
			if (s.outbox.empty() || !s.alive)
				return;
			if (now < s.hung_until) {
				send_next(p);
				return;
			}
			Answer a = s.outbox.front();
			s.outbox.pop_front();
			Request &r = requests[a.request];
			if (clean && client_due() >= r.honour) {
				// It would come later than its forget time: a clean run
				// loses it.
				if (!r.resolved)
					lose(r);
				note(name_of(p) + " loses the answer to request " +
				     std::to_string(a.request) + ", due past its forget time");
				send_next(p);
				return;
			}
			s.holds = a.watts;
			s.holds_off = r.off;
			to_client([this, a, p] { deliver(a, p); });
			send_next(p);
		});
	}

	// A SetPower from process p reaches the client. It counts when p is the
	// owner the client was told of (its news came before this): the model's
	// own record of it, which the client must agree with.
	void deliver(const Answer &a, int p)
	{
		Request &r = requests[a.request];
		bool counts = p == known;
		bool late = now >= r.honour;
		if ((a.second || late) && clean)
			fail("the model sent a clean run's answer twice or late");
		if ((a.second || late) && counts)
			safety = false;
		if (!r.resolved)
			r.answered = now;
		r.resolved = true;
		r.last = now;
		if (a.second)
			r.again--;
		if (counts) {
			r.counted = true;
			requests.back().client_answer = true;
		}
		note("SetPower " + std::to_string(a.watts) + " from " + name_of(p) + " answering request " +
		     std::to_string(a.request) + (a.second ? " again" : "") +
		     (late ? " (later than the forget time)" : "") + (counts ? "" : ", not the owner"));
		delivering = counts ? (long)a.request : -1;
		int done = power_control_set_power_from(name_of(p).c_str(), a.watts);
		delivering = -1;
		if ((done == POWER_CONTROL_REFUSED) == counts)
			fail(std::string("the client ") + (counts ? "refused" : "took") +
			     " a SetPower from " + name_of(p) +
			     (counts ? ", the owner it was told of" : ", not the owner it was told of"));
		if (counts)
			latest_q14 = q14_of(a.watts);
	}

	void hang(int64_t length)
	{
		if (!owner)
			return;
		note(name_of(owner) + " hangs for " + std::to_string(length / SEC) + " s");
		Process &s = procs[owner];
		s.hung_until = std::max(s.hung_until, now + length);
		int p = owner;
		at(s.hung_until, [this, p] { run_again(p); });
	}

	// Process p ends: what it was asked is never answered, and the name
	// passes on.
	void end(int p)
	{
		Process &s = procs[p];
		if (!s.alive)
			return;
		note(name_of(p) + " ends");
		s.alive = false;
		for (Request &r : requests)
			if (r.proc == p) {
				r.resolved = true;
				r.again = 0;
			}
		s.outbox.clear();
		s.sending = false;
		s.send_token++;
		s.hung_until = 0;
		run_again(p);
		release(p);
	}

	// The owner ends; a new process takes the name a while later.
	void crash()
	{
		if (owner)
			end(owner);
	}

	// A new process takes the name at once; the old one runs on, answering
	// what it has late, and may queue for the name again or end later.
	void replace()
	{
		if (!owner)
			return;
		int old = owner;
		note(name_of(old) + " is replaced");
		take_name(spawn());
		double v = uniform(0, 1);
		if (v < 0.4)
			at(now + seconds(0, 120), [this, old] { end(old); });
		else if (v < 0.7)
			queued.push_back(old);
	}

	// The owner gives up the name and runs on: a process queued for it takes
	// it, or nobody until the old one takes it back or a new one comes.
	void give_up()
	{
		if (!owner)
			return;
		int old = owner;
		note(name_of(old) + " gives up the name");
		release(old);
		double v = uniform(0, 1);
		if (v < 0.5)
			at(now + seconds(0.1, v < 0.25 ? 8 : 30), [this, old] {
				if (!procs[old].alive || owner == old)
					return;
				if (!owner)
					take_name(old);
				else if (std::find(queued.begin(), queued.end(), old) == queued.end())
					queued.push_back(old);
			});
		else if (v < 0.75)
			at(now + seconds(1, 60), [this, old] { end(old); });
	}

	// A new process takes the name, and soon gives it up or ends: the old
	// owner, queued, has it back.
	void swap_back()
	{
		if (!owner)
			return;
		int old = owner;
		note(name_of(old) + " is replaced, and queues for the name");
		take_name(spawn());
		int mid = owner;
		queued.push_front(old);
		at(now + seconds(0.1, 8), [this, mid] {
			if (owner != mid)
				return;
			if (chance(0.5)) {
				note(name_of(mid) + " gives up the name");
				release(mid);
			} else {
				end(mid);
			}
		});
	}

	// The bus is slow for a while, and the name changes hands twice in
	// quick succession: the news of the middle owner comes when it has the
	// name no longer.
	void burst()
	{
		lag = seconds(0.5, 3);
		note("the bus lags " + std::to_string(lag / (double)SEC) + " s");
		at(now + seconds(5, 30), [this] { lag = 1 * MS; });
		replace();
		at(now + seconds(0.05, 2), [this] { replace(); });
	}

	/* The link ---------------------------------------------------------------------------- */

	// The owner news reaches the link (as NameOwnerChanged reaches the
	// proxy): an owner the client was not told of last is news.
	void owner_changed(int o)
	{
		known = o;
		if (!o)
			told = 0;
		else
			found_owner(o);
	}

	void found_owner(int o)
	{
		if (o == told)
			return;
		told = o;
		owner_seen = now;
		note("the client hears of " + name_of(o));
		telling = true;
		told_count = 0;
		if (new_owner)
			new_owner();
		telling = false;
	}

	bool link_ready() const
	{
		return !building && !starting && connected && known && known == told;
	}

	void rebuild(int64_t length)
	{
		if (building)
			return;
		building = true;
		building_since = now;
		at(now + length, [this] {
			int o = owner;
			to_client([this, o] { proxy_made(o); });
		});
	}

	// The new proxy: the owner it finds is news when it is another one, and
	// what waited leaves. One that finds none makes whoever comes next news.
	void proxy_made(int o)
	{
		building = false;
		connected = true;
		link_busy += now - building_since;
		known = o;
		if (o)
			found_owner(o);
		else
			told = 0;
		flush();
	}

	void flush()
	{
		while (!waiting.empty() && !building && !starting) {
			LinkCall c = waiting.front();
			waiting.pop_front();
			dispatch(c);
		}
	}

	// A call goes at once when the proxy is as good as it was; otherwise it
	// waits, for a proxy made again when none is under way. What the client
	// sends on hearing of an owner goes before what waited.
	void submit(const LinkCall &c)
	{
		if (link_ready()) {
			dispatch(c);
			return;
		}
		if (!building && !starting)
			rebuild(seconds(0.05, 0.5));
		if (telling)
			waiting.insert(waiting.begin() + (long)told_count++, c);
		else
			waiting.push_back(c);
	}

	// Where the client sent it, or to the owner the link knows, or the one
	// the bus named for this call; with none, the bus is asked to start the
	// service first.
	void dispatch(const LinkCall &c)
	{
		int to = c.to ? c.to : known ? known : c.learned;
		if (to)
			leave(c, to);
		else
			start_route(c);
	}

	void start_route(const LinkCall &c)
	{
		starting = true;
		note("the link asks the bus to start the service");
		to_bus([this, c] {
			if (owner)
				to_client([this, c] { route_started(c); });
			else if (!activation)
				to_client([this, c] { route_failed(c); });
			else {
				pending_starts.push_back(c);
				if (!activating) {
					activating = true;
					at(now + seconds(0.1, 3), [this] {
						activating = false;
						if (!owner)
							take_name(spawn());
					});
				}
			}
		});
	}

	void route_started(const LinkCall &c)
	{
		to_bus([this, c] {
			int o = owner;
			if (o)
				to_client([this, c, o] { route_learned(c, o); });
			else
				to_client([this, c] { route_failed(c); });
		});
	}

	void route_learned(LinkCall c, int o)
	{
		starting = false;
		c.learned = o;
		waiting.push_front(c);
		found_owner(o);
		flush();
	}

	void route_failed(const LinkCall &c)
	{
		starting = false;
		if (c.request) {
			waiting_requests--;
			Request &r = requests[c.index];
			r.resolved = true;
			r.client_error = true;
			note("request " + std::to_string(c.index) + " finds no service");
			GError *error =
			    g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "no such name");
			c.result(c.data, nullptr, error);
			g_error_free(error);
		}
		flush();
	}

	void leave(const LinkCall &c, int to)
	{
		if (!c.request) {
			std::string name = c.name;
			to_bus([this, to, name] {
				if (procs[to].alive)
					procs[to].registered.insert(name);
			});
			return;
		}
		waiting_requests--;
		size_t index = c.index;
		Request &r = requests[index];
		// Its answer is waited for the forget time after its late window:
		// the client's constants, from when it left.
		r.left = now;
		r.to = to;
		r.honour = now + answer_time + late_window + forget_time;
		if (r.off)
			last_off = (long)index;
		note("request " + std::to_string(index) + (r.off ? " off" : " control") + " (request " +
		     std::to_string(r.item) + " of the client's) leaves for " + name_of(to));
		if (!r.off && restart_armed) {
			restart_armed = false;
			int64_t gap =
			    seconds(0.05, std::max(0.1, std::min(5.0, behaviour.tail_delay * 0.8 / SEC)));
			at(now + gap, [this] {
				if (chance(0.5))
					crash();
				else
					replace();
			});
		}
		auto replied = std::make_shared<bool>(false);
		power_control_result_fn result = c.result;
		void *data = c.data;
		to_bus([this, index, result, data, replied, to] {
			if (procs[to].alive) {
				receive_request(index, to, result, data, replied);
				return;
			}
			// The bus answers for a process that is gone.
			to_client([this, index, result, data, replied] {
				bool came = reply(
				    result, data,
				    g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "no such name"),
				    replied.get());
				if (came) {
					requests[index].resolved = true;
					requests[index].client_error = true;
				}
			});
		});
		// GDBus gives up on the reply in its time.
		at(now + reply_timeout, [this, index, result, data, replied] {
			if (*replied)
				return;
			note("no reply to request " + std::to_string(index) + " in GDBus's time");
			reply(result, data,
			      g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"),
			      replied.get());
		});
		std::string to_name = name_of(to);
		c.sent(c.data, to_name.c_str());
	}

	void call(const char *method, GVariant *parameters)
	{
		g_variant_ref_sink(parameters);
		EXPECT_STREQ("Register", method);
		const char *who = nullptr;
		g_variant_get_child(parameters, 0, "&s", &who);
		std::string name = who;
		g_variant_unref(parameters);
		submit({false, 0, name, nullptr, nullptr, nullptr, 0, 0});
	}

	// Whether the client may have completed the request: an answer came,
	// an error completed it, or its answer time is over.
	bool may_be_done(const Request &r) const
	{
		return r.client_answer || r.client_error || (r.left >= 0 && now >= r.left + answer_time);
	}

	void call_reporting(const char *to, GVariant *parameters, power_control_result_fn result,
	                    power_control_sent_fn sent, void *data)
	{
		int process = to && strncmp(to, ":1.", 3) == 0 ? atoi(to + 3) : 0;
		if (to && !process)
			fail(std::string("a request sent to ") + to);
		g_variant_ref_sink(parameters);
		const char *mode = nullptr;
		double watts = 0;
		g_variant_get(parameters, "(&s&sd)", nullptr, &mode, &watts);
		bool off = strcmp(mode, "off") == 0;
		g_variant_unref(parameters);
		size_t index = requests.size();
		long item =
		    !requests.empty() && !may_be_done(requests.back()) ? requests.back().item : next_item++;
		requests.push_back({off, watts, now, item});
		waiting_requests++;
		if (!link_ready())
			note(std::string("request ") + std::to_string(index) + " waits for the link");
		submit({true, index, "", result, sent, data, process, 0});
	}

	/* The consumer ------------------------------------------------------------------------ */

	void granted(uint32_t g)
	{
		// The client's requests complete in order.
		if (!requests.empty())
			requests.back().client_answer = true;
		// The requests go one at a time: while one waits for the link, no
		// other waits for an answer, and no answer may complete it. A copy
		// sent again to a new owner may still wait in the link when the
		// owner that got the request first has the name back and answers
		// it: the request had left.
		if (delivering >= 0 && safety && !requests.empty()) {
			completions++;
			long item = requests.back().item;
			bool left = false;
			for (const Request &r : requests)
				left = left || (r.item == item && r.left >= 0);
			if (!left)
				fail("an answer completed a request that had not left");
		}
		if ((int64_t)g - need >= -163) {
			if (delivering >= 0)
				grant_from = delivering;
		} else {
			grant_from = -1;
		}
	}

	// The filter moves: on a grant that answers a "control" left after the
	// consumer's last "off".
	void moved(int is_day)
	{
		moves++;
		note(std::string("filter moves to ") + (is_day ? "day" : "night"));
		if (!state || !state->initialised || !safety)
			return;
		checked++;
		if (!consumer || (int64_t)consumer->granted - need < -163)
			return fail("moved holding " + std::to_string(consumer ? consumer->granted : 0));
		if (grant_from < 0)
			return fail("moved on no grant the service sent");
		const Request &r = requests[(size_t)grant_from];
		if (r.off)
			return fail("moved on the answer to the \"off\" request " +
			            std::to_string(grant_from));
		if (last_off > grant_from)
			return fail("moved on the answer to request " + std::to_string(grant_from) +
			            ", sent before the \"off\" " + std::to_string(last_off));
	}

	void check_belief()
	{
		if (safety && consumer && consumer->granted > latest_q14)
			fail("believes it holds " + std::to_string(consumer->granted) +
			     ", the latest answer granted " + std::to_string(latest_q14));
	}
};

/* The seams ---------------------------------------------------------------------------------- */

void read_clock(struct timespec *out)
{
	out->tv_sec = (time_t)(world->now / SEC);
	out->tv_nsec = (long)(world->now % SEC) * 1000;
}

guint add_source(int64_t delay_us, GSourceFunc fn, gpointer data)
{
	guint id = world->next_source++;
	auto key = world->at(world->now + delay_us, [id, fn, data] {
		world->sources.erase(id);
		EXPECT_EQ(G_SOURCE_REMOVE, fn(data));
	});
	world->sources[id] = key;
	return id;
}

const power_control_ops model_ops = {
    [](void (*new_owner)(void)) -> void * {
	    world->new_owner = new_owner;
	    return world;
    },
    [](void *) { world->new_owner = nullptr; },
    [](void *, const char *method, GVariant *parameters) { world->call(method, parameters); },
    [](void *, const char *to, const char *, GVariant *parameters, int timeout_ms,
       power_control_result_fn result, power_control_sent_fn sent, void *data) -> int {
	    EXPECT_EQ(reply_timeout / MS, timeout_ms);
	    world->call_reporting(to, parameters, result, sent, data);
	    return 1;
    },
    [](void *) -> char * { return world->known ? g_strdup(World::name_of(world->known).c_str()) : nullptr; },
    []() -> int64_t { return world->now; },
    [](guint ms, GSourceFunc fn, gpointer data) { return add_source((int64_t)ms * MS, fn, data); },
    [](GSourceFunc fn, gpointer data) { return add_source(0, fn, data); },
    [](guint id) {
	    auto s = world->sources.find(id);
	    if (s == world->sources.end())
		    return;
	    world->events.erase(s->second);
	    world->sources.erase(s);
    },
};

int record_move(platform *, int is_day, int32_t)
{
	world->moved(is_day);
	return PLATFORM_OK;
}

void consumer_granted(void *user_data, uint32_t g)
{
	world->granted(g);
	world->consumer_callback(user_data, g);
}

} // namespace

extern "C" int __wrap_power_control_register_consumer(power_consumer *c)
{
	if (world) {
		world->consumer = c;
		world->consumer_callback = c->callback;
		c->callback = consumer_granted;
	}
	return __real_power_control_register_consumer(c);
}

namespace
{

class PowerAnswerRule : public StepFixture
{
      protected:
	void SetUp() override
	{
		StepFixture::SetUp();
		// The filter's every move is saved (and synced): in memory where
		// there is room for it, so that many runs take little time.
		std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
		std::string tmpl = base + "/power-rule-XXXXXX";
		root = mkdtemp(&tmpl[0]);
		setenv("VISTRAD_ROOT", root.c_str(), 1);
		ASSERT_EQ(0, g_mkdir_with_parents((root + "/etc/dynamic/vistrad").c_str(), 0755));
	}
	void TearDown() override
	{
		StepFixture::TearDown();
		unsetenv("VISTRAD_ROOT");
		std::error_code error;
		std::filesystem::remove_all(root, error);
		EXPECT_FALSE(error) << error.message();
	}

	daynight_settings settings()
	{
		daynight_settings d = daynight_test_settings();
		d.day_night_step_rate = 10;
		d.day_to_night_time_limit = 1;
		d.night_to_day_time_limit = 1;
		d.power_control_enabled = 1;
		d.ir_cut_filter_power = (int32_t)need;
		return d;
	}

	// Runs the events and the engine's timeouts up to that time, checking
	// safety after each.
	void run_until(World &w, int64_t until, const std::function<bool()> &stop = nullptr)
	{
		until = std::max(until, w.now);
		while (w.failure.empty()) {
			if (stop && stop())
				return;
			control_timestamp wait;
			int64_t engine_due = w.now;
			if (control_next_timeout(engine, &wait) != 0)
				engine_due = w.now + wait.sec * SEC + wait.usec;
			int64_t next = engine_due;
			if (!w.events.empty() && w.events.begin()->first.first < next)
				next = w.events.begin()->first.first;
			if (next > until) {
				w.now = until;
				return;
			}
			w.now = std::max(w.now, next);
			if (!w.events.empty() && w.events.begin()->first.first <= w.now) {
				auto fn = std::move(w.events.begin()->second);
				w.events.erase(w.events.begin());
				fn();
			} else {
				fire_timeouts();
				deliver();
			}
			w.check_belief();
		}
	}

	void scene(World &w, bool dark)
	{
		w.dark = dark;
		w.note(dark ? "scene dark" : "scene bright");
		info_pool_set_int(48, 0, INFO_POOL_VOLATILE, dark ? 990000 : 0);
	}

	int wanted(const World &w) const
	{
		return w.dark ? DAYNIGHT_NIGHT : DAYNIGHT_DAY;
	}

	// Whether an answer to a request handed before "since" may still come;
	// if not, when the last came or the late window of one that never comes
	// ended (settled), and how many of those the owner
	// the client was told of will never send it, or sent it while it was
	// not the owner (refused): the client's count keeps each such answer
	// owed, in the place of the latest request answered meanwhile, until
	// the forget time passes with no answer, and each may be taken for one
	// of those owed from before the next "off".
	bool owed_before(const World &w, int64_t since, int64_t *settled, int *phantoms) const
	{
		int64_t t = since;
		int never = 0;
		for (const Request &r : w.requests) {
			if (r.handed >= since)
				continue;
			// Still in the link, or with the bus while it starts the service.
			if (r.left < 0) {
				if (r.client_error)
					continue;
				return true;
			}
			// The client counts only what the owner it was told of owes.
			if (r.to != w.told)
				continue;
			if (r.client_error)
				continue;
			if ((!r.resolved && !r.lost) || r.again > 0)
				return true;
			if (r.counted) {
				t = std::max(t, r.last);
			} else {
				// Nothing else leaves before its late window ends, nor is
				// answered by its process before it would have been.
				t = std::max(t, std::max(r.left + reply_timeout, r.lost_when));
				never++;
			}
		}
		*settled = t;
		*phantoms = never;
		return false;
	}

	static bool owner_known(const World &w)
	{
		return w.owner && w.known == w.owner && w.told == w.owner;
	}

	static int64_t link_time(const World &w)
	{
		return w.link_busy + (w.building ? w.now - w.building_since : 0);
	}

	// Once the scene asks for a move at "asked", it comes within the answer
	// delay and one back-off of the moment every answer the owner owes from
	// before has come, and one more of each for every answer the client
	// still counts that will never come (each may cost the grant after an
	// "off"); after a hand-over, within those of the time the client heard
	// of the new owner, reckoned with what that one owes (and of the time a
	// link making its proxy held a request back).
	void move_in_time(World &w, int64_t asked)
	{
		int moves = w.moves;
		auto moved = [&] { return w.moves != moves || !w.failure.empty(); };
		int64_t settled = 0, deadline = 0, seen = 0, busy = 0;
		int phantoms = 0;
		bool reckoned = false;
		for (;;) {
			if (!owner_known(w)) {
				run_until(w, w.now + 60 * SEC, [&] { return moved() || owner_known(w); });
				if (moved())
					return;
				if (!owner_known(w))
					return w.fail("the model's service did not come back");
			}
			if (!reckoned || w.owner_seen != seen) {
				reckoned = true;
				seen = w.owner_seen;
				run_until(w, w.now + 2 * forget_time, [&] {
					return moved() || w.owner_seen != seen ||
					       (!owed_before(w, asked, &settled, &phantoms) &&
					        settled <= w.now);
				});
				if (moved())
					return;
				if (w.owner_seen != seen || !owner_known(w))
					continue;
				int64_t span = (w.behaviour.tail_delay + back_off + 1 * SEC) * (1 + phantoms);
				deadline = std::max(deadline, std::max(settled, seen) + span);
				busy = link_time(w);
			}
			run_until(w, deadline,
			          [&] { return moved() || !owner_known(w) || w.owner_seen != seen; });
			if (moved())
				return;
			if (!owner_known(w) || w.owner_seen != seen)
				continue;
			int64_t more = link_time(w) - busy;
			if (more <= 0)
				break;
			deadline += more;
			busy = link_time(w);
		}
		w.fail("no move within " + std::to_string((deadline - asked) / (double)SEC) +
		       " s of the scene's asking (answers settled " +
		       std::to_string((settled - asked) / (double)SEC) + " s after it, " +
		       std::to_string(phantoms) + " never to come, delay " +
		       std::to_string(w.behaviour.tail_delay / (double)SEC) + " s)");
	}

	// When the client has forgotten every answer of the owner that will never
	// come: the forget time after the late window of the latest request the
	// owner answered since (any of those answers may be taken for the lost
	// one, its own then owed in its place).
	static int64_t all_forgotten(const World &w)
	{
		int64_t until = 0;
		for (size_t i = 0; i < w.requests.size(); i++) {
			const Request &r = w.requests[i];
			if (r.to != w.owner || r.left < 0 || r.counted || r.client_error ||
			    !(r.lost || r.resolved))
				continue;
			until = std::max(until, r.honour);
			for (size_t j = i + 1; j < w.requests.size(); j++)
				if (w.requests[j].to == w.owner && w.requests[j].counted)
					until = std::max(until, w.requests[j].honour);
		}
		return until;
	}

	// Nothing in flight by the model's record (no request in the link, every
	// request to the owner answered or refused, nothing the owner has still
	// to send), the filter settled, the owner known: the client believes what
	// the owner last answered, and the owner holds nothing for it.
	void agree(World &w)
	{
		if (!w.failure.empty() || w.state->applied != wanted(w) || !w.owner || w.known != w.owner ||
		    w.told != w.owner || w.waiting_requests > 0)
			return;
		const Process &p = w.procs[w.owner];
		if (!p.outbox.empty() || !p.held.empty())
			return;
		for (const Request &r : w.requests)
			if ((r.to == w.owner || r.proc == w.owner) && !r.client_error &&
			    ((!r.resolved && !r.lost) || r.again > 0))
				return;
		// The premise: the service answers an "off" with nothing. One that
		// did not (the client is not to ask it again and again) is left be.
		if (p.holds_off && q14_of(p.holds) != 0)
			return;
		w.agreements++;
		if (w.consumer->granted != q14_of(p.holds))
			w.fail("believes it holds " + std::to_string(w.consumer->granted) + ", " +
			       World::name_of(w.owner) + "'s latest answer is " + std::to_string(p.holds) +
			       " W");
		else if (q14_of(p.holds) != 0)
			w.fail(World::name_of(w.owner) + "'s latest answer holds " + std::to_string(p.holds) +
			       " W for a filter that wants none");
	}

	struct Run {
		std::string failure;
		bool clean;
		int moves, checked, delivered, agreements, handovers;
		int resent_after_refusal, repeats, completions;
	};

	Run run_seed(uint64_t seed)
	{
		World w(seed);
		world = &w;
		w.clean = w.chance(0.5);
		w.activation = w.chance(0.5);
		w.knows_consumers = w.chance(0.3);
		power_control_set_ops(&model_ops);
		control_timeout_set_clock(read_clock);
		plat->daynight_switch = record_move;
		power_control_init();
		daynight_settings conf = settings();
		info_pool_set_int(61, 0, INFO_POOL_VOLATILE, 1000000);
		info_pool_set_int(48, 0, INFO_POOL_VOLATILE, 0);
		param_set_int(56, 0, 100);
		auto *data = g_new0(daynight_state, 1);
		data->settings_record = &conf;
		algo_step *step = algo_step_create_stream_id(0, daynight_init, daynight_vorsalind_run,
		                                             daynight_destroy, data);
		algo_step_add_input_stream_id(step, PLATFORM_DATA_SOC_STATS, 0);
		daynight_specifics(nullptr, engine, 0, step, &conf);
		add_step(step);
		w.state = data;
		EXPECT_EQ(0, daynight_init(step, engine));

		// The chaos: the scene changes, the service hangs, ends, is replaced,
		// gives up its name, and the bus lags while the name changes hands.
		int64_t chaos_end = w.now + w.seconds(120, 1500);
		w.behaviour.tail_delay = w.seconds(0, 29.9);
		std::function<void()> flip = [&] {
			if (w.now >= chaos_end)
				return;
			scene(w, !w.dark);
			w.at(w.now + w.seconds(1, 90), flip);
		};
		std::function<void()> trouble = [&] {
			if (w.now >= chaos_end)
				return;
			double v = w.uniform(0, 1);
			if (v < 0.4)
				w.hang(v < 0.2    ? w.seconds(1, 40)
				       : v < 0.34 ? w.seconds(40, 150)
				                  : w.seconds(150, 400));
			else if (v < 0.52)
				w.crash();
			else if (v < 0.64)
				w.replace();
			else if (v < 0.76)
				w.give_up();
			else if (v < 0.88)
				w.swap_back();
			else
				w.burst();
			w.at(w.now + w.seconds(20, 400), trouble);
		};
		// And the link makes its proxy again now and then.
		std::function<void()> slow_link = [&] {
			if (w.now >= chaos_end)
				return;
			w.rebuild(w.seconds(0.1, 5));
			w.at(w.now + w.seconds(5, 120), slow_link);
		};
		w.at(w.now + w.seconds(5, 60), flip);
		w.at(w.now + w.seconds(5, 300), trouble);
		w.at(w.now + w.seconds(5, 120), slow_link);
		run_until(w, chaos_end);

		// The tail: every request answered once, in order, after the delay,
		// an "off" with nothing, the bus prompt. A hang ends; what the chaos
		// left comes (an old owner's late answers too, refused). Once the
		// client knows the owner, either the filter's moves begin at once,
		// answers from before arriving meanwhile, or both sides are first
		// let agree on what the chaos left. Three moves, each asked of a
		// settled filter.
		w.behaviour.chaos = false;
		w.lag = 1 * MS;
		w.note("tail, answers after " + std::to_string(w.behaviour.tail_delay / (double)SEC) + " s");
		for (auto &process : w.procs) {
			process.second.hung_until = std::min(process.second.hung_until, w.now);
			w.run_again(process.first);
		}
		run_until(w, w.now + 30 * SEC, [&] { return owner_known(w); });
		if (!owner_known(w))
			w.fail("the model's service did not come back");
		if (w.chance(0.5)) {
			run_until(w, w.now + 2 * forget_time,
			          [&] { return owner_known(w) && w.procs[w.owner].outbox.empty(); });
			if (w.state->applied != wanted(w))
				move_in_time(w, w.now + 1300 * MS);
			run_until(w, std::max(w.now, all_forgotten(w)) + reply_timeout + 5 * SEC);
			agree(w);
		}
		// Now and then the service ends or is replaced in the tail, soon
		// after the "control" of one of the moves left.
		int restart_at = w.chance(0.5) ? (int)(w.uniform(0, 3)) : -1;
		for (int i = 0; i < 3 && w.failure.empty(); i++) {
			if (w.state->applied == wanted(w))
				scene(w, !w.dark);
			w.restart_armed = i == restart_at;
			move_in_time(w, w.now + 1300 * MS);
			w.restart_armed = false;
			run_until(w, w.now + w.seconds(0, 60));
		}
		// Quiet: the filter settled, nothing asked or owed.
		run_until(w, w.now + 2 * forget_time);
		agree(w);
		Run run = {w.failure,   w.clean,      w.moves,     w.checked,
		           w.delivered, w.agreements, w.handovers, w.resent_after_refusal,
		           w.repeats,   w.completions};
		control_remove_group(engine, last_group);
		power_control_deinit();
		power_control_set_ops(nullptr);
		world = nullptr;
		return run;
	}

	std::string root;
};

// Seeds past the usual range that catch what it catches seldom (the faults
// the rule's seeds found while it was written are rows of the client's
// timeline table): an answer that completed a request while answers were
// owed leaving the clock of the oldest owed to that request's own answer,
// so that an answer still to come is forgotten (1732, 8300, 8953); an "off"
// of the client's own that got no answer in its late window not sent again
// (564, 2135), nor one whose own answer, owed after another's completed it,
// was lost (1009324, 1009629); a request sent again to a new owner before it
// left, sent a third time to the owner that got it first when that one took
// the name back (1546); a request that an owner refused after the name had
// moved on, sent to it again when it took the name back, the refusal coming
// after a hang (3018162) or as the copy still in the link arrived (6007394);
// the owner that got a request first answering it when it has the name back,
// while the copy sent to the owner between still waits in the link
// (9004857).
const std::vector<uint64_t> kept_seeds = {1732,    8300, 8953,    564,     2135,   1009324,
                                          1009629, 1546, 3018162, 6007394, 9004857};

TEST_F(PowerAnswerRule, SafetyLivenessAndAgreementOverRandomTimelines)
{
	std::vector<uint64_t> seeds = kept_seeds;
	unsigned count = 300;
	uint64_t first = 1;
	if (const char *n = getenv("POWER_RULE_SEEDS"))
		count = (unsigned)strtoul(n, nullptr, 10);
	if (const char *f = getenv("POWER_RULE_FIRST_SEED"))
		first = strtoull(f, nullptr, 10);
	for (uint64_t s = first; s < first + count; s++)
		seeds.push_back(s);
	if (const char *one = getenv("POWER_RULE_SEED"))
		seeds = {strtoull(one, nullptr, 10)};
	if (const char *shard = getenv("POWER_RULE_SHARD")) {
		unsigned index = 0, shards = 0;
		char end = 0;
		ASSERT_TRUE(sscanf(shard, "%u/%u%c", &index, &shards, &end) == 2 && index < shards)
		    << "POWER_RULE_SHARD=" << shard << ": not i/n with i below n";
		std::vector<uint64_t> mine;
		for (size_t i = index; i < seeds.size(); i += shards)
			mine.push_back(seeds[i]);
		seeds = mine;
	}
	int moves = 0, checked = 0, clean_moves = 0, clean_runs = 0, unchecked_runs = 0;
	long delivered = 0, agreements = 0, handovers = 0, resent = 0, repeats = 0, completions = 0;
	for (uint64_t seed : seeds) {
		Run run = run_seed(seed);
		EXPECT_EQ("", run.failure);
		moves += run.moves;
		checked += run.checked;
		clean_runs += run.clean;
		clean_moves += run.clean ? run.moves : 0;
		unchecked_runs += run.moves > 0 && run.checked == 0;
		delivered += run.delivered;
		agreements += run.agreements;
		handovers += run.handovers;
		resent += run.resent_after_refusal;
		repeats += run.repeats;
		completions += run.completions;
		// A fresh engine, parameter store, info pool and saved day flag for
		// the next seed: each runs as it does alone.
		TearDown();
		SetUp();
	}
	// How much was checked: every move of a clean run for Safety, every
	// request an owner got for a repeat.
	printf("power rule: %zu runs (%d clean): Safety checked on %d of %d moves (%d in clean runs) "
	       "and on %ld grants, each answering a request that had left; %d runs with moves checked "
	       "none; %ld requests delivered over %ld owner changes, %ld of them again to an owner that "
	       "had refused the request, %ld twice to an owner that had not; Agreement checked %ld "
	       "times\n",
	       seeds.size(), clean_runs, checked, moves, clean_moves, completions, unchecked_runs, delivered,
	       handovers, resent, repeats, agreements);
	RecordProperty("safety_checked_moves", checked);
	RecordProperty("moves", moves);
	RecordProperty("requests_delivered", (int)delivered);
}

} // namespace
