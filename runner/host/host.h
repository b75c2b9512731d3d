#ifndef PR1_HOST_HOST_H
#define PR1_HOST_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <sched.h>
#include <signal.h>

#include "host/library.h"
#include "host/serve.h"
#include "settings.h"

// The store host side of the library seam: the library runs in a process of
// its own, the host, which answers one request at a time over two pipes
// (host/protocol.h), so that nothing the library does can reach the
// battery's memory, its verdicts or its files. A host is either this process
// forked, serving with the library linked into the runner, or a program
// (PR1_STORE_HOST, such as pr1_store_host) started with the requests on
// descriptor HOST_REQUESTS_FD and the answers on HOST_ANSWERS_FD.
//
// Each host runs in a process group of its own, with standard input from
// /dev/null and standard output and error shared with the runner; it dies
// with the runner. When a host is done or has ended, its group is killed and
// so is every process of it that this process adopted (it reaps orphans
// while hosts run), so nothing that the library started outlives the host or
// holds the runner's output open. While it hosts, this process handles
// SIGCHLD and ignores SIGPIPE, and reaps every child it has once a host has
// ended: it should have no children of its own then.

struct tHostOptions {
    const char* program = NULL;  // started as each host; NULL forks this process
    int timeout_seconds = 10;    // what each test may take; 0 for no limit
    // In a forked host, before it serves: releases the host's copy of what
    // this process holds, so that a leak checker there sees only the
    // library's own.
    std::function<void()> releaseCopies;
};

// The options of a run's hosts as `settings` ask, with `releaseCopies`.
tHostOptions host_options(const tRunSettings& settings, std::function<void()> releaseCopies);

class tHostedLibrary final : public tLibrary {
public:
    explicit tHostedLibrary(tHostOptions options);
    // Ends a host that still lives, as finish() does, and gives this process
    // back the CPUs, the signal action and the reaping it had.
    ~tHostedLibrary();
    tHostedLibrary(const tHostedLibrary&) = delete;
    tHostedLibrary& operator=(const tHostedLibrary&) = delete;

    // Makes sure that a host lives to serve requests, starting one when none
    // does. Answers false, with the system's reason in `*why`, when none can
    // be started.
    bool ready(std::string* why);

    // Whether the host ended on its own since its last answer, while no
    // request waited: the host is then gone, and this says why.
    std::optional<tLibraryLost> endedSinceLastAnswer();

    // Sends the request to the host and waits for its answer, and for those
    // of the calls posted before it. Throws tLibraryLost, the host having
    // been ended, when the host ended before or while a request waited, did
    // not answer within the time limit, or answered anything but a
    // well-formed answer to the request it was on; the next call then needs
    // ready() first. A host must be ready (asserted).
    tAnswer call(const tRequest& request, const std::string& what) override;

    // Sends the request without waiting for its answer.
    void post(const tRequest& request, const std::string& what) override;

    // Waits for the answers of every posted request.
    void settle() override;

    // The time limit of the calls from now on counts from `start`.
    void countTimeFrom(double start) override;

    // Tells the host that no request follows and waits for it to end, within
    // the time limit. Answers what ended it abnormally, if anything did.
    // Every posted request must be settled (asserted).
    std::optional<tLibraryLost> finish();

    // What checks the memory of the host that serves, as its greeting said
    // (CHECKER_NONE before it greeted).
    tMemoryChecker checker() const;

private:
    // A request sent and not answered yet.
    struct Sent {
        uint32_t sequence;
        tMessageKind kind;
        std::string what;  // as a lost library names it
        size_t bytes;      // of the request that reached the host's pipe
    };

    struct Host {
        pid_t pid = -1;     // also its process group
        int requests = -1;  // the write end of the host's requests, not blocking
        int answers = -1;   // the read end of its answers, not blocking
        bool greeted = false;
        tMemoryChecker checker = CHECKER_NONE;  // as its greeting says
        bool answersEnded = false;
        bool ended = false;           // seen to have ended while a request was written
        uint32_t sequence = 0;        // of the last request sent
        std::deque<Sent> unanswered;  // in the order sent
        std::string pending;          // answer bytes read and not yet taken
    };

    struct HostEnd {
        int status;              // its wait status
        tMemoryChecker checker;  // as its greeting said
    };

    bool start(std::string* why);
    [[noreturn]] void serveInChild(int requests, int answers);
    void send(const tRequest& request, const std::string& what);
    size_t writeRequest(const std::string& bytes);
    tAnswer awaitAnswer(uint32_t sequence);
    bool waitForAnswersOrEnd();
    int millisecondsLeft() const;
    bool hostEnded() const;
    bool readAnswers(bool drain);
    bool takeAnswer(tAnswer* answer);
    HostEnd endHost();
    static tLibraryLost endedWith(const HostEnd& end);
    // End the host and throw: with `reason`, or with what ended it.
    [[noreturn]] void lose(std::string reason, std::string after = "");
    [[noreturn]] void loseEnded();

    tHostOptions options_;
    std::optional<Host> host_;
    double clockStart_;
    // What this process had before it hosted, given back by the destructor.
    cpu_set_t cpus_;
    bool pinned_ = false;
    struct sigaction pipeAction_;
    struct sigaction childAction_;
    int subreaper_ = 0;
    // Written to by the SIGCHLD handler, so that one poll waits for a
    // host's end, its answers and the time limit together.
    int childEnded_[2] = {-1, -1};
};

#endif
