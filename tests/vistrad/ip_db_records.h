#pragma once
// ip.db's records as a test reads them from the file's bytes: a 20-byte
// header, then 36-byte records of little-endian words (id, type, 1, stream,
// source, seconds, microseconds, value, size).

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

// The value of each record by {info id, stream id}.
inline std::map<std::pair<uint32_t, int32_t>, int32_t> ip_db_records(const std::string &db)
{
	std::map<std::pair<uint32_t, int32_t>, int32_t> values;
	auto word = [&](size_t at) {
		uint32_t w = 0;
		for (int i = 3; i >= 0; i--)
			w = w << 8 | (uint8_t)db[at + i];
		return w;
	};
	for (size_t at = 20; at + 36 <= db.size(); at += 36)
		values[{word(at), (int32_t)word(at + 12)}] = (int32_t)word(at + 28);
	return values;
}

// Stream 0's day flag (info-pool 23); -1 when there is none.
inline int ip_db_day_flag(const std::string &db)
{
	auto values = ip_db_records(db);
	auto it = values.find({23u, 0});
	return it == values.end() ? -1 : it->second;
}
