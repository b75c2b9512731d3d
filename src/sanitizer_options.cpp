// The sanitizers' defaults for a sanitizer build of the runner (linked in
// only then). A report ends the process that made it with a status that the
// runner's own 0, 1 and 2 can never be: a store host, whose waiting test
// then fails naming the sanitizer, or the runner itself, when the battery
// runs in it. Leaks are looked for by the runner itself, at the end of each
// store host and of the run, and reported without changing any status.
// Variables such as ASAN_OPTIONS still override each setting. The sanitizers
// read these before the program's own initialisation: plain literals only.

#include "memory/sanitizer.h"

static_assert(SANITIZER_EXIT_STATUS == 86, "the options below name the status");

extern "C" const char* __asan_default_options() {
    return "exitcode=86:detect_leaks=1:leak_check_at_exit=0";
}

extern "C" const char* __ubsan_default_options() {
    return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __lsan_default_options() {
    return "exitcode=86:leak_check_at_exit=0";
}
