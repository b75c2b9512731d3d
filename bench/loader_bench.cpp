// The loader (api_loadData without reset) over data files, linked against
// the counting store, against std::ifstream reading and splitting the same
// files.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "api.h"
#include "baseline.h"
#include "bench_data.h"
#include "counting_store.h"

namespace {

// Called after the timing loop, when state.iterations() holds the number of passes run: throughput
// is that count times the file's size. The complexity fit uses the line count as N, not the bytes.
void reportFile(benchmark::State& state, const std::string& path) {
    const std::size_t bytes = benchData_fileSize(path);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetComplexityN(state.range(0));
}

// One untimed load first proves that the store gets exactly one entry per line, since a load that
// stopped early would look fast.
void BM_api_loadData(benchmark::State& state) {
    const std::string& path = benchData_dataFile(static_cast<std::size_t>(state.range(0)));
    tApiData store;
    countingStore_reset();
    if (api_loadData(&store, path.c_str(), false) != E_SUCCESS ||
        countingStore_totals().entries != state.range(0)) {
        state.SkipWithError("api_loadData did not hand on every line of the file");
        // SkipWithError does not leave the function, so the return keeps the timing loop from
        // running.
        return;
    }
    for (auto _ : state) {
        tApiError status = api_loadData(&store, path.c_str(), false);
        benchmark::DoNotOptimize(status);
    }
    reportFile(state, path);
}

// The table is local to the loop body, so each pass also times its destruction.
void baselineLoadLoop(benchmark::State& state, bool splitWithFind) {
    const std::string& path = benchData_dataFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tBaselineTable table = baseline_loadFile(path, splitWithFind);
        // Makes the table's storage count as used, so the compiler cannot drop the load.
        benchmark::DoNotOptimize(table.data());
    }
    reportFile(state, path);
}

void BM_baseline_ifstream(benchmark::State& state) {
    baselineLoadLoop(state, false);
}

void BM_baseline_ifstreamFind(benchmark::State& state) {
    baselineLoadLoop(state, true);
}

// Gets back only a number, so no table is handed over or destroyed here.
void BM_baseline_ifstreamByLine(benchmark::State& state) {
    const std::string& path = benchData_dataFile(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t parts = baseline_loadFileByLine(path);
        benchmark::DoNotOptimize(parts);
    }
    reportFile(state, path);
}

}  // namespace

// Starts without an arrow because each use supplies it. RangeMultiplier must precede Range, which
// reads it when called: 1000, 10000, 100000 and 1000000 lines. Wall-clock time also counts waiting
// on the file.
#define PR1_FILE_SIZES         \
    ArgName("lines")           \
        ->RangeMultiplier(10)  \
        ->Range(1000, 1000000) \
        ->Complexity()         \
        ->UseRealTime()        \
        ->Unit(benchmark::kMillisecond)

BENCHMARK(BM_api_loadData)->Name("api_loadData")->PR1_FILE_SIZES;
BENCHMARK(BM_baseline_ifstream)->Name("baseline_ifstream")->PR1_FILE_SIZES;
BENCHMARK(BM_baseline_ifstreamFind)->Name("baseline_ifstreamFind")->PR1_FILE_SIZES;
BENCHMARK(BM_baseline_ifstreamByLine)->Name("baseline_ifstreamByLine")->PR1_FILE_SIZES;
