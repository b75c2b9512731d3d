#include "output.h"

#include <cerrno>
#include <cstring>

namespace {

void reportFailure(const char* name, int reason) {
    fprintf(stderr, "error: cannot write '%s': %s\n", name, strerror(reason));
}

}  // namespace

bool output_writeFile(const char* name, const std::function<void(FILE*)>& write) {
    FILE* file = fopen(name, "w");
    if (file == NULL) {
        reportFailure(name, errno);
        return false;
    }

    // The stream's error indicator keeps the first failed write; the buffered
    // tail reaches the file only on the flush, and the close can fail too. A
    // failure that left errno unset is still a failure of the device.
    errno = 0;
    write(file);
    int reason = 0;
    if (fflush(file) != 0 || ferror(file) != 0) {
        reason = errno != 0 ? errno : EIO;
    }
    if (fclose(file) != 0 && reason == 0) {
        reason = errno != 0 ? errno : EIO;
    }
    if (reason != 0) {
        reportFailure(name, reason);
        return false;
    }
    return true;
}
