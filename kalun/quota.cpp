/*
 * Each Quota keeps one shared State: a per-holder table and a running total, both behind one
 * mutex. draw checks both bounds and records the amount under that lock before returning a Share.
 * Each Share gives its amount back to the same State when it is released, moved over or destroyed.
 */
#include "kalun/quota.h"

namespace kalun
{

namespace
{

std::string refusal(const std::string &who, uint64_t bound, const std::string &what, uint64_t held,
                    uint64_t asked)
{
	return who + " may hold at most " + std::to_string(bound) + " " + what +
	       " (held: " + std::to_string(held) + ", asked: " + std::to_string(asked) + ")";
}

} // namespace

Quota::Share::~Share()
{
	release();
}

Quota::Share::Share(Share &&other) noexcept
    : state_(std::move(other.state_)), holder_(other.holder_), amount_(other.amount_)
{
	// The moved shared_ptr is left null, so the source's release does nothing, and zeroing its
	// amount makes its amount() read 0.
	other.amount_ = 0;
}

Quota::Share &Quota::Share::operator=(Share &&other) noexcept
{
	if (this != &other) {
		// What this share held goes back before it takes over the other's.
		release();
		state_ = std::move(other.state_);
		holder_ = other.holder_;
		amount_ = other.amount_;
		other.amount_ = 0;
	}
	return *this;
}

void Quota::Share::release()
{
	if (!state_)
		return;
	{
		std::lock_guard<std::mutex> lock(state_->mutex);
		auto entry = state_->held.find(holder_);
		if (entry != state_->held.end()) {
			entry->second -= amount_;
			// A holder that holds nothing takes no room in the table.
			if (entry->second == 0)
				state_->held.erase(entry);
		}
		state_->heldByAll -= amount_;
	}
	state_.reset();
	amount_ = 0;
}

Quota::Quota(uint64_t perHolder, uint64_t total, Names names)
    : state_(std::make_shared<State>(perHolder, total, std::move(names)))
{
}

Quota::Share Quota::draw(uint64_t holder, uint64_t amount)
{
	// A zero draw returns an empty Share without locking or touching the table.
	if (amount == 0)
		return Share();
	std::lock_guard<std::mutex> lock(state_->mutex);
	auto entry = state_->held.find(holder);
	// mine is 0 for a holder not in the table. For example, with perHolder 16, mine 16 and amount
	// 1, the next check fails because 1 > 16 - 16; testing mine > perHolder first keeps that
	// subtraction from wrapping.
	const uint64_t mine = entry == state_->held.end() ? 0 : entry->second;
	// Compared as what is left, so that no sum can wrap.
	if (mine > state_->perHolder || amount > state_->perHolder - mine)
		throw Exceeded(refusal(state_->names.holder + " " + std::to_string(holder), state_->perHolder,
		                       state_->names.what, mine, amount));
	if (state_->heldByAll > state_->total || amount > state_->total - state_->heldByAll)
		throw Exceeded(
		    refusal(state_->names.all, state_->total, state_->names.what, state_->heldByAll, amount));
	// The amount is recorded only after both checks pass, so a refused draw changes nothing.
	state_->held[holder] = mine + amount;
	state_->heldByAll += amount;
	return Share(state_, holder, amount);
}

uint64_t Quota::held(uint64_t holder) const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	auto entry = state_->held.find(holder);
	return entry == state_->held.end() ? 0 : entry->second;
}

uint64_t Quota::heldByAll() const
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	return state_->heldByAll;
}

} // namespace kalun
