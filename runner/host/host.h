#ifndef PR1_HOST_HOST_H
#define PR1_HOST_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <poll.h>
#include <sched.h>
#include <signal.h>

#include "host/library.h"
#include "host/serve.h"

// The store host side of the library seam: the library runs in a process of
// its own, the host, which answers one request at a time over two pipes
// (host/protocol.h), so that nothing the library does can reach the
// battery's memory, its verdicts or its files. This module starts, watches
// and ends hosts, and knows nothing of the library: a forked host runs the
// function it is given, a host program is executed. host.cpp opens with how
// it works.
//
// While it hosts, this process handles SIGCHLD, ignores SIGPIPE and is a
// child subreaper, and reaps every child it has once a host has ended: it
// should have no children of its own then.

// Where a host's standard output and error go.
typedef enum {
    HOST_OUTPUT_SHARED,     // this process's own, written by the host directly
    HOST_OUTPUT_FORWARDED,  // each through a pipe of its own to this process, which writes
                            // them to its own standard output and error (and counts the output)
    HOST_OUTPUT_DROPPED,    // both through this process, which counts them and drops them
} tHostOutput;

struct tHostOptions {
    // How a host becomes one, once its pipes are in place: `program` is
    // executed with the requests on HOST_REQUESTS_FD and the answers on
    // HOST_ANSWERS_FD; without one, this process forked runs `serve` with
    // the two descriptors, which must end the process and never return.
    const char* program = NULL;
    std::function<void(int requests, int answers)> serve;
    int timeout_seconds = 10;  // what each test may take; 0 for no limit
    tHostOutput output = HOST_OUTPUT_SHARED;
    // What a host under valgrind that tells of memory errors during a call
    // does: with false it is lost at that call; with true the errors are
    // noted (takeMemoryErrors) and the call's answer is taken as any other.
    bool countMemoryErrors = false;
};

class tHostedLibrary final : public tLibrary {
public:
    // A library with no host yet. Should this process fail to set itself up
    // for hosting (its signal actions, its reaping), no host can be started
    // and ready() says why.
    explicit tHostedLibrary(tHostOptions options);
    // Ends a host that still lives, as finish() does, and gives this process
    // back the CPUs, the signal actions and the reaping it had; what cannot
    // be given back gets one warning line.
    ~tHostedLibrary() override;
    tHostedLibrary(const tHostedLibrary&) = delete;
    tHostedLibrary& operator=(const tHostedLibrary&) = delete;

    // Makes sure that a host lives to serve requests, starting one when none
    // does. Answers false, with the failed call and the system's reason in
    // `*why` ("fork: Resource temporarily unavailable"), when none can be
    // started.
    bool ready(std::string* why);

    // Whether hosts are programs that this library executes (else this
    // process, forked).
    bool startsPrograms() const;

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

    // What memcheck found during the calls answered since it was last
    // asked, where the options count memory errors.
    tMemoryErrors takeMemoryErrors() override;

    // From now on each call may take at most `seconds` (more than 0), or
    // the options' limit where that is less; 0 gives back the options' own.
    void limitCallsTo(double seconds);

    // What each test may take, as the options say: 0 for no limit.
    int timeoutSeconds() const { return options_.timeout_seconds; }

    // Where the output of hosts started from now on goes.
    void setOutput(tHostOutput output);

    // The bytes that hosts wrote to their output since this library was
    // made, forwarded to this process's standard output or dropped.
    long long forwardedBytes() const;
    long long droppedBytes() const;

    // Tells the host that no request follows and waits for it to end, within
    // the time limit. Answers what ended it abnormally, if anything did.
    // Every posted request must be settled (asserted).
    std::optional<tLibraryLost> finish();

    // What checks the memory of the host that serves, as its greeting said
    // (CHECKER_NONE before it greeted).
    tMemoryChecker checker() const;

    // Whether the greeting of any host so far named a memory checker.
    bool checkedMemory() const { return checkedMemory_; }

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
        tHostOutput mode = HOST_OUTPUT_SHARED;  // where its output and error go
        int output = -1;  // the read end of its output, not blocking; -1 when shared or ended
        int errors = -1;  // the read end of its standard error, when forwarded; else -1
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
    [[noreturn]] void becomeHost(int requests, int answers, int report);
    void send(const tRequest& request, const std::string& what);
    size_t writeRequest(const std::string& bytes);
    tAnswer awaitAnswer(uint32_t sequence);
    bool waitForAnswersOrEnd();
    int pollWithOutput(pollfd* watched, nfds_t count, std::string* why);
    int pollOrLose(pollfd* watched, nfds_t count);
    void takeOutput(bool drain);
    void noteMemoryErrors(int32_t errors, const std::string& what);
    double limitSeconds() const;
    std::string timedOut() const;
    int millisecondsLeft() const;
    bool hostEnded() const;
    bool readAnswers(bool drain);
    bool takeAnswer(tAnswer* answer);
    HostEnd endHost();
    static tLibraryLost endedWith(const HostEnd& end);
    // End the host and throw: with `reason`, or with what ended it.
    [[noreturn]] void lose(std::string reason, std::string after = "", int memoryErrors = 0,
                           bool timedOut = false);
    [[noreturn]] void loseEnded();

    tHostOptions options_;
    std::optional<Host> host_;
    double clockStart_;
    // Why this process could not be set up for hosting; empty when it was.
    std::string unready_;
    double callLimit_ = 0;  // seconds of each call, when less than the options' limit
    long long forwarded_ = 0;
    long long dropped_ = 0;
    bool checkedMemory_ = false;
    tMemoryErrors noted_;
    // What this process had before it hosted, given back by the destructor.
    cpu_set_t cpus_;
    bool pinned_ = false;
    struct sigaction pipeAction_;
    struct sigaction childAction_;
    bool pipeActionSet_ = false;
    bool childActionSet_ = false;
    int subreaper_ = 0;
    bool subreaperSet_ = false;
    // Written to by the SIGCHLD handler, so that one poll waits for a
    // host's end, its answers and the time limit together.
    int childEnded_[2] = {-1, -1};
};

#endif
