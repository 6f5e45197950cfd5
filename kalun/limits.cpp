/*
 * Sizes the descriptor limit for a session count and turns Limits into the Quotas the service
 * draws on. Each Quota pairs a per-key bound with a total and the words its refusals use.
 */
#include "kalun/limits.h"

namespace kalun
{

// 64 sessions need 64 × 3072 + 2048 = 198656 descriptors.
uint64_t descriptorsNeeded(uint64_t sessions)
{
	return sessions * kDescriptorsPerSession + kReservedDescriptors;
}

uint64_t sessionsFitting(uint64_t descriptorLimit)
{
	// A limit up to 5120 is given one session, so the subtraction below never wraps; 198656 gives
	// (198656 − 2048) / 3072 = 64.
	if (descriptorLimit <= kReservedDescriptors + kDescriptorsPerSession)
		return 1;
	return (descriptorLimit - kReservedDescriptors) / kDescriptorsPerSession;
}

Quotas::Quotas(const Limits &limits)
    : modelSize(limits.modelSize),
      sessions(limits.sessionsPerUser, limits.sessions, {"User", "All users together", "sessions"}),
      modelBytesInFlight(limits.modelBytesInFlightPerSession, limits.modelBytesInFlight,
                         {"Session", "All sessions together", "bytes of models being loaded"}),
      publicModels(limits.publicModelsPerUser, limits.publicModels,
                   {"User", "All users together", "public models"}),
      publicModelBytes(limits.publicModelBytesPerUser, limits.publicModelBytes,
                       {"User", "All users together", "bytes of public models"})
{
}

} // namespace kalun
