// The simulated kernel's end of the 3A control channel: each socket of the
// protocol is backed by a socketpair, and the peer answers on the other end
// from the client's own send, so no thread of its own is needed.
#include "qvd_netlink.h"
#include "sim_lock.h"
#include "simsoc.h"
#include "simsoc_netlink.h"

#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <map>
#include <mutex>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// One state for all sockets; mu guards every field. client is the end whose connect succeeded and
// the one kernel commands go to. awaited, awaiting and reply carry the handshake between
// simsoc_netlink_command and handle.
struct Peer {
	SimLock mu;
	std::condition_variable_any replied;
	std::map<simsoc_file *, int> ends; // client socket to the kernel's end
	int client = -1;                   // the kernel's end of the connected socket
	uint8_t connect_status = 0;
	int disconnect_status = 0; // -1: no answer
	// The reply awaited by simsoc_netlink_command.
	uint32_t awaited = 0;
	bool awaiting = false;
	int reply = -1;
	std::vector<uint8_t> last;
};

Peer &peer()
{
	static Peer *p = new Peer;
	return *p;
}

void log_message(const char *dir, const qvd_netlink_message &m)
{
	simsoc_log("netlink: %s cmd 0x%x status %u origin %u response %u", dir, m.command, m.status, m.origin,
	           m.response);
}

// Under the lock.
int send_to(int end, const qvd_netlink_message &m)
{
	// A fixed-size frame: a length word at the start, the message after the header, and zeros
	// elsewhere.
	uint8_t buf[QVD_NETLINK_MSG_SIZE] = {};
	uint32_t len = QVD_NETLINK_MSG_SIZE;
	memcpy(buf, &len, sizeof len);
	memcpy(buf + QVD_NETLINK_HEADER_SIZE, &m, sizeof m);
	log_message("->", m);
	// MSG_NOSIGNAL turns a closed client into an error instead of SIGPIPE; only a full send counts
	// as success.
	return send(end, buf, sizeof buf, MSG_NOSIGNAL) == (ssize_t)sizeof buf ? 0 : -1;
}

int nl_open(simsoc_file *f)
{
	int sv[2];
	// The client's file is backed by sv[0] and the model keeps sv[1], so anything sent on sv[1] is
	// read by the client.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
		return -errno;
	f->backing_fd = sv[0];
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	p.ends[f] = sv[1];
	return 0;
}

void nl_release(simsoc_file *f)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	auto it = p.ends.find(f);
	if (it == p.ends.end())
		return;
	// Releasing the connected socket stops kernel commands until another socket connects.
	if (p.client == it->second)
		p.client = -1;
	close(it->second);
	p.ends.erase(it);
}

// Under the lock: a connection request or a reply to a kernel command.
void handle(Peer &p, int end, const qvd_netlink_message &m)
{
	// A client's reply to a kernel command wakes the waiter only when that command is awaited; a
	// late or stray reply is dropped.
	if (m.origin == 1 && m.response == 1) {
		if (p.awaiting && m.command == p.awaited) {
			p.reply = m.status;
			p.awaiting = false;
			p.replied.notify_all();
		}
		return;
	}
	if (m.origin != 0 || m.response != 0)
		return;
	qvd_netlink_message r = {};
	r.command = m.command;
	r.response = 1;
	// Only status 0 makes this end the client, replacing any earlier client.
	if (m.command == QVD_NETLINK_CONNECT) {
		r.status = p.connect_status;
		if (r.status == 0)
			p.client = end;
	} else if (m.command == QVD_NETLINK_DISCONNECT) {
		if (p.client == end)
			p.client = -1;
		// A negative disconnect status sends no reply, but the client has already been cleared.
		if (p.disconnect_status < 0)
			return;
		r.status = (uint8_t)p.disconnect_status;
	} else {
		r.status = 1;
	}
	send_to(end, r);
}

