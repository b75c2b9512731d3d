// The deep section's calls: a sequence of adds made through a forked store
// host, against the same calls made in this process. Each call of a deep
// sequence costs a round trip to its host; the figure is calls per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "counting_store.h"
#include "deep/check.h"
#include "host/host.h"
#include "host/linked.h"

namespace {

// Adds of distinct persons, which the counting store accepts as the model
// expects.
std::vector<tDeepCall> adds(int count) {
    std::vector<tDeepCall> calls;
    calls.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        calls.push_back({tDeepCall::ADD, "PERSON;" + std::to_string(i) + "X;a;b;c;d;e;f", ""});
    }
    return calls;
}

void report(benchmark::State& state, size_t calls) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(calls));
    state.counters["calls"] = static_cast<double>(calls);
}

void BM_deep_callsInProcess(benchmark::State& state) {
    std::vector<tDeepCall> calls = adds(static_cast<int>(state.range(0)));
    tLinkedLibrary library;
    for (auto _ : state) {
        countingStore_reset();
        tDeepOutcome outcome = deep_run(library, calls);
        if (outcome.failed) {
            state.SkipWithError(outcome.reason.c_str());
            return;
        }
    }
    report(state, calls.size());
}

void BM_deep_callsInStoreHost(benchmark::State& state) {
    std::vector<tDeepCall> calls = adds(static_cast<int>(state.range(0)));
    tHostOptions options;
    options.serve = linked_serve;
    tHostedLibrary hosted(options);
    std::string why;
    if (!hosted.ready(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        tDeepOutcome outcome = deep_run(hosted, calls);
        if (outcome.failed) {
            state.SkipWithError(outcome.reason.c_str());
            return;
        }
    }
    hosted.finish();
    report(state, calls.size());
}

}  // namespace

// Real time: the host's side of each round trip is the other process's.
BENCHMARK(BM_deep_callsInProcess)
    ->Name("deep_callsInProcess")
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_deep_callsInStoreHost)
    ->Name("deep_callsInStoreHost")
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
