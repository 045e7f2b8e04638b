// Sanitized builds only: the programs' defaults for AddressSanitizer. Its
// leak check runs at exit and stops the process's threads by tracing them
// from a thread of its own, which a confined process may not do (clone,
// ptrace); the unit tests check for leaks instead.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
