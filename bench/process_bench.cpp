// Whole processes: a default run of the runner with its library in a forked
// store host, the same run with the store host program (PR1_STORE_HOST) and
// in one process (PR1_FORK=no), its floor (floor_run.cpp) and a C++
// hello-world linked as the runner is, each started, run to its end and
// reaped, output discarded; and the deep section of the complete store's
// run, in forked hosts and in one process.
// The runner syncs the default data file it writes: in a working directory
// in memory (/dev/shm, where there is one) the figures are the runner's own,
// and one more figure shows the same run on the disk of the temporary
// directory.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"

namespace {

// A directory in memory, removed with everything in it at exit; empty
// where the machine has no /dev/shm.
struct MemoryDirectory {
    std::string path;
    MemoryDirectory() {
        char pattern[] = "/dev/shm/pr1_bench.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
    }
    ~MemoryDirectory() {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
    MemoryDirectory(const MemoryDirectory&) = delete;
    MemoryDirectory& operator=(const MemoryDirectory&) = delete;
};

// A working directory for the runner's default data file, in memory or in
// the benchmarks' temporary directory on disk; the learner file above it
// does not exist.
const std::string& workDirectory(bool inMemory) {
    static const std::string onDisk = [] {
        std::string path = benchData_path("work");
        mkdir(path.c_str(), 0700);
        return path;
    }();
    static const MemoryDirectory memory;
    static const std::string inMemoryWork = [] {
        if (memory.path.empty()) {
            return onDisk;
        }
        std::string path = memory.path + "/work";
        mkdir(path.c_str(), 0700);
        return path;
    }();
    return inMemory ? inMemoryWork : onDisk;
}

// Runs `argv` with the environment `env` in a working directory.
bool runToTheEnd(const std::vector<const char*>& argv, const std::vector<const char*>& env,
                 bool inMemory) {
    const std::string& work = workDirectory(inMemory);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    pid_t child;
    int failed = posix_spawn(&child, argv[0], &actions, NULL, const_cast<char**>(argv.data()),
                             const_cast<char**>(env.data()));
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return false;
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void processLoop(benchmark::State& state, std::vector<const char*> argv,
                 std::vector<const char*> env, bool inMemory = true) {
    argv.push_back(nullptr);
    env.push_back(nullptr);
    for (auto _ : state) {
        if (!runToTheEnd(argv, env, inMemory)) {
            state.SkipWithError((std::string(argv[0]) + " did not end with status 0").c_str());
            return;
        }
    }
}

void BM_process_runnerHosted(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_FORK=yes"});
}

void BM_process_runnerHostedOnDisk(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_FORK=yes"}, false);
}

void BM_process_runnerStoreHost(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_STORE_HOST=" PR1_STORE_HOST_PATH});
}

void BM_process_runnerInProcess(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_FORK=no"});
}

// The same runs with the runner and the store host program linked as they
// were before PR1_STATIC_LINK, the C library shared.
void BM_process_runnerHostedSharedLibc(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_SHARED_LIBC_PATH, "--no-wait"}, {"PR1_FORK=yes"});
}

void BM_process_runnerInProcessSharedLibc(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_SHARED_LIBC_PATH, "--no-wait"}, {"PR1_FORK=no"});
}

void BM_process_runnerStoreHostSharedLibc(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_SHARED_LIBC_PATH, "--no-wait"},
                {"PR1_STORE_HOST=" PR1_STORE_HOST_SHARED_LIBC_PATH});
}

void BM_process_helloWorld(benchmark::State& state) {
    processLoop(state, {PR1_HELLO_WORLD_PATH}, {});
}

// The floors of a default run with forked hosts and with a host program.
void BM_process_floorForked(benchmark::State& state) {
    processLoop(state, {PR1_FLOOR_RUN_PATH, "fork"}, {});
}

void BM_process_floorSpawned(benchmark::State& state) {
    processLoop(state, {PR1_FLOOR_RUN_PATH, "spawn", PR1_FLOOR_HOST_PATH}, {});
}

// The complete store's run with the deep section, in forked hosts and in
// the runner's own process; one seed for both.
void BM_process_deepHosted(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_COMPLETE_PATH, "--no-wait"}, {"PR1_FORK=yes", "PR1_DEEP=1"});
}

void BM_process_deepHostedSharedLibc(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_COMPLETE_SHARED_LIBC_PATH, "--no-wait"},
                {"PR1_FORK=yes", "PR1_DEEP=1"});
}

void BM_process_deepInProcess(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_COMPLETE_PATH, "--no-wait"}, {"PR1_FORK=no", "PR1_DEEP=1"});
}

}  // namespace

BENCHMARK(BM_process_runnerHosted)
    ->Name("process_runnerHosted")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerHostedOnDisk)
    ->Name("process_runnerHostedOnDisk")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerStoreHost)
    ->Name("process_runnerStoreHost")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerInProcess)
    ->Name("process_runnerInProcess")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerHostedSharedLibc)
    ->Name("process_runnerHostedSharedLibc")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerInProcessSharedLibc)
    ->Name("process_runnerInProcessSharedLibc")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerStoreHostSharedLibc)
    ->Name("process_runnerStoreHostSharedLibc")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_helloWorld)
    ->Name("process_helloWorld")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_floorForked)
    ->Name("process_floorForked")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_floorSpawned)
    ->Name("process_floorSpawned")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_deepHosted)
    ->Name("process_deepHosted")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_deepHostedSharedLibc)
    ->Name("process_deepHostedSharedLibc")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_process_deepInProcess)
    ->Name("process_deepInProcess")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
