// Linked into every program of an AddressSanitizer build (tests, daemons,
// tools): outside libraries that keep memory for the life of the process are
// not this project's leaks. The inference runtime registers an exit handler
// that keeps a few bytes it never frees.
extern "C" const char *__lsan_default_suppressions()
{
	return "leak:libtensorflow-lite.so\n";
}

// Quiet about the suppressions it used: tools whose standard error a test
// reads word for word would otherwise end with the sanitizer's table.
extern "C" const char *__lsan_default_options()
{
	return "print_suppressions=0";
}
