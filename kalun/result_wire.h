// The answers of the result channel as D-Bus wire bytes: method calls that
// expect no reply, with the header fields the bus library writes for the
// same message (path, interface, member, destination, signature, and the
// descriptor count when there are descriptors). The session writes these
// bytes to the channel itself, so that an answer the socket cannot take
// now is kept and written later without ever waiting on the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kalun/sdbus/message.h"

namespace kalun::resultwire
{

// Large enough for every "tis" result but those with long texts.
constexpr size_t kMaxMessage = 512;
// The protocol's limit for one message.
constexpr size_t kMaxMessageSize = size_t(128) << 20;

// The message in host byte order, or 0 when it does not fit the capacity
// or the text is no D-Bus string (a NUL inside, not UTF-8).
size_t encodeTagResult(uint8_t *out, size_t capacity, uint32_t serial, const char *member, uint64_t tag,
                       int32_t code, const std::string &text);

// What D-Bus takes as a string: UTF-8 without NUL bytes, overlong forms,
// surrogates or code points beyond U+10FFFF.
bool isBusString(const std::string &text);

// The body of a message, aligned as from the start of a message (a body
// always starts at a multiple of 8). Descriptors are written as indices
// into fds(), which the writer of the message passes beside the bytes.
class Body
{
      public:
	void append(uint8_t v)
	{
		put(&v, 1);
	}
	void append(int32_t v)
	{
		value(v);
	}
	void append(uint32_t v)
	{
		value(v);
	}
	void append(int64_t v)
	{
		value(v);
	}
	void append(uint64_t v)
	{
		value(v);
	}
	void append(const std::string &v);
	void append(const sdbus::UnixFd &v);
	template <typename T> void append(const std::vector<T> &values)
	{
		align(4);
		const size_t lengthAt = bytes_.size();
		value(uint32_t{0});
		align(alignment(static_cast<const T *>(nullptr)));
		const size_t start = bytes_.size();
		for (const T &v : values)
			append(v);
		patchLength(lengthAt, bytes_.size() - start);
	}
	template <typename... Ts> void append(const std::tuple<Ts...> &value)
	{
		align(8);
		std::apply([this](const auto &...fields) { (append(fields), ...); }, value);
	}

	bool ok() const
	{
		return ok_;
	}
	const std::vector<uint8_t> &bytes() const
	{
		return bytes_;
	}
	const std::vector<int> &fds() const
	{
		return fds_;
	}

      private:
	template <typename T> static size_t alignment(const T *)
	{
		return sizeof(T);
	}
	static size_t alignment(const std::string *)
	{
		return 4;
	}
	static size_t alignment(const sdbus::UnixFd *)
	{
		return 4;
	}
	template <typename T> static size_t alignment(const std::vector<T> *)
	{
		return 4;
	}
	template <typename... Ts> static size_t alignment(const std::tuple<Ts...> *)
	{
		return 8;
	}
	template <typename T> void value(T v)
	{
		align(sizeof v);
		put(&v, sizeof v);
	}
	void align(size_t to);
	void put(const void *bytes, size_t n);
	void patchLength(size_t at, size_t length);

	std::vector<uint8_t> bytes_;
	std::vector<int> fds_;
	bool ok_ = true;
};

// A whole message; empty bytes when a text is no D-Bus string or the
// message would be larger than the protocol allows.
struct Encoded {
	std::vector<uint8_t> bytes;
	std::vector<int> fds; // the values' descriptors, not owned, in index order
};
Encoded encodeMessage(uint32_t serial, const char *member, const std::string &signature, const Body &body);

template <typename... Ts>
Encoded encodeResult(uint32_t serial, const std::string &member, const Ts &...values)
{
	Body body;
	(body.append(values), ...);
	return encodeMessage(serial, member.c_str(), sdbus::signatureOf<Ts...>(), body);
}

} // namespace kalun::resultwire
