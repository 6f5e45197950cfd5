// The quotas behind the service's bounds: a draw is refused at the first
// amount past the holder's or everyone's bound and names it; what a share
// drew goes back however the share ends.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalun/limits.h"
#include "kalun/quota.h"

namespace
{

using kalun::Quota;

std::string refusal(Quota &quota, uint64_t holder, uint64_t amount)
{
	try {
		quota.draw(holder, amount);
	} catch (const Quota::Exceeded &e) {
		return e.what();
	}
	return "";
}

TEST(Quota, RefusesTheFirstAmountPastEitherBound)
{
	Quota quota(10, 15, {"User", "All users together", "bytes"});
	// The holder's bound: 10 is the last amount it may hold.
	Quota::Share first = quota.draw(1, 4);
	Quota::Share second = quota.draw(1, 6);
	EXPECT_EQ(quota.held(1), 10u);
	EXPECT_EQ(refusal(quota, 1, 1), "User 1 may hold at most 10 bytes (held: 10, asked: 1)");
	// Everyone's bound: 15 in all, whoever draws.
	Quota::Share third = quota.draw(2, 5);
	EXPECT_EQ(quota.heldByAll(), 15u);
	EXPECT_EQ(refusal(quota, 3, 1), "All users together may hold at most 15 bytes (held: 15, asked: 1)");
	// A refused draw took nothing; an amount no sum may reach is refused
	// without wrapping.
	EXPECT_EQ(refusal(quota, 4, ~uint64_t(0)),
	          "User 4 may hold at most 10 bytes (held: 0, asked: 18446744073709551615)");
	EXPECT_EQ(quota.heldByAll(), 15u);
	EXPECT_EQ(quota.held(3), 0u);
	// Nothing is ever refused for nothing.
	EXPECT_EQ(quota.draw(1, 0).amount(), 0u);
}

TEST(Quota, SharesGiveBackWhenDroppedMovedOrReleased)
{
	Quota quota(2, 3, {"Session", "All sessions together", "loads"});
	{
		Quota::Share dropped = quota.draw(7, 2);
	}
	EXPECT_EQ(quota.held(7), 0u);

	Quota::Share a = quota.draw(7, 2);
	Quota::Share b = std::move(a);
	EXPECT_EQ(a.amount(), 0u);
	EXPECT_EQ(quota.held(7), 2u);
	// Replacing a share gives the old one back first.
	b = quota.draw(8, 1);
	EXPECT_EQ(quota.held(7), 0u);
	EXPECT_EQ(quota.heldByAll(), 1u);
	b.release();
	b.release();
	EXPECT_EQ(quota.heldByAll(), 0u);

	// A share may outlive the quota that made it.
	Quota::Share last;
	{
		Quota gone(1, 1, {"User", "All users together", "models"});
		last = gone.draw(1, 1);
	}
	last.release();
}

// Sessions' bus threads draw while units' workers drop shares.
TEST(Quota, TwoThreadsDrawingAndDroppingKeepTheCount)
{
	Quota quota(1000, 1500, {"User", "All users together", "bytes"});
	auto work = [&](uint64_t holder) {
		for (int i = 0; i < 20000; ++i) {
			std::vector<Quota::Share> shares;
			try {
				shares.push_back(quota.draw(holder, 3));
				shares.push_back(quota.draw(holder, 997));
			} catch (const Quota::Exceeded &) {
				// The other thread holds its bytes: everyone's bound.
			}
		}
	};
	std::thread one(work, 1);
	std::thread two(work, 2);
	one.join();
	two.join();
	EXPECT_EQ(quota.heldByAll(), 0u);
	EXPECT_EQ(quota.held(1), 0u);
	EXPECT_EQ(quota.held(2), 0u);
}

// The bounds the service has unless told otherwise, each at its edge: the
// holder's last amount taken and the next refused, then holders up to the
// total and the next one's first amount refused.
TEST(Limits, TheDefaultsRefuseTheFirstAmountPastEachBound)
{
	kalun::Quotas quotas;
	EXPECT_EQ(quotas.modelSize, 67108864u);
	struct Case {
		const char *name;
		Quota &quota;
		uint64_t perHolder;
		uint64_t total;
		std::string holderRefusal;
		std::string allRefusal;
	};
	const std::vector<Case> cases{
	    {"sessions", quotas.sessions, 16, 64, "User 1 may hold at most 16 sessions (held: 16, asked: 1)",
	     "All users together may hold at most 64 sessions (held: 64, asked: 1)"},
	    {"bytes in flight", quotas.modelBytesInFlight, 134217728, 268435456,
	     "Session 1 may hold at most 134217728 bytes of models being loaded (held: 134217728, asked: 1)",
	     "All sessions together may hold at most 268435456 bytes of models being loaded (held: "
	     "268435456, asked: 1)"},
	    {"public models", quotas.publicModels, 32, 128,
	     "User 1 may hold at most 32 public models (held: 32, asked: 1)",
	     "All users together may hold at most 128 public models (held: 128, asked: 1)"},
	    {"public model bytes", quotas.publicModelBytes, 134217728, 268435456,
	     "User 1 may hold at most 134217728 bytes of public models (held: 134217728, asked: 1)",
	     "All users together may hold at most 268435456 bytes of public models (held: 268435456, "
	     "asked: 1)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Quota::Share> held;
		held.push_back(c.quota.draw(1, c.perHolder));
		EXPECT_EQ(refusal(c.quota, 1, 1), c.holderRefusal);
		uint64_t holder = 2;
		for (; c.quota.heldByAll() < c.total; ++holder)
			held.push_back(c.quota.draw(holder, c.perHolder));
		EXPECT_EQ(c.quota.heldByAll(), c.total);
		EXPECT_EQ(refusal(c.quota, holder, 1), c.allRefusal);
	}
}

TEST(Limits, SessionsFittingADescriptorLimit)
{
	EXPECT_EQ(kalun::descriptorsNeeded(64), 198656u);
	EXPECT_EQ(kalun::sessionsFitting(198656), 64u);
	EXPECT_EQ(kalun::sessionsFitting(198655), 63u);
	// Too small a limit still serves one session.
	EXPECT_EQ(kalun::sessionsFitting(1024), 1u);
	EXPECT_EQ(kalun::sessionsFitting(~uint64_t(0)), (~uint64_t(0) - 2048) / 3072);
}

} // namespace
