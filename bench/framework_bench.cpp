// The test framework at scale: the learner reader against reading the file
// whole, and the report and the export of one section of many tests.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "baseline.h"
#include "bench_data.h"
#include "test_suite.h"

namespace {

// ---------------------------------------------------------------------------
// Learner file
// ---------------------------------------------------------------------------

void reportLearnerFile(benchmark::State& state, const std::string& path) {
    // The file is 35 bytes longer than the environment, for its e-mail and name lines. Throughput
    // counts the whole file, while complexity uses the environment size asked for.
    const std::size_t bytes = benchData_fileSize(path);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetComplexityN(state.range(0));
}

void BM_testSuite_load_learner(benchmark::State& state) {
    const std::string& path = benchData_learnerFile(static_cast<std::size_t>(state.range(0)));
    {
        // An untimed load proves that the whole environment arrives. Its length must equal
        // range(0) exactly, so the two leading lines must be left out and every line feed kept,
        // the last included.
        tTestSuite suite;
        testSuite_init(&suite);
        const bool read = testSuite_load_learner(&suite, path.c_str());
        // Evaluated before testSuite_free, because it reads the environment held by the suite.
        const bool whole =
            read && suite.learner.environment != nullptr &&
            static_cast<std::int64_t>(std::strlen(suite.learner.environment)) == state.range(0);
        testSuite_free(&suite);
        if (!whole) {
            state.SkipWithError("testSuite_load_learner did not read the whole environment");
            return;
        }
    }
    // Each iteration starts from a new suite and frees it, so no load finds memory or text left by
    // the one before.
    for (auto _ : state) {
        tTestSuite suite;
        testSuite_init(&suite);
        bool read = testSuite_load_learner(&suite, path.c_str());
        benchmark::DoNotOptimize(read);
        testSuite_free(&suite);
    }
    reportLearnerFile(state, path);
}

// Reads the same cached file but does no work on its lines, which gives the plain cost of bringing
// the bytes into one string.
void BM_baseline_readWhole(benchmark::State& state) {
    const std::string& path = benchData_learnerFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string content = baseline_readWhole(path);
        benchmark::DoNotOptimize(content.data());
    }
    reportLearnerFile(state, path);
}

// ---------------------------------------------------------------------------
// Report and export of one section of `tests` tests
// ---------------------------------------------------------------------------

const char* const DESCRIPTIONS[] = {"Read version information.",
                                    "Initialize the API data structure",
                                    "Load data from file",
                                    "Add a valid person",
                                    "Add a duplicated geolocation",
                                    "Find a person by document",
                                    "Get the geolocations of a person",
                                    "Remove a person and their geolocations"};

// Goes through start_test and end_test, as the battery does, so that the
// cost of finding each test again by its code is part of the build.
void buildSuite(tTestSuite* suite, std::int64_t tests) {
    // The caller owns the suite afterwards and must pass it to testSuite_free.
    testSuite_init(suite);
    testSuite_addSection(suite, "PR1", "Tests for PR1 exercices");
    tTestSection* section = testSuite_getSection(suite, "PR1");
    for (std::int64_t i = 0; i < tests; ++i) {
        char code[32];
        const long long number = static_cast<long long>(i);
        // Codes must be distinct, as each test is found again by its code. A hundred tests share
        // an exercise number: 0 gives PR1_EX1_1, 99 gives PR1_EX1_100 and 100 gives PR1_EX2_1.
        std::snprintf(code, sizeof code, "PR1_EX%lld_%lld", number / 100 + 1, number % 100 + 1);
        start_test(section, code,
                   DESCRIPTIONS[static_cast<std::size_t>(i) % std::size(DESCRIPTIONS)]);
        // Tests 0, 3, 6 and so on get false, so the report and the export meet both results; of 10
        // tests, 4 get false.
        end_test(section, code, i % 3 != 0);
    }
}

