// Runs every benchmark, then removes the generated inputs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "bench_data.h"

int main(int argc, char** argv) {
    // Every figure is a steady state: memory the process obtained once is
    // kept and reused, as in any long-running loop. With glibc's defaults a
    // block above its moving mmap threshold comes fresh from the kernel and a
    // freed heap top goes back, so whether an iteration paid a page fault per
    // 4 KB (about 4 us here) depended on which benchmarks ran before it, and
    // the figures from 16 MB up swung by up to eight times between runs.
    // --default-malloc keeps the defaults, to see that cold cost.
    bool defaultMalloc = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--default-malloc") == 0) {
            defaultMalloc = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (!defaultMalloc) {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }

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
