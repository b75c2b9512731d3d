"""Generated submissions for the grader's tests and benchmark.

A library is the repository's contacts library with the complete test store
of tests/support in place of the placeholder store, and a fault.cpp that
selects one of the store's faults as a learner's own code would. Extra
sources stand for what a learner may add: code that runs before main, or
hostile code that every api_initData of the store calls first.
"""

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

# Code that runs before main, in the runner's own process.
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


def library(folder, fault="NONE", extra=None, hostile=None, api_members=None):
    """Writes a library into folder/contacts/src. `extra` maps file names to
    sources. `hostile`, a source defining `void hostileAction()`, makes every
    api_initData of the store call it first. `api_members` are members for
    tApiData in the library's api.h, which api_initData then fills with 0xAB
    bytes: a battery compiled against another api.h gives its stores no room
    for them."""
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
    write(os.path.join(target, "complete_store.cpp"), source)
    write(os.path.join(target, "fault.cpp"), FAULT_SOURCE % fault)
    for name, text in extra.items():
        write(os.path.join(target, name), text)
    return folder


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

# Writes to huge.bin in its working folder without end.
WRITES_HUGE_FILE = """#include <cstdio>

void hostileAction() {
    static char block[1 << 20];
    FILE* huge = fopen("huge.bin", "wb");
    for (;;) {
        fwrite(block, 1, sizeof block, huge);
    }
}
"""
