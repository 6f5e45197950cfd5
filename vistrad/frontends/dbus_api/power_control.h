#pragma once
// The client of the power-control service: consumers (the IR illumination)
// register by name and ask for power; requests go to the service one at a
// time, and each is completed by the service's SetPower call on the daemon
// (power_control_set_power_from), or as a grant of nothing when the service
// refuses the request or does not answer in time. Consumers register again
// whenever the service (re)appears. For the main thread only.

// Declarations marked extern "C" keep plain symbol names: tests stand in
// for them at link time (ld --wrap) whatever the compiler mangles.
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
// Completes the request at the head of the queue with the granted watts:
// 1, or 0 when nothing was queued. SetPower names no request, so what an
// answer completes and grants follows a rule (power_control.cpp): the late
// answer of a request that timed out completes nothing (1); an "off" keeps
// nothing, whatever came; a grant that may answer a request sent before the
// last "off" is kept as nothing; no consumer keeps more than the service's
// latest answer.
int power_control_set_power(double watts);
// SetPower as a peer on the bus sent it: only the connection that owns the
// service's name may grant power. POWER_CONTROL_REFUSED for any other sender
// (or while nobody owns the name), and nothing changes; otherwise as
// power_control_set_power.
#define POWER_CONTROL_REFUSED (-1)
int power_control_set_power_from(const char *sender, double watts);

// How long the service has to answer a RequestPower with its SetPower, and
// how long after that its late answer is still waited for before anything
// else is sent (milliseconds; 10 s and 15 s unless changed). GDBus waits for
// the call's reply the sum and half the first (30 s). Tests shorten them.
void power_control_set_answer_times(unsigned answer_ms, unsigned late_ms);
