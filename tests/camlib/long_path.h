// Paths of an exact length, for the root-prefix joins at the edges of
// their buffers.
#ifndef TESTS_CAMLIB_LONG_PATH_H
#define TESTS_CAMLIB_LONG_PATH_H

#include <sys/stat.h>

#include <algorithm>
#include <string>

// Makes directories under `base` down to a path of exactly `length`
// characters (components of at most 200; `length` at least two more than
// the base's) and returns it.
inline std::string deep_dir(const std::string &base, size_t length)
{
	std::string path = base;
	while (path.size() + 1 < length) {
		// Each step adds "/" and a component; a long remainder keeps room
		// for a last one of at least one character.
		size_t left = length - path.size();
		size_t n = left - 1 <= 200 ? left - 1 : std::min<size_t>(200, left - 3);
		path += "/" + std::string(n, 'd');
		mkdir(path.c_str(), 0755);
	}
	return path;
}

#endif
