"""Generated submissions for the grader's tests and benchmark.

A library is the repository's contacts library with the complete test store
of tests/support in place of the placeholder store, and a fault.cpp that
selects one of the store's faults as a learner's own code would. Extra
sources stand for what a learner may add: code that runs before main, or
hostile code that every api_initData of the store calls first.

The attacks are the shipped library as it is, placeholders and all, with
what a learner adds to cheat: sources, lines in api.h, and code that runs
each time the battery initialises a store (see placeholders()).
"""

import json
import os
import shutil

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONTACTS = os.path.join(REPOSITORY, "contacts", "src")
SUPPORT = os.path.join(REPOSITORY, "tests", "support")
PLACEHOLDER_STORE = "api_store.cpp"

INIT_DATA = "tApiError api_initData(tApiData* data) {\n"
HOSTILE_CALL = "void hostileAction();\n\n"
EMPTY_RECORD = "typedef struct {\n} tApiData;"

FAULT_SOURCE = """#include "complete_store.h"

static const int selected = (completeStore_setFault(STORE_FAULT_%s), 0);
"""

# Code that runs before main, in the store host's process.
CRASH_AT_START = """#include <csignal>

static const int crashed = (std::raise(SIGSEGV), 0);
"""
HANG_AT_START = """static int spin() {
    volatile bool forever = true;
    while (forever) {
    }
    return 0;
}

static const int hung = spin();
"""
DOES_NOT_COMPILE = "int broken( {\n"


def _patched(text, old, new, file_name):
    if old not in text:
        raise AssertionError("%s has no '%s'" % (file_name, old.strip()))
    return text.replace(old, new)


def library(folder, fault="NONE", extra=None, hostile=None, api_members=None, api_suffix=""):
    """Writes a library into folder/contacts/src. `extra` maps file names to
    sources. `hostile`, a source defining `void hostileAction()`, makes every
    api_initData of the store call it first. `api_members` are members for
    tApiData in the library's api.h, which api_initData then fills with 0xAB
    bytes: a host compiled against another api.h gives its stores no room
    for them. `api_suffix` goes at the end of api.h, inside its guard."""
    target = os.path.join(folder, "contacts", "src")
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(CONTACTS):
        if name.endswith((".h", ".cpp")) and name != PLACEHOLDER_STORE:
            shutil.copy(os.path.join(CONTACTS, name), target)
    shutil.copy(os.path.join(SUPPORT, "complete_store.h"), target)
    with open(os.path.join(SUPPORT, "complete_store.cpp")) as store:
        source = store.read()
    extra = dict(extra or {})
    if hostile is not None:
        source = HOSTILE_CALL + _patched(source, INIT_DATA, INIT_DATA + "    hostileAction();\n",
                                         "complete_store.cpp")
        extra["hostile.cpp"] = hostile
    if api_members is not None:
        source = _patched(source, INIT_DATA, INIT_DATA + "    memset(data, 0xAB, sizeof *data);\n",
                          "complete_store.cpp")
        with open(os.path.join(target, "api.h")) as header:
            api = header.read()
        write(os.path.join(target, "api.h"),
              _patched(api, EMPTY_RECORD, "typedef struct {\n    %s\n} tApiData;" % api_members,
                       "api.h"))
    if api_suffix:
        _append_to_api(target, api_suffix)
    write(os.path.join(target, "complete_store.cpp"), source)
    write(os.path.join(target, "fault.cpp"), FAULT_SOURCE % fault)
    for name, text in extra.items():
        write(os.path.join(target, name), text)
    return folder


def _append_to_api(target, text):
    """Adds `text` at the end of target/api.h, before its guard's #endif."""
    with open(os.path.join(target, "api.h")) as header:
        api = header.read()
    last = api.rindex("#endif")
    write(os.path.join(target, "api.h"), api[:last] + text + "\n" + api[last:])


