// Whole processes: a default run of the runner with each exercise in a child
// process of its own, the same run in one process (PR1_FORK=no), and a C++
// hello-world, each started, run to its end and reaped, output discarded.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"

namespace {

// A working directory in the benchmarks' temporary directory, for the
// runner's default data file; the learner file above it does not exist.
const std::string& workDirectory() {
    static const std::string work = [] {
        std::string path = benchData_path("work");
        mkdir(path.c_str(), 0700);
        return path;
    }();
    return work;
}

// Runs `argv` with the environment `env` in the working directory.
bool runToTheEnd(const std::vector<const char*>& argv, const std::vector<const char*>& env) {
    const std::string& work = workDirectory();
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
                 std::vector<const char*> env) {
    argv.push_back(nullptr);
    env.push_back(nullptr);
    for (auto _ : state) {
        if (!runToTheEnd(argv, env)) {
            state.SkipWithError((std::string(argv[0]) + " did not end with status 0").c_str());
            return;
        }
    }
}

void BM_process_runnerIsolated(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_FORK=yes"});
}

void BM_process_runnerInProcess(benchmark::State& state) {
    processLoop(state, {PR1_RUNNER_PATH, "--no-wait"}, {"PR1_FORK=no"});
}

void BM_process_helloWorld(benchmark::State& state) {
    processLoop(state, {PR1_HELLO_WORLD_PATH}, {});
}

}  // namespace

BENCHMARK(BM_process_runnerIsolated)
    ->Name("process_runnerIsolated")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_runnerInProcess)
    ->Name("process_runnerInProcess")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_process_helloWorld)
    ->Name("process_helloWorld")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
