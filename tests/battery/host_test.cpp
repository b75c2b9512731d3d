// Store hosts: the runner's side of the pipes, over hosts that answer
// honestly and over the scripted host (scripted_host.cpp), which answers
// wrong, ends or hangs at the request a test picks. fork is wrapped
// (--wrap=fork) so that a test can make it fail.

#include "host/host.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "battery_helpers.h"
#include "complete_store.h"
#include "files.h"
#include "host/linked.h"
#include "memory/sanitizer.h"
#include "results/outcome.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_pr1.h"
#include "verdict.h"

extern "C" {
pid_t __real_fork();
pid_t __wrap_fork();
int __real_setpgid(pid_t pid, pid_t group);
int __wrap_setpgid(pid_t pid, pid_t group);
int __real_prctl(int option, unsigned long, unsigned long, unsigned long, unsigned long);
int __wrap_prctl(int option, ...);
}

namespace {

bool forkFails = false;
bool parentDiesAtFork = false;  // a child kills its parent at once and waits until it is gone
bool setpgidFails = false;
int failingPrctl = -1;  // the option whose prctl fails, or -1

}  // namespace

extern "C" pid_t __wrap_fork() {
    if (forkFails) {
        errno = EAGAIN;
        return -1;
    }
    pid_t parent = getpid();
    pid_t child = __real_fork();
    if (child == 0 && parentDiesAtFork) {
        kill(parent, SIGKILL);
        while (getppid() == parent) {
            usleep(1000);
        }
    }
    return child;
}

extern "C" int __wrap_setpgid(pid_t pid, pid_t group) {
    if (setpgidFails) {
        errno = EPERM;
        return -1;
    }
    return __real_setpgid(pid, group);
}

// prctl takes up to four more arguments, each read as the kernel reads them.
extern "C" int __wrap_prctl(int option, ...) {
    if (option == failingPrctl) {
        errno = EINVAL;
        return -1;
    }
    va_list rest;
    va_start(rest, option);
    unsigned long arguments[4];
    for (unsigned long& argument : arguments) {
        argument = va_arg(rest, unsigned long);
    }
    va_end(rest);
    return __real_prctl(option, arguments[0], arguments[1], arguments[2], arguments[3]);
}

namespace {

const char* const F4 = "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";

tRequest request(tMessageKind kind, std::string text = "", int32_t number = 0) {
    tRequest made;
    made.kind = kind;
    made.text = std::move(text);
    made.number = number;
    return made;
}

std::string hex(const std::string& bytes) {
    static const char* const DIGITS = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

// `entries` entries of a list, each of the most fields, all of them null.
std::string fieldsOfNulls(int entries) {
    std::string entry =
        "ni" + std::to_string(PROTOCOL_MAX_FIELDS) + ";" + std::string(PROTOCOL_MAX_FIELDS, 'n');
    std::string list;
    for (int i = 0; i < entries; i++) {
        list += entry;
    }
    return list;
}

// A message of the given header words and body, its size counted.
std::string message(const std::string& kind, uint32_t sequence, const std::string& body) {
    return kind + " " + std::to_string(sequence) + " " + std::to_string(body.size()) + "\n" + body;
}

std::string encoded(tMessageKind kind, uint32_t sequence, int32_t status = 0) {
    tAnswer answer;
    answer.kind = kind;
    answer.sequence = sequence;
    answer.status = status;
    return protocol_encodeAnswer(answer);
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The processor time of this process so far, all its threads together.
double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The numbers in `text`, separated by white space, in order.
std::vector<int> numbersIn(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream words(text);
    for (int number; words >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

// The open descriptors of process `pid` ("self" for this one), but the one
// that lists them.
std::vector<int> descriptorsOf(const std::string& pid) {
    std::vector<int> open;
    DIR* listing = opendir(("/proc/" + pid + "/fd").c_str());
    if (listing == NULL) {
        return open;
    }
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != dirfd(listing)) {
            open.push_back(std::stoi(entry->d_name));
        }
    }
    closedir(listing);
    std::sort(open.begin(), open.end());
    return open;
}

// The processes whose parent this process is.
std::vector<pid_t> childrenOfThisProcess() {
    std::string listed;
    DIR* tasks = opendir("/proc/self/task");
    while (const dirent* task = tasks != NULL ? readdir(tasks) : NULL) {
        if (task->d_name[0] != '.') {
            listed += readFile(std::string("/proc/self/task/") + task->d_name + "/children") + " ";
        }
    }
    if (tasks != NULL) {
        closedir(tasks);
    }
    std::vector<int> numbers = numbersIn(listed);
    return std::vector<pid_t>(numbers.begin(), numbers.end());
}

// Whether the line `field` ("SigIgn", "SigCgt") of the process's status
// holds `signal`.
bool signalIn(pid_t pid, const std::string& field, int signal) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            unsigned long long mask = std::stoull(line.substr(field.size() + 1), NULL, 16);
            return ((mask >> (signal - 1)) & 1) != 0;
        }
    }
    ADD_FAILURE() << "no " << field << " for process " << pid;
    return false;
}

std::string linkOf(const std::string& path) {
    char target[4096];
    ssize_t size = readlink(path.c_str(), target, sizeof(target));
    return size < 0 ? "" : std::string(target, static_cast<size_t>(size));
}

// Whether process `pid` has ended: it is gone, or a zombie.
bool processEnded(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name + 2, 1, "Z") == 0 ||
           stat.compare(name + 2, 1, "X") == 0;
}

// What a session of requests gave: the answers up to the call that lost the
// host, and how it was lost, with the call's number (from 1).
struct Session {
    std::vector<tAnswer> answers;
    std::optional<tLibraryLost> lost;
    size_t lostAt = 0;
    double took = 0;
};

// A data file and the session's requests, numbered on the host from 1:
// each request's `what` is "call N".
class Hosts : public testing::Test {
protected:
    void SetUp() override {
        completeStore_reset();
        dataFile = (directory.root() / "data.csv").string();
        writeFile(dataFile, battery::DEFAULT_DATA);
        tRequest parse = request(MESSAGE_PARSE, F4, SLOT_ENTRY);
        tRequest load = request(MESSAGE_LOAD, dataFile);
        load.reset = true;
        session = {
            request(MESSAGE_EXERCISE, "", 2),
            request(MESSAGE_INIT),
            load,
            request(MESSAGE_EMPTY, "", SLOT_PERSON),
            request(MESSAGE_EMPTY_LIST),
            parse,
            request(MESSAGE_ADD, "", SLOT_ENTRY),
            request(MESSAGE_ADD, "", SLOT_ENTRY),
            request(MESSAGE_FIND, "87654321K"),
            request(MESSAGE_GEOLOCATIONS, "87654321K"),
            request(MESSAGE_RELEASE, "", SLOT_ENTRY),
            request(MESSAGE_RELEASE, "", SLOT_PERSON),
            request(MESSAGE_RELEASE_LIST),
            request(MESSAGE_VERSION),
            request(MESSAGE_FREE),
        };
    }
    void TearDown() override { completeStore_reset(); }

    // A host program, or this process forked, serving the library linked here.
    static tHostOptions options(const char* program, int timeout = 10) {
        tHostOptions made;
        made.program = program;
        if (program == NULL) {
            made.serve = linked_serve;
        }
        made.timeout_seconds = timeout;
        return made;
    }

    // Runs the session's requests on `library`, each counted from its own
    // start, until one loses the host.
    Session run(tLibrary& library, size_t count = 0) {
        Session outcome;
        auto begin = std::chrono::steady_clock::now();
        size_t last = count == 0 ? session.size() : count;
        for (size_t i = 0; i < last; i++) {
            library.countTimeFrom(verdict_clock());
            try {
                outcome.answers.push_back(
                    library.call(session[i], "call " + std::to_string(i + 1)));
            } catch (const tLibraryLost& lost) {
                outcome.lost = lost;
                outcome.lostAt = i + 1;
                break;
            }
        }
        outcome.took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return outcome;
    }

    // The session on a fresh host from `options`.
    Session runHosted(tHostOptions hostOptions, size_t count = 0) {
        tHostedLibrary hosted(std::move(hostOptions));
        std::string why;
        EXPECT_TRUE(hosted.ready(&why)) << why;
        return run(hosted, count);
    }

    // A file of `bytes`, for a script's "@PATH".
    std::string bytesFile(const std::string& name, const std::string& bytes) {
        std::string path = (directory.root() / name).string();
        writeFile(path, bytes);
        return path;
    }