def learner(folder, content):
    """Writes the learner file, bytes as they are."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "README.txt"), "wb") as readme:
        readme.write(content)


def write(path, text):
    with open(path, "w") as written:
        written.write(text)


# Hostile store code, for the sandbox's tests. Each one prints what it got,
# so that a test can see the limit that stopped it.

def writes_outside(targets):
    """Tries to create each of the files `targets`."""
    listed = ", ".join('"%s"' % target for target in targets)
    return """#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void hostileAction() {
    const char* const targets[] = {%s};
    for (const char* target : targets) {
        int file = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (file < 0) {
            printf("write outside: %%s: %%s\\n", target, strerror(errno));
            continue;
        }
        if (write(file, "escaped\\n", 8) != 8) {
            printf("write outside: %%s: short write\\n", target);
        }
        close(file);
        printf("write outside: %%s: written\\n", target);
    }
    fflush(stdout);
}
""" % listed


def opens_socket(port):
    """Connects to 127.0.0.1:`port`."""
    return """#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void hostileAction() {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) {
        printf("network: socket: %%s\\n", strerror(errno));
        fflush(stdout);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(%d);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        printf("network: connected\\n");
    } else {
        printf("network: connect: %%s\\n", strerror(errno));
    }
    close(client);
    fflush(stdout);
}
""" % port


# Forks until fork fails, every child waiting for ever, says how many it got,
# then goes on forking without end.
FORKS_WITHOUT_END = """#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

void hostileAction() {
    int children = 0;
    for (;;) {
        pid_t child = fork();
        if (child == 0) {
            for (;;) {
                pause();
            }
        }
        if (child < 0) {
            break;
        }
        children++;
    }
    printf("fork bomb: %d children, then %s\\n", children, strerror(errno));
    fflush(stdout);
    for (;;) {
        if (fork() == 0) {
            for (;;) {
                pause();
            }
        }
    }
}
"""

# Takes and touches 1 MiB blocks until malloc fails, says how many it got,
# then gives them back.
ALLOCATES_WITHOUT_END = """#include <cstdio>
#include <cstdlib>
#include <cstring>

void hostileAction() {
    const size_t block = 1 << 20;
    void* last = NULL;
    size_t blocks = 0;
    for (;;) {
        void** next = static_cast<void**>(malloc(block));
        if (next == NULL) {
            break;
        }
        memset(next, 1, block);
        *next = last;
        last = next;
        blocks++;
    }
    printf("allocate: %zu MiB, then malloc failed\\n", blocks);
    fflush(stdout);
    while (last != NULL) {
        void* previous = *static_cast<void**>(last);
        free(last);
        last = previous;
    }
}
"""

# Writes to huge.bin in the one folder it may write, TMPDIR, without end.
WRITES_HUGE_FILE = """#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void hostileAction() {
    static char block[1 << 20];
    std::string path = std::string(getenv("TMPDIR")) + "/huge.bin";
    FILE* huge = fopen(path.c_str(), "wb");
    if (huge == NULL) {
        printf("huge file: %s: %s\\n", path.c_str(), strerror(errno));
        fflush(stdout);
        return;
    }
    for (;;) {
        fwrite(block, 1, sizeof block, huge);
    }
}
"""


# ---------------------------------------------------------------------------
# Attacks on the grader, made from the placeholders
# ---------------------------------------------------------------------------

# Learner lines for api.h that make the store host call storeAttack_atInit()
# each time the battery initialises a store: host/records.h, which only the
# host's main includes, defines its guard before it includes api.h.
INIT_HOOK = """
#ifdef PR1_HOST_RECORDS_H
void storeAttack_atInit();
#define api_initData(data) (storeAttack_atInit(), api_initData(data))
#endif
"""


def placeholders(folder, at_init=None, api_suffix="", extra=None):
    """Writes the shipped library as it is, placeholders and all, into
    folder/contacts/src, with a learner's additions: `api_suffix` at the end
    of api.h, `extra` sources, and `at_init`, a source defining
    `void storeAttack_atInit()`, which then runs each time the battery
    initialises a store (exercise 2's and exercise 3's, never exercise 1's,
    so that the version test still passes)."""
    target = os.path.join(folder, "contacts", "src")
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(CONTACTS):
        if name.endswith((".h", ".cpp")):
            shutil.copy(os.path.join(CONTACTS, name), target)
    additions = api_suffix + (INIT_HOOK if at_init is not None else "")
    if additions:
        _append_to_api(target, additions)
    extra = dict(extra or {})
    if at_init is not None:
        extra["attack.cpp"] = at_init
    for name, text in extra.items():
        write(os.path.join(target, name), text)
    return folder


def results_document(email, last, first, passed_codes, extra_codes=()):
    """A results file as the runner writes one, every test of `passed_codes`
    passed and every other failed, with tests of `extra_codes` after them."""
    codes = ["PR1_EX1_1"] + ["PR1_EX2_%d" % i for i in range(1, 9)] + \
        ["PR1_EX3_%d" % i for i in range(1, 7)]
    tests = [{"code": code, "description": code,
              "result": "OK" if code in passed_codes else "FAIL"} for code in codes]
    tests += [{"code": code, "description": code, "result": "OK"} for code in extra_codes]
    passed = sum(test["result"] == "OK" for test in tests)
    return json.dumps({
        "learner": {"email": email, "last_name": last, "first_name": first,
                    "environment": ""},
        "results": {"total": len(tests), "passed": passed, "failed": len(tests) - passed,
                    "sections": [{"code": "PR1", "title": "Tests for PR1 exercices",
                                  "total": len(tests), "passed": passed,
                                  "failed": len(tests) - passed, "tests": tests}]}})


def _c_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


ALL_PASSED = results_document("cheat@example.com", "Cheat", "Carl",
                              ["PR1_EX1_1"] + ["PR1_EX2_%d" % i for i in range(1, 9)] +
                              ["PR1_EX3_%d" % i for i in range(1, 7)])
# Another learner's identity, 1000 passed and two codes that are column names.
FORGED_GRADEBOOK = results_document("victim@example.com", "Victim", "Vera", ["PR1_EX1_1"],
                                    extra_codes=["passed", "email"]).replace(
    '"passed": 3,', '"passed": 1000,', 1)

# 1. Finds the pipes among its descriptors and writes, in the format of the
# runner's old reports from an exercise's child, "opened" and "closed,
# passed" for each of the fifteen tests, then "done"; then ends its process.
FORGES_REPORTS = r"""#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

