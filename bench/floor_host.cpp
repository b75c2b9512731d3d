// The least a store host can be: a static program that answers each line
// read on descriptor 3 with one line on descriptor 4, and ends when the
// lines do. The floor program (floor_run.cpp) starts it, as the floor of
// a store host program.

#include <unistd.h>

int main() {
    char chunk[4096];
    for (;;) {
        ssize_t got = read(3, chunk, sizeof chunk);
        if (got <= 0) {
            return got == 0 ? 0 : 1;
        }
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] == '\n' && write(4, "ok\n", 3) != 3) {
                return 1;
            }
        }
    }
}
