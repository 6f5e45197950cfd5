// A TCP receiver on a loopback address of its own (127.x.y.z chosen from the
// process id), so parallel tests can all listen on the tool's fixed port.
// It reads at once, not at all until told to go on, or slowly.
#ifndef TESTS_TRELVOX_RECEIVER_H
#define TESTS_TRELVOX_RECEIVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define TESTS_TCP_PORT 2017

class Receiver
{
      public:
	enum class Pace { Read, Stall, Trickle };
	static constexpr size_t trickle_bytes = 16384; // every 100 ms

	~Receiver()
	{
		{
			// A sender still there must not hold the test up.
			std::lock_guard<std::mutex> lk(mu_);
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

	bool listen(Pace pace = Pace::Read)
	{
		pace_ = pace;
		address_ = unique_address();
		listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1;
		setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		// One that stops reading has little room: the sender soon has to wait.
		int room = 4096;
		if (pace == Pace::Stall)
			setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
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

	// A stalled receiver reads from now on.
	void go_on()
	{
		std::lock_guard<std::mutex> lk(mu_);
		pace_ = Pace::Read;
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
		while (n > 0) {
			Pace pace = current_pace();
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
	int conn_fd_ = -1;
	std::atomic<bool> streaming_{false};

	std::string address_;
	int listen_fd_ = -1;
	std::thread thread_;
	std::mutex mu_;
	std::vector<uint8_t> data_;
};

#endif
