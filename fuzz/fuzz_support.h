#ifndef PR1_FUZZ_SUPPORT_H
#define PR1_FUZZ_SUPPORT_H

#include <string>
#include <string_view>

// Helpers shared by the fuzz targets. A broken check is a finding: the target
// aborts and libFuzzer keeps the input that led there. A harness failure (no
// temporary directory, a file that cannot be written) aborts the same way,
// with a message that says which.

// Aborts after one line on standard error naming the condition and where it
// was checked.
[[noreturn]] void fuzz_fail(const char* condition, const char* file, int line);

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzz_fail(#condition, __FILE__, __LINE__))

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the
// process exits normally. Answers its path.
std::string fuzz_makeTempDir();

// Creates or empties the file and writes the bytes into it.
void fuzz_writeFile(const std::string& path, std::string_view bytes);

// The whole content of the file.
std::string fuzz_readFile(const std::string& path);

// Sends standard output to /dev/null for the rest of the process; libFuzzer
// reports on standard error, which stays as it is.
void fuzz_discardStdout();

#endif
