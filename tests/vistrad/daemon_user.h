#pragma once
// Started as root, vistrad drops to its own user "vistrd" (and group) when
// the machine has them, as an installed machine does. A root the test made
// as root (mkdtemp's folder is its maker's alone) would then be out of the
// daemon's reach: it would read no configuration and write no state, and a
// test would watch a camera that never ran. The root is handed to that user
// before each start (and a folder the test makes for the daemon to write
// in, when it makes it); files the test writes are readable by everyone.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// "" when the daemon will reach the path and what lies below, else why not.
inline std::string give_to_daemon_user(const std::string &path)
{
	if (geteuid() != 0 || !getpwnam("vistrd") || !getgrnam("vistrd"))
		return "";
	std::string cmd = "chown -R vistrd:vistrd '" + path + "'";
	if (system(cmd.c_str()) != 0)
		return "vistrad drops to vistrd, and '" + cmd + "' failed";
	return "";
}
