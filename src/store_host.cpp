// pr1_store_host: the contacts library it is linked with, serving the
// runner's requests. The runner starts it as each store host when
// PR1_STORE_HOST names it, with the requests on descriptor 3 and the answers
// on descriptor 4; it judges nothing and writes no file. A grader compiles
// this file against a learner's own headers for each submission, so it holds
// only the adapter of the library's records (host/records.h): the rest of
// the host is compiled once, into the host's parts.

#include "host/records.h"

int main() {
    return adapter_hostMain(records_adapter());
}