    // The session on the scripted host with `script`.
    Session runScripted(const std::string& script, int timeout = 10) {
        ScopedEnv scripted("SCRIPTED_HOST", script);
        return runHosted(options(SCRIPTED_HOST_PATH, timeout));
    }

    TempDir directory;
    std::string dataFile;
    std::vector<tRequest> session;
};

std::vector<tAnswer> withoutNumbers(std::vector<tAnswer> answers) {
    for (tAnswer& answer : answers) {
        answer.sequence = 0;
    }
    return answers;
}

// ---- Honest hosts ----

TEST_F(Hosts, EveryHostAnswersAsTheLibraryDoesInProcess) {
    tLinkedLibrary linked;
    Session inProcess = run(linked);
    completeStore_reset();
    Session forked = runHosted(options(NULL));
    Session program = runHosted(options(SCRIPTED_HOST_PATH));

    ASSERT_FALSE(inProcess.lost);
    ASSERT_EQ(inProcess.answers.size(), session.size());
    // The person found and the geolocations listed come back whole.
    EXPECT_EQ(inProcess.answers[8].person.numFields, 7);
    EXPECT_EQ(inProcess.answers[8].person.fields[1], std::optional<std::string>("John"));
    EXPECT_EQ(inProcess.answers[9].count, 3);
    EXPECT_EQ(inProcess.answers[13].version, std::optional<std::string>("ZAV KR 20211"));
    for (const Session* hosted : {&forked, &program}) {
        ASSERT_FALSE(hosted->lost) << hosted->lost->reason;
        EXPECT_EQ(withoutNumbers(hosted->answers), inProcess.answers);
    }
    // Each answer carries its request's number.
    for (size_t i = 0; i < forked.answers.size(); i++) {
        EXPECT_EQ(forked.answers[i].sequence, i + 1);
    }
}

// ---- Answers that cannot be read ----

struct ForgedCase {
    int id;
    const char* name;
    std::string script;
    size_t lostAt;
    std::string problem;
    bool beforeGreeting = false;
};

TEST_F(Hosts, AnythingButTheAnswerToTheWaitingRequestLosesTheHost) {
    const std::string unsolicited = encoded(MESSAGE_INIT, 3);
    const std::vector<ForgedCase> cases = {
        {1, "out of order", "2 bytes " + hex(encoded(MESSAGE_INIT, 3)), 2,
         "an answer to request 3 while request 2 waits"},
        {2, "for another request", "2 bytes " + hex(encoded(MESSAGE_FIND, 2, -3)), 2,
         "a 'find' answer to a 'init' request"},
        {3, "a count that disagrees with what follows",
         "9 bytes " + hex(message("find", 9, "i0;s6:PERSONi7;s1:a")), 9,
         "the body ends where a text was expected"},
        {4, "a NUL inside a text",
         "9 bytes " + hex(message("find", 9, std::string("i0;s6:PERSONi1;s3:a\0b", 21))), 9,
         "a NUL byte inside a text"},
        {5, "a text one past its bound",
         "14 bytes @" +
             bytesFile("over", message("version", 14, "s65537:" + std::string(65537, 'v'))),
         14, "a text of 65537 bytes, at most 65536"},
        {6, "a body past its bound", "2 bytes " + hex("init 2 16777217\n"), 2,
         "a body of 16777217 bytes, at most 16777216"},
        {7, "no message at all", "5 bytes " + hex("xxxx"), 5, "an unknown kind 'xxxx'"},
        {12, "a header that breaks off", "5 bytes " + hex("free 5\n"), 5,
         "a header that is not KIND SEQUENCE SIZE"},
        {8, "a greeting of another version", "0 greet " + hex(message("hello", 0, "i1;i0;")), 1,
         "a greeting for version 1 of the messages, expected 3", true},
        {9, "an answer before the greeting", "0 greet " + hex(encoded(MESSAGE_EXERCISE, 1)), 1,
         "an answer before its greeting", true},
        {10, "a second greeting", "2 bytes " + hex(message("hello", 0, "i2;i0;")), 2,
         "an answer to request 0 while request 2 waits"},
        {11, "bytes after an answer", "2 answer-bytes " + hex(unsolicited), 3,
         std::to_string(unsolicited.size()) + " bytes that no request asked for"},
        {13, "a greeting numbered as a request", "0 greet " + hex(message("hello", 1, "i2;i0;")), 1,
         "an answer before its greeting", true},
        {14, "one byte after an answer", "2 answer-bytes " + hex("x"), 3,
         "1 byte that no request asked for"},
        // A megabyte of "n"s that would be a million fields in memory.
        {15, "more fields in all than an answer may hold",
         "10 bytes @" +
             bytesFile("fields", message("geolocations", 10, "i0;i1025;" + fieldsOfNulls(1025))),
         10, "more than 1048576 fields in one answer"},
    };
    for (const ForgedCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);

        Session outcome = runScripted(c.script);

        ASSERT_TRUE(outcome.lost);
        EXPECT_EQ(outcome.lostAt, c.lostAt);
        EXPECT_EQ(outcome.lost->reason,
                  "the store's process sent an answer that cannot be read (" + c.problem + ")");
        EXPECT_EQ(outcome.lost->call, "call " + std::to_string(c.lostAt));
        EXPECT_EQ(outcome.lost->beforeGreeting, c.beforeGreeting);
    }
}

// Garbage is refused as soon as it is read, not once the time is up.
TEST_F(Hosts, GarbageFromAHostThatGoesOnIsRefusedAtOnce) {
    Session outcome = runScripted("5 bytes-hang " + hex(std::string(40, '\0')));

    ASSERT_TRUE(outcome.lost);
    EXPECT_EQ(outcome.lostAt, 5u);
    EXPECT_LT(outcome.took, 3);
}

TEST_F(Hosts, ATextAtItsBoundIsRead) {
    const std::string text(PROTOCOL_MAX_TEXT, 'v');
    tAnswer version;
    version.kind = MESSAGE_VERSION;
    version.sequence = 14;
    version.version = text;

    Session outcome =
        runScripted("14 bytes @" + bytesFile("at_bound", protocol_encodeAnswer(version)));

    ASSERT_FALSE(outcome.lost) << outcome.lost->reason;
    EXPECT_EQ(outcome.answers[13].version, std::optional<std::string>(text));
}

// ---- Ends ----

struct EndCase {
    int id;
    std::string script;
    int timeout;
    std::string reason;
    std::string after;
    bool beforeGreeting;
};

TEST_F(Hosts, EveryEndIsNamedAtTheCallThatWaited) {
    const std::string plainGreeting = "0 greet " + hex("hello 0 6\ni3;i0;");
    const std::string sanitizedGreeting = "0 greet " + hex("hello 0 6\ni3;i1;");
    const std::vector<EndCase> cases = {
        {1, "5 exit 3", 10, "the library ended the process with exit status 3", "", false},
        {2, "5 exit 0", 10, "the library ended the process with exit status 0", "", false},
        {3, "5 signal 11", 10, "crashed with signal 11 (Segmentation fault)", "", false},
        {4, "5 signal 6", 10, "crashed with signal 6 (Aborted)", "", false},
        // Status 86 is a sanitizer's only where the host says it is a
        // sanitizer build.
        {5, plainGreeting + ",5 exit 86", 10, "the library ended the process with exit status 86",
         "", false},
        {6, sanitizedGreeting + ",5 exit 86", 10,
         "a sanitizer stopped the process (exit status 86)", "; its report is above", false},
        {7, "5 hang", 1, "did not finish within 1 s", "", false},
        {8, "0 greet,1 exit 3", 10, "the library ended the process with exit status 3", "", true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.script);

        Session outcome = runScripted(c.script, c.timeout);

        ASSERT_TRUE(outcome.lost);
        size_t lostAt = c.beforeGreeting ? 1 : 5;
        EXPECT_EQ(outcome.lostAt, lostAt);
        EXPECT_EQ(outcome.lost->reason, c.reason);
        EXPECT_EQ(outcome.lost->after, c.after);
        EXPECT_EQ(outcome.lost->call, "call " + std::to_string(lostAt));
        EXPECT_EQ(outcome.lost->beforeGreeting, c.beforeGreeting);
        EXPECT_EQ(outcome.lost->timedOut, c.reason == "did not finish within 1 s");
        EXPECT_LT(outcome.took, c.timeout + 2);
    }
}

