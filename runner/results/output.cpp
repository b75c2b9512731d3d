#include "results/output.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void reportFailure(const char* name, int reason) {
    fprintf(stderr, "error: cannot write '%s': %s\n", name, strerror(reason));
}

// Has `write` fill the stream, then flushes and, for a file that is being
// replaced, syncs it; closes it in every case. Answers the first failure's
// errno, or 0. The stream's error indicator keeps the first failed write: the
// buffered tail reaches the file only on the flush, and the close can fail
// too. A failure that left errno unset is still a failure of the device.
int fill(FILE* file, const std::function<void(FILE*)>& write, bool sync) {
    errno = 0;
    try {
        write(file);
    } catch (...) {
        // An allocation that failed midway: the stream goes with it.
        fclose(file);
        throw;
    }
    int reason = 0;
    if (fflush(file) != 0 || ferror(file) != 0) {
        reason = errno != 0 ? errno : EIO;
    }
    if (reason == 0 && sync && fsync(fileno(file)) != 0) {
        reason = errno;
    }
    if (fclose(file) != 0 && reason == 0) {
        reason = errno != 0 ? errno : EIO;
    }
    return reason;
}

// Writes into the file itself: what a device, a pipe or anything else that
// is not a regular file needs, and what stands in for a name that cannot be
// looked at.
bool writeInPlace(const char* name, const std::function<void(FILE*)>& write) {
    FILE* file = fopen(name, "w");
    if (file == NULL) {
        reportFailure(name, errno);
        return false;
    }
    int reason = fill(file, write, false);
    if (reason != 0) {
        reportFailure(name, reason);
        return false;
    }
    return true;
}

// Whether `name` leads to the runner's own standard output, as /dev/stdout
// does: opening that anew would empty a redirected output, report and all.
bool isStandardOutput(const char* name) {
    struct stat target;
    struct stat output;
    return stat(name, &target) == 0 && fstat(STDOUT_FILENO, &output) == 0 &&
           target.st_dev == output.st_dev && target.st_ino == output.st_ino;
}

// Writes through the standard output stream, after what the runner printed.
bool writeToStandardOutput(const char* name, const std::function<void(FILE*)>& write) {
    errno = 0;
    write(stdout);
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        reportFailure(name, errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

// The permissions that opening a new file for writing gives it. The process
// has one thread, so reading the umask by setting it is safe.
mode_t newFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes a temporary file next to `target` and renames it over the target,
// so that the target holds either its old bytes or all the new ones. An
// existing target's permissions (and, for root, owner) carry over.
bool replace(const char* name, const struct stat* existing,
             const std::function<void(FILE*)>& write) {
    std::string target = name;
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // A short prefix of the name keeps the temporary one within NAME_MAX.
    std::string temporary =
        directory + (slash == std::string::npos ? "/." : ".") + base.substr(0, 64) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        reportFailure(name, errno);
        return false;
    }
    // A file that keeps its permissions but not its owner is still written;
    // one without the permissions it should have is not.
    mode_t mode = existing != NULL ? existing->st_mode & 07777 : newFileMode();
    int reason = fchmod(fd, mode) == 0 ? 0 : errno;
    if (reason == 0 && existing != NULL && geteuid() == 0) {
        int ignored = fchown(fd, existing->st_uid, existing->st_gid);
        (void)ignored;
    }
    FILE* file = reason == 0 ? fdopen(fd, "w") : NULL;
    if (file == NULL) {
        reason = reason != 0 ? reason : errno;
        close(fd);
    } else {
        try {
            reason = fill(file, write, true);
        } catch (...) {
            unlink(temporary.c_str());
            throw;
        }
    }
    if (reason == 0 && rename(temporary.c_str(), name) != 0) {
        reason = errno;
    }
    if (reason != 0) {
        unlink(temporary.c_str());
        reportFailure(name, reason);
        return false;
    }
    return true;
}

}  // namespace

bool output_writeFile(const char* name, const std::function<void(FILE*)>& write) {
    struct stat existing;
    bool found = lstat(name, &existing) == 0;
    if (found && S_ISREG(existing.st_mode)) {
        return replace(name, &existing, write);
    }
    if (!found && errno == ENOENT) {
        return replace(name, NULL, write);
    }
    // A link, such as /dev/stdout, may lead to a file that is open elsewhere:
    // renaming over it would cut that off, so it is written through.
    if (isStandardOutput(name)) {
        return writeToStandardOutput(name, write);
    }
    return writeInPlace(name, write);
}
