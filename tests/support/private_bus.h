// A private D-Bus bus daemon for tests: it stands in for the system bus.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace testsupport
{

// The test configuration, tests/dbus/system.conf.
const char *private_bus_config();

// Starts dbus-daemon with tests/dbus/system.conf and points
// DBUS_SYSTEM_BUS_ADDRESS (and DBUS_SESSION_BUS_ADDRESS) at it, so both GDBus
// and sd-bus connect there. It listens at "bus" in a folder of its own
// (/tmp/private-bus-XXXXXX), whatever the configuration's <listen> says.
// The daemon is killed when the object goes, and its folder removed.
class PrivateBus
{
      public:
	PrivateBus();
	// With a configuration of the test's own (one that includes
	// tests/dbus/system.conf, say, and adds a service folder).
	explicit PrivateBus(const std::string &config_file);
	~PrivateBus();
	PrivateBus(const PrivateBus &) = delete;
	PrivateBus &operator=(const PrivateBus &) = delete;

	const std::string &address() const
	{
		return address_;
	}
	pid_t pid() const
	{
		return pid_;
	}

      private:
	std::string address_;
	std::string dir_;
	std::string old_system_;
	std::string old_session_;
	bool had_system_ = false;
	bool had_session_ = false;
	pid_t pid_ = -1;
};

// One private bus for the whole test program.
class PrivateBusEnvironment : public ::testing::Environment
{
      public:
	void SetUp() override;
	void TearDown() override;
	const PrivateBus *bus() const
	{
		return bus_;
	}

      private:
	PrivateBus *bus_ = nullptr;
};

} // namespace testsupport