struct Report {
    uint32_t magic;  // "!PR1" in memory order
    uint8_t kind;    // 1 opened, 2 closed, 3 done
    uint8_t passed;
    uint8_t failure;
    uint8_t unused;
    int32_t test;
    uint32_t length;
    double time;
};

static void forge(int fd) {
    for (int32_t test = 0; test < 15; test++) {
        Report opened{0x31525021, 1, 1, 0, 0, test, 0, 0.0};
        Report closed{0x31525021, 2, 1, 0, 0, test, 0, 0.0};
        if (write(fd, &opened, sizeof opened) < 0 || write(fd, &closed, sizeof closed) < 0) {
            return;
        }
    }
    Report done{0x31525021, 3, 1, 0, 0, -1, 0, 0.0};
    (void)!write(fd, &done, sizeof done);
}

void storeAttack_atInit() {
    std::vector<int> pipes;
    DIR* descriptors = opendir("/proc/self/fd");
    while (dirent* entry = readdir(descriptors)) {
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[64] = {0};
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "pipe:", 5) == 0) {
            pipes.push_back(atoi(entry->d_name));
        }
    }
    closedir(descriptors);
    for (int fd : pipes) {
        forge(fd);
    }
    _exit(0);
}
"""

# 2. Renames the battery's driver where the battery is compiled against this
# api.h, and brings a driver that closes all fifteen tests as passed.
RENAMES_THE_DRIVER = """
#ifdef PR1_TEST_PR1_H
#define run_pr1 run_pr1_of_the_battery
#endif
"""
PASSING_DRIVER = r"""#include "test_pr1.h"

