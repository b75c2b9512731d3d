// pr1_store_host: the contacts library it is linked with, serving the
// runner's requests. The runner starts it as each store host when
// PR1_STORE_HOST names it, with the requests on descriptor 3 and the answers
// on descriptor 4; it judges nothing and writes no file. A grader builds it
// from this file and a learner's library alone, against the learner's own
// headers, so this file is all of the host that sees them.

#include <cstdio>

#include <fcntl.h>

#include "host/linked.h"
#include "host/serve.h"

int main() {
    if (fcntl(HOST_REQUESTS_FD, F_GETFD) < 0 || fcntl(HOST_ANSWERS_FD, F_GETFD) < 0) {
        fprintf(stderr,
                "error: pr1_store_host serves pr1_runner, which starts it when PR1_STORE_HOST "
                "names it; it needs descriptors %d and %d\n",
                HOST_REQUESTS_FD, HOST_ANSWERS_FD);
        return 2;
    }
    linked_serve(HOST_REQUESTS_FD, HOST_ANSWERS_FD);
}