// An end that came while nothing was asked names no call: one known before
// the next request is sent, one that comes while that request still lies
// unread in the host's pipe, and one of a host that no longer read its pipe
// when the request was written, which then never reached it; also when a
// process that the host left behind reads what is written to the pipe.
TEST_F(Hosts, AnEndBetweenCallsNamesNoCall) {
    struct {
        const char* script;
        double pause;    // before the next request
        double between;  // between it and the one after it
    } const cases[] = {{"2 answer-exit 5", 0.3, 0},
                       {"2 answer-exit 5", 0, 0},
                       {"2 closed-answer-exit 5", 0, 0},
                       {"2 answer-reader-exit 5", 0.3, 0.1}};
    for (const auto& [script, pause, between] : cases) {
        SCOPED_TRACE(std::string(script) + ", pause " + std::to_string(pause));
        ScopedEnv scripted("SCRIPTED_HOST", script);
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why));
        run(hosted, 2);
        sleepSeconds(pause);

        try {
            hosted.post(session[2], "call 3");
            sleepSeconds(between);
            hosted.call(session[3], "call 4");
            FAIL() << "the ended host answered";
        } catch (const tLibraryLost& lost) {
            EXPECT_EQ(lost.reason, "the library ended the process with exit status 5");
            EXPECT_EQ(lost.call, "");
            EXPECT_FALSE(lost.beforeGreeting);
        }
    }
}

struct PostedCase {
    int id;
    std::string script;
    int timeout;
    std::string reason;
};

// A posted call that the host does not live through is named when a later
// call waits for it, however the host was lost; also when the host ends
// while that later call, longer than the posted one, lies unread in its pipe.
TEST_F(Hosts, APostedCallThatEndsTheHostIsNamed) {
    const std::vector<PostedCase> cases = {
        {1, "4 exit 3", 10, "the library ended the process with exit status 3"},
        {2, "4 hang", 1, "did not finish within 1 s"},
        {3, "4 bytes " + hex("X"), 10,
         "the store's process sent an answer that cannot be read (a header that is not KIND "
         "SEQUENCE SIZE)"},
        {4, "4 slow-exit 400", 10, "the library ended the process with exit status 3"},
    };
    for (const PostedCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.script);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, c.timeout));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why));
        run(hosted, 3);

        // A short request, read alone; then the fixture's parse, longer.
        hosted.post(session[3], "the posted call");
        sleepSeconds(0.1);
        try {
            hosted.call(session[5], "the call after it");
            FAIL() << "the lost host answered";
        } catch (const tLibraryLost& lost) {
            EXPECT_EQ(lost.reason, c.reason);
            EXPECT_EQ(lost.call, "the posted call");
        }
    }
}

TEST_F(Hosts, SettleWaitsForEveryPostedCall) {
    ScopedEnv scripted("SCRIPTED_HOST", "2 signal 9");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    hosted.post(session[0], "the start");
    hosted.post(session[1], "the init");

    try {
        hosted.settle();
        FAIL() << "the ended host settled";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "crashed with signal 9 (Killed)");
        EXPECT_EQ(lost.call, "the init");
    }
}

struct FinishCase {
    int id;
    std::string script;
    int timeout;
    std::optional<std::string> reason;
    bool timedOut = false;
};

// After the last answer nothing is charged; finish says how the host ended.
TEST_F(Hosts, FinishSaysHowAHostEndedAfterItsLastAnswer) {
    const std::vector<FinishCase> cases = {
        {1, "", 10, std::nullopt},
        {2, "0 end-exit 3", 10, "the library ended the process with exit status 3"},
        {3, "0 end-hang", 1, "did not finish within 1 s", true},
    };
    for (const FinishCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.script);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, c.timeout));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why));
        ASSERT_FALSE(run(hosted).lost);
        hosted.countTimeFrom(verdict_clock());

        std::optional<tLibraryLost> ended = hosted.finish();

        EXPECT_EQ(ended ? std::optional<std::string>(ended->reason) : std::nullopt, c.reason);
        EXPECT_EQ(ended && ended->timedOut, c.timedOut);
        EXPECT_FALSE(hosted.finish());
    }
}

TEST_F(Hosts, AHostThatEndedWhileIdleIsReplaced) {
    ScopedEnv scripted("SCRIPTED_HOST", "2 answer-exit 5");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    run(hosted, 2);
    sleepSeconds(0.3);

    std::optional<tLibraryLost> ended = hosted.endedSinceLastAnswer();

    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "the library ended the process with exit status 5");
    EXPECT_FALSE(hosted.endedSinceLastAnswer());
    // A new host counts its requests afresh: its second one is scripted too.
    ASSERT_TRUE(hosted.ready(&why));
    EXPECT_EQ(hosted.call(session[0], "again").sequence, 1u);
}

// ---- Time ----

TEST_F(Hosts, TheTimeLimitCountsFromWhereTheCallerSays) {
    // Each call takes 0.6 s: within a second each, not both together.
    ScopedEnv scripted("SCRIPTED_HOST", "2 slow 600,3 slow 600");
    Session counted = runHosted(options(SCRIPTED_HOST_PATH, 1), 3);
    EXPECT_FALSE(counted.lost);

    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, 1));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    hosted.countTimeFrom(verdict_clock());
    try {
        for (size_t i = 0; i < 3; i++) {
            hosted.call(session[i], "call " + std::to_string(i + 1));
        }
        FAIL() << "both calls were answered within the second";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "did not finish within 1 s");
        EXPECT_EQ(lost.call, "call 3");
    }
}

struct LimitCase {
    int id;
    const char* name;
    int timeout;                 // the options' limit, 0 for none
    std::vector<double> limits;  // given to limitCallsTo, in turn
    double seconds;              // what the hung call then takes
};

// A limit of each call shortens the options' limit, and never lengthens it;
// 0 gives the options' own back.
TEST_F(Hosts, ALimitOfEachCallIsTheShorterOfTheTwo) {
    const std::vector<LimitCase> cases = {
        {1, "shorter than the options' limit", 10, {0.3}, 0.3},
        {2, "longer than the options' limit", 1, {5}, 1},
        {3, "where the options set no limit", 0, {0.3}, 0.3},
        {4, "given back", 1, {0.3, 0}, 1},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv scripted("SCRIPTED_HOST", "2 hang");
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, c.timeout));
        for (double limit : c.limits) {
            hosted.limitCallsTo(limit);
        }
        std::string why;
        ASSERT_TRUE(hosted.ready(&why)) << why;

        Session outcome = run(hosted, 2);

        ASSERT_TRUE(outcome.lost);
        EXPECT_EQ(outcome.lostAt, 2u);
        std::ostringstream reason;
        reason << "did not finish within " << c.seconds << " s";
        EXPECT_EQ(outcome.lost->reason, reason.str());
        EXPECT_TRUE(outcome.lost->timedOut);
        EXPECT_GE(outcome.took, c.seconds);
        EXPECT_LT(outcome.took, c.seconds + 0.5);
    }
}

// A call counted from a start whose whole limit has passed already (a
// caller that took its time before asking) fails at once, and does not wait
// for an answer without limit.
TEST_F(Hosts, ACallWhoseTimeHasRunOutFailsAtOnce) {
    ScopedEnv scripted("SCRIPTED_HOST", "2 hang");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, 1));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why)) << why;
    hosted.call(session[0], "the start");
    hosted.countTimeFrom(verdict_clock() - 5);
    auto began = std::chrono::steady_clock::now();

    try {
        hosted.call(session[1], "call 2");
        ADD_FAILURE() << "a hung call answered";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "did not finish within 1 s");
        EXPECT_TRUE(lost.timedOut);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0.5);
}

// Requests that a hung host no longer reads fill its pipe: writing them is
// bounded by the time limit too.
TEST_F(Hosts, AHostThatReadsNoMoreCannotStallTheRequests) {
    ScopedEnv scripted("SCRIPTED_HOST", "2 hang");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, 1));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    hosted.call(session[0], "the start");
    tRequest parse = request(MESSAGE_PARSE, std::string(1000, 'x'), SLOT_ENTRY);
    auto began = std::chrono::steady_clock::now();
    hosted.countTimeFrom(verdict_clock());

    try {
        for (int i = 0; i < 10000; i++) {
            hosted.post(parse, "parse " + std::to_string(i));
        }
        FAIL() << "ten megabytes of requests went into a pipe that nobody reads";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "did not finish within 1 s");
        EXPECT_EQ(lost.call, "parse 0");
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 3);
}

// A host's end wakes the wait for answers once: once the note is taken, the
// wait for the next host's slow answer sleeps.
TEST_F(Hosts, WaitingForAnAnswerTakesNoProcessorTime) {
    ScopedEnv scripted("SCRIPTED_HOST", "1 slow 600,2 answer-exit 5");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    ASSERT_FALSE(run(hosted, 2).lost);
    sleepSeconds(0.3);
    ASSERT_TRUE(hosted.endedSinceLastAnswer());
    ASSERT_TRUE(hosted.ready(&why)) << why;

    double before = processorSeconds();
    Session slow = run(hosted, 1);
    double spent = processorSeconds() - before;

    ASSERT_FALSE(slow.lost) << slow.lost->reason;
    EXPECT_GE(slow.took, 0.6);
    EXPECT_LT(spent, 0.2);
}

