// The sanitizers' options for the test programs, built in so that a test run stops at the first
// report wherever it is started from (ctest, a debugger, by hand); ASAN_OPTIONS, UBSAN_OPTIONS
// and TSAN_OPTIONS given at run time still override them. Read by the sanitizer runtimes
// before main.

extern "C" {
#if defined(__SANITIZE_ADDRESS__)
// intercept_tls_get_addr=0: LeakSanitizer otherwise crashes now and then at exit ("Tracer caught
// signal 11") walking the dynamic TLS of the dlopen'ed library (GCC 12, glibc 2.36).
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0"; }
// UBSan has no macro of its own; in these builds it comes with ASan.
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
#endif
}
