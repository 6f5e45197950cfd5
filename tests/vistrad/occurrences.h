#pragma once
// How often a text holds a part: for lines that a log must hold once, or
// not once per try.

#include <stddef.h>

#include <string>

inline size_t occurrences(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
		n++;
	return n;
}
