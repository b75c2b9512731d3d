// The child processes of the battery: how the parent hears an exercise, and
// how it names each way a child can end, with exercises written here that
// misbehave on purpose. fork is wrapped (--wrap=fork) so that a test can
// make it fail.

#include "test_isolation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "battery_helpers.h"
#include "scoped_env.h"
#include "test_pr1.h"

extern "C" {
// Linking with --wrap=fork sends calls of fork to __wrap_fork and leaves the real one reachable as
// __real_fork. Both need C linkage, since the linker matches these exact unmangled names.
pid_t __real_fork();
pid_t __wrap_fork();
}

namespace {

// Shared by the whole test program, so a test that sets it must clear it before it ends, or the
// children of later tests would fail to start too.
bool forkFails = false;

}  // namespace

// Fails the way fork itself does, with -1 and errno set. EAGAIN is what yields the text "Resource
// temporarily unavailable" that the tests at the end expect.
extern "C" pid_t __wrap_fork() {
    if (forkFails) {
        errno = EAGAIN;
        return -1;
    }
    return __real_fork();
}

namespace {

using Lines = std::vector<std::string>;

// Indexed by test number from 0, so test 1 is T_2, the one that always fails. The texts are
// static, so pointers to them stay valid after the exercise that returns them is gone.
const char* const CODES[] = {"T_1", "T_2", "T_3"};

// What reaches the parent, one text per event.
class RecordingEvents : public tExerciseEvents {
public:
    void opened(int test, double time) override {
        events.push_back(std::string("opened ") + CODES[test]);
        started = time;
    }
    // A pass gives "closed T_1" alone. An end of the process adds " ended: " and any other failure
    // " failed: ", so the expected lists tell a test that was cut from one that ran and failed.
    void closed(int test, const tVerdict& verdict, double time) override {
        std::string text = std::string("closed ") + CODES[test];
        if (!verdict.passed) {
            text += verdict.failure == TEST_FAILURE_PROCESS ? " ended: " : " failed: ";
            text += verdict.reason;
        }
        events.push_back(text);
        // Measured against the latest opening, from the times handed in and not from a clock read
        // here. One entry is added per closed test, so the index is the test number as long as
        // tests close in order.
        seconds.push_back(time - started);
    }

