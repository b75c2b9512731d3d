/*
 * Gives the fuzz targets their files, their quiet output and one way to fail: a message on
 * standard error, then abort. Temporary directories are recorded as they are made, and the first
 * one registers a handler that removes them at exit; an abort skips that handler, so a failing run
 * leaves its directory behind. Files are written and read whole, as raw bytes.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace {

// Every directory made by fuzz_makeTempDir, for the clean-up at exit.
std::vector<std::string>& tempDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void removeTempDirs() {
    for (const std::string& dir : tempDirs()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace

void fuzz_fail(const char* condition, const char* file, int line) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    abort();
}

std::string fuzz_makeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != NULL && base[0] != '\0' ? base : "/tmp") + "/pr1_fuzz_XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == NULL) {
        perror("fuzz: cannot make a temporary directory");
        abort();
    }
    // This call builds the static vector before atexit registers the handler, so at exit the
    // handler runs before the vector is destroyed.
    if (tempDirs().empty()) {
        atexit(removeTempDirs);
    }
    tempDirs().push_back(name.data());
    return name.data();
}

void fuzz_writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, because buffered bytes may fail only when they are flushed.
    if (!out) {
        fprintf(stderr, "fuzz: cannot write '%s'\n", path.c_str());
        abort();
    }
}

std::string fuzz_readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz: cannot read '%s'\n", path.c_str());
        abort();
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void fuzz_discardStdout() {
    if (freopen("/dev/null", "w", stdout) == NULL) {
        perror("fuzz: cannot discard standard output");
        abort();
    }
}
