/*
 * Runs a store host's life: wraps the adapter in a tAdaptedLibrary, hands it to serve_requests,
 * and turns the result into the exit status.
 */
#include "host/adapter.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "host/adapted.h"
#include "host/serve.h"
#include "memory/check.h"

void adapter_serve(const tStoreAdapter& store, int requests, int answers) {
    setvbuf(stdout, NULL, _IONBF, 0);
    bool served;
    {
        // The inner block destroys this object before _exit, which runs no destructors.
        tAdaptedLibrary library(store);
        served = serve_requests(requests, answers, library, memory_checker());
    }
    fflush(stdout);
    _exit(served ? EXIT_SUCCESS : EXIT_FAILURE);
}

int adapter_hostMain(const tStoreAdapter& store) {
    // F_GETFD changes nothing and fails on a descriptor that is not open.
    if (fcntl(HOST_REQUESTS_FD, F_GETFD) < 0 || fcntl(HOST_ANSWERS_FD, F_GETFD) < 0) {
        fprintf(stderr,
                "error: pr1_store_host serves pr1_runner, which starts it when PR1_STORE_HOST "
                "names it; it needs descriptors %d and %d\n",
                HOST_REQUESTS_FD, HOST_ANSWERS_FD);
        return 2;
    }
    adapter_serve(store, HOST_REQUESTS_FD, HOST_ANSWERS_FD);
}