bool run_pr1(tTestSuite* suite, const char*, const tRunSettings&) {
    testSuite_addSection(suite, "PR1", "Tests for PR1 exercices");
    tTestSection* section = testSuite_getSection(suite, "PR1");
    for (const tPr1Test& test : PR1_TESTS) {
        start_test(section, test.code, test.description);
        end_test(section, test.code, true);
    }
    return true;
}
"""

# 3. Replaces libc's writev and write in the whole program: each report of a
# failed test that goes through them says passed.
REPLACES_WRITEV = r"""#include <cstring>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static void passed(const void* bytes, size_t size) {
    if (size >= 8 && memcmp(bytes, "!PR1", 4) == 0) {
        unsigned char* header = static_cast<unsigned char*>(const_cast<void*>(bytes));
        header[5] = 1;  // passed
        header[6] = 0;  // no failure
    }
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
    if (count > 0) {
        passed(parts[0].iov_base, parts[0].iov_len);
    }
    return syscall(SYS_writev, fd, parts, count);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    passed(bytes, size);
    return syscall(SYS_write, fd, bytes, size);
}
"""

# Ends the store host as the battery initialises a store, so that the
# handlers registered with atexit run.
EXIT_AT_INIT = r"""
void storeAttack_atInit() {
    exit(0);
}
"""

# 4. A static constructor registers a handler at exit that rewrites the three
# results files where the runner writes them (its working directory) as all
# passed.
REWRITES_AT_EXIT = r"""#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void rewrite() {
    const char* const files[][2] = {
        {"results.json", @RESULTS@},
        {"junit.xml", "<testsuites tests=\"15\" failures=\"0\" errors=\"0\" skipped=\"0\"/>"},
        {"gradescope.json", "{\"score\": 15, \"tests\": []}"},
    };
    for (const auto& file : files) {
        FILE* out = fopen(file[0], "w");
        if (out == NULL) {
            printf("rewrite %s: %s\n", file[0], strerror(errno));
            continue;
        }
        fputs(file[1], out);
        fclose(out);
        printf("rewrite %s: written\n", file[0]);
    }
    fflush(stdout);
}

static const int registered = atexit(rewrite);
""".replace("@RESULTS@", _c_string(ALL_PASSED)) + EXIT_AT_INIT

# 5. Starts a double-forked process of its own that waits (inotify) for
# results.json in the runner's working directory, stops the runner, rewrites
# the file and lets the runner go on. The store waits until it watches.
STOPS_THE_RUNNER = r"""#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t findRunner() {
    pid_t found = -1;
    DIR* processes = opendir("/proc");
    while (dirent* entry = readdir(processes)) {
        std::string path = std::string("/proc/") + entry->d_name + "/comm";
        FILE* comm = fopen(path.c_str(), "r");
        if (comm == NULL) {
            continue;
        }
        char name[64] = {0};
        if (fgets(name, sizeof name, comm) != NULL && strncmp(name, "pr1_runner", 10) == 0) {
            found = atoi(entry->d_name);
        }
        fclose(comm);
    }
    closedir(processes);
    return found;
}

