#pragma once
// ip.db as a test reads it back, and a stand-in file that any write of the
// store would replace: while the stand-in stays, nothing was written. Both
// wait first for what the store's writer was handed.

#include <glib.h>
#include <stdint.h>

#include "core/flash_writer.h"
#include "ip_db_records.h"

#include <map>
#include <string>
#include <utility>

inline std::string ip_db_path(const std::string &root)
{
	return root + "/etc/dynamic/vistrad/ip.db";
}

// The file's bytes, or "<missing>".
inline std::string ip_db_bytes(const std::string &root)
{
	flash_writers_settle(30000);
	gchar *text = nullptr;
	gsize length = 0;
	if (!g_file_get_contents(ip_db_path(root).c_str(), &text, &length, nullptr))
		return "<missing>";
	std::string s(text, length);
	g_free(text);
	return s;
}

// The value of each record by {info id, stream id}.
inline std::map<std::pair<uint32_t, int32_t>, int32_t> ip_db_values(const std::string &root)
{
	return ip_db_records(ip_db_bytes(root));
}

inline const char *ip_db_stand_in()
{
	return "stand-in";
}

inline void ip_db_put_stand_in(const std::string &root)
{
	flash_writers_settle(30000);
	g_file_set_contents(ip_db_path(root).c_str(), ip_db_stand_in(), -1, nullptr);
}

inline bool ip_db_untouched(const std::string &root)
{
	return ip_db_bytes(root) == ip_db_stand_in();
}
