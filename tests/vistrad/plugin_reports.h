#pragma once
// What the test plug-ins (tests/vistrad/plugins/) report goes to the terminal
// only, through plugin_report() (plugins/terminal_report.h): a line a frame
// or a record would flood the system log, whose stand-in on the camera is a
// slow console. Only a plug-in's error lines (debug_output(DEBUG_ERROR, ...),
// "loop: camera library not started" say) go through the daemon's log, and
// so to the system log at LOG_ERR.
#include <stdlib.h>
#include <syslog.h>

#include <sstream>
#include <string>
#include <vector>

// The start of every report line of a test plug-in, as its source writes
// it. A new plug-in (or a new prefix) is added here, and every process test
// of the daemon holds it to the rule at once.
inline const std::vector<std::string> &plugin_report_prefixes()
{
	static const std::vector<std::string> prefixes = {
	    "demo: ",  // moxel_demo.cpp (and demo_summary.cpp's lines through it)
	    "dn: ",    // moxel_daynight.cpp
	    "loop: ",  // moxel_loop.cpp
	    "wdr: ",   // moxel_wdr.cpp
	    "moxel: ", // moxel_daemon.cpp
	};
	return prefixes;
}

// The report lines of a test plug-in in a system log written as the
// simulated SoC writes it (SIMSOC_SYSLOG: "<priority> <text>" a line): lines
// whose text starts with a plug-in's prefix at any priority but LOG_ERR,
// each as it stands in the log; "" when there is none. A line without a
// priority of its own (the rest of a message that held a line break) has
// the one before it.
inline std::string plugin_reports_in(const std::string &log)
{
	std::istringstream lines(log);
	std::string line, found;
	long priority = -1;
	while (std::getline(lines, line)) {
		std::string text = line;
		size_t digits = line.find_first_not_of("0123456789");
		if (digits > 0 && digits != std::string::npos && line[digits] == ' ') {
			priority = strtol(line.c_str(), nullptr, 10);
			text = line.substr(digits + 1);
		}
		if (priority == LOG_ERR)
			continue;
		for (const std::string &prefix : plugin_report_prefixes())
			if (text.compare(0, prefix.size(), prefix) == 0) {
				found += line + "\n";
				break;
			}
	}
	return found;
}

// What a test says when the system log at path holds such lines: the first
// few of them, and how many there are.
inline std::string plugin_reports_message(const std::string &path, const std::string &found)
{
	size_t count = 0, shown_end = 0;
	for (size_t at = 0; at < found.size(); at = found.find('\n', at) + 1) {
		if (++count <= 5)
			shown_end = found.find('\n', at) + 1;
	}
	std::string text = "the system log " + path + " holds " + std::to_string(count) +
	                   " report line(s) of a test plug-in; a plug-in reports to the terminal "
	                   "(plugin_report(), tests/vistrad/plugins/terminal_report.h), not "
	                   "through debug_output() below DEBUG_ERROR:\n" +
	                   found.substr(0, shown_end);
	if (count > 5)
		text += "...\n";
	return text;
}
