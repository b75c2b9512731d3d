// Store hosts: the runner's side of the pipes, over hosts that answer
// honestly and over the scripted host (scripted_host.cpp), which answers
// wrong, ends or hangs at the request a test picks. fork is wrapped
// (--wrap=fork) so that a test can make it fail.

#include "test_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "battery_helpers.h"
#include "complete_store.h"
#include "files.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_linked.h"
#include "test_verdict.h"

extern "C" {
pid_t __real_fork();
pid_t __wrap_fork();
}

namespace {

bool forkFails = false;

}  // namespace

extern "C" pid_t __wrap_fork() {
    if (forkFails) {
        errno = EAGAIN;
        return -1;
    }
    return __real_fork();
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

    static tHostOptions options(const char* program, int timeout = 10) {
        tHostOptions made;
        made.program = program;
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
        {8, "a greeting of another version", "0 greet " + hex(message("hello", 0, "i2;i0;")), 1,
         "a greeting for version 2 of the messages, expected 1", true},
        {9, "an answer before the greeting", "0 greet " + hex(encoded(MESSAGE_EXERCISE, 1)), 1,
         "an answer before its greeting", true},
        {10, "a second greeting", "2 bytes " + hex(message("hello", 0, "i1;i0;")), 2,
         "an answer to request 0 while request 2 waits"},
        {11, "bytes after an answer", "2 answer-bytes " + hex(unsolicited), 3,
         std::to_string(unsolicited.size()) + " bytes that no request asked for"},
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
    const std::string plainGreeting = "0 greet " + hex("hello 0 6\ni1;i0;");
    const std::string sanitizedGreeting = "0 greet " + hex("hello 0 6\ni1;i1;");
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
        EXPECT_LT(outcome.took, c.timeout + 2);
    }
}

// An end that came while nothing was asked names no call: one known before
// the next request is sent, and one that comes while that request still
// lies unread in the host's pipe.
TEST_F(Hosts, AnEndBetweenCallsNamesNoCall) {
    for (double pause : {0.3, 0.0}) {
        SCOPED_TRACE(pause);
        ScopedEnv scripted("SCRIPTED_HOST", "2 answer-exit 5");
        tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
        std::string why;
        ASSERT_TRUE(hosted.ready(&why));
        run(hosted, 2);
        sleepSeconds(pause);

        try {
            hosted.post(session[2], "call 3");
            hosted.call(session[3], "call 4");
            FAIL() << "the ended host answered";
        } catch (const tLibraryLost& lost) {
            EXPECT_EQ(lost.reason, "the library ended the process with exit status 5");
            EXPECT_EQ(lost.call, "");
            EXPECT_FALSE(lost.beforeGreeting);
        }
    }
}

// A posted call that the host does not live through is named when a later
// call waits for it.
TEST_F(Hosts, APostedCallThatEndsTheHostIsNamed) {
    ScopedEnv scripted("SCRIPTED_HOST", "4 exit 3");
    tHostedLibrary hosted(options(SCRIPTED_HOST_PATH));
    std::string why;
    ASSERT_TRUE(hosted.ready(&why));
    run(hosted, 3);

    hosted.post(session[3], "the parse");
    try {
        hosted.call(session[4], "the add");
        FAIL() << "the ended host answered";
    } catch (const tLibraryLost& lost) {
        EXPECT_EQ(lost.reason, "the library ended the process with exit status 3");
        EXPECT_EQ(lost.call, "the parse");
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
};

// After the last answer nothing is charged; finish says how the host ended.
TEST_F(Hosts, FinishSaysHowAHostEndedAfterItsLastAnswer) {
    const std::vector<FinishCase> cases = {
        {1, "", 10, std::nullopt},
        {2, "0 end-exit 3", 10, "the library ended the process with exit status 3"},
        {3, "0 end-hang", 1, "did not finish within 1 s"},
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

TEST_F(Hosts, NoLimitWaitsForTheAnswer) {
    Session outcome = runScripted("2 slow 1200", 0);

    EXPECT_FALSE(outcome.lost);
    EXPECT_GE(outcome.took, 1.2);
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

TEST_F(Hosts, AHostThatCannotBeStartedSaysWhy) {
    const std::string notAProgram = (directory.root() / "not_a_program").string();
    writeFile(notAProgram, "#!/bin/sh\n");
    chmod(notAProgram.c_str(), 0644);
    tHostedLibrary program(options(notAProgram.c_str()));
    std::string why;
    EXPECT_FALSE(program.ready(&why));
    EXPECT_EQ(why, "Permission denied");

    forkFails = true;
    tHostedLibrary forked(options(NULL));
    bool started = forked.ready(&why);
    forkFails = false;
    EXPECT_FALSE(started);
    EXPECT_EQ(why, "Resource temporarily unavailable");
}

}  // namespace
