// The key-file settings store over any key file: the daemon's table-driven
// reader of typed settings with optional keys and counted groups, loaded
// strictly and then again with override, and looked up afterwards. The
// descriptors are those of the store's own tests.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "core/prodconf_startup.h"
#include "core/settings_store.h"
#include "fuzz_root.h"

namespace
{

fuzz::Root *root;

const settings_descriptor descriptors[] = {
    {"A", "n", SETTINGS_INT, 0, "B"},      {"A", "name", SETTINGS_TEXT, 0, nullptr},
    {"B", "x", SETTINGS_INT, 0, nullptr},  {"B", "flag", SETTINGS_BOOL, 1, nullptr},
    {"C", "y", SETTINGS_INT, 0, nullptr},  {"C", "m", SETTINGS_INT, 1, "D"},
    {"D", "t", SETTINGS_TEXT, 1, nullptr}, {"D", "on", SETTINGS_BOOL, 0, nullptr},
};
const uint32_t descriptor_count = sizeof(descriptors) / sizeof(descriptors[0]);

void quiet(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	static fuzz::Root r("fuzz-settings");
	root = &r;
	prodconf_startup_set_syslog(quiet);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	root->write("/settings.conf", data, size);
	const std::string path = root->at("/settings.conf");
	settings_store_create();
	settings_store_load(path.c_str(), descriptors, descriptor_count, 0);
	settings_store_load(path.c_str(), descriptors, descriptor_count, 1);
	const char *text = nullptr;
	int32_t number = 0;
	int flag = 0;
	settings_store_get_string("name", "A", &text);
	settings_store_get_int("n", "A", &number);
	for (int i = 0; i < 4; i++) {
		std::string group = "B." + std::to_string(i);
		settings_store_get_int("x", group.c_str(), &number);
		settings_store_get_bool("flag", group.c_str(), &flag);
		group = "D." + std::to_string(i);
		settings_store_get_string("t", group.c_str(), &text);
	}
	settings_store_free();
	return 0;
}
