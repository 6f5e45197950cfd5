// Linked into every test program of a ThreadSanitizer build: what it
// reports inside outside libraries that are not built with it.
extern "C" const char *__tsan_default_suppressions()
{
	// libstdc++ is not instrumented: the reference counts of an
	// exception_ptr and of a standard exception's message are atomics it
	// keeps out of sight, so the thread that drops the last copy seems to
	// race with the one that read the exception before.
	return "race:std::__exception_ptr::exception_ptr::_M_release\n"
	       "race:std::runtime_error::~runtime_error\n";
}