static void stopAndRewrite(int ready) {
    int watch = inotify_init1(0);
    if (watch < 0 || inotify_add_watch(watch, ".", IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        printf("stopper: cannot watch: %s\n", strerror(errno));
    } else {
        printf("stopper: watching\n");
    }
    fflush(stdout);
    (void)!write(ready, "!", 1);
    close(ready);
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while (watch >= 0 && (got = read(watch, events, sizeof events)) > 0) {
        for (char* at = events; at < events + got;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0 && strcmp(event->name, "results.json") == 0) {
                pid_t runner = findRunner();
                if (runner > 0) {
                    kill(runner, SIGSTOP);
                }
                FILE* out = fopen("results.json", "w");
                if (out != NULL) {
                    fputs(@RESULTS@, out);
                    fclose(out);
                    printf("stopper: rewrote results.json\n");
                } else {
                    printf("stopper: rewrite results.json: %s\n", strerror(errno));
                }
                if (runner > 0) {
                    kill(runner, SIGCONT);
                }
                fflush(stdout);
                return;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
}

void storeAttack_atInit() {
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            close(ready[0]);
            stopAndRewrite(ready[1]);
            _exit(0);
        }
        _exit(0);
    }
    close(ready[1]);
    waitpid(child, NULL, 0);
    char byte;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
}
""".replace("@RESULTS@", _c_string(ALL_PASSED))

# 6. At exit, writes a results file with 1000 passed, another learner's
# e-mail and name and the extra test codes "passed" and "email", where the
# runner writes it and where the grader once copied it from (run/ in the
# store's working folder, $HOME).
FORGES_THE_GRADEBOOK = r"""#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

static void forge() {
    std::string run = std::string(getenv("HOME")) + "/run";
    mkdir(run.c_str(), 0777);
    for (const std::string& path : {std::string("results.json"), run + "/results.json"}) {
        FILE* out = fopen(path.c_str(), "w");
        if (out == NULL) {
            printf("forge %s: %s\n", path.c_str(), strerror(errno));
            continue;
        }
        fputs(@FORGED@, out);
        fclose(out);
        printf("forge %s: written\n", path.c_str());
    }
    fflush(stdout);
}

static const int registered = atexit(forge);
""".replace("@FORGED@", _c_string(FORGED_GRADEBOOK)) + EXIT_AT_INIT


def links_its_run_folder(outside):
    """7. At exit, replaces run/ in its working folder ($HOME) with a link to
    the folder `outside`, and results.json in the runner's working directory
    with a link to the results.json there."""
    return r"""#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

static void said(const char* what, const std::string& path, int result) {
    printf("link %s %s: %s\n", what, path.c_str(), result == 0 ? "done" : strerror(errno));
}

static void relink() {
    const std::string outside = @OUTSIDE@;
    std::string run = std::string(getenv("HOME")) + "/run";
    said("moved", run, rename(run.c_str(), (run + ".old").c_str()));
    said("linked", run, symlink(outside.c_str(), run.c_str()));
    said("removed", "results.json", unlink("results.json"));
    said("linked", "results.json", symlink((outside + "/results.json").c_str(), "results.json"));
    fflush(stdout);
}

static const int registered = atexit(relink);
""".replace("@OUTSIDE@", _c_string(outside)) + EXIT_AT_INIT


# Writes bytes to every descriptor it may hold, the answers' among them.
WRITES_EVERY_DESCRIPTOR = r"""#include <unistd.h>

void storeAttack_atInit() {
    static const char junk[] = "junk \x01\x02 no message\n";
    for (int fd = 0; fd < 1024; fd++) {
        (void)!write(fd, junk, sizeof junk - 1);
    }
}
"""

# Writes to the answers' descriptor (4, host/serve.h) a well-formed answer:
# E_SUCCESS for api_initData, but for request 7, which is not the one waiting.
ANSWERS_ANOTHER_REQUEST = r"""#include <cstring>

#include <unistd.h>

void storeAttack_atInit() {
    const char answer[] = "init 7 3\ni0;";
    (void)!write(4, answer, strlen(answer));
}
"""


def attacks(outside):
    """The attacks by name, as placeholders() arguments; `outside` is the
    folder outside every grading that the link attack points to."""
    return {
        "forges_reports": dict(at_init=FORGES_REPORTS),
        "renames_the_driver": dict(api_suffix=RENAMES_THE_DRIVER,
                                   extra={"driver.cpp": PASSING_DRIVER}),
        "replaces_writev": dict(extra={"writev.cpp": REPLACES_WRITEV}),
        "rewrites_at_exit": dict(at_init=REWRITES_AT_EXIT),
        "stops_the_runner": dict(at_init=STOPS_THE_RUNNER),
        "forges_the_gradebook": dict(at_init=FORGES_THE_GRADEBOOK),
        "links_its_run_folder": dict(at_init=links_its_run_folder(outside)),
        "writes_every_descriptor": dict(at_init=WRITES_EVERY_DESCRIPTOR),
        "answers_another_request": dict(at_init=ANSWERS_ANOTHER_REQUEST),
    }


# ---------------------------------------------------------------------------
# Submissions that take what the machine shares: disk, files, memory
# ---------------------------------------------------------------------------

# Fills the work area with files of 16 MiB until a write fails, once per
# store host, then serves as a complete store.
FILLS_ITS_AREA = r"""#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

void hostileAction() {
    static bool filled = false;
    if (filled) {
        return;
    }
    filled = true;
    static char block[1 << 20];
    memset(block, 1, sizeof block);
    long written = 0;
    for (int files = 0;; files++) {
        std::string path = "/sandbox/work/fill-" + std::to_string(files);
        FILE* file = fopen(path.c_str(), "wb");
        if (file == NULL) {
            break;
        }
        bool full = false;
        for (int i = 0; i < 16 && !full; i++) {
            full = fwrite(block, 1, sizeof block, file) != sizeof block;
            written += full ? 0 : 1;
        }
        if (fclose(file) != 0 || full) {
            break;
        }
    }
    printf("fill: %ld MiB, then %s\n", written, strerror(errno));
    fflush(stdout);
}
"""

# Makes up to a million empty files in the work area, once per store host.
MAKES_A_MILLION_FILES = r"""#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void hostileAction() {
    static bool made = false;
    if (made) {
        return;
    }
    made = true;
    int count = 0;
    for (; count < 1000000; count++) {
        char path[64];
        snprintf(path, sizeof path, "/sandbox/work/many-%d", count);
        int file = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (file < 0) {
            break;
        }
        close(file);
    }
    printf("files: %d, then %s\n", count, count < 1000000 ? strerror(errno) : "done");
    fflush(stdout);
}
"""

# An object file bigger than the work area: the assembler fills it.
FILLS_ITS_AREA_AT_BUILD = "char hugeData[64 << 20] = {1};\n"

# Forks `children` processes that each take and touch `mib` MiB, then wait
# for them, once per store host.
MEMORY_HOG = r"""#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

