#ifndef PR1_MEMORY_CHECK_H
#define PR1_MEMORY_CHECK_H

#include <cstddef>
#include <cstdint>

#include "host/protocol.h"

// What a store host knows of the tool that checks its memory: a sanitizer
// build of it (AddressSanitizer with LeakSanitizer), valgrind's memcheck
// running it, or neither. With neither, every answer here is nothing.

// The tool that checks this process's memory.
tMemoryChecker memory_checker();

// The errors that valgrind has reported in this process so far; 0 without
// valgrind. A sanitizer stops the process at its first error instead.
unsigned memory_errorCount();

// Under valgrind, reports one memory error when any of the `size` bytes at
// `bytes` is uninitialised, then takes them all as initialised: an unset
// value of the store's counts once, where it is checked, and not again at
// each use the host makes of it. Without valgrind, does nothing.
void memory_checkDefined(const void* bytes, size_t size);

// What leaked since the last search (since the start of the process, at the
// first): searches for it now, leaving the tool's report on standard error,
// and answers its bytes and blocks, each at most INT32_MAX. Without a tool,
// or with one that found nothing, both are 0.
void memory_findLeaks(int32_t* bytes, int32_t* blocks);

#endif
