#ifndef PR1_TEST_ISOLATION_H
#define PR1_TEST_ISOLATION_H

#include <functional>
#include <string>

#include <sched.h>

#include "test_verdict.h"

// Runs the battery's exercises in child processes of their own, so that a
// store that crashes, hangs or ends the process ends one exercise, never the
// run. The child calls the library and writes each failed test's reason
// line as the test closes; the parent only hears, over a pipe, which test
// opened and how each one closed, so it never touches memory that the
// library has touched.

// The status with which a sanitizer ends a process of a sanitizer build of
// the runner after its report: none of the runner's own.
inline constexpr int SANITIZER_EXIT_STATUS = 86;

// Looks for leaks when the runner is a sanitizer build, printing a report on
// standard error; changes no status. Does nothing in any other build.
void isolation_checkLeaks();

// Where an exercise reports its tests: each one opened, then closed, in
// order, with the time of each event (verdict_clock). A test is named by its
// position in the battery's table.
class tExerciseEvents {
public:
    virtual void opened(int test, double time) = 0;
    virtual void closed(int test, const tVerdict& verdict, double time) = 0;

protected:
    ~tExerciseEvents() = default;
};

// How the battery runs, as the environment asks.
typedef struct {
    bool isolated;        // PR1_FORK: each exercise in a child process of its own
    int timeout_seconds;  // PR1_TIMEOUT: what each test may take; 0 for no limit
} tIsolationSettings;

// Reads PR1_TIMEOUT (whole seconds, 0 for no limit; empty or unset is 10; a
// number beyond an int counts as the largest int) and PR1_FORK ("yes" or
// "no"; empty or unset is "yes"). Answers false, after one "error: ..." line
// on standard error, when either holds any other value; the settings are
// then the defaults.
bool isolation_readSettings(tIsolationSettings* settings);

// One exercise: its tests are the positions first .. first + count - 1.
struct tExercise {
    int first;
    int count;
    std::function<const char*(int test)> code;  // a test's code, for the reasons
    std::function<void(tExerciseEvents&)> run;  // opens, calls the library, closes
    std::function<void()> releaseCopies;        // in the child, when it is done
};

// Runs exercises one after another, each in a child process of its own,
// and replays each child's reports onto the events once the child is done
// or has ended. The time limit counts from each test's start, and between
// tests from the end of the one before (or the start of the child). When the
// child ends before its last test closed (a signal, an exit, the time
// limit, a report that cannot be read), the test that was open, or else the
// next one, closes failed with TEST_FAILURE_PROCESS and a reason such as
// "crashed with signal 11 (Segmentation fault)", and every later test of the
// exercise with "not run: CODE ended its process"; each gets its reason line
// here. A child that is done is reaped while the next one runs; should it
// end abnormally after all, no result changes and one "warning: ..." line
// says so on standard error.
class tIsolation {
public:
    explicit tIsolation(int timeout_seconds);
    ~tIsolation();
    tIsolation(const tIsolation&) = delete;
    tIsolation& operator=(const tIsolation&) = delete;

    // Runs the exercise. Answers false, having run nothing and with the
    // system's reason in `*why`, when no child can be started.
    bool run(const tExercise& exercise, tExerciseEvents& events, std::string* why);

    // Waits for the last child that was done; done again by the destructor.
    void finish();

private:
    struct Done {
        int pid;
        const char* lastCode;  // the code of its exercise's last test
    };
    static void reap(const Done& done);

    int timeout_seconds_;
    Done pending_ = {-1, NULL};  // a child that was done and is not reaped yet
    // The CPUs this process may run on before the session kept it on one,
    // which each child gets back; not kept when the session could not.
    cpu_set_t cpus_;
    bool pinned_ = false;
};

#endif