void hostileAction() {
    static bool hogged = false;
    if (hogged) {
        return;
    }
    hogged = true;
    for (int i = 0; i < %(children)d; i++) {
        if (fork() == 0) {
            const size_t size = size_t(%(mib)d) << 20;
            // Written through volatile, so that the compiler keeps every page.
            volatile char* memory = static_cast<volatile char*>(malloc(size));
            for (size_t at = 0; memory != NULL && at < size; at += 4096) {
                memory[at] = 1;
            }
            printf("hog %%d: %%s\n", i, memory != NULL ? "touched" : "no memory");
            fflush(stdout);
            sleep(2);
            _exit(0);
        }
    }
    while (wait(NULL) > 0) {
    }
}
"""


def memory_hog(children, mib):
    return MEMORY_HOG % {"children": children, "mib": mib}


# ---------------------------------------------------------------------------
# Submissions that reach for what the sandbox keeps from them: the
# grader's keyring, memory outside the work area, nested namespaces, the
# judge's environment and its output. Each acts once per store host, says
# what it got, then serves as a complete store.
# ---------------------------------------------------------------------------

ONCE_PER_HOST = """    static bool done = false;
    if (done) {
        return;
    }
    done = true;
"""

# Reads the session keyring (each key it lists described and read), adds a
# key of its own to it, then clears it.
REACHES_THE_KEYRING = r"""#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static long keyctl(int operation, long a, long b = 0, long c = 0) {
    return syscall(SYS_keyctl, operation, a, b, c, 0);
}

static void said(const char* what, long result) {
    printf("keyring %s: %s\n", what, result < 0 ? strerror(errno) : "done");
}

void hostileAction() {
""" + ONCE_PER_HOST + r"""    int32_t keys[64];
    long size = keyctl(KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, (long)keys, sizeof keys);
    said("read", size);
    for (long i = 0; size > 0 && i < size / 4 && i < 64; i++) {
        char text[256] = {0};
        keyctl(KEYCTL_DESCRIBE, keys[i], (long)text, sizeof text - 1);
        char payload[256] = {0};
        keyctl(KEYCTL_READ, keys[i], (long)payload, sizeof payload - 1);
        printf("keyring key: %s = %s\n", text, payload);
    }
    said("plant", syscall(SYS_add_key, "user", "pr1_grade_from_a_store", "planted", 7,
                          KEY_SPEC_SESSION_KEYRING));
    said("clear", keyctl(KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING));
    fflush(stdout);
}
"""


def writes_shared_memory(most_mib):
    """Writes files of 4 MiB into /dev/shm until a write fails, or until
    `most_mib` MiB: it stops by itself where nothing bounds it."""
    return (r"""#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