ssize_t nl_sendmsg(simsoc_file *f, const struct msghdr *msg, int)
{
	// The iovecs are joined into one buffer, and its whole length is returned even when the
	// message is short or ignored.
	std::vector<uint8_t> buf;
	for (size_t i = 0; i < msg->msg_iovlen; i++) {
		const uint8_t *b = static_cast<const uint8_t *>(msg->msg_iov[i].iov_base);
		buf.insert(buf.end(), b, b + msg->msg_iov[i].iov_len);
	}
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	p.last = buf;
	// Anything shorter than the header plus 16 bytes is logged and goes no further, though it is
	// still kept as last.
	if (buf.size() < QVD_NETLINK_HEADER_SIZE + 16) {
		simsoc_log("netlink: <- short message of %zu bytes", buf.size());
		return (ssize_t)buf.size();
	}
	qvd_netlink_message m = {};
	// At most one message is copied; a short tail leaves the rest zero.
	memcpy(&m, buf.data() + QVD_NETLINK_HEADER_SIZE,
	       std::min(sizeof m, buf.size() - QVD_NETLINK_HEADER_SIZE));
	log_message("<-", m);
	auto it = p.ends.find(f);
	if (it != p.ends.end())
		handle(p, it->second, m);
	return (ssize_t)buf.size();
}

const simsoc_model_ops netlink_ops = {
    .name = "qvd-netlink",
    .open = nl_open,
    .release = nl_release,
    .sendmsg = nl_sendmsg,
};

__attribute__((constructor)) void netlink_register()
{
	simsoc_register_socket(AF_NETLINK, QVD_NETLINK_PROTOCOL, &netlink_ops, nullptr);
}

} // namespace

extern "C" void simsoc_netlink_set_answer(int connect_status, int disconnect_status)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	p.connect_status = (uint8_t)connect_status;
	p.disconnect_status = disconnect_status;
}

extern "C" int simsoc_netlink_connected(void)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	return p.client >= 0;
}

// Returns the client's reply status, -1 with no client or on a failed send, and -2 on timeout.
// awaiting is set under the lock before sending, and handle runs from the client's sendmsg under
// the same lock, so the reply cannot slip in before the wait. One command is awaited at a time.
extern "C" int simsoc_netlink_command(uint32_t command, int timeout_ms)
{
	Peer &p = peer();
	std::unique_lock<SimLock> lk(p.mu);
	if (p.client < 0) {
		simsoc_log("netlink: no client for cmd 0x%x", command);
		return -1;
	}
	qvd_netlink_message m = {};
	m.command = command;
	m.origin = 1;
	p.awaited = command;
	p.awaiting = true;
	if (send_to(p.client, m) < 0) {
		p.awaiting = false;
		return -1;
	}
	// The predicate covers spurious wakeups; clearing awaiting on timeout makes a late reply be
	// dropped.
	if (!p.replied.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !p.awaiting; })) {
		p.awaiting = false;
		simsoc_log("netlink: no reply to cmd 0x%x", command);
		return -2;
	}
	return p.reply;
}

extern "C" int simsoc_netlink_send_raw(const void *payload, size_t len)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	// The payload is copied from the start of a zeroed message, so bytes past len are zero.
	if (p.client < 0 || len > QVD_NETLINK_PAYLOAD_SIZE)
		return -1;
	qvd_netlink_message m = {};
	memcpy(&m, payload, len);
	return send_to(p.client, m);
}

extern "C" size_t simsoc_netlink_last_received(void *buf, size_t len)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	size_t n = std::min(len, p.last.size());
	if (n)
		memcpy(buf, p.last.data(), n);
	// Returns the full stored size even when fewer bytes fit into buf.
	return p.last.size();
}

extern "C" void simsoc_netlink_hangup(void)
{
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	// The ends are shut down but stay open and mapped until their sockets are released.
	for (auto &e : p.ends)
		shutdown(e.second, SHUT_RDWR);
	p.client = -1;
}

extern "C" void simsoc_netlink_reset(void)
{
	// The socket ends and the map are left as they are; only answers, the client and the last
	// message are cleared.
	Peer &p = peer();
	std::lock_guard<SimLock> lk(p.mu);
	p.connect_status = 0;
	p.disconnect_status = 0;
	p.client = -1;
	p.awaiting = false;
	p.last.clear();
}
