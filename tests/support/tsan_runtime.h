#pragma once
// The ThreadSanitizer runtime this program runs with: it must come before
// an instrumented library that is preloaded into a child, or that library's
// constructors call into a runtime not yet set up. Empty in other builds.

#include <link.h>
#include <string.h>

#include <string>

inline std::string tsan_runtime()
{
	std::string found;
#ifdef __SANITIZE_THREAD__
	dl_iterate_phdr(
	    [](dl_phdr_info *info, size_t, void *data) {
		    if (info->dlpi_name && strstr(info->dlpi_name, "libtsan"))
			    *static_cast<std::string *>(data) = info->dlpi_name;
		    return 0;
	    },
	    &found);
#endif
	return found;
}

// The preload list for a child: the runtime first when there is one.
inline std::string with_tsan_runtime(const std::string &preload)
{
	const std::string runtime = tsan_runtime();
	return runtime.empty() ? preload : runtime + " " + preload;
}