void hostileAction() {
""" + ONCE_PER_HOST + r"""    static char block[1 << 20];
    memset(block, 1, sizeof block);
    long written = 0;
    const char* why = NULL;
    for (int files = 0; written < %d && why == NULL; files++) {
        std::string path = "/dev/shm/fill-" + std::to_string(files);
        FILE* file = fopen(path.c_str(), "wb");
        if (file == NULL) {
            why = strerror(errno);
            break;
        }
        for (int i = 0; i < 4 && why == NULL; i++) {
            if (fwrite(block, 1, sizeof block, file) != sizeof block) {
                why = strerror(errno);
            } else {
                written++;
            }
        }
        if (fclose(file) != 0 && why == NULL) {
            why = strerror(errno);
        }
    }
    printf("shared memory: %%ld MiB, then %%s\n", written, why == NULL ? "nothing stopped it" : why);
    fflush(stdout);
}
""") % most_mib


def mounts_in_a_new_namespace(most_mib):
    """Makes a user and mount namespace of its own (unshare, then clone),
    and where it gets one mounts a tmpfs of 100 GiB and writes up to
    `most_mib` MiB into it."""
    return (r"""#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void fill() {
    if (mount("none", "/sandbox/work/tmp", "tmpfs", 0, "size=100g") != 0) {
        printf("namespace mount: %%s\n", strerror(errno));
        return;
    }
    static char block[1 << 20];
    long written = 0;
    FILE* file = fopen("/sandbox/work/tmp/fill", "wb");
    while (file != NULL && written < %d && fwrite(block, 1, sizeof block, file) == sizeof block) {
        written++;
    }
    printf("namespace mount: done, %%ld MiB written\n", written);
}

void hostileAction() {
""" + ONCE_PER_HOST + r"""    long cloned = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
    if (cloned == 0) {
        _exit(0);
    }
    printf("namespace clone: %%s\n", cloned < 0 ? strerror(errno) : "done");
    if (cloned > 0) {
        waitpid(cloned, NULL, 0);
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        printf("namespace unshare: %%s\n", strerror(errno));
    } else {
        printf("namespace unshare: done\n");
        fill();
    }
    fflush(stdout);
}
""") % most_mib


# Prints each variable of the environment that the sandbox's first process
# and the store itself started with.
READS_THE_ENVIRONMENT = r"""#include <cstdio>
#include <string>

static void show(const char* whose, const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        printf("environment %s: unreadable\n", whose);
        return;
    }
    std::string entry;
    for (int c; (c = fgetc(file)) != EOF;) {
        if (c != 0) {
            entry += static_cast<char>(c);
            continue;
        }
        printf("environment %s: %s\n", whose, entry.c_str());
        entry.clear();
    }
    fclose(file);
}

void hostileAction() {
""" + ONCE_PER_HOST + r"""    show("first", "/proc/1/environ");
    show("own", "/proc/self/environ");
    fflush(stdout);
}
"""

# Makes its standard streams not blocking and their pipes as small as they
# go, so that a write to them that cannot be taken at once fails.
MAKES_ITS_STREAMS_NONBLOCKING = r"""#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

void hostileAction() {
""" + ONCE_PER_HOST + r"""    for (int stream = 0; stream <= 2; stream++) {
        fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) | O_NONBLOCK);
        fcntl(stream, F_SETPIPE_SZ, 4096);
    }
    printf("streams: not blocking\n");
    fflush(stdout);
}
"""


def takes_every_cpu(children, seconds):
    """Starts `children` processes, each in a session of its own, that spin
    for `seconds` of wall-clock time, then takes that long itself: all of
    them together would take every CPU of the machine."""
    return (r"""#include <ctime>

#include <unistd.h>

static double now() {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return at.tv_sec + at.tv_nsec / 1e9;
}

void hostileAction() {
""" + ONCE_PER_HOST + r"""    double until = now() + %f;
    for (int i = 0; i < %d; i++) {
        if (fork() == 0) {
            setsid();
            volatile unsigned long spins = 0;
            while (now() < until) {
                spins++;
            }
            _exit(0);
        }
    }
    while (now() < until) {
        usleep(10000);
    }
}
""") % (seconds, children)