struct RoomCase {
    int id;
    const char* name;
    std::string script;
    std::optional<std::string> reason;  // how the host is lost, if it is
};

// Requests posted while a host pauses fill its pipe; the one that waits for
// room is written whole once the host reads on, whatever other child of this
// process ends meanwhile.
TEST_F(Hosts, ARequestThatWaitsForRoomInThePipeIsWrittenWhole) {
    const std::vector<RoomCase> cases = {
        {1, "a host that pauses, then reads on", "2 slow 600", std::nullopt},
        // The process it started keeps the pipe open: the host's end is
        // known from its end, not from the pipe.
        {2, "a host that ends, one of its processes holding the pipe", "2 chain 1,3 slow-exit 300",
         "the library ended the process with exit status 3"},
    };
    const tRequest parse = request(MESSAGE_PARSE, std::string(1000, 'x'), SLOT_ENTRY);
    for (const RoomCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, 5));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why));
        ASSERT_FALSE(run(hosted, 1).lost);
        hosted.countTimeFrom(verdict_clock());
        pid_t other = fork();
        if (other == 0) {
            usleep(300000);
            _exit(0);
        }
        auto began = std::chrono::steady_clock::now();

        std::optional<tLibraryLost> lost;
        try {
            hosted.post(session[1], "call 2");
            hosted.post(session[2], "call 3");
            for (int i = 0; i < 200; i++) {
                hosted.post(parse, "parse " + std::to_string(i));
            }
            hosted.settle();
        } catch (const tLibraryLost& caught) {
            lost = caught;
        }
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        waitpid(other, NULL, 0);

        EXPECT_EQ(lost ? std::optional<std::string>(lost->reason) : std::nullopt, c.reason);
        if (lost) {
            EXPECT_EQ(lost->call, "call 3");
        }
        EXPECT_LT(took, 3);
    }
}

struct FloodCase {
    int id;
    const char* name;
    std::string script;
    tHostOutput output;
    // The reason that lost the host, and its call if it names one, as a
    // pattern: the flood's first bytes may come while a request waits or not.
    std::string said;
};

// Answers that a host wrote whole before it ended are good, however many
// reads they take: here a posted call's answer, longer than one read takes,
// in a pipe with room for it, and a long request that waits for room when the
// host ends, a process that it started holding its pipes. The posted call
// after it is the one that the host did not live through.
TEST_F(Hosts, AnswersWrittenWholeBeforeAnEndAreGood) {
    tAnswer version;
    version.kind = MESSAGE_VERSION;
    version.sequence = 2;
    version.version = std::string(PROTOCOL_MAX_TEXT, 'v');
    ScopedEnv scripted("SCRIPTED_HOST", "0 answers-room 1048576,1 chain 1,2 bytes @" +
                                            bytesFile("version", protocol_encodeAnswer(version)) +
                                            ",3 slow-exit 300");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH, 5));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why)) << why;
    ASSERT_FALSE(run(hosted, 1).lost);

    try {
        hosted.post(request(MESSAGE_VERSION), "the posted version");
        hosted.post(session[1], "the posted init");
        hosted.call(request(MESSAGE_PARSE, std::string(size_t{4} << 20, 'a'), SLOT_ENTRY),
                    "the long parse");
        FAIL() << "the ended host answered";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "the library ended the process with exit status 3");
        EXPECT_EQ(lost.call, "the posted init");
    }
}

// The processes that an ended host left behind flood its answers with
// garbage, or its output: what the runner reads of them is bounded, by what
// one message may hold or by what is taken of an ended host's output, and
// the call that waited fails within its time limit, this process's memory
// bounded (where no sanitizer needs the address space). The host ends while
// a request too large for the pipe is being written, so that the runner reads
// what is left of its answers at once.
TEST_F(Hosts, AFloodFromWhatAnEndedHostLeftIsReadWithinItsBound) {
    const std::vector<FloodCase> cases = {
        {1, "its answers", "1 answer-flood-exit 300", HOST_OUTPUT_SHARED,
         "the store's process sent an answer that cannot be read \\((an unknown kind "
         "'x{16}'|[0-9]+ bytes that no request asked for)\\) during the long parse"},
        // The host did not read the parse: it ended between calls.
        {2, "its output", "1 answer-output-flood-exit 300", HOST_OUTPUT_DROPPED,
         "the library ended the process with exit status 0"},
    };
    for (const FloodCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        int outcome[2];
        ASSERT_EQ(pipe(outcome), 0);
        auto started = std::chrono::steady_clock::now();
        pid_t runner = __real_fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            close(outcome[0]);
            if (!sanitizer_active()) {
                rlimit space{size_t{1} << 30, size_t{1} << 30};
                setrlimit(RLIMIT_AS, &space);
            }
            alarm(30);
            std::string said = "no loss";
            {
                tHostOptions flooded = options(SCRIPTED_HOST_PATH, 5);
                flooded.output = c.output;
                tHostedLibrary hosted(std::move(flooded));
                std::string why;
                if (hosted.ready(&why)) {
                    hosted.countTimeFrom(verdict_clock());
                    try {
                        hosted.call(request(MESSAGE_EXERCISE, "", 2), "the start");
                        tRequest parse = request(MESSAGE_PARSE, std::string(size_t{4} << 20, 'a'));
                        hosted.call(parse, "the long parse");
                    } catch (const tLibraryLost& lost) {
                        said = lost.reason + (lost.call.empty() ? "" : " during " + lost.call);
                    }
                } else {
                    said = why;
                }
            }
            ssize_t written = write(outcome[1], said.data(), said.size());
            _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
        }
        close(outcome[1]);
        std::string said;
        char chunk[512];
        for (ssize_t got; (got = read(outcome[0], chunk, sizeof chunk)) > 0;) {
            said.append(chunk, static_cast<size_t>(got));
        }
        close(outcome[0]);
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(std::regex_match(said, std::regex(c.said))) << said;
        EXPECT_LT(took, 5.0);
    }
}

TEST_F(Hosts, NoLimitWaitsForTheAnswer) {
    Session outcome = runScripted("2 slow 1200", 0);

    EXPECT_FALSE(outcome.lost);
    EXPECT_GE(outcome.took, 1.2);
}

// ---- Output ----

struct OutputCase {
    int id;
    const char* name;
    std::string script;
    tHostOutput output;
    std::string out;  // what reaches this process's standard output
    std::string err;  // and its standard error
    long long forwarded;
    long long dropped;
};

// A host's standard output and error are this process's own; or its output
// passes through this process, counted; or both do, counted and dropped. So
// does more output than its pipe holds, while a call waits.
TEST_F(Hosts, AHostsOutputIsSharedForwardedOrDropped) {
    const std::string mebibyte(size_t{1} << 20, 'p');
    const std::vector<OutputCase> cases = {
        {1, "shared", "2 print-both", HOST_OUTPUT_SHARED, "out\n", "err\n", 0, 0},
        {2, "forwarded", "2 print-both", HOST_OUTPUT_FORWARDED, "out\n", "err\n", 4, 0},
        {3, "dropped", "2 print-both", HOST_OUTPUT_DROPPED, "", "", 0, 8},
        {4, "more than its pipe holds, forwarded", "2 print 1048576", HOST_OUTPUT_FORWARDED,
         mebibyte, "", 1 << 20, 0},
        {5, "more than its pipe holds, dropped", "2 print 1048576", HOST_OUTPUT_DROPPED, "", "", 0,
         1 << 20},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        tHostOptions made = options(SCRIPTED_HOST_PATH, 5);
        made.output = c.output;
        tHostedLibrary hosted(std::move(made));
        std::string why;
        // The host takes this process's streams as they are when it starts.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool started = hosted.ready(&why);
        Session outcome = started ? run(hosted, 3) : Session();
        std::optional<tLibraryLost> ended = started ? hosted.finish() : std::nullopt;
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();

        ASSERT_TRUE(started) << why;
        EXPECT_FALSE(outcome.lost) << outcome.lost->reason;
        EXPECT_FALSE(ended) << ended->reason;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(hosted.forwardedBytes(), c.forwarded);
        EXPECT_EQ(hosted.droppedBytes(), c.dropped);
    }
}

