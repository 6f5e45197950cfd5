/*
 * Runs as a child process that opens its own session with the service, finds the cpu-proc unit and
 * loads a scaling model on it, then obeys commands read line by line from standard input. On
 * "queue", a sender thread pushes QueueJob messages without reading any answers, and the call
 * returns once the sent count stops growing. Any other line reads the answers back in tag order
 * and joins that thread. A drain therefore expects a queue before it. The destructor shuts the
 * channels so that a sender still blocked in send can end.
 */
#include "careless_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kalun_client.h"

namespace bench
{
namespace
{

using namespace kalun::client;

// A client that queues jobs on the cpu-proc unit and reads none of their
// answers until told.
class Careless
{
      public:
	// The input is side x side RGB bytes, and the output is a quarter of that because each side is
	// halved: side 4 gives 48 input bytes and 12 output bytes.
	Careless(uint64_t jobs, int side)
	    : jobs_(jobs), inSize_(uint64_t(side) * side * 3), outSize_(inSize_ / 4)
	{
		SessionReply reply = createSession(bus_);
		if (reply.code != 0)
			throw std::runtime_error("session: " + reply.message);
		// The first unit named cpu-proc wins, and its index in the reply becomes the unit number
		// used for the load and for every job.
		for (uint64_t i = 0; i < reply.units.size() && unit_ == kNoUnit; ++i)
			if (std::get<0>(reply.units[i]) == "cpu-proc")
				unit_ = i;
		if (unit_ == kNoUnit)
			throw std::runtime_error("no cpu-proc unit");
		channels_ = std::make_unique<Channels>(reply);
		channels_->handshake(bus_.uniqueName());
		// The model file is an empty memfd of length 0; what the unit does comes from scaleParams,
		// here side x side down to half each way.
		const int empty = memfdWith({});
		const LoadAnswer load = channels_->loadModel(empty, 0, unit_, 1, "careless", 1,
		                                             scaleParams(side, side, side / 2, side / 2));
		close(empty);
		if (std::get<2>(load) != 0)
			throw std::runtime_error("load: " + std::get<3>(load));
		// Every QueueJob message carries this model id.
		modelId_ = std::get<1>(std::get<0>(load));
		in_ = memfdWith(std::vector<uint8_t>(inSize_, 200));
		out_ = memfdWith(std::vector<uint8_t>(outSize_));
		const kalun::ModelTuple &model = std::get<0>(load);
		inputs_ = {tensorFor(std::get<5>(model).at(0), in_, inSize_)};
		outputs_ = {tensorFor(std::get<6>(model).at(0), out_, outSize_)};
	}
	~Careless()
	{
		// Cut off while still sending: the sender is let go by the channels
		// closing under it.
		if (sender_.joinable()) {
			// Shutting the channels first makes a send blocked on the stalled service fail; the
			// thread catches that failure, so join can return.
			channels_->shutdown();
			sender_.join();
		}
		close(in_);
		close(out_);
	}

	// How many jobs were sent when sending stalled: the service stopped
	// reading the client, which owes it too many answers.
	uint64_t queue()
	{
		// The count is reset so that the stall check below sees only this call's progress.
		sent_.store(0);
		sender_ = std::thread([this] {
			try {
				for (uint64_t tag = 1; tag <= jobs_; ++tag) {
					channels_->send("QueueJob", modelId_, unit_, uint8_t{10}, tag,
					                inputs_, outputs_, kalun::ParameterMap{});
					sent_.store(tag);
				}
			} catch (const std::exception &e) {
				fprintf(stderr, "send: %s\n", e.what());
			}
		});
		// The count is polled once a second and taken as stalled when it has not grown. If all
		// jobs go through, it stays at jobs_ and that value is returned. After 120 s, whatever was
		// reached is returned.
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
		for (;;) {
			const uint64_t now = sent_.load();
			std::this_thread::sleep_for(std::chrono::seconds(1));
			// Requiring now > 0 keeps the loop from returning before the first send lands.
			if ((now > 0 && sent_.load() == now) || std::chrono::steady_clock::now() > end)
				return now;
		}
	}

	// How many answers came, in order and successful, before the first
	// that did not.
	uint64_t drain()
	{
		uint64_t tag = 1;
		try {
			for (; tag <= jobs_; ++tag) {
				kalun::sdbus::Message message =
				    channels_->expect("QueueJob", std::chrono::seconds(60));
				Answer answer;
				message.read(std::get<0>(answer), std::get<1>(answer), std::get<2>(answer));
				// A right answer carries the expected tag, code 0 and an empty message, since
				// answers must come back in the order the tags were sent.
				if (answer != Answer(tag, 0, "")) {
					fprintf(stderr, "answer %llu: tag %llu, code %d %s\n",
					        static_cast<unsigned long long>(tag),
					        static_cast<unsigned long long>(std::get<0>(answer)),
					        std::get<1>(answer), std::get<2>(answer).c_str());
					break;
				}
			}
		} catch (const std::exception &e) {
			fprintf(stderr, "answer %llu: %s\n", static_cast<unsigned long long>(tag), e.what());
		}
		// Stopping early shuts the channels so that a sender still waiting can end before the join
		// below.
		if (tag <= jobs_)
			channels_->shutdown();
		sender_.join();
		// The good answers counted: a first wrong answer at tag 5 gives 4, and all jobs answered
		// gives jobs_.
		return tag - 1;
	}

      private:
	static constexpr uint64_t kNoUnit = ~uint64_t{0};

	const uint64_t jobs_, inSize_, outSize_;
	SystemBus bus_;
	std::unique_ptr<Channels> channels_;
	uint64_t unit_ = kNoUnit;
	uint64_t modelId_ = 0;
	int in_ = -1, out_ = -1;
	std::vector<TensorTuple> inputs_, outputs_;
	std::atomic<uint64_t> sent_{0};
	std::thread sender_;
};

} // namespace

int carelessClient(uint64_t jobs, int side)
{
	try {
		Careless client(jobs, side);
		printf("ready\n");
		fflush(stdout);
		char line[64];
		while (fgets(line, sizeof line, stdin)) {
			// Only lines starting with "queue" queue; every other line drains.
			const uint64_t n = strncmp(line, "queue", 5) == 0 ? client.queue() : client.drain();
			printf("%llu\n", static_cast<unsigned long long>(n));
			fflush(stdout);
		}
	} catch (const std::exception &e) {
		fprintf(stderr, "%s\n", e.what());
		return 1;
	}
	return 0;
}

} // namespace bench
