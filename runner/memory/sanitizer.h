#ifndef PR1_MEMORY_SANITIZER_H
#define PR1_MEMORY_SANITIZER_H

// What the runner knows of the sanitizers it may be built with (the check
// preset: AddressSanitizer and UBSan, with src/sanitizer_options.cpp).

// The status with which a sanitizer ends a process of such a build after its
// report: none of the runner's own.
inline constexpr int SANITIZER_EXIT_STATUS = 86;

// Whether this process is a sanitizer build.
bool sanitizer_active();

// Looks for leaks in a sanitizer build, printing a report on standard error;
// changes no status. Does nothing in any other build.
void sanitizer_checkLeaks();

#endif