// Sends standard output to `path` while it lives. The stream is flushed on
// both edges so that no byte lands on the wrong side.
class StdoutRedirect {
public:
    explicit StdoutRedirect(const char* path) {
        std::fflush(stdout);
        // The duplicate keeps the original output open while descriptor 1 points elsewhere; the
        // destructor needs it to switch back.
        saved_ = dup(STDOUT_FILENO);
        const int target = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved_ < 0 || target < 0 || dup2(target, STDOUT_FILENO) < 0) {
            std::fprintf(stderr, "error: cannot send standard output to '%s': %s\n", path,
                         std::strerror(errno));
            std::exit(1);
        }
        // Descriptor 1 now refers to the same open file, so this second one is no longer needed.
        close(target);
    }
    ~StdoutRedirect() {
        // The flush must come before dup2: text still buffered belongs to the redirected target
        // and would otherwise appear on the original output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved_;
};

void BM_testSuite_print(benchmark::State& state) {
    tTestSuite suite;
    buildSuite(&suite, state.range(0));
    // A small environment of 256 bytes keeps the learner's part of the report minor, so the time
    // follows the number of tests.
    testSuite_load_learner(&suite, benchData_learnerFile(256).c_str());
    const std::string sample = benchData_path("report.txt");
    {
        // /dev/null has no size to ask for, so one report goes to a real file first. The block
        // ends the redirection, and with it flushes the text, before the size is read.
        StdoutRedirect redirect(sample.c_str());
        testSuite_print(&suite);
    }
    const std::size_t bytes = benchData_fileSize(sample);
    {
        // The redirection surrounds the loop, so switching the output is not timed. It ends before
        // this function returns, so the benchmark library's own results reach the original output.
        StdoutRedirect redirect("/dev/null");
        for (auto _ : state) {
            testSuite_print(&suite);
        }
    }
    testSuite_free(&suite);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetComplexityN(state.range(0));
}

void BM_testSuite_export(benchmark::State& state) {
    tTestSuite suite;
    buildSuite(&suite, state.range(0));
    testSuite_load_learner(&suite, benchData_learnerFile(256).c_str());
    const std::string path = benchData_path("results.json");
    // This untimed export shows that the path can be written, so a failure is reported instead of
    // being timed. The suite is freed on this way out as well.
    if (!testSuite_export(&suite, path.c_str())) {
        testSuite_free(&suite);
        state.SkipWithError("testSuite_export could not write its file");
        return;
    }
    for (auto _ : state) {
        bool written = testSuite_export(&suite, path.c_str());
        benchmark::DoNotOptimize(written);
    }
    testSuite_free(&suite);
    // Measures the file that the last export left, since the loop writes to the same path each
    // time.
    const std::size_t bytes = benchData_fileSize(path);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetComplexityN(state.range(0));
}

void BM_testSuite_build(benchmark::State& state) {
    for (auto _ : state) {
        tTestSuite suite;
        // Building and freeing are timed together, as each iteration needs a suite of its own.
        buildSuite(&suite, state.range(0));
        benchmark::DoNotOptimize(suite.sections);
        testSuite_free(&suite);
    }
    state.SetComplexityN(state.range(0));
}

}  // namespace

// Environments run from 64 KB to 64 MB in steps of four, six sizes in all. The baseline below uses
// the same sizes and thus the same files.
BENCHMARK(BM_testSuite_load_learner)
    ->Name("testSuite_load_learner")
    ->ArgName("environment")
    ->RangeMultiplier(4)
    ->Range(64 << 10, 64 << 20)
    ->Complexity()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_readWhole)
    ->Name("baseline_readWhole")
    ->ArgName("environment")
    ->RangeMultiplier(4)
    ->Range(64 << 10, 64 << 20)
    ->Complexity()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Starts with a bare ArgName because it is written after an arrow. The sizes are 10, 100, 1000 and
// 10000 tests.
#define PR1_SUITE_SIZES                                                                         \
    ArgName("tests")->RangeMultiplier(10)->Range(10, 10000)->Complexity()->UseRealTime()->Unit( \
        benchmark::kMicrosecond)

BENCHMARK(BM_testSuite_print)->Name("testSuite_print")->PR1_SUITE_SIZES;
BENCHMARK(BM_testSuite_export)->Name("testSuite_export")->PR1_SUITE_SIZES;
BENCHMARK(BM_testSuite_build)->Name("testSuite_build")->PR1_SUITE_SIZES;