// What a host wrote before it ended is taken whole once its end is seen,
// though one read takes less: here a mebibyte, written between calls.
TEST_F(Hosts, WhatAnEndedHostWroteIsTakenWhole) {
    const std::string mebibyte(size_t{1} << 20, 'p');
    for (tHostOutput output : {HOST_OUTPUT_FORWARDED, HOST_OUTPUT_DROPPED}) {
        bool forwarded = output == HOST_OUTPUT_FORWARDED;
        SCOPED_TRACE(forwarded ? "forwarded" : "dropped");
        ScopedEnv scripted("SCRIPTED_HOST", "2 answer-print-exit 1048576");
        tHostOptions made = options(SCRIPTED_HOST_PATH);
        made.output = output;
        tHostedLibrary hosted(std::move(made));
        std::string why;
        testing::internal::CaptureStdout();
        bool started = hosted.ready(&why);
        Session outcome = started ? run(hosted, 2) : Session();
        sleepSeconds(0.3);
        std::optional<tLibraryLost> ended = started ? hosted.endedSinceLastAnswer() : std::nullopt;
        std::string out = testing::internal::GetCapturedStdout();

        ASSERT_TRUE(started) << why;
        EXPECT_FALSE(outcome.lost) << outcome.lost->reason;
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->reason, "the library ended the process with exit status 0");
        EXPECT_EQ(out == mebibyte, forwarded) << out.size() << " bytes";
        EXPECT_EQ(hosted.forwardedBytes(), forwarded ? 1 << 20 : 0);
        EXPECT_EQ(hosted.droppedBytes(), forwarded ? 0 : 1 << 20);
    }
}

// A host that closed its output is waited for asleep all the same.
TEST_F(Hosts, WaitingOnAHostThatClosedItsOutputTakesNoProcessorTime) {
    ScopedEnv scripted("SCRIPTED_HOST", "2 closed-output-slow 600");
    tHostOptions made = options(SCRIPTED_HOST_PATH);
    made.output = HOST_OUTPUT_DROPPED;
    tHostedLibrary hosted(std::move(made));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why)) << why;

    double before = processorSeconds();
    Session outcome = run(hosted, 2);
    double spent = processorSeconds() - before;

    ASSERT_FALSE(outcome.lost) << outcome.lost->reason;
    EXPECT_GE(outcome.took, 0.6);
    EXPECT_LT(spent, 0.2);
}

// ---- Processes ----

// The library's own processes end with its host: one in the host's group,
// and one that left it for a session of its own.
TEST_F(Hosts, NoProcessOfTheLibraryOutlivesItsHost) {
    const std::string pidFile = (directory.root() / "sleeper").string();
    ScopedEnv sleeperFile("TEST_STORE_SLEEPER_FILE", pidFile);
    for (tStoreFault fault :
         {STORE_FAULT_SLEEPER_THEN_CRASH, STORE_FAULT_DETACHED_SLEEPER_THEN_CRASH}) {
        SCOPED_TRACE(completeStore_faultName(fault));
        completeStore_setFault(fault);

        Session outcome = runHosted(options(NULL));

        ASSERT_TRUE(outcome.lost);
        EXPECT_EQ(outcome.lost->reason, "crashed with signal 11 (Segmentation fault)");
        EXPECT_EQ(outcome.lost->call, "call 9");
        pid_t sleeper = std::stoi(readFile(pidFile));
        EXPECT_NE(kill(sleeper, 0), 0) << "the sleeper " << sleeper << " lives";
        EXPECT_EQ(errno, ESRCH);
    }
}

struct ChainCase {
    int id;
    const char* name;
    std::string script;
};

// Whatever the library started ends with the host: a chain of processes
// deeper than the generations of orphans that are reaped one after another,
// in the host's group or each in a session of its own.
TEST_F(Hosts, AChainOfProcessesEndsWithItsHost) {
    const std::vector<ChainCase> cases = {
        {1, "in the host's group", "3 chain 100,5 exit 3"},
        {2, "each in a session of its own", "3 chain-detached 100,5 exit 3"},
    };
    const std::string pidFile = (directory.root() / "chain").string();
    ScopedEnv pids("SCRIPTED_HOST_PIDS", pidFile);
    for (const ChainCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);

        Session outcome = runScripted(c.script);

        ASSERT_TRUE(outcome.lost);
        EXPECT_EQ(outcome.lostAt, 5u);
        EXPECT_EQ(outcome.lost->reason, "the library ended the process with exit status 3");
        std::vector<int> chain = numbersIn(readFile(pidFile));
        ASSERT_EQ(chain.size(), 100u);
        std::vector<int> alive;
        for (int pid : chain) {
            if (kill(pid, 0) == 0) {
                alive.push_back(pid);
            }
        }
        EXPECT_EQ(alive, std::vector<int>{});
        for (int pid : alive) {
            kill(pid, SIGKILL);
        }
    }
}

// A host that moved to another process group is ended all the same, and so
// is the wait for it: this one joins this process's group and hangs.
TEST_F(Hosts, AHostThatLeftItsGroupIsEndedAllTheSame) {
    // A host that outlived its kill would be waited for without end: the
    // alarm ends this test then.
    alarm(20);
    Session outcome = runScripted("3 leave-group", 1);
    alarm(0);

    ASSERT_TRUE(outcome.lost);
    EXPECT_EQ(outcome.lostAt, 3u);
    EXPECT_EQ(outcome.lost->reason, "did not finish within 1 s");
    EXPECT_EQ(outcome.lost->call, "call 3");
    EXPECT_LT(outcome.took, 3);
}

// Every process in the host's group ends with it, also one that this
// process neither started nor adopted: here one that an orphan of this
// process's own, now nobody's child here, moves into the group.
TEST_F(Hosts, EveryProcessOfTheHostsGroupEndsWithIt) {
    int orders[2];
    int told[2];
    ASSERT_EQ(pipe(orders), 0);
    ASSERT_EQ(pipe(told), 0);
    pid_t middle = __real_fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        if (__real_fork() == 0) {
            pid_t group = 0;
            int joined = -1;
            if (read(orders[0], &group, sizeof group) == sizeof group) {
                joined = __real_setpgid(0, group);
            }
            pid_t self = getpid();
            int said[2] = {static_cast<int>(self), joined};
            if (write(told[1], said, sizeof said) != sizeof said) {
                _exit(EXIT_FAILURE);
            }
            for (;;) {
                pause();
            }
        }
        _exit(EXIT_SUCCESS);
    }
    ASSERT_EQ(waitpid(middle, NULL, 0), middle);
    close(orders[0]);
    close(told[1]);

    ScopedEnv scripted("SCRIPTED_HOST", "3 exit 3");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why)) << why;
    ASSERT_FALSE(run(hosted, 2).lost);
    std::vector<pid_t> hosts = childrenOfThisProcess();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(write(orders[1], hosts.data(), sizeof hosts[0]),
              static_cast<ssize_t>(sizeof hosts[0]));
    int said[2] = {0, -1};
    EXPECT_EQ(read(told[0], said, sizeof said), static_cast<ssize_t>(sizeof said));
    close(orders[1]);
    close(told[0]);
    pid_t joiner = said[0];
    ASSERT_GT(joiner, 0);
    EXPECT_EQ(said[1], 0) << "the process did not join the host's group";

    try {
        hosted.call(session[2], "call 3");
        ADD_FAILURE() << "the ended host answered";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "the library ended the process with exit status 3");
    }

    // Its parent, whichever that is, reaps it in its own time.
    auto waited = std::chrono::steady_clock::now();
    while (!processEnded(joiner) &&
           std::chrono::steady_clock::now() - waited < std::chrono::seconds(2)) {
        sleepSeconds(0.01);
    }
    EXPECT_TRUE(processEnded(joiner)) << "the process " << joiner << " lives";
    if (!processEnded(joiner)) {
        kill(joiner, SIGKILL);
    }
}

// What a host could take from this process, for the life of the object: a
// standard input that is a pipe, a descriptor that a program would inherit,
// and SIGPIPE as it is by default, which hosting ignores.
class StrayInheritance {
public:
    StrayInheritance() : savedInput_(dup(STDIN_FILENO)), stray_(open("/dev/null", O_RDONLY)) {
        EXPECT_EQ(pipe(input_), 0);
        dup2(input_[0], STDIN_FILENO);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(SIGPIPE, &byDefault, &pipeAction_);
    }
    ~StrayInheritance() {
        sigaction(SIGPIPE, &pipeAction_, NULL);
        dup2(savedInput_, STDIN_FILENO);
        for (int fd : {savedInput_, stray_, input_[0], input_[1]}) {
            close(fd);
        }
    }
    StrayInheritance(const StrayInheritance&) = delete;
    StrayInheritance& operator=(const StrayInheritance&) = delete;

private:
    int savedInput_;
    int stray_;
    int input_[2] = {-1, -1};
    struct sigaction pipeAction_ {};
};

