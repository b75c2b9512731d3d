#include "memory/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "memory/sanitizer.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PR1_HAVE_VALGRIND 1
#else
#define PR1_HAVE_VALGRIND 0
#endif

// LeakSanitizer's search, present only in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own name
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

int32_t clamped(unsigned long long count) {
    return static_cast<int32_t>(std::min<unsigned long long>(count, INT32_MAX));
}

// The whole of the file `fd`, from its start.
std::string contentOf(int fd) {
    std::string content;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        content.append(chunk, static_cast<size_t>(got));
    }
    return content;
}

void writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t now = write(fd, bytes.data() + written, bytes.size() - written);
        if (now <= 0) {
            return;
        }
        written += static_cast<size_t>(now);
    }
}

// LeakSanitizer reports every leak that it finds, also those of an earlier
// search, and tells its counts only in its report's summary line, such as
// "SUMMARY: AddressSanitizer: 138 byte(s) leaked in 9 allocation(s)." Its
// report is therefore written to a file that stands in for standard error
// while it searches, then copied to standard error as it was.
void sanitizerLeaks(int32_t* bytes, int32_t* blocks) {
    fflush(stderr);
    int report = memfd_create("leak-report", MFD_CLOEXEC);
    int standardError = dup(STDERR_FILENO);
    if (report < 0 || standardError < 0 || dup2(report, STDERR_FILENO) < 0) {
        // No stand-in: the report goes where it always goes, without counts.
        if (report >= 0) {
            close(report);
        }
        if (standardError >= 0) {
            close(standardError);
        }
        __lsan_do_recoverable_leak_check();
        return;
    }
    __lsan_do_recoverable_leak_check();
    dup2(standardError, STDERR_FILENO);
    close(standardError);
    std::string said = contentOf(report);
    close(report);
    writeAll(STDERR_FILENO, said);

    static const char summary[] = " byte(s) leaked in ";
    size_t at = said.find(summary);
    size_t line = at == std::string::npos ? at : said.rfind(' ', at - 1);
    unsigned long long leakedBytes = 0;
    unsigned long long leakedBlocks = 0;
    if (line != std::string::npos &&
        sscanf(said.c_str() + line, " %llu byte(s) leaked in %llu allocation(s)", &leakedBytes,
               &leakedBlocks) == 2) {
        *bytes = clamped(leakedBytes);
        *blocks = clamped(leakedBlocks);
    }
}

#if PR1_HAVE_VALGRIND
// memcheck counts every leak of its last search; what leaked since the
// search before is the difference, and its report shows only that. The
// search looks for lost blocks alone, whatever leak kinds memcheck was told
// to show: what is still reachable is the host's own (its request buffer).
void valgrindLeaks(int32_t* bytes, int32_t* blocks) {
    static unsigned long previousBytes = 0;
    static unsigned long previousBlocks = 0;
    unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
    unsigned long leakedBlocks = 0, dubiousBlocks = 0, reachableBlocks = 0, suppressedBlocks = 0;
    VALGRIND_MONITOR_COMMAND("leak_check full kinds definite,indirect increased");
    VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
    VALGRIND_COUNT_LEAK_BLOCKS(leakedBlocks, dubiousBlocks, reachableBlocks, suppressedBlocks);
    // Only what is lost for certain counts; memcheck's report shows the rest.
    (void)dubious, (void)reachable, (void)suppressed;
    (void)dubiousBlocks, (void)reachableBlocks, (void)suppressedBlocks;
    *bytes = clamped(leaked > previousBytes ? leaked - previousBytes : 0);
    *blocks = clamped(leakedBlocks > previousBlocks ? leakedBlocks - previousBlocks : 0);
    previousBytes = leaked;
    previousBlocks = leakedBlocks;
}
#endif

}  // namespace

tMemoryChecker memory_checker() {
    if (sanitizer_active()) {
        return CHECKER_SANITIZER;
    }
#if PR1_HAVE_VALGRIND
    if (RUNNING_ON_VALGRIND) {
        return CHECKER_VALGRIND;
    }
#endif
    return CHECKER_NONE;
}

unsigned memory_errorCount() {
#if PR1_HAVE_VALGRIND
    return VALGRIND_COUNT_ERRORS;
#else
    return 0;
#endif
}

void memory_checkDefined(const void* bytes, size_t size) {
#if PR1_HAVE_VALGRIND
    if (VALGRIND_CHECK_MEM_IS_DEFINED(bytes, size) != 0) {
        VALGRIND_MAKE_MEM_DEFINED(bytes, size);
    }
#else
    (void)bytes;
    (void)size;
#endif
}

void memory_findLeaks(int32_t* bytes, int32_t* blocks) {
    *bytes = 0;
    *blocks = 0;
    switch (memory_checker()) {
    case CHECKER_SANITIZER:
        sanitizerLeaks(bytes, blocks);
        break;
    case CHECKER_VALGRIND:
#if PR1_HAVE_VALGRIND
        valgrindLeaks(bytes, blocks);
#endif
        break;
    default:
        break;
    }
}
