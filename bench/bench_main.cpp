// Runs every benchmark, then removes the generated inputs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>

#include "bench_data.h"

int main(int argc, char** argv) {
    // The report benchmark prints through stdout; full buffering makes its
    // figure the same whether the run goes to a terminal or to a pipe. The
    // library's own output then needs a flush after each line to show up.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::cout << std::unitbuf;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    benchData_removeTempDir();
    return 0;
}
