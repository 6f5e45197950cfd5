// Reads a fuzz input front to back; what runs past its end reads as zeros
// or comes short, never out of the input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace fuzz
{

struct Cursor {
	const uint8_t *p;
	size_t left;

	uint8_t byte()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	// Up to n bytes from here, consumed; n becomes how many there were.
	const uint8_t *take_up_to(size_t &n)
	{
		if (n > left)
			n = left;
		const uint8_t *at = p;
		p += n;
		left -= n;
		return at;
	}
	// Exactly n bytes into dst, or nothing consumed and false.
	bool take(void *dst, size_t n)
	{
		if (left < n)
			return false;
		memcpy(dst, take_up_to(n), n);
		return true;
	}
	// A string of a length byte's size, shorter at the end of the input.
	std::string bytes()
	{
		size_t n = byte();
		const uint8_t *at = take_up_to(n);
		return std::string(reinterpret_cast<const char *>(at), n);
	}
};

} // namespace fuzz
