/*
 * Builds D-Bus method-call messages by hand. writeHeader lays out the fixed header and the header
 * fields through a Writer over a fixed buffer. encodeMessage then joins them to a Body built
 * beforehand, while encodeTagResult writes a tag, code and text body straight after them. Writer
 * and Body record a failure instead of throwing, so an overrun, a size limit or a text that is not
 * a bus string ends in an empty Encoded or a returned 0.
 */
#include "kalun/result_wire.h"

#include <cstring>

namespace kalun::resultwire
{

namespace
{

constexpr const char *kDestination = "com.tovi.Kalun1";
constexpr const char *kPath = "/";
constexpr const char *kInterface = "com.tovi.Kalun1";

constexpr uint8_t kMethodCall = 1;
constexpr uint8_t kNoReplyExpected = 1;
constexpr uint8_t kProtocolVersion = 1;
constexpr uint8_t kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldDestination = 6,
                  kFieldSignature = 8, kFieldUnixFds = 9;
// The protocol's limit for one array.
constexpr size_t kMaxArraySize = size_t(64) << 20;

// Appends in host order; refuses to run past the capacity.
class Writer
{
      public:
	Writer(uint8_t *out, size_t capacity) : out_(out), capacity_(capacity) {}

	void align(size_t to)
	{
		while (ok_ && size_ % to != 0)
			put("\0", 1);
	}
	void put(const void *bytes, size_t n)
	{
		// size_ never exceeds capacity_, so the subtraction cannot wrap; once a put fails, every
		// later write is ignored.
		if (!ok_ || n > capacity_ - size_) {
			ok_ = false;
			return;
		}
		memcpy(out_ + size_, bytes, n);
		size_ += n;
	}
	template <typename T> void value(T v)
	{
		align(sizeof v);
		put(&v, sizeof v);
	}
	void string(const char *s, size_t n)
	{
		value(static_cast<uint32_t>(n));
		// n + 1 copies the terminating NUL, which the length prefix does not count.
		put(s, n + 1);
	}
	// A header field: its code, a variant of one basic type, the value.
	void field(uint8_t code, char type, const char *s)
	{
		align(8);
		// The head holds the code, a signature length of 1, the one-letter type and its NUL. For
		// example, the path field at 16 takes bytes 16 to 20, its length 20 to 24, and "/" with
		// its NUL 24 to 26; the next field then pads to 32.
		const uint8_t head[4] = {code, 1, static_cast<uint8_t>(type), 0};
		put(head, sizeof head);
		const size_t n = strlen(s);
		if (type == 'g') {
			// A signature carries a one-byte length; encodeMessage refuses signatures over 255
			// bytes before they get here.
			const uint8_t length = static_cast<uint8_t>(n);
			put(&length, 1);
			put(s, n + 1);
		} else {
			string(s, n);
		}
	}
	void field(uint8_t code, uint32_t v)
	{
		align(8);
		const uint8_t head[4] = {code, 1, 'u', 0};
		put(head, sizeof head);
		value(v);
	}
	void patch32(size_t at, uint32_t v)
	{
		if (ok_)
			memcpy(out_ + at, &v, sizeof v);
	}
	size_t size() const
	{
		return ok_ ? size_ : 0;
	}

