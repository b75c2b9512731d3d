#include "memory/sanitizer.h"

// LeakSanitizer's check, present only in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own name
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

bool sanitizer_active() {
    return __lsan_do_recoverable_leak_check != nullptr;
}

void sanitizer_checkLeaks() {
    if (sanitizer_active()) {
        __lsan_do_recoverable_leak_check();
    }
}