    Lines events;
    std::vector<double> seconds;
    double started = 0;
};

// An exercise of the three tests above, in which T_2 always fails:
// `beforeOpen` runs before each test opens (with 3 after the last closed),
// `inTest` inside each test.
struct Script {
    // Both hooks do nothing by default, so that a plain Script{} can run as it is: calling an
    // empty std::function would throw.
    std::function<void(int test)> beforeOpen = [](int) {};
    std::function<void(int test)> inTest = [](int) {};
};

// The lambda holds its own copy of the script, so the exercise may outlive the argument, as it
// does when a caller passes a temporary. A hook that ends the process leaves this loop for good:
// the test then open never reaches its own closed call.
tExercise exerciseOf(const Script& script) {
    return tExercise{0, 3, [](int test) { return CODES[test]; },
                     [script](tExerciseEvents& events) {
                         for (int test = 0; test < 3; test++) {
                             script.beforeOpen(test);
                             events.opened(test, verdict_clock());
                             script.inTest(test);
                             tVerdict verdict{true, TEST_FAILURE_NONE, ""};
                             if (test == 1) {
                                 verdict = tVerdict{false, TEST_FAILURE_CHECK, "T_2 always fails"};
                                 // The failure goes out as text here and as an event just below.
                                 // An end inside T_2 comes before both, which is why the cases
                                 // that cut T_2 expect no "T_2 always fails".
                                 verdict_write(CODES[test], verdict);
                             }
                             events.closed(test, verdict, verdict_clock());
                         }
                         script.beforeOpen(3);
                     },
                     [] {}};
}

// What one run left behind: `started` is what run() returned, and `took` the parent's wall time in
// seconds for run() and finish() together.
struct Outcome {
    bool started;
    Lines events;
    std::string errors;
    std::vector<double> seconds;
    double took;
};

// With `captureErrors` false, standard error stays what the test's own is.
Outcome runIsolated(const Script& script, int timeoutSeconds = 10, bool captureErrors = true) {
    tIsolation isolation(timeoutSeconds);
    RecordingEvents events;
    std::string why;
    auto begin = std::chrono::steady_clock::now();
    if (captureErrors) {
        // The capture redirects the descriptor itself, so a child forked after this line inherits
        // it and its messages land in the same text as the parent's.
        testing::internal::CaptureStderr();
    }
    bool started = isolation.run(exerciseOf(script), events, &why);
    // Comes before the captured text is read and the clock is stopped, so that anything it writes
    // or waits for is counted in the outcome.
    isolation.finish();
    // Asking for the captured text is only valid after a capture was started, hence the same
    // condition as above.
    std::string errors = captureErrors ? testing::internal::GetCapturedStderr() : "";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return Outcome{started, events.events, errors, events.seconds, took};
}

const Lines ALL_CLOSED = {"opened T_1", "closed T_1",
                          "opened T_2", "closed T_2 failed: T_2 always fails",
                          "opened T_3", "closed T_3"};

// ---- How a child ends ----

#if defined(__SANITIZE_ADDRESS__)
const bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
// GCC defines a macro under AddressSanitizer, while Clang answers through __has_feature, which
// other compilers may not know at all.
const bool ADDRESS_SANITIZER = __has_feature(address_sanitizer);
#else
const bool ADDRESS_SANITIZER = false;
#endif

// A block freed twice: the allocator's own check aborts, or AddressSanitizer
// reports it and ends the process with its status (86 under ctest).
void freeTwice() {
    // The volatile pointer is read anew for each call, which keeps the compiler from seeing that
    // malloc and free belong together and dropping them.
    void* volatile block = malloc(8);
    free(block);
    // cppcheck-suppress doubleFree ; this second free is the fault
    free(block);
}

std::string doubleFreeEnd() {
    return ADDRESS_SANITIZER
               ? "a sanitizer stopped the process (exit status 86); its report is above"
               : "crashed with signal 6 (Aborted)";
}

// Ends the process with `number`, as the system's default action does: a
// sanitizer's own handler would turn the signal into an exit.
void raiseByDefault(int number) {
    signal(number, SIG_DFL);
    raise(number);
}

// Stops the process in test `at` (0 to 2), in the way given.
Script endingIn(int at, const std::function<void()>& end) {
    Script script;
    script.inTest = [at, end](int test) {
        if (test == at) {
            end();
        }
    };
    return script;
}

struct EndCase {
    int id;
    const char* name;
    Script script;
    Lines events;
    std::string errors;      // the reason lines
    // With this set only the tail of the error text is compared, because the wording of the
    // allocator's or sanitizer's report is not fixed.
    bool ownReport = false;  // the child's own report stands above them
};

// Whatever the end, each of the three tests is opened and closed once in the parent's record.
// Tests closed before the cut keep their verdicts, the open one gets the reason, and the later
// ones are closed as not run. With SIGBUS in T_2, T_1 stays passed, T_2 carries signal 7 and T_3
// names T_2. An exit with status 0 counts as an end as well, as quick_exit(0) shows.
TEST(Isolation, NamesEveryEndAtTheTestItCut) {
    const std::string notRunT2 = "closed T_2 ended: not run: T_1 ended its process";
    const std::string notRunT3AfterT1 = "closed T_3 ended: not run: T_1 ended its process";
    const std::string notRunT3AfterT2 = "closed T_3 ended: not run: T_2 ended its process";
    const std::vector<EndCase> cases = {
        {1, "a clean run", Script{}, ALL_CLOSED, "T_2: T_2 always fails\n"},
        {2,
         "a floating-point error",
         endingIn(0, [] { raiseByDefault(SIGFPE); }),
         {"opened T_1", "closed T_1 ended: crashed with signal 8 (Floating point exception)",
          "opened T_2", notRunT2, "opened T_3", notRunT3AfterT1},
         "T_1: crashed with signal 8 (Floating point exception)\n"
         "T_2: not run: T_1 ended its process\nT_3: not run: T_1 ended its process\n"},
        {3,
         "a bus error",
         endingIn(1, [] { raiseByDefault(SIGBUS); }),
         {"opened T_1", "closed T_1", "opened T_2",
          "closed T_2 ended: crashed with signal 7 (Bus error)", "opened T_3", notRunT3AfterT2},
         "T_2: crashed with signal 7 (Bus error)\nT_3: not run: T_2 ended its process\n"},
        {4,
         "an illegal instruction",
         endingIn(2, [] { raiseByDefault(SIGILL); }),
         {"opened T_1", "closed T_1", "opened T_2", "closed T_2 failed: T_2 always fails",
          "opened T_3", "closed T_3 ended: crashed with signal 4 (Illegal instruction)"},
         "T_2: T_2 always fails\nT_3: crashed with signal 4 (Illegal instruction)\n"},
        {5,
         "_exit with a status",
         endingIn(0, [] { _exit(5); }),
         {"opened T_1", "closed T_1 ended: the library ended the process with exit status 5",
          "opened T_2", notRunT2, "opened T_3", notRunT3AfterT1},
         "T_1: the library ended the process with exit status 5\n"
         "T_2: not run: T_1 ended its process\nT_3: not run: T_1 ended its process\n"},
        {6,
         "quick_exit(0)",
         endingIn(2, [] { quick_exit(0); }),
         {"opened T_1", "closed T_1", "opened T_2", "closed T_2 failed: T_2 always fails",
          "opened T_3", "closed T_3 ended: the library ended the process with exit status 0"},
         "T_2: T_2 always fails\nT_3: the library ended the process with exit status 0\n"},
        {7,
         "SIGKILL from outside",
         endingIn(1, [] { raise(SIGKILL); }),
         {"opened T_1", "closed T_1", "opened T_2",
          "closed T_2 ended: crashed with signal 9 (Killed)", "opened T_3", notRunT3AfterT2},
         "T_2: crashed with signal 9 (Killed)\nT_3: not run: T_2 ended its process\n"},
        {8,
         "a double free",
         endingIn(0, freeTwice),
         {"opened T_1", "closed T_1 ended: " + doubleFreeEnd(), "opened T_2", notRunT2,
          "opened T_3", notRunT3AfterT1},
         "T_1: " + doubleFreeEnd() +
             "\nT_2: not run: T_1 ended its process\nT_3: not run: T_1 ended its process\n",
         true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);

        Outcome outcome = runIsolated(c.script);

        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(outcome.events, c.events);
        if (c.ownReport) {
            // The report must add something before the reason lines. The check also guards the
            // next line: with a shorter text the unsigned subtraction would wrap and substr would
            // throw.
            ASSERT_GT(outcome.errors.size(), c.errors.size());
            EXPECT_EQ(outcome.errors.substr(outcome.errors.size() - c.errors.size()), c.errors);
        } else {
            EXPECT_EQ(outcome.errors, c.errors);
        }
    }
}

// Set-up runs outside any test: an end there is charged to the next one.
TEST(Isolation, EndBeforeATestOpensIsChargedToTheNextTest) {
    // With 0 the child ends before any test opened, with 1 between the closing of T_1 and the
    // opening of T_2.
    for (int before : {0, 1}) {
        SCOPED_TRACE(before);
        Script script;
        script.beforeOpen = [before](int test) {
            if (test == before) {
                exit(0);
            }
        };

        Outcome outcome = runIsolated(script);

        // For `before` = 1 the list is T_1 opened and closed, T_2 opened and closed with exit
        // status 0, then T_3 opened and closed as not run. The child never opened T_2, yet its
        // opening is expected, so that openings and closings still pair up.
        Lines expected;
        if (before == 1) {
            expected = {"opened T_1", "closed T_1"};
        }
        std::string charged = CODES[before];
        expected.push_back("opened " + charged);
        expected.push_back("closed " + charged +
                           " ended: the library ended the process with exit status 0");
        for (int later = before + 1; later < 3; later++) {
            expected.push_back(std::string("opened ") + CODES[later]);
            expected.push_back(std::string("closed ") + CODES[later] +
                               " ended: not run: " + charged + " ended its process");
        }
        EXPECT_EQ(outcome.events, expected);
    }
}

// After the last test closed nothing can fail any more: one warning.
TEST(Isolation, EndAfterTheLastTestOnlyWarns) {
    struct Case {
        std::function<void()> end;
        std::string reason;
    };
    // A crash, a normal exit and an immediate exit. Even status 0 has to warn, since the process
    // left before the exercise had returned.
    const std::vector<Case> cases = {
        {[] { abort(); }, "crashed with signal 6 (Aborted)"},
        {[] { exit(0); }, "the library ended the process with exit status 0"},
        {[] { _exit(7); }, "the library ended the process with exit status 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::function<void()> end = c.end;
        const std::string& reason = c.reason;
        Script script;
        script.beforeOpen = [end](int test) {
            // 3 is the call made once the loop over the tests is over, when all verdicts are
            // already reported.
            if (test == 3) {
                end();
            }
        };

        Outcome outcome = runIsolated(script);

        EXPECT_EQ(outcome.events, ALL_CLOSED);
        EXPECT_EQ(outcome.errors,
                  "T_2: T_2 always fails\nwarning: after its last test T_3, the "
                  "process ended abnormally: " +
                      reason + "; no result changes\n");
    }
}

// ---- Time limits ----

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// T_1 and T_2 sleep 0.6 s each, 1.2 s together, under a limit of 1 s. A limit counted over the
// whole exercise would cut T_2.
TEST(Isolation, TimeLimitCountsFromEachTestsStart) {
    Script slowTests;
    slowTests.inTest = [](int test) {
        if (test < 2) {
            sleepSeconds(0.6);
        }
    };

    Outcome outcome = runIsolated(slowTests, 1);

    // Each test stays within a second, although together they take longer.
    EXPECT_EQ(outcome.events, ALL_CLOSED);
    // Stops the test here if a closing is missing, because the next lines index the list.
    ASSERT_EQ(outcome.seconds.size(), 3u);
    EXPECT_GE(outcome.seconds[0], 0.6);
    // T_3 does not sleep. Had its time been counted from the opening of T_2, it would be at least
    // 0.6 s.
    EXPECT_LT(outcome.seconds[2], 0.5);
}

TEST(Isolation, TestBeyondItsTimeIsKilled) {
    Outcome outcome = runIsolated(endingIn(1, [] { sleepSeconds(30); }), 1);

    EXPECT_EQ(outcome.events, (Lines{"opened T_1", "closed T_1", "opened T_2",
                                     "closed T_2 ended: did not finish within 1 s", "opened T_3",
                                     "closed T_3 ended: not run: T_2 ended its process"}));
    // Far above the limit of 1 s, to leave room for a slow machine, and far below the 30 s of
    // sleep, so it holds only if the child was not waited for.
    EXPECT_LT(outcome.took, 5);
}

// The sleep starts after T_2 has closed, so T_2 keeps its own failure and T_3, which the child
// never got to open, is charged with the lost time.
TEST(Isolation, TimeBetweenTestsCountsFromTheEndOfTheOneBefore) {
    Script script;
    script.beforeOpen = [](int test) {
        if (test == 2) {
            sleepSeconds(30);
        }
    };

    Outcome outcome = runIsolated(script, 1);

    EXPECT_EQ(outcome.events, (Lines{"opened T_1", "closed T_1", "opened T_2",
                                     "closed T_2 failed: T_2 always fails", "opened T_3",
                                     "closed T_3 ended: did not finish within 1 s"}));
    EXPECT_LT(outcome.took, 5);
}

// A timeout of 0 means no limit. The sleep of 1.2 s returns, so T_1 closes as passed, and the
// total time shows that the parent waited for it.
TEST(Isolation, NoLimitWaitsForTheChild) {
    Outcome outcome = runIsolated(endingIn(0, [] { sleepSeconds(1.2); }), 0);

    EXPECT_EQ(outcome.events, ALL_CLOSED);
    EXPECT_GE(outcome.took, 1.2);
}

// ---- Reports that cannot be read ----

// Writes `bytes` into every pipe the process may write to, but the ones of
// its standard output and error: the child's report pipe among them.
void writeToReportPipes(const std::string& bytes) {
    struct stat output {};
    struct stat errors {};
    fstat(STDOUT_FILENO, &output);
    fstat(STDERR_FILENO, &errors);
    for (int fd = 3; fd < 256; fd++) {
        struct stat info;
        int flags = fcntl(fd, F_GETFL);
        // fstat comes first because `info` holds nothing usable until it succeeds; closed
        // descriptors drop out here. The access mode is a field and not a single bit, hence the
        // mask. Comparing inodes also leaves out duplicates of the output and error pipes under
        // other numbers.
        if (fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && flags >= 0 &&
            (flags & O_ACCMODE) == O_WRONLY && info.st_ino != output.st_ino &&
            info.st_ino != errors.st_ino) {
            ssize_t ignored = write(fd, bytes.data(), bytes.size());
            (void)ignored;
        }
    }
}

// The reports are read in order, so the bytes that cannot be read stand
// where the test that was open wrote them; a child that goes on after them
// cannot be trusted with the rest.
TEST(Isolation, ForgedReportEndsTheExerciseAtItsTest) {
    // The lengths, 100, 40 and 64 bytes, differ, so the size in the trace below tells which
    // forgery failed. The zeros need the constructor with a count, since a literal would end at
    // its first zero.
    const std::vector<std::string> forgeries = {
        std::string(100, 'x'),                          // no header at all
        std::string(40, '\0'),                          // a header of zeros
        std::string("!PR1") + std::string(60, '\x7f'),  // the magic, then garbage
    };
    // T_1 was reported before the bytes and stays passed. What the child reports after them, the
    // failure of T_2 and the pass of T_3, must not show up.
    const Lines charged = {"opened T_1", "closed T_1",
                           "opened T_2", "closed T_2 ended: sent an unreadable result",
                           "opened T_3", "closed T_3 ended: not run: T_2 ended its process"};
    for (const std::string& forged : forgeries) {
        SCOPED_TRACE(forged.size());

        Outcome goesOn =
            runIsolated(endingIn(1, [forged] { writeToReportPipes(forged); }), 10, false);
        EXPECT_EQ(goesOn.events, charged);

        // One that hangs after them is killed once its time is up.
        Outcome hangs = runIsolated(endingIn(1,
                                             [forged] {
                                                 writeToReportPipes(forged);
                                                 sleepSeconds(30);
                                             }),
                                    1, false);
        // The same list as for the child that goes on: the unreadable result remains the reason
        // for T_2, even though the time limit of 1 s is what ends the wait.
        EXPECT_EQ(hangs.events, charged);
        EXPECT_LT(hangs.took, 5);
    }
}

// A child that the library forked keeps the channel open: the end of the
// child itself still counts at once.
TEST(Isolation, ChildEndIsSeenWhileAGrandchildHoldsItsChannel) {
    // The grandchild inherits the report channel and holds it for 3 s, while the child crashes
    // right after the fork. A parent that waited for the channel to close would need those 3 s,
    // hence the bound of 2 s below.
    Outcome outcome = runIsolated(endingIn(0, [] {
        if (fork() == 0) {
            // Lets go of the inherited output, so that whoever reads the test program's output
            // until it closes is not held up by the sleeping grandchild.
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            sleepSeconds(3);
            // Leaves without running the exit handlers or flushing the buffers copied from the
            // test process.
            _exit(0);
        }
        raiseByDefault(SIGSEGV);
    }));

    ASSERT_GE(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[1], "closed T_1 ended: crashed with signal 11 (Segmentation fault)");
    EXPECT_LT(outcome.took, 2);
}

// ---- Children that cannot be started ----

TEST(Isolation, FailedForkRunsNothing) {
    forkFails = true;
    tIsolation isolation(10);
    RecordingEvents events;
    std::string why;
    bool started = isolation.run(exerciseOf(Script{}), events, &why);
    // Reset before the first check, so that the flag is cleared whatever the checks find.
    forkFails = false;

    EXPECT_FALSE(started);
    EXPECT_EQ(why, "Resource temporarily unavailable");
    // No event at all, not even an opening: a caller can still run the same exercise in another
    // way without reporting a test twice.
    EXPECT_TRUE(events.events.empty());
}

// Whatever store is linked: the battery gives what it gives in the
// runner's own process, after one warning.
TEST(Isolation, BatteryWithoutChildrenRunsInTheRunnersProcess) {
    // Runs the whole battery once and returns the failed codes with the text on standard error.
    // The codes are taken before the suite is freed.
    auto run = [](const char* fork, bool forkFailing) {
        ScopedEnv mode("PR1_FORK", fork);
        tTestSuite suite;
        testSuite_init(&suite);
        forkFails = forkFailing;
        testing::internal::CaptureStderr();
        run_pr1(&suite, "no_such_file.csv");
        std::string errors = testing::internal::GetCapturedStderr();
        forkFails = false;
        battery::CodeSet failed = battery::failedCodes(suite);
        testSuite_free(&suite);
        return std::make_pair(failed, errors);
    };

    // Children wanted but impossible, against children not wanted. The second run is the
    // yardstick, so the test needs no fixed list of failing codes.
    auto withoutChildren = run("yes", true);
    auto inProcess = run("no", false);

    const std::string warning =
        "warning: cannot start a child process (Resource temporarily unavailable): the battery "
        "runs in the runner's own process\n";
    // Comparing the full text proves that the warning comes first, appears once and is the only
    // difference.
    EXPECT_EQ(withoutChildren.second, warning + inProcess.second);
    EXPECT_EQ(withoutChildren.first, inProcess.first);
}

// ---- Settings ----

struct SettingsCase {
    int id;
    std::optional<std::string> timeout;
    std::optional<std::string> fork;
    bool accepted;
    // Compared only when the values are accepted; in the refused cases it plays no part.
    tIsolationSettings settings;
    std::string errors;
};

TEST(IsolationSettings, ReadsBothVariablesAndRefusesAnythingElse) {
    const std::string badTimeout = "error: PR1_TIMEOUT must be a whole number of seconds, not '";
    const std::string badFork = "error: PR1_FORK must be yes or no, not '";
    // Only digits make a timeout: signs, blanks, fractions and hexadecimal are refused, and the
    // message quotes the value unchanged. Leading zeros do not mean octal, so "007" is 7, and a
    // number too large for an int becomes INT_MAX. Empty values give the defaults, isolated with
    // 10 s. The fork setting is matched exactly, so "YES" and "yes " fail.
    const std::vector<SettingsCase> cases = {
        {1, std::nullopt, std::nullopt, true, {true, 10}, ""},
        {2, "", "", true, {true, 10}, ""},
        {3, "0", "yes", true, {true, 0}, ""},
        {4, "7", "no", true, {false, 7}, ""},
        {5, "007", std::nullopt, true, {true, 7}, ""},
        {6, "99999999999999999999", std::nullopt, true, {true, INT_MAX}, ""},
        {7, "abc", std::nullopt, false, {true, 10}, badTimeout + "abc'\n"},
        {8, "-1", std::nullopt, false, {true, 10}, badTimeout + "-1'\n"},
        {9, "+5", std::nullopt, false, {true, 10}, badTimeout + "+5'\n"},
        {10, " 5", std::nullopt, false, {true, 10}, badTimeout + " 5'\n"},
        {11, "5 ", std::nullopt, false, {true, 10}, badTimeout + "5 '\n"},
        {12, "1.5", std::nullopt, false, {true, 10}, badTimeout + "1.5'\n"},
        {13, "0x10", std::nullopt, false, {true, 10}, badTimeout + "0x10'\n"},
        {14, std::nullopt, "YES", false, {true, 10}, badFork + "YES'\n"},
        {15, std::nullopt, "No", false, {true, 10}, badFork + "No'\n"},
        {16, std::nullopt, "1", false, {true, 10}, badFork + "1'\n"},
        {17, std::nullopt, "true", false, {true, 10}, badFork + "true'\n"},
        {18, std::nullopt, "yes ", false, {true, 10}, badFork + "yes '\n"},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        ScopedEnv timeout("PR1_TIMEOUT", c.timeout);
        ScopedEnv fork("PR1_FORK", c.fork);
        // No accepted case expects -1, and only case 4 expects false, so a reader that left the
        // fields untouched would be noticed.
        tIsolationSettings settings{false, -1};

        testing::internal::CaptureStderr();
        bool accepted = isolation_readSettings(&settings);
        std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(errors, c.errors);
        if (accepted) {
            EXPECT_EQ(settings.isolated, c.settings.isolated);
            EXPECT_EQ(settings.timeout_seconds, c.settings.timeout_seconds);
        }
    }
}

}  // namespace
