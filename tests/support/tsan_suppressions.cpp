// Linked into every program of a ThreadSanitizer build: what it
// reports inside outside libraries that are not built with it.
extern "C" const char *__tsan_default_suppressions()
{
	// libstdc++ is not instrumented: the reference counts of an
	// exception_ptr and of a standard exception's message are atomics it
	// keeps out of sight, so the thread that drops the last copy seems to
	// race with the one that read the exception before.
	//
	// GLib and GIO are not instrumented either: their locks are futexes
	// the sanitizer never sees, so the memory their threads (the bus
	// library's "gdbus" worker) hand each other through malloc, free,
	// memset and socket calls seems to race. Their own calls only: what our
	// code does on those threads is still checked. GObject takes GLib's
	// recursive locks, which GLib releases: both or neither.
	return "race:std::__exception_ptr::exception_ptr::_M_release\n"
	       "race:std::runtime_error::~runtime_error\n"
	       "called_from_lib:libglib-2.0.so\n"
	       "called_from_lib:libgio-2.0.so\n"
	       "called_from_lib:libgobject-2.0.so\n";
}