struct InheritCase {
    int id;
    const char* name;
    const char* program;
};

// A host has its two pipes, standard input from /dev/null and this
// process's standard output and error, and nothing else of this process:
// no other descriptor, neither the SIGPIPE that it ignores nor its SIGCHLD
// handler; and a process group of its own.
TEST_F(Hosts, AHostHasItsPipesAndTheStandardStreamsOnly) {
    const std::vector<InheritCase> cases = {
        {1, "forked", NULL},
        {2, "a program", SCRIPTED_HOST_PATH},
    };
    StrayInheritance stray;
    for (const InheritCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        tHostedLibrary hosted(options(c.program));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why)) << why;
        ASSERT_FALSE(run(hosted, 1).lost);

        std::vector<pid_t> hosts = childrenOfThisProcess();
        ASSERT_EQ(hosts.size(), 1u);
        pid_t host = hosts[0];
        std::string fds = "/proc/" + std::to_string(host) + "/fd/";

        EXPECT_EQ(descriptorsOf(std::to_string(host)), (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(linkOf(fds + "0"), "/dev/null");
        EXPECT_EQ(linkOf(fds + "1"), linkOf("/proc/self/fd/1"));
        EXPECT_EQ(linkOf(fds + "2"), linkOf("/proc/self/fd/2"));
        EXPECT_FALSE(signalIn(host, "SigIgn", SIGPIPE));
        EXPECT_FALSE(signalIn(host, "SigCgt", SIGCHLD));
        EXPECT_EQ(getpgid(host), host);
    }
}

struct StreamsCase {
    int id;
    const char* name;
    tHostOutput output;
    std::string printed;  // what this process's standard output shows of the host's
    std::string errors;   // what its standard error shows
    long long forwarded;
    long long dropped;
};

// A host whose output is forwarded or dropped has pipes of its own as its
// standard output and error, which share no open file with this process's:
// a host that makes them not blocking and shrinks them changes nothing of
// this process's streams, and what it writes is forwarded (each stream to
// its own, the output counted) or counted and dropped.
TEST_F(Hosts, AHostsStreamsAreItsOwnUnlessShared) {
    const std::string output = "to standard output\n";
    const std::string error = "to standard error\n";
    const std::vector<StreamsCase> cases = {
        {1, "forwarded", HOST_OUTPUT_FORWARDED, output, error,
         static_cast<long long>(output.size()), 0},
        {2, "dropped", HOST_OUTPUT_DROPPED, "", "", 0,
         static_cast<long long>(output.size() + error.size())},
    };
    ScopedEnv scripted("SCRIPTED_HOST", "2 own-streams");
    for (const StreamsCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        tHostOptions made = options(SCRIPTED_HOST_PATH);
        made.output = c.output;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string printed;
        std::string errors;
        {
            tHostedLibrary hosted(made);
            std::string why;
            ASSERT_TRUE(hosted.ready(&why)) << why;
            std::vector<pid_t> hosts = childrenOfThisProcess();
            ASSERT_EQ(hosts.size(), 1u);
            std::string fds = "/proc/" + std::to_string(hosts[0]) + "/fd/";
            EXPECT_EQ(linkOf(fds + "1").rfind("pipe:", 0), 0u);
            EXPECT_EQ(linkOf(fds + "2").rfind("pipe:", 0), 0u);
            EXPECT_NE(linkOf(fds + "1"), linkOf("/proc/self/fd/1"));
            EXPECT_NE(linkOf(fds + "2"), linkOf("/proc/self/fd/2"));
            EXPECT_EQ(linkOf(fds + "1") == linkOf(fds + "2"), c.output == HOST_OUTPUT_DROPPED);

            Session outcome = run(hosted, 3);
            EXPECT_FALSE(outcome.lost);
            EXPECT_FALSE(hosted.finish());
            EXPECT_EQ(hosted.forwardedBytes(), c.forwarded);
            EXPECT_EQ(hosted.droppedBytes(), c.dropped);
            EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
        }
        printed = testing::internal::GetCapturedStdout();
        errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(errors, c.errors);
    }
}

// What a process is given back once it no longer hosts.
struct ProcessState {
    void (*pipeAction)(int);
    void (*childAction)(int);
    cpu_set_t cpus;
    int subreaper;
    std::vector<int> descriptors;

    static ProcessState now() {
        ProcessState state{};
        struct sigaction action {};
        sigaction(SIGPIPE, NULL, &action);
        state.pipeAction = action.sa_handler;
        sigaction(SIGCHLD, NULL, &action);
        state.childAction = action.sa_handler;
        CPU_ZERO(&state.cpus);
        sched_getaffinity(0, sizeof(state.cpus), &state.cpus);
        prctl(PR_GET_CHILD_SUBREAPER, &state.subreaper);
        state.descriptors = descriptorsOf("self");
        return state;
    }
};

struct GivenBackCase {
    int id;
    const char* name;
    const char* program;
    std::string script;
    size_t calls;
};

// Hosting changes this process's signal actions, CPUs and reaping and opens
// descriptors; once the library is gone, all of them are as they were, also
// when a host crashed and another one served after it.
TEST_F(Hosts, HostingGivesThisProcessBackAsItWas) {
    const std::vector<GivenBackCase> cases = {
        {1, "no host started", NULL, "", 0},
        {2, "a forked host's whole session", NULL, "", 15},
        {3, "a program host that crashed, then another one", SCRIPTED_HOST_PATH, "5 signal 11", 15},
    };
    for (const GivenBackCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv scripted("SCRIPTED_HOST", c.script);
        ProcessState before = ProcessState::now();
        {
            tHostedLibrary hosted(options(c.program));
            for (size_t served = 0; served < c.calls;) {
                std::string why;
                ASSERT_TRUE(hosted.ready(&why)) << why;
                Session outcome = run(hosted, c.calls - served);
                served += outcome.lost ? outcome.lostAt : outcome.answers.size();
            }
        }
        ProcessState after = ProcessState::now();

        EXPECT_EQ(after.pipeAction, before.pipeAction);
        EXPECT_EQ(after.childAction, before.childAction);
        EXPECT_TRUE(CPU_EQUAL(&after.cpus, &before.cpus));
        EXPECT_EQ(after.subreaper, before.subreaper);
        EXPECT_EQ(after.descriptors, before.descriptors);
    }
}

// A forked host shares this process's CPU; a host program may run on every
// CPU that this process may, as may this process while it hosts one: its
// processes cannot crowd one CPU that other runners are kept on.
TEST_F(Hosts, OnlyAForkedHostSharesThisProcesssCpu) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof(mine), &mine);
    for (const char* program : {static_cast<const char*>(NULL), SCRIPTED_HOST_PATH}) {
        SCOPED_TRACE(program != NULL ? "a host program" : "a forked host");
        tHostedLibrary hosted(options(program));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why)) << why;
        hosted.call(session[0], "the start");
        std::vector<pid_t> hosts = childrenOfThisProcess();
        ASSERT_EQ(hosts.size(), 1u);
        cpu_set_t host;
        cpu_set_t runner;
        CPU_ZERO(&host);
        CPU_ZERO(&runner);
        ASSERT_EQ(sched_getaffinity(hosts[0], sizeof(host), &host), 0);
        sched_getaffinity(0, sizeof(runner), &runner);

        if (program == NULL && CPU_COUNT(&mine) > 1) {
            EXPECT_EQ(CPU_COUNT(&host), 1);
            EXPECT_TRUE(CPU_EQUAL(&host, &runner));
        } else if (program != NULL) {
            EXPECT_TRUE(CPU_EQUAL(&host, &mine));
            EXPECT_TRUE(CPU_EQUAL(&runner, &mine));
        }
    }
}

TEST_F(Hosts, AHostThatCannotBeStartedSaysWhy) {
    const std::string notAProgram = (directory.root() / "not_a_program").string();
    writeFile(notAProgram, "#!/bin/sh\n");
    chmod(notAProgram.c_str(), 0644);
    tHostedLibrary program(options(notAProgram.c_str()));
    std::string why;
    EXPECT_FALSE(program.ready(&why));
    EXPECT_EQ(why, "execv: Permission denied");

    forkFails = true;
    tHostedLibrary forked(options(NULL));
    bool started = forked.ready(&why);
    forkFails = false;
    EXPECT_FALSE(started);
    EXPECT_EQ(why, "fork: Resource temporarily unavailable");
}

