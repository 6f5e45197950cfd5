// What the kernel's end of the camera library's netlink channel sends,
// through the function the library's "netlink_loop" hands every received
// datagram to: commands are run and answered, responses taken note of, and
// anything else refused, whatever the datagram's length or fields.
//
// Input: datagrams separated by "NLMSG"; each is handed over as received.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>

#include "cl_customerloop.h"
#include "cl_log.h"
#include "cl_netlink.h"
#include "fuzz_root.h"

namespace
{

void quiet(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	cl_set_log_fn(quiet);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (const std::string &d : fuzz::split(data, size, "NLMSG")) {
		// A copy of the datagram's own size, so that a read past it shows.
		uint8_t *copy = new uint8_t[d.size() ? d.size() : 1];
		std::copy(d.begin(), d.end(), copy);
		cl_netlink_handle(copy, d.size());
		delete[] copy;
	}
	// The next input starts from a library that is not running its 3A.
	uint32_t state = 0;
	if (cl_customerloop_get_cl_state(&state) == 0 && state == CL_STATE_STARTED)
		cl_customerloop_stop_aaa();
	return 0;
}
