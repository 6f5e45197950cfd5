// The power client's answer rule and day/night's use of it, against a model
// of the power service and of the bus, over random timelines in virtual time:
// one clock for the engine's timeouts (day/night's evaluations and back-off)
// and for the client's clock and main-loop sources, no bus, no sleeping. The
// service answers late, never, twice or at once after a hang, refuses,
// restarts; its link to the client is slow to come up now and then. A
// request goes where the link says it sent it: to an owner, which it reaches
// only while that one owns the name, or to the name, which the bus delivers
// to whoever owns it or, in runs where the bus starts the service, to the
// next owner. In some runs the service takes requests of consumers that have
// not registered with it. Each run then gives it a well-behaved tail: every
// request answered once, in order, after one delay under 30 s, an "off" with
// nothing; in some runs the service restarts once in the tail while a request
// waits for its answer. Checked:
//  - Safety, after every event: the filter moves only when the grant it moves
//    on truly answers a "control" of its consumer sent after the consumer's
//    last "off", the consumer never believes it holds more than the latest
//    answer, and no answer completes a request that has not left the client.
//    Half the runs are clean (no answer twice, none later than its forget
//    time: such an answer is lost instead) and are checked whole; in the
//    others the checks stop at the first such answer. Which answer is later
//    than the forget time the model reckons from when the request left, with
//    the client's constants, never from what the client says;
//  - Liveness in the tail: each move the scene asks for comes within the
//    answer delay and one back-off of the moment every answer owed from
//    before it has come or been forgotten, and of the time the client heard
//    of a new owner;
//  - Agreement in the tail, whenever the filter has settled and nothing is
//    asked: what the consumer believes it holds is the service's latest
//    answer, and that answer holds nothing for it.
// A failing seed is printed with the events that led to it; the test prints
// how many moves it checked for Safety. POWER_RULE_SEEDS=n runs n seeds from
// 1 (300 unless set) besides the kept ones; POWER_RULE_SEED=s runs that one
// alone, with its events printed as they happen when POWER_RULE_TRACE is set.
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
	bool off;         // "off", else "control"
	double watts;     // what it asked
	int64_t handed;   // when the client handed it to the link
	int64_t left;     // when it left, -1 before
	int to;           // the incarnation it was sent to, 0: the service's name
	int64_t honour;   // its forget time's end: an answer later may be taken for another's
	int gen;          // the service's incarnation that got it, 0: none
	bool resolved;    // answered, refused, lost with its incarnation, or the bus's error
	bool lost;        // the service will never answer it
	int64_t answered; // when its (first) answer arrived
	int again;        // duplicates of its answer still to come
	int64_t last;     // when its last answer arrived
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

	// The link to the service, as the client proxy is: calls made while it
	// makes its proxy wait, and leave in order once it is there.
	void (*new_owner)(void) = nullptr;
	int64_t link_ready_at = 0;
	int64_t link_busy = 0; // how long it has made proxies in all
	std::deque<std::function<void()>> waiting;
	int waiting_requests = 0; // RequestPowers among them
	bool telling = false;
	size_t told = 0;

	// The run's kind: no answer twice nor later than its forget time; the
	// bus starts the service for a call to its name; the service takes the
	// requests of consumers it has no registration of.
	bool clean = false;
	bool activation = false;
	bool knows_consumers = false;
	// The owner the link knows, and the last the client was told of.
	int known = 1;
	int heard = 1;
	// Calls to the name that the bus holds for the service it starts.
	std::vector<std::function<void()>> starting;
	// A restart of the tail, once a "control" has left.
	bool restart_armed = false;

	// The service.
	Behaviour behaviour = {true, 0};
	int gen = 1;
	bool up = true;
	int64_t hung_until = 0;
	std::set<std::string> registered;
	std::deque<Answer> outbox;
	bool sending = false;
	uint64_t send_token = 0; // the send that is due; a restart drops it
	int64_t last_due = 0;
	double last_answer = 0;       // its latest answer to "irc": what it holds for it
	bool last_answer_off = false; // and whether that answered an "off"
	std::vector<Request> requests;
	long last_off = -1;     // the request of the last "off" that left
	int64_t owner_seen = 0; // when the client last heard of a new owner
	int64_t back_at = 0;    // when the service last came back

	// The consumer and what the client last handed it.
	power_consumer *consumer = nullptr;
	void (*consumer_callback)(void *, uint32_t) = nullptr;
	long delivering = -1; // the request whose answer is being delivered
	long grant_from = -1; // the request the consumer's sufficient grant answered
	uint32_t latest_q14 = 0;
	bool safety = true; // no duplicate, nothing later than the forget time so far

	daynight_state *state = nullptr;
	int moves = 0;
	int checked = 0; // moves checked for Safety
	bool dark = false;

	explicit World(uint64_t s) : seed(s), rng(s)
	{
		tracing = getenv("POWER_RULE_TRACE") != nullptr;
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

	/* The service ------------------------------------------------------------------------- */

	std::string owner_name(int incarnation) const
	{
		return ":1." + std::to_string(incarnation);
	}
	std::string owner_name() const
	{
		return owner_name(gen);
	}

	// A call that left for "to" reaches the bus: delivered to the owner it
	// went to while that one owns the name, to the name's owner, or held
	// for the service the bus starts; else the bus has nobody to give it to.
	void route(int to, std::function<void()> deliver, std::function<void()> nobody)
	{
		at(now + 1 * MS, [this, to, deliver, nobody] {
			if (up && (to == 0 || to == gen))
				deliver();
			else if (to == 0 && activation)
				starting.push_back(deliver);
			else
				nobody();
		});
	}

	// When a hung service gets to something due then.
	int64_t served(int64_t when) const
	{
		return when < hung_until ? hung_until : when;
	}

	// Replies a hung service owes, sent when it runs again.
	std::vector<std::function<void()>> held;

	void after_hang(std::function<void()> fn)
	{
		if (now >= hung_until) {
			at(now + 1 * MS, fn);
			return;
		}
		held.push_back(std::move(fn));
	}

	void run_again()
	{
		if (now < hung_until)
			return;
		for (auto &fn : held)
			at(now + 1 * MS, std::move(fn));
		held.clear();
		send_token++;
		sending = false;
		send_next();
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

	// A RequestPower reaches the service.
	void receive_request(size_t index, power_control_result_fn result, void *data,
	                     std::shared_ptr<bool> replied)
	{
		Request &r = requests[index];
		// A hung service replies once it runs again; one that died never
		// does, and the bus says so.
		// An error reply that GDBus gave up on before it came leaves the
		// client waiting for an answer that never comes.
		int sent_gen = gen;
		auto answer_call = [this, index, result, data, replied, sent_gen](GError *error) {
			after_hang([this, index, result, data, replied, sent_gen, error] {
				if (sent_gen != gen) {
					if (error)
						g_error_free(error);
					reply(result, data,
					      g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
					                  "recipient disconnected"),
					      replied.get());
					return;
				}
				bool failed = error != nullptr;
				bool came = reply(result, data, error, replied.get());
				if (failed && came)
					requests[index].resolved = true;
				else if (failed)
					requests[index].lost = true;
				// A failed call has the proxy made again.
				if (failed && came)
					rebuild(seconds(0.1, 3));
			});
		};
		r.gen = gen;
		bool chaos = behaviour.chaos;
		if ((!registered.count("irc") && !knows_consumers) || (chaos && chance(0.03))) {
			note("service refuses request " + std::to_string(index));
			answer_call(g_dbus_error_new_for_dbus_error("com.tovi.PowerControl.Error.Refused",
			                                            "request refused"));
			return;
		}
		if (!(chaos && chance(0.04)))
			answer_call(nullptr);
		bool lost = chaos && chance(0.05);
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
		if (lost) {
			r.lost = true;
			note("service loses the answer to request " + std::to_string(index));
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
		queue_answer({now + delay, index, watts, false});
		if (chaos && !clean && chance(0.02)) {
			r.again++;
			queue_answer({now + delay + seconds(0, 20), index, watts, true});
		}
	}

	// Answers leave in the order the requests came.
	void queue_answer(Answer a)
	{
		a.due = std::max(a.due, last_due + 1);
		last_due = a.due;
		outbox.push_back(a);
		send_next();
	}

	void send_next()
	{
		if (sending || outbox.empty())
			return;
		sending = true;
		uint64_t token = ++send_token;
		at(served(outbox.front().due), [this, token] {
			if (token != send_token)
				return;
			sending = false;
			if (outbox.empty())
				return;
			if (now < hung_until) {
				send_next();
				return;
			}
			Answer a = outbox.front();
			outbox.pop_front();
			Request &r = requests[a.request];
			if (clean && now + 1 * MS > r.honour) {
				// Later than its forget time: a clean run loses it.
				if (!r.resolved)
					r.lost = true;
				note("service loses the answer to request " + std::to_string(a.request) +
				     ", due past its forget time");
				send_next();
				return;
			}
			last_answer = a.watts;
			last_answer_off = requests[a.request].off;
			std::string sender = owner_name();
			at(now + 1 * MS, [this, a, sender] { deliver(a, sender); });
			send_next();
		});
	}

	void deliver(const Answer &a, const std::string &sender)
	{
		Request &r = requests[a.request];
		bool late = now > r.honour;
		if ((a.second || late) && clean)
			fail("the model sent a clean run's answer twice or late");
		if (a.second || late)
			safety = false;
		if (!r.resolved)
			r.answered = now;
		r.resolved = true;
		r.last = now;
		if (a.second)
			r.again--;
		note("SetPower " + std::to_string(a.watts) + " answering request " +
		     std::to_string(a.request) + (a.second ? " again" : "") +
		     (late ? " (later than the forget time)" : ""));
		delivering = (long)a.request;
		int done = power_control_set_power_from(sender.c_str(), a.watts);
		delivering = -1;
		if (done != POWER_CONTROL_REFUSED)
			latest_q14 = q14_of(a.watts);
	}

	void hang(int64_t length)
	{
		note("service hangs for " + std::to_string(length / SEC) + " s");
		hung_until = std::max(hung_until, now + length);
		at(hung_until, [this] { run_again(); });
	}

	// The service dies; a new one takes the name a while later.
	void restart(int64_t down)
	{
		if (!up)
			return;
		note("service dies, back in " + std::to_string(down / MS) + " ms");
		for (Request &r : requests)
			if (r.gen == gen) {
				r.resolved = true;
				r.again = 0;
			}
		up = false;
		int dead = gen;
		at(now + 1 * MS, [this, dead] {
			if (known == dead)
				known = 0;
		});
		gen++;
		hung_until = 0;
		run_again();
		outbox.clear();
		sending = false;
		send_token++;
		last_due = 0;
		registered.clear();
		last_answer = 0;
		last_answer_off = false;
		at(now + down, [this] {
			up = true;
			back_at = now;
			note("service is back as " + owner_name());
			// The bus tells of the owner before the calls it held reach it,
			// and the owner's answers come after that.
			at(now + 1 * MS, [this] {
				if (chance(0.5))
					rebuild(seconds(0.1, 3));
				telling = true;
				told = 0;
				owner_seen = now;
				known = heard = gen;
				if (new_owner)
					new_owner();
				telling = false;
			});
			at(now + 1 * MS, [this] {
				std::vector<std::function<void()>> held_calls;
				held_calls.swap(starting);
				if (!held_calls.empty())
					note("the calls held for the service reach it");
				for (auto &deliver : held_calls)
					deliver();
			});
		});
	}

	/* The link ---------------------------------------------------------------------------- */

	void rebuild(int64_t length)
	{
		if (link_ready_at > now)
			return;
		link_ready_at = now + length;
		link_busy += length;
		at(link_ready_at, [this] {
			while (!waiting.empty() && link_ready_at <= now) {
				auto call = waiting.front();
				waiting.pop_front();
				call();
			}
		});
	}

	void send(std::function<void()> call)
	{
		if (link_ready_at <= now) {
			call();
			return;
		}
		if (telling)
			waiting.insert(waiting.begin() + (long)told++, std::move(call));
		else
			waiting.push_back(std::move(call));
	}

	void call(const char *method, GVariant *parameters)
	{
		g_variant_ref_sink(parameters);
		EXPECT_STREQ("Register", method);
		const char *who = nullptr;
		g_variant_get_child(parameters, 0, "&s", &who);
		std::string name = who;
		g_variant_unref(parameters);
		send([this, name] {
			route(
			    known, [this, name] { registered.insert(name); }, [] {});
		});
	}

	void call_reporting(GVariant *parameters, power_control_result_fn result, power_control_sent_fn sent,
	                    void *data)
	{
		g_variant_ref_sink(parameters);
		const char *mode = nullptr;
		double watts = 0;
		g_variant_get(parameters, "(&s&sd)", nullptr, &mode, &watts);
		bool off = strcmp(mode, "off") == 0;
		g_variant_unref(parameters);
		bool queued = link_ready_at > now;
		size_t index = requests.size();
		requests.push_back({off, watts, now, -1, 0, 0, 0, false, false, 0, 0, 0});
		if (queued) {
			waiting_requests++;
			note(std::string("request ") + std::to_string(index) + " waits for the link");
		}
		send([this, index, result, sent, data, queued] {
			if (queued)
				waiting_requests--;
			// Its answer is waited for the forget time after its late
			// window: the client's constants, from when it left.
			Request &r = requests[index];
			r.left = now;
			r.to = known;
			r.honour = now + answer_time + late_window + forget_time;
			if (r.off)
				last_off = (long)index;
			note(std::string("request ") + std::to_string(index) + (r.off ? " off" : " control") +
			     " leaves for " + (r.to ? owner_name(r.to) : std::string("the name")));
			if (!r.off && restart_armed) {
				restart_armed = false;
				int64_t gap = seconds(
				    0.05, std::max(0.1, std::min(5.0, behaviour.tail_delay * 0.8 / SEC)));
				at(now + gap, [this] { restart(seconds(0.1, 5)); });
			}
			auto replied = std::make_shared<bool>(false);
			int to = r.to;
			route(
			    to,
			    [this, index, result, data, replied] {
				    receive_request(index, result, data, replied);
			    },
			    [this, index, result, data, replied, to] {
				    // The bus answers for an owner that is gone, or a name
				    // nobody owns.
				    bool came = reply(result, data,
				                      g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
				                                  "no such name"),
				                      replied.get());
				    if (came)
					    requests[index].resolved = true;
				    // Only a call to the name says the proxy is no use.
				    if (came && to == 0)
					    rebuild(seconds(0.1, 3));
			    });
			// GDBus gives up on the reply in its time.
			at(now + reply_timeout, [this, index, result, data, replied] {
				if (*replied)
					return;
				note("no reply to request " + std::to_string(index) + " in GDBus's time");
				reply(result, data,
				      g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"),
				      replied.get());
				// As a proxy that takes a time-out for a broken link.
				if (chance(behaviour.chaos ? 0.3 : 0.5))
					rebuild(seconds(0.1, 3));
			});
			std::string to_name = owner_name(to);
			sent(data, to ? to_name.c_str() : nullptr);
		});
	}

	/* The consumer ------------------------------------------------------------------------ */

	void granted(uint32_t g)
	{
		// The requests go one at a time: while one waits for the link, no
		// other waits for an answer, and no answer may complete it.
		if (delivering >= 0 && waiting_requests > 0 && safety)
			fail("an answer completed a request that had not left");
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
    [](void *, const char *, GVariant *parameters, int timeout_ms, power_control_result_fn result,
       power_control_sent_fn sent, void *data) -> int {
	    EXPECT_EQ(reply_timeout / MS, timeout_ms);
	    world->call_reporting(parameters, result, sent, data);
	    return 1;
    },
    [](void *) -> char * {
	    return world->known ? g_strdup(world->owner_name(world->known).c_str()) : nullptr;
    },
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

	// Whether an answer to a request left before "since" may still come; if
	// not, when the last came or the client has forgotten them. A lost
	// answer is forgotten the forget time after the late window of the
	// latest of those requests whose answer came after it (any of them may
	// stand for it in the client's count); an owner the client was told of
	// owes nothing to a request that reached another.
	bool owed_before(const World &w, int64_t since, int64_t *settled) const
	{
		int64_t t = since, forgotten = since;
		bool lost = false;
		for (const Request &r : w.requests) {
			if (r.handed >= since)
				continue;
			// Still in the link, on its way, or held for the service the
			// bus starts.
			if (r.left < 0 || (r.gen == 0 && !r.resolved))
				return true;
			if (r.gen != 0 && r.gen < w.heard) {
				if (r.answered > 0)
					t = std::max(t, r.last);
				continue;
			}
			int64_t end = r.left + answer_time + late_window + forget_time;
			if (r.lost && !r.resolved) {
				lost = true;
				forgotten = std::max(forgotten, end);
				continue;
			}
			if (!r.resolved || r.again > 0)
				return true;
			if (r.answered > 0) {
				t = std::max(t, r.last);
				if (r.answered > r.left + reply_timeout)
					forgotten = std::max(forgotten, end);
			}
		}
		*settled = lost ? std::max(t, forgotten) : t;
		return false;
	}

	// Once the scene asks for a move at "asked", it comes within the answer
	// delay and one back-off of the moment every answer owed from before
	// has come or been forgotten, and of the time the client heard of a new
	// owner (and of the time a link making its proxy held a request back).
	void move_in_time(World &w, int64_t asked)
	{
		int moves = w.moves;
		int64_t settled = 0;
		int64_t seen = w.owner_seen;
		run_until(w, asked + 2 * forget_time, [&] {
			return w.moves != moves || (!owed_before(w, asked, &settled) && settled <= w.now);
		});
		if (w.moves != moves || !w.failure.empty())
			return;
		int64_t span = w.behaviour.tail_delay + back_off + 1 * SEC;
		int64_t deadline = settled + span;
		int64_t busy = w.link_busy - std::max<int64_t>(0, w.link_ready_at - settled);
		for (;;) {
			// A restart since: from when the client heard of the new owner,
			// once the service is back.
			if (!w.up) {
				run_until(w, w.now + 60 * SEC,
				          [&] { return w.moves != moves || (w.up && w.owner_seen != seen); });
				if (w.moves != moves || !w.failure.empty())
					break;
				if (!w.up || w.owner_seen == seen) {
					w.fail("the model's service did not come back");
					break;
				}
			}
			if (w.owner_seen != seen) {
				seen = w.owner_seen;
				deadline = std::max(deadline, seen + span);
			}
			run_until(w, deadline, [&] { return w.moves != moves || !w.up; });
			if (w.moves != moves || !w.failure.empty())
				break;
			if (!w.up || w.owner_seen != seen)
				continue;
			int64_t more = w.link_busy - busy;
			if (more <= 0)
				break;
			deadline += more;
			busy = w.link_busy;
		}
		if (w.failure.empty() && w.moves == moves)
			w.fail("no move within " + std::to_string((deadline - asked) / (double)SEC) +
			       " s of the scene's asking (answers settled " +
			       std::to_string((settled - asked) / (double)SEC) + " s after it, delay " +
			       std::to_string(w.behaviour.tail_delay / (double)SEC) + " s)");
	}

	// Nothing in flight, the filter settled: the client believes what the
	// service last answered, and the service holds nothing for it.
	void agree(World &w)
	{
		if (!w.failure.empty() || w.state->applied != wanted(w) || !w.outbox.empty() ||
		    power_control_pending(w.consumer))
			return;
		// The premise: the service answers an "off" with nothing. One that
		// did not (the client is not to ask it again and again) is left be.
		if (w.last_answer_off && q14_of(w.last_answer) != 0)
			return;
		if (w.consumer->granted != q14_of(w.last_answer))
			w.fail("believes it holds " + std::to_string(w.consumer->granted) +
			       ", the service's latest answer is " + std::to_string(w.last_answer) + " W");
		else if (q14_of(w.last_answer) != 0)
			w.fail("the service's latest answer holds " + std::to_string(w.last_answer) +
			       " W for a filter that wants none");
	}

	struct Run {
		std::string failure;
		bool clean;
		int moves, checked;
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

		// The chaos: the scene changes, the service hangs and restarts.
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
			if (v < 0.6)
				w.hang(v < 0.3   ? w.seconds(1, 40)
				       : v < 0.5 ? w.seconds(40, 150)
				                 : w.seconds(150, 400));
			else
				w.restart(w.seconds(0.1, 15));
			w.at(w.now + w.seconds(20, 600), trouble);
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

		// The tail: every request answered once, in order, after the delay;
		// an "off" with nothing. Three moves, each asked of a settled filter.
		// The tail: every request answered once, in order, after the delay,
		// an "off" with nothing. A hang ends; what the chaos left comes.
		// Either the filter's moves begin at once, answers from before
		// arriving meanwhile, or both sides are first let agree on what the
		// chaos left.
		w.behaviour.chaos = false;
		w.note("tail, answers after " + std::to_string(w.behaviour.tail_delay / (double)SEC) + " s");
		w.hung_until = std::min(w.hung_until, w.now);
		w.run_again();
		run_until(w, w.now + 20 * SEC, [&] { return w.up && w.owner_seen >= w.back_at; });
		if (w.chance(0.5)) {
			run_until(w, w.now + 2 * forget_time, [&] { return w.outbox.empty() && w.up; });
			if (w.state->applied != wanted(w))
				move_in_time(w, w.now + 1300 * MS);
			run_until(w, w.now + reply_timeout + 5 * SEC);
			agree(w);
		}
		// Now and then the service restarts in the tail, soon after the
		// "control" of one of the moves left.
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
		Run run = {w.failure, w.clean, w.moves, w.checked};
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
// timeline table): an "off" of the client's own that got no answer in its
// late window not sent again (1603, 2920), power the service holds for a
// consumer that wants none not given back (514, 606).
const std::vector<uint64_t> kept_seeds = {1603, 2920, 514, 606};

TEST_F(PowerAnswerRule, SafetyLivenessAndAgreementOverRandomTimelines)
{
	std::vector<uint64_t> seeds = kept_seeds;
	unsigned count = 300;
	if (const char *n = getenv("POWER_RULE_SEEDS"))
		count = (unsigned)strtoul(n, nullptr, 10);
	for (uint64_t s = 1; s <= count; s++)
		seeds.push_back(s);
	if (const char *one = getenv("POWER_RULE_SEED"))
		seeds = {strtoull(one, nullptr, 10)};
	int moves = 0, checked = 0, clean_moves = 0, clean_runs = 0, unchecked_runs = 0;
	for (uint64_t seed : seeds) {
		Run run = run_seed(seed);
		EXPECT_EQ("", run.failure);
		moves += run.moves;
		checked += run.checked;
		clean_runs += run.clean;
		clean_moves += run.clean ? run.moves : 0;
		unchecked_runs += run.moves > 0 && run.checked == 0;
		// A fresh engine, parameter store, info pool and saved day flag for
		// the next seed: each runs as it does alone.
		TearDown();
		SetUp();
	}
	// How much Safety was checked: every move of a clean run is.
	printf("power rule: %zu runs (%d clean): Safety checked on %d of %d moves (%d in clean runs); "
	       "%d runs with moves checked none\n",
	       seeds.size(), clean_runs, checked, moves, clean_moves, unchecked_runs);
	RecordProperty("safety_checked_moves", checked);
	RecordProperty("moves", moves);
}

} // namespace