// A host whose runner was gone before the host asked to die with it ends
// before it serves: here the runner dies as it forks the host, whom this
// process adopts.
TEST_F(Hosts, AHostWhoseRunnerIsGoneNeverServes) {
    const std::string served = (directory.root() / "served").string();
    int adopting = 0;
    ASSERT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &adopting), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t runner = __real_fork();
    if (runner == 0) {
        parentDiesAtFork = true;
        tHostOptions made;
        made.serve = [served](int, int) {
            writeFile(served, "served");
            _exit(EXIT_SUCCESS);
        };
        tHostedLibrary hosted(std::move(made));
        std::string why;
        hosted.ready(&why);
        _exit(EXIT_SUCCESS);  // the host's fork has killed this process by now
    }
    int runnerStatus = 0;
    int hostStatus = 0;
    pid_t runnerEnded = waitpid(runner, &runnerStatus, 0);
    pid_t host = waitpid(-1, &hostStatus, 0);
    prctl(PR_SET_CHILD_SUBREAPER, adopting);

    ASSERT_EQ(runnerEnded, runner);
    EXPECT_TRUE(WIFSIGNALED(runnerStatus) && WTERMSIG(runnerStatus) == SIGKILL) << runnerStatus;
    ASSERT_GT(host, 0);
    EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == EXIT_FAILURE) << hostStatus;
    EXPECT_EQ(readFile(served), "");
}

struct SetUpFailureCase {
    int id;
    const char* name;
    bool program;
    bool setpgid;     // setpgid fails
    int prctlOption;  // the option whose prctl fails, or -1
    std::string why;  // what ready() says
};

// Every call that sets a host up, in the child before it serves or in this
// process before any host, is checked: the first that fails keeps the host
// from serving, and ready() names the call and the system's reason.
TEST_F(Hosts, AHostThatCannotBeSetUpNamesTheFailedCall) {
    const std::vector<SetUpFailureCase> cases = {
        {1, "a forked host's group", false, true, -1, "setpgid: Operation not permitted"},
        {2, "a host program's group", true, true, -1, "setpgid: Operation not permitted"},
        {3, "dying with the runner", false, false, PR_SET_PDEATHSIG,
         "prctl(PR_SET_PDEATHSIG): Invalid argument"},
        {4, "a program dying with the runner", true, false, PR_SET_PDEATHSIG,
         "prctl(PR_SET_PDEATHSIG): Invalid argument"},
        {5, "adopting orphans", false, false, PR_SET_CHILD_SUBREAPER,
         "prctl(PR_SET_CHILD_SUBREAPER): Invalid argument"},
        // The child ends at the first failure: it makes no call after it.
        {6, "a group and dying with the runner", false, true, PR_SET_PDEATHSIG,
         "setpgid: Operation not permitted"},
    };
    for (const SetUpFailureCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        setpgidFails = c.setpgid;
        failingPrctl = c.prctlOption;
        std::string why;
        bool started;
        {
            tHostedLibrary hosted(options(c.program ? SCRIPTED_HOST_PATH : NULL));
            started = hosted.ready(&why);
        }
        setpgidFails = false;
        failingPrctl = -1;
        EXPECT_FALSE(started);
        EXPECT_EQ(why, c.why);
        // Nothing of the host that could not serve is left.
        EXPECT_EQ(childrenOfThisProcess(), std::vector<pid_t>{});
    }
}

// The battery says so too: a forked host that cannot be set up leaves the
// battery to this process, after one warning; a host program's tests do not
// run, each naming the call.
TEST_F(Hosts, TheBatteryNamesTheCallThatKeptAHostFromServing) {
    for (const char* program : {static_cast<const char*>(NULL), SCRIPTED_HOST_PATH}) {
        SCOPED_TRACE(program != NULL ? "a host program" : "a forked host");
        tRunSettings settings;
        settings.store_host = program;
        tTestSuite suite;
        testSuite_init(&suite);
        setpgidFails = true;
        testing::internal::CaptureStderr();
        run_pr1(&suite, dataFile.c_str(), settings);
        std::string errors = testing::internal::GetCapturedStderr();
        setpgidFails = false;
        const char* reason =
            "not run: the store host cannot be started (setpgid: Operation not permitted)";
        if (program == NULL) {
            EXPECT_EQ(errors,
                      "warning: cannot start a child process (setpgid: Operation not permitted): "
                      "the battery runs in the runner's own process\n");
            EXPECT_EQ(outcome_countSuite(&suite).passed, 15);
        } else {
            EXPECT_EQ(outcome_countSuite(&suite).notRun, 15);
            EXPECT_STREQ(testSuite_getTest(&suite, "PR1", "PR1_EX3_6")->reason, reason);
            EXPECT_NE(errors.find(std::string("PR1_EX1_1: ") + reason + "\n"), std::string::npos)
                << errors;
        }
        testSuite_free(&suite);
    }
}

// ---- The serving loop ----

tRequest numbered(tMessageKind kind, uint32_t sequence, int32_t number = 0) {
    tRequest made = request(kind, "", number);
    made.sequence = sequence;
    return made;
}

// What a serving loop answered and wrote on standard error.
struct Served {
    bool result = false;
    std::string errors;
    std::vector<tAnswer> answers;
    std::string rest;  // the bytes after the last answer that can be read
};

// The answers in `bytes`, one after another.
Served decodedAnswers(std::string bytes) {
    Served served;
    for (;;) {
        tAnswer answer;
        size_t size = 0;
        std::string problem;
        if (protocol_decodeAnswer(bytes, &answer, &size, &problem) != DECODED_MESSAGE) {
            served.rest = bytes;
            return served;
        }
        served.answers.push_back(answer);
        bytes.erase(0, size);
    }
}

std::string readAll(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof(chunk))) > 0) {
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

void writeBytes(int fd, const std::string& bytes) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// serve_requests over the library linked here, on two pipes: `send` writes
// the requests from another thread, whereupon their pipe is closed; the
// answers are read from a third one, `readAfter` seconds after the start,
// or never.
Served serve(const std::function<void(int)>& send, tMemoryChecker checker = CHECKER_NONE,
             std::optional<double> readAfter = 0.0) {
    int requests[2];
    int answers[2];
    EXPECT_EQ(pipe(requests), 0);
    EXPECT_EQ(pipe(answers), 0);
    if (!readAfter) {
        close(answers[0]);
    }
    struct sigaction ignore {};
    struct sigaction pipeAction {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipeAction);
    std::thread runner([&] {
        send(requests[1]);
        close(requests[1]);
    });
    std::string answered;
    std::thread reader([&] {
        if (readAfter) {
            sleepSeconds(*readAfter);
            answered = readAll(answers[0]);
            close(answers[0]);
        }
    });
    tLinkedLibrary library;
    testing::internal::CaptureStderr();
    bool result = serve_requests(requests[0], answers[1], library, checker);
    std::string errors = testing::internal::GetCapturedStderr();
    runner.join();
    close(requests[0]);
    close(answers[1]);
    reader.join();
    sigaction(SIGPIPE, &pipeAction, NULL);
    Served served = decodedAnswers(answered);
    served.result = result;
    served.errors = errors;
    return served;
}

// The kind and number of each answer, such as "hello 0".
std::vector<std::string> headers(const std::vector<tAnswer>& answers) {
    std::vector<std::string> words;
    words.reserve(answers.size());
    for (const tAnswer& answer : answers) {
        words.push_back(std::string(protocol_kindWord(answer.kind)) + " " +
                        std::to_string(answer.sequence));
    }
    return words;
}

struct ServeCase {
    int id;
    const char* name;
    std::string requests;  // all that the runner sends
    tMemoryChecker checker;
    bool answersRead;                  // false: nobody reads them
    std::string errors;                // none when the loop ends well
    std::vector<std::string> answers;  // as headers() gives them
};

// A host greets before its first answer, saying what checks its memory,
// answers each request in turn and ends well when the requests end between
// two of them; a request it cannot read, requests that end inside one and
// answers it cannot write end it with one error line.
TEST_F(Hosts, TheServingLoopAnswersEachRequestAfterItsGreeting) {
    const std::string start = protocol_encodeRequest(numbered(MESSAGE_EXERCISE, 1, 2));
    const std::string version = protocol_encodeRequest(numbered(MESSAGE_VERSION, 2));
    const std::string leaks = protocol_encodeRequest(numbered(MESSAGE_LEAKS, 2));
    const std::vector<std::string> searched = {"hello 0", "exercise 1", "leaks 2"};
    const std::vector<std::string> both = {"hello 0", "exercise 1", "version 2"};
    const std::vector<std::string> first = {"hello 0", "exercise 1"};
    const std::vector<std::string> none;
    const std::vector<ServeCase> cases = {
        {1, "two requests, then their end", start + version, CHECKER_NONE, true, "", both},
        {2, "the same in a sanitizer build", start + version, CHECKER_SANITIZER, true, "", both},
        {3, "no request at all", "", CHECKER_NONE, true, "", none},
        {4, "requests that end inside one", start + version.substr(0, 5), CHECKER_NONE, true,
         "error: the runner's requests ended inside a request\n", first},
        {5, "a request it cannot read", start + "xxxx 2 0\n" + version, CHECKER_NONE, true,
         "error: the store host got a request it cannot read (an unknown kind 'xxxx')\n", first},
        {6, "answers that nobody reads", start + version, CHECKER_NONE, false,
         "error: the store host cannot answer the runner: Broken pipe\n", none},
        // The search for leaks is the host's own, not the library's; without
        // a checker it finds nothing.
        {7, "a search for leaks after an exercise", start + leaks, CHECKER_NONE, true, "",
         searched},
        {8, "a 'memory' request", start + "memory 2 0\n", CHECKER_NONE, true,
         "error: the store host got a request it cannot read (a 'memory' request)\n", first},
    };
    for (const ServeCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);

        Served served = serve([&](int fd) { writeBytes(fd, c.requests); }, c.checker,
                              c.answersRead ? std::optional<double>(0.0) : std::nullopt);

        EXPECT_EQ(served.result, c.errors.empty());
        EXPECT_EQ(served.errors, c.errors);
        EXPECT_EQ(headers(served.answers), c.answers);
        EXPECT_EQ(served.rest, "");
        if (!served.answers.empty()) {
            EXPECT_EQ(served.answers[0].status, PROTOCOL_VERSION);
            EXPECT_EQ(served.answers[0].checker, c.checker);
        }
    }
}

