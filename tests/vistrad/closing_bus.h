#pragma once
// A stand-in system bus that lets a client in and drops it when it asks for
// a name: it speaks just enough of the D-Bus protocol for that (the
// authentication lines, the reply to Hello) and answers nothing else. A bus
// that goes while a name is being asked for leaves GDBus's name owner with
// a closed connection, where a bus killed later leaves it with none.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class ClosingBus
{
      public:
	// Listens at the path (a unix socket that any user may connect to).
	explicit ClosingBus(const std::string &path) : path_(path)
	{
		unlink(path.c_str());
		listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
		    listen(listen_, 8) != 0 || chmod(path.c_str(), 0666) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
			return;
		serving_ = std::thread([this] { serve(); });
	}
	~ClosingBus()
	{
		if (serving_.joinable()) {
			char c = 0;
			(void)!write(stop_[1], &c, 1);
			serving_.join();
		}
		for (int fd : {listen_, stop_[0], stop_[1]})
			if (fd >= 0)
				close(fd);
		unlink(path_.c_str());
	}
	ClosingBus(const ClosingBus &) = delete;
	ClosingBus &operator=(const ClosingBus &) = delete;

	bool listening() const
	{
		return serving_.joinable();
	}
	std::string address() const
	{
		return "unix:path=" + path_;
	}
	// Hello calls answered, and connections dropped at their RequestName.
	int hellos() const
	{
		return hellos_.load();
	}
	int dropped() const
	{
		return dropped_.load();
	}

      private:
	struct Client {
		int fd;
		bool authenticated;
		std::string in;
	};

	void serve()
	{
		std::vector<Client> clients;
		for (;;) {
			std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
			for (const Client &c : clients)
				fds.push_back({c.fd, POLLIN, 0});
			if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
				break;
			if (fds[0].revents)
				break;
			if (fds[1].revents & POLLIN) {
				int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
				if (fd >= 0)
					clients.push_back({fd, false, ""});
			}
			// Back to front, so that a client dropped leaves the others' places.
			for (size_t k = fds.size() - 1; k >= 2; k--) {
				if (!fds[k].revents)
					continue;
				Client &c = clients[k - 2];
				if (!take(c)) {
					close(c.fd);
					clients.erase(clients.begin() + (k - 2));
				}
			}
		}
		for (const Client &c : clients)
			close(c.fd);
	}

	// Reads what came and answers it; false once the client is to go.
	bool take(Client &c)
	{
		char buf[4096];
		ssize_t n = read(c.fd, buf, sizeof buf);
		if (n <= 0)
			return n < 0 && errno == EINTR;
		c.in.append(buf, n);
		while (!c.authenticated) {
			size_t end = c.in.find("\r\n");
			if (end == std::string::npos)
				return true;
			std::string line = c.in.substr(0, end);
			c.in.erase(0, end + 2);
			// The credentials byte comes before the first line.
			line.erase(0, line.find_first_not_of('\0'));
			if (line == "BEGIN")
				c.authenticated = true;
			else if (!put(c.fd, answer(line)))
				return false;
		}
		for (;;) {
			size_t size = whole_message(c.in);
			if (!size)
				return true;
			std::string message = c.in.substr(0, size);
			c.in.erase(0, size);
			std::string member = header_string(message, 3);
			if (member == "RequestName") {
				dropped_++;
				return false;
			}
			if (member == "Hello") {
				if (!put(c.fd,
				         hello_reply(serial(message), ":1." + std::to_string(hellos_ + 1))))
					return false;
				hellos_++;
			}
		}
	}

	static std::string answer(const std::string &line)
	{
		if (line == "AUTH")
			return "REJECTED EXTERNAL\r\n";
		// With its identity in the AUTH line or, asked for it, in a DATA line.
		if (line == "AUTH EXTERNAL")
			return "DATA\r\n";
		if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
			return "OK 0123456789abcdef0123456789abcdef\r\n";
		if (line == "NEGOTIATE_UNIX_FD")
			return "AGREE_UNIX_FD\r\n";
		return "ERROR\r\n";
	}

	// A client gone meanwhile is an error here, not a SIGPIPE.
	static bool put(int fd, const std::string &bytes)
	{
		size_t done = 0;
		while (done < bytes.size()) {
			ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			done += n;
		}
		return true;
	}

	// A message's 32-bit field at the offset, in the message's byte order.
	static uint32_t u32(const std::string &m, size_t at)
	{
		const unsigned char *b = reinterpret_cast<const unsigned char *>(m.data()) + at;
		if (m[0] == 'B')
			return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
		return (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
	}
	static size_t align(size_t n, size_t to)
	{
		return (n + to - 1) / to * to;
	}
	// The size of the first message when all of it is in, else 0.
	static size_t whole_message(const std::string &in)
	{
		if (in.size() < 16)
			return 0;
		size_t size = align(16 + u32(in, 12), 8) + u32(in, 4);
		return in.size() >= size ? size : 0;
	}
	static uint32_t serial(const std::string &m)
	{
		return u32(m, 8);
	}
	// The string of a header field (3 is the member), "" when absent.
	static std::string header_string(const std::string &m, int code)
	{
		size_t at = 16, end = 16 + u32(m, 12);
		for (;;) {
			at = align(at, 8);
			if (at + 4 > end || end > m.size())
				return "";
			int field = (unsigned char)m[at];
			size_t signature = (unsigned char)m[at + 1];
			char type = m[at + 2];
			at += 2 + signature + 1;
			if (type == 'g') {
				at += 1 + (unsigned char)m[at] + 1;
			} else if (type == 's' || type == 'o') {
				at = align(at, 4);
				size_t length = u32(m, at);
				if (at + 4 + length > end)
					return "";
				if (field == code)
					return m.substr(at + 4, length);
				at += 4 + length + 1;
			} else {
				at = align(at, 4) + 4;
			}
		}
		return "";
	}

	// The bus's answer to Hello: the client's unique name, little-endian.
	static std::string hello_reply(uint32_t reply_serial, const std::string &name)
	{
		std::string m;
		auto put32 = [&m](uint32_t v) {
			while (m.size() % 4)
				m += '\0';
			for (int k = 0; k < 4; k++)
				m += (char)(v >> (8 * k));
		};
		auto field = [&](char code, const char *signature) {
			while (m.size() % 8)
				m += '\0';
			m += code;
			m += (char)1;
			m += signature;
			m += '\0';
		};
		auto put_string = [&](const std::string &s) {
			put32(s.size());
			m += s;
			m += '\0';
		};
		std::string body;
		body.append(4, '\0');
		for (int k = 0; k < 4; k++)
			body[k] = (char)(name.size() >> (8 * k));
		body += name;
		body += '\0';
		m = "l\2\1\1"; // method return, no reply expected, version 1
		put32(body.size());
		put32(1);
		put32(0); // the header fields' length, set below
		field(5, "u");
		put32(reply_serial);
		field(6, "s");
		put_string(name);
		field(7, "s");
		put_string("org.freedesktop.DBus");
		field(8, "g");
		m += (char)1;
		m += "s";
		m += '\0';
		uint32_t fields = m.size() - 16;
		for (int k = 0; k < 4; k++)
			m[12 + k] = (char)(fields >> (8 * k));
		while (m.size() % 8)
			m += '\0';
		return m + body;
	}

	std::string path_;
	int listen_ = -1;
	int stop_[2] = {-1, -1};
	std::atomic<int> hellos_{0};
	std::atomic<int> dropped_{0};
	std::thread serving_;
};
