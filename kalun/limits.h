// The bounds that keep one client from taking the service from the others:
// sessions, model memory and public models, per user (or session) and in
// all. Every refusal past one of them names it.
#pragma once

#include <cstdint>

#include "kalun/quota.h"

namespace kalun
{

inline constexpr uint64_t kMiB = uint64_t(1) << 20;

struct Limits {
	// The camera's applications each run as a user of their own and hold
	// a session or two (one per thread that infers); sixteen leave room
	// for a busy one, sixty-four for every application of a device.
	uint64_t sessionsPerUser = 16;
	uint64_t sessions = 64;
	// The networks a camera's CPU runs at a useful rate (int8 detectors
	// and classifiers) are a few to some tens of megabytes; the device has
	// a few hundred megabytes to spare beside video, so one model may take
	// a fraction of it and no more.
	uint64_t modelSize = 64 * kMiB;
	// Bytes read from clients whose loads have not ended: two of the
	// largest models per session, four at once in all.
	uint64_t modelBytesInFlightPerSession = 128 * kMiB;
	uint64_t modelBytesInFlight = 256 * kMiB;
	// Public models stay when their session ends; per loading user and in
	// all, their count (each costs an interpreter beside its bytes) and
	// their bytes.
	uint64_t publicModelsPerUser = 32;
	uint64_t publicModels = 128;
	uint64_t publicModelBytesPerUser = 128 * kMiB;
	uint64_t publicModelBytes = 256 * kMiB;
};

// The most descriptors one session holds at once; session.h counts them.
inline constexpr uint64_t kDescriptorsPerSession = 3072;
// Descriptors the daemon keeps for itself beside its sessions: standard
// streams, the bus, the log, the units' workers and model checks.
inline constexpr uint64_t kReservedDescriptors = 2048;
// The options' range for the session bounds.
inline constexpr uint64_t kMaxSessionsBound = 4096;

// The descriptor limit that a number of sessions needs, and how many
// sessions a limit has room for (at least one).
uint64_t descriptorsNeeded(uint64_t sessions);
uint64_t sessionsFitting(uint64_t descriptorLimit);

// What the service, its sessions and its units draw on.
struct Quotas {
	explicit Quotas(const Limits &limits = Limits());

	const uint64_t modelSize;
	// Per user id.
	Quota sessions;
	// Per session id.
	Quota modelBytesInFlight;
	// Per loading user id.
	Quota publicModels;
	Quota publicModelBytes;
};

} // namespace kalun
