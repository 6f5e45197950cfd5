// A TCP receiver on a loopback address of its own (127.x.y.z chosen from the
// process id), so parallel tests can all listen on the tool's fixed port.
// It reads at once, not at all until told to go on, slowly, or at a pace
// with an Ethernet-sized segment, until it has enough.
#ifndef TESTS_TRELVOX_RECEIVER_H
#define TESTS_TRELVOX_RECEIVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define TESTS_TCP_PORT 2017

class Receiver
{
      public:
	enum class Pace { Read, Stall, Trickle, Paced, Reset };
	static constexpr size_t trickle_bytes = 16384; // every 100 ms
	static constexpr size_t paced_bytes = 256;     // a read at a time

	~Receiver()
	{
		{
			// A sender still there must not hold the test up.
			std::lock_guard<std::mutex> lk(mu_);
			if (pace_ != Pace::Reset)
				pace_ = Pace::Read;
			if (conn_fd_ >= 0)
				shutdown(conn_fd_, SHUT_RDWR);
		}
		if (thread_.joinable())
			thread_.join();
		if (listen_fd_ >= 0)
			close(listen_fd_);
	}

	static std::string unique_address()
	{
		static std::atomic<int> serial{0};
		unsigned v = ((unsigned)getpid() * 4u + (unsigned)serial++) % (250u * 250u * 250u);
		char buf[32];
		snprintf(buf, sizeof buf, "127.%u.%u.%u", 1 + v / 62500u, 1 + v / 250u % 250u, 1 + v % 250u);
		return buf;
	}

	// Reads 256 bytes at a time, no faster than bytes_per_s on average from
	// its first read, and stops reading (the connection stays) once it has
	// stop_after bytes. Segments are Ethernet-sized (MSS 1460); its receive
	// buffer is asked for as buffer_bytes (the kernel doubles it, and raises
	// it to its least).
	bool listen_paced(size_t bytes_per_s, int buffer_bytes, size_t stop_after = SIZE_MAX)
	{
		rate_ = bytes_per_s;
		stop_after_ = stop_after;
		paced_buffer_ = buffer_bytes;
		return listen(Pace::Paced);
	}

	bool listen(Pace pace = Pace::Read)
	{
		pace_ = pace;
		address_ = unique_address();
		listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		// One that stops reading has little room, and Ethernet-sized
		// segments (MSS 1460) keep the sender's buffer small too (with
		// loopback's, it grows to hold some 3 MB): the sender soon has to
		// wait.
		int room = pace == Pace::Paced ? paced_buffer_ : 4096;
		int mss = 1460;
		if ((pace == Pace::Stall || pace == Pace::Paced) &&
		    (setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) < 0 ||
		     setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) < 0))
			return false;
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(TESTS_TCP_PORT);
		inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
		if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
		    ::listen(listen_fd_, 1) < 0)
			return false;
		thread_ = std::thread([this] { run(); });
		return true;
	}

	const std::string &address() const
	{
		return address_;
	}

	size_t received()
	{
		std::lock_guard<std::mutex> lk(mu_);
		return data_.size();
	}

	// Whether the sender has put bytes on the connection (read or not).
	bool streaming()
	{
		return streaming_.load();
	}

	// A stalled receiver reads slowly from now on.
	void trickle()
	{
		std::lock_guard<std::mutex> lk(mu_);
		pace_ = Pace::Trickle;
	}

	// A stalled receiver reads from now on.
	void go_on()
	{
		std::lock_guard<std::mutex> lk(mu_);
		pace_ = Pace::Read;
	}

	// The connection ends with a reset, unread bytes and all.
	void reset()
	{
		std::lock_guard<std::mutex> lk(mu_);
		pace_ = Pace::Reset;
	}

	// Everything the one connection sent, once it has closed.
	std::vector<uint8_t> wait()
	{
		if (thread_.joinable())
			thread_.join();
		return data_;
	}

      private:
	void run()
	{
		pollfd p = {listen_fd_, POLLIN, 0};
		if (poll(&p, 1, 60000) != 1)
			return;
		int fd = accept(listen_fd_, nullptr, nullptr);
		if (fd < 0)
			return;
		{
			std::lock_guard<std::mutex> lk(mu_);
			conn_fd_ = fd;
		}
		uint8_t buf[65536];
		ssize_t n = 1;
		size_t total = 0;
		std::chrono::steady_clock::time_point first;
		while (n > 0) {
			Pace pace = current_pace();
			if (pace == Pace::Reset) {
				linger now = {1, 0};
				setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
				break;
			}
			if (pace == Pace::Paced && total >= stop_after_)
				pace = Pace::Stall;
			if (pace == Pace::Paced) {
				n = read(fd, buf, std::min(paced_bytes, stop_after_ - total));
				if (n <= 0)
					break;
				if (total == 0)
					first = std::chrono::steady_clock::now();
				total += (size_t)n;
				{
					std::lock_guard<std::mutex> lk(mu_);
					data_.insert(data_.end(), buf, buf + n);
				}
				// Late after a delay, it catches up, but never gets ahead.
				std::this_thread::sleep_until(
				    first + std::chrono::microseconds(total * 1000000 / rate_));
				continue;
			}
			if (pace == Pace::Stall) {
				pollfd in = {fd, POLLIN, 0};
				if (poll(&in, 1, 0) == 1)
					streaming_ = true;
				usleep(10000);
				continue;
			}
			n = read(fd, buf, pace == Pace::Trickle ? trickle_bytes : sizeof buf);
			streaming_ = true;
			if (n > 0) {
				std::lock_guard<std::mutex> lk(mu_);
				data_.insert(data_.end(), buf, buf + n);
			}
			if (pace == Pace::Trickle)
				usleep(100000);
		}
		std::lock_guard<std::mutex> lk(mu_);
		conn_fd_ = -1;
		close(fd);
	}

	Pace current_pace()
	{
		std::lock_guard<std::mutex> lk(mu_);
		return pace_;
	}

	Pace pace_ = Pace::Read;
	size_t rate_ = 0;
	size_t stop_after_ = SIZE_MAX;
	int paced_buffer_ = 0;
	int conn_fd_ = -1;
	std::atomic<bool> streaming_{false};

	std::string address_;
	int listen_fd_ = -1;
	std::thread thread_;
	std::mutex mu_;
	std::vector<uint8_t> data_;
};

#endif