      private:
	uint8_t *out_;
	size_t capacity_;
	size_t size_ = 0;
	bool ok_ = true;
};

// What D-Bus takes as a string: UTF-8 without overlong forms, surrogates
// or code points beyond U+10FFFF. A text the bus library would refuse to
// append must not reach the client through the direct road either.
bool validUtf8(const std::string &text)
{
	const auto *p = reinterpret_cast<const uint8_t *>(text.data());
	const uint8_t *end = p + text.size();
	while (p < end) {
		const uint8_t c = *p++;
		if (c < 0x80)
			continue;
		int more;
		uint32_t cp, least;
		if ((c & 0xE0) == 0xC0) {
			more = 1, cp = c & 0x1F, least = 0x80;
		} else if ((c & 0xF0) == 0xE0) {
			more = 2, cp = c & 0x0F, least = 0x800;
		} else if ((c & 0xF8) == 0xF0) {
			more = 3, cp = c & 0x07, least = 0x10000;
		} else {
			return false;
		}
		if (end - p < more)
			return false;
		for (int i = 0; i < more; ++i, ++p) {
			if ((*p & 0xC0) != 0x80)
				return false;
			// For example, E2 82 AC builds cp as 0x02, then 0x82, then 0x20AC, which is at least
			// 0x800 and passes; C0 80 yields 0, below 0x80, and is refused as overlong.
			cp = (cp << 6) | (*p & 0x3F);
		}
		if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
			return false;
	}
	return true;
}

// The fixed part and the header fields; the caller patches the body length
// at 4. Returns the end of the header fields (0 when it did not fit).
size_t writeHeader(Writer &w, uint32_t serial, const char *member, const char *signature, uint32_t fds)
{
	// The byte-order mark is 'l' for little-endian and 'B' for big-endian, matching the host-order
	// values Writer appends.
	const uint8_t fixed[4] = {static_cast<uint8_t>(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'l' : 'B'),
	                          kMethodCall, kNoReplyExpected, kProtocolVersion};
	w.put(fixed, sizeof fixed);
	w.value(uint32_t{0}); // body length, patched by the caller
	w.value(serial);
	w.value(uint32_t{0}); // header field array length, patched below
	const size_t fieldsStart = 16;
	w.field(kFieldPath, 'o', kPath);
	w.field(kFieldInterface, 's', kInterface);
	w.field(kFieldMember, 's', member);
	w.field(kFieldDestination, 's', kDestination);
	w.field(kFieldSignature, 'g', signature);
	if (fds > 0)
		w.field(kFieldUnixFds, fds);
	const size_t fieldsEnd = w.size();
	// The field array length excludes the padding after the last field, which align(8) adds next.
	w.patch32(12, static_cast<uint32_t>(fieldsEnd - fieldsStart));
	w.align(8);
	return fieldsEnd;
}

} // namespace

bool isBusString(const std::string &text)
{
	// The length must fit the 32-bit prefix, and the text must hold no NUL, since the wire form
	// ends each string with one.
	return text.size() <= UINT32_MAX && text.find('\0') == std::string::npos && validUtf8(text);
}

void Body::align(size_t to)
{
	while (ok_ && bytes_.size() % to != 0)
		bytes_.push_back(0);
}

void Body::put(const void *bytes, size_t n)
{
	if (!ok_)
		return;
	if (n > kMaxMessageSize - bytes_.size()) {
		ok_ = false;
		return;
	}
	const auto *p = static_cast<const uint8_t *>(bytes);
	bytes_.insert(bytes_.end(), p, p + n);
}

void Body::patchLength(size_t at, size_t length)
{
	if (!ok_)
		return;
	// A length over the protocol's array limit marks the body failed instead of being patched in.
	if (length > kMaxArraySize) {
		ok_ = false;
		return;
	}
	const uint32_t v = static_cast<uint32_t>(length);
	memcpy(bytes_.data() + at, &v, sizeof v);
}

void Body::append(const std::string &v)
{
	if (!isBusString(v)) {
		ok_ = false;
		return;
	}
	value(static_cast<uint32_t>(v.size()));
	put(v.c_str(), v.size() + 1);
}

void Body::append(const sdbus::UnixFd &v)
{
	// The body holds the fd's index into the list that travels beside the bytes, not the fd
	// itself.
	value(static_cast<uint32_t>(fds_.size()));
	fds_.push_back(v.fd);
}

Encoded encodeMessage(uint32_t serial, const char *member, const std::string &signature, const Body &body)
{
	Encoded out;
	// A failed body, a signature too long for its one-byte length or a body too large for the
	// 32-bit length yields an empty Encoded.
	if (!body.ok() || signature.size() > 255 || body.bytes().size() > UINT32_MAX)
		return out;
	uint8_t header[kMaxMessage];
	Writer w(header, sizeof header);
	if (writeHeader(w, serial, member, signature.c_str(), static_cast<uint32_t>(body.fds().size())) ==
	        0 ||
	    w.size() == 0)
		return out;
	w.patch32(4, static_cast<uint32_t>(body.bytes().size()));
	if (w.size() + body.bytes().size() > kMaxMessageSize)
		return out;
	out.bytes.reserve(w.size() + body.bytes().size());
	out.bytes.assign(header, header + w.size());
	out.bytes.insert(out.bytes.end(), body.bytes().begin(), body.bytes().end());
	out.fds = body.fds();
	return out;
}

size_t encodeTagResult(uint8_t *out, size_t capacity, uint32_t serial, const char *member, uint64_t tag,
                       int32_t code, const std::string &text)
{
	if (!isBusString(text))
		return 0;
	Writer w(out, capacity);
	if (writeHeader(w, serial, member, "tis", 0) == 0)
		return 0;
	const size_t bodyStart = w.size();
	w.value(tag);
	w.value(code);
	w.string(text.data(), text.size());
	const size_t end = w.size();
	// Either value being 0 means the header or the body did not fit the caller's capacity.
	if (end == 0 || bodyStart == 0)
		return 0;
	// The body length counts from the 8-aligned start of the body.
	w.patch32(4, static_cast<uint32_t>(end - bodyStart));
	return end;
}

} // namespace kalun::resultwire