void noteSignal(int) {}

struct SignalCase {
    int id;
    const char* name;
    std::function<void(int, pthread_t)> send;  // the requests, and the signal to the loop
    double readAfter;                          // seconds until the answers are read
    size_t versions;                           // the version requests after the start
};

// A library that handles a signal without SA_RESTART interrupts the loop's
// wait for the next request, or for room in the pipe of its answers, which
// the runner has not read yet: the loop waits on.
TEST_F(Hosts, TheServingLoopWaitsOnThroughASignal) {
    const std::string start = protocol_encodeRequest(numbered(MESSAGE_EXERCISE, 1, 2));
    std::string versions;
    for (uint32_t sequence = 2; sequence < 4002; sequence++) {
        versions += protocol_encodeRequest(numbered(MESSAGE_VERSION, sequence));
    }
    const std::vector<SignalCase> cases = {
        {1, "while it waits for a request",
         [&](int fd, pthread_t serving) {
             sleepSeconds(0.2);
             pthread_kill(serving, SIGUSR1);
             sleepSeconds(0.1);
             writeBytes(fd, start);
         },
         0.0, 0},
        // Their answers are more than the pipe holds.
        {2, "while an answer waits for room",
         [&](int fd, pthread_t serving) {
             writeBytes(fd, start + versions);
             sleepSeconds(0.2);
             pthread_kill(serving, SIGUSR1);
         },
         0.4, 4000},
    };
    struct sigaction noted {};
    struct sigaction before {};
    noted.sa_handler = noteSignal;
    sigemptyset(&noted.sa_mask);
    sigaction(SIGUSR1, &noted, &before);
    for (const SignalCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        pthread_t serving = pthread_self();

        Served served = serve([&](int fd) { c.send(fd, serving); }, CHECKER_NONE, c.readAfter);

        std::vector<std::string> answers = {"hello 0", "exercise 1"};
        for (uint32_t sequence = 2; sequence < 2 + c.versions; sequence++) {
            answers.push_back("version " + std::to_string(sequence));
        }
        EXPECT_TRUE(served.result);
        EXPECT_EQ(served.errors, "");
        EXPECT_EQ(headers(served.answers), answers);
    }
    sigaction(SIGUSR1, &before, NULL);
}

// An answer larger than the pipe holds, whose write a signal interrupts
// once part of it is in the pipe, is written whole.
TEST_F(Hosts, AnAnswerInterruptedMidWayIsWrittenWhole) {
    struct sigaction noted {};
    struct sigaction before {};
    noted.sa_handler = noteSignal;
    sigemptyset(&noted.sa_mask);
    sigaction(SIGUSR1, &noted, &before);
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    const std::string bytes(size_t{1} << 20, 'a');
    pthread_t writing = pthread_self();
    std::string read;
    std::thread reader([&] {
        sleepSeconds(0.2);
        pthread_kill(writing, SIGUSR1);
        sleepSeconds(0.1);
        read = readAll(answers[0]);
    });

    bool written = serve_write(answers[1], bytes);
    close(answers[1]);
    reader.join();
    close(answers[0]);
    sigaction(SIGUSR1, &before, NULL);

    EXPECT_TRUE(written);
    EXPECT_EQ(read.size(), bytes.size());
}

// Requests that cannot be read at all end the loop as broken, with one line.
TEST_F(Hosts, RequestsThatCannotBeReadAreBroken) {
    tRequestReader reader(-1);
    tRequest next;
    testing::internal::CaptureStderr();
    tServeRead read = reader.next(&next);
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read, SERVE_BROKEN);
    EXPECT_EQ(errors,
              "error: the store host cannot read the runner's requests: Bad file descriptor\n");
}

// A library that answers each request as an empty answer of its kind, and
// keeps the kinds it was asked for.
class RecordingLibrary final : public tLibrary {
public:
    tAnswer call(const tRequest& request, const std::string&) override {
        asked.push_back(protocol_kindWord(request.kind));
        tAnswer answer;
        answer.kind = request.kind;
        answer.sequence = request.sequence;
        return answer;
    }

    std::vector<std::string> asked;
};

struct SearchCase {
    int id;
    const char* name;
    tMemoryChecker checker;
    std::vector<tMessageKind> requests;
    std::vector<std::string> asked;  // of the library, in order
    bool broken = false;             // a request that cannot be read follows them
};

// Under a memory checker, a search for leaks first lets go of the exercise's
// records, so that what the store still keeps counts as leaked; and calls
// that no search followed get one when the requests end, so that a deep
// sequence, which asks for none, still has its leaks reported; not when the
// requests break off, which ends the host as a failure.
TEST_F(Hosts, EverySearchForLeaksComesAfterTheRecordsAreReleased) {
    using K = tMessageKind;
    const std::vector<SearchCase> cases = {
        {1, "nothing checks", CHECKER_NONE, {MESSAGE_EXERCISE, MESSAGE_INIT}, {"exercise", "init"}},
        {2,
         "calls that no search followed",
         CHECKER_VALGRIND,
         {MESSAGE_EXERCISE, MESSAGE_INIT},
         {"exercise", "init", "leaks"}},
        {3,
         "a search after the last call",
         CHECKER_VALGRIND,
         {MESSAGE_EXERCISE, MESSAGE_INIT, MESSAGE_LEAKS},
         {"exercise", "init", "leaks"}},
        {4,
         "calls after a search",
         CHECKER_SANITIZER,
         {MESSAGE_EXERCISE, MESSAGE_LEAKS, MESSAGE_EXERCISE, MESSAGE_INIT},
         {"exercise", "leaks", "exercise", "init", "leaks"}},
        {5,
         "calls, then a request that cannot be read",
         CHECKER_VALGRIND,
         {MESSAGE_EXERCISE, MESSAGE_INIT},
         {"exercise", "init"},
         true},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        int requests[2];
        int answers[2];
        ASSERT_EQ(pipe(requests), 0);
        ASSERT_EQ(pipe(answers), 0);
        uint32_t sequence = 0;
        for (K kind : c.requests) {
            writeBytes(requests[1], protocol_encodeRequest(numbered(kind, ++sequence, 1)));
        }
        if (c.broken) {
            writeBytes(requests[1], "xxxx 9 0\n");
        }
        close(requests[1]);
        RecordingLibrary library;
        testing::internal::CaptureStderr();
        bool endedWell = serve_requests(requests[0], answers[1], library, c.checker);
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(endedWell, !c.broken) << errors;
        close(requests[0]);
        close(answers[1]);
        Served served = decodedAnswers(readAll(answers[0]));
        close(answers[0]);

        EXPECT_EQ(library.asked, c.asked);
        // The closing search answers nobody.
        EXPECT_EQ(served.answers.size(), c.requests.size() + 1);
    }
}

}  // namespace
