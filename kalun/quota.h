// An amount that several holders draw on, bounded for each holder and for
// all of them together: sessions of a user, bytes of models a session has in
// flight, public models of a user. A draw past either bound is refused
// before anything is made for it, with a text that names the bound; what
// was drawn goes back when the share that holds it is dropped, whichever
// way the work behind it ends.
//
// Any thread may draw, and drop a share. A share keeps the quota's state
// alive, so it may outlive the object that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kalun
{

class Quota
{
      public:
	// "User 1000 may hold at most 16 sessions (held: 16, asked: 1)"
	class Exceeded : public std::runtime_error
	{
	      public:
		using std::runtime_error::runtime_error;
	};

	// How refusals name things: holder "User" (followed by its number),
	// all "All users together", what "sessions".
	struct Names {
		std::string holder;
		std::string all;
		std::string what;
	};

      private:
	struct State {
		State(uint64_t perHolder, uint64_t total, Names names)
		    : perHolder(perHolder), total(total), names(std::move(names))
		{
		}
		const uint64_t perHolder;
		const uint64_t total;
		const Names names;
		std::mutex mutex;
		std::unordered_map<uint64_t, uint64_t> held;
		uint64_t heldByAll = 0;
	};

      public:
	// What one holder drew; given back when dropped.
	class Share
	{
	      public:
		Share() = default;
		~Share();
		Share(Share &&other) noexcept;
		Share &operator=(Share &&other) noexcept;
		Share(const Share &) = delete;
		Share &operator=(const Share &) = delete;

		uint64_t amount() const
		{
			return amount_;
		}
		// Gives the amount back now; the share is empty afterwards.
		void release();

	      private:
		friend class Quota;
		Share(std::shared_ptr<State> state, uint64_t holder, uint64_t amount)
		    : state_(std::move(state)), holder_(holder), amount_(amount)
		{
		}

		std::shared_ptr<State> state_;
		uint64_t holder_ = 0;
		uint64_t amount_ = 0;
	};

	Quota(uint64_t perHolder, uint64_t total, Names names);

	// Draws amount for holder. Raises Exceeded, and draws nothing, when
	// the holder's or everyone's amount would pass its bound.
	Share draw(uint64_t holder, uint64_t amount);

	uint64_t held(uint64_t holder) const;
	uint64_t heldByAll() const;
	uint64_t perHolder() const
	{
		return state_->perHolder;
	}
	uint64_t total() const
	{
		return state_->total;
	}

      private:
	std::shared_ptr<State> state_;
};

} // namespace kalun
