// The runner's one file writer, seen through the calls it makes. This
// executable is linked with --wrap for mkostemp, fchmod, fflush, fsync,
// fclose and rename: every call from the writer's object passes through the
// wrappers below, which record it (with the file it acts on) and can fail it
// with a chosen errno, 0 included. Calls made inside the C library itself,
// such as the write() behind fflush, are not wrapped.
#include "results/output.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "temp_dir.h"

extern "C" {
int __real_mkostemp(char* pattern, int flags);
int __real_fchmod(int fd, mode_t mode);
int __real_fflush(FILE* stream);
int __real_fsync(int fd);
int __real_fclose(FILE* stream);
int __real_rename(const char* from, const char* to);
int __wrap_mkostemp(char* pattern, int flags);
int __wrap_fchmod(int fd, mode_t mode);
int __wrap_fflush(FILE* stream);
int __wrap_fsync(int fd);
int __wrap_fclose(FILE* stream);
int __wrap_rename(const char* from, const char* to);
}

namespace {

namespace fs = std::filesystem;

// ---- Call monitor ----

enum class Step { Mkostemp, Fchmod, Fflush, Fsync, Fclose, Rename };

const char* stepName(Step step) {
    switch (step) {
    case Step::Mkostemp:
        return "mkostemp";
    case Step::Fchmod:
        return "fchmod";
    case Step::Fflush:
        return "fflush";
    case Step::Fsync:
        return "fsync";
    case Step::Fclose:
        return "fclose";
    case Step::Rename:
        return "rename";
    default:
        return "?";
    }
}

struct Event {
    Step step;
    std::string path;  // the file acted on, absolute; rename's source
    std::string to;    // rename's target as passed, else empty
};

// Records and fails only while armed, so that gtest's own flushes and
// closes pass untouched; standard error is never failed, since it carries
// the line under test.
struct Monitor {
    bool armed = false;
    std::vector<Event> events;
    std::optional<Step> failing;  // the step that fails while armed
    int failErrno = 0;            // the errno a failing step leaves, 0 for none
};

// A failErrno for a failing step that leaves errno as it found it.
constexpr int UNTOUCHED = -1;

Monitor monitor;

// The file behind a descriptor, as the kernel names it.
std::string pathOf(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

std::string absolute(const char* name) {
    return fs::absolute(name).lexically_normal().string();
}

// Records the call; answers whether it is to fail.
bool observe(Step step, std::string path, std::string to = "") {
    if (!monitor.armed) {
        return false;
    }
    monitor.events.push_back(Event{step, std::move(path), std::move(to)});
    return monitor.failing == step;
}

bool observeStream(Step step, FILE* stream) {
    if (stream == NULL || stream == stderr) {
        return false;
    }
    return observe(step, pathOf(fileno(stream)));
}

int fail() {
    if (monitor.failErrno != UNTOUCHED) {
        errno = monitor.failErrno;
    }
    return -1;
}

// Arms the monitor for one call of the writer, failing `failing` with
// `failErrno`; disarms it when it goes.
class Armed {
public:
    explicit Armed(std::optional<Step> failing = std::nullopt, int failErrno = 0) {
        monitor.events.clear();
        monitor.failing = failing;
        monitor.failErrno = failErrno;
        monitor.armed = true;
    }
    ~Armed() { monitor.armed = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace

extern "C" {

int __wrap_mkostemp(char* pattern, int flags) {
    if (monitor.armed && monitor.failing == Step::Mkostemp) {
        observe(Step::Mkostemp, absolute(pattern));
        return fail();
    }
    int fd = __real_mkostemp(pattern, flags);
    observe(Step::Mkostemp, absolute(pattern));
    return fd;
}

int __wrap_fchmod(int fd, mode_t mode) {
    return observe(Step::Fchmod, pathOf(fd)) ? fail() : __real_fchmod(fd, mode);
}

// A failing flush leaves the buffer as it was; the close then writes it.
int __wrap_fflush(FILE* stream) {
    return observeStream(Step::Fflush, stream) ? (fail(), EOF) : __real_fflush(stream);
}

int __wrap_fsync(int fd) {
    return observe(Step::Fsync, pathOf(fd)) ? fail() : __real_fsync(fd);
}

// A failing close still closes: the stream is gone either way, as with a
// real close whose last write failed.
int __wrap_fclose(FILE* stream) {
    bool failing = observeStream(Step::Fclose, stream);
    int closed = __real_fclose(stream);
    return failing ? (fail(), EOF) : closed;
}

int __wrap_rename(const char* from, const char* to) {
    return observe(Step::Rename, absolute(from), to) ? fail() : __real_rename(from, to);
}

}  // extern "C"

namespace {

// ---- Helpers ----

const std::string OLD = "the results of an earlier run\n";

// What one call of the writer gave: its answer, its standard error and the
// wrapped calls it made.
struct Written {
    bool answer;
    std::string errors;
    std::vector<Event> events;
};

// Has the writer put `content` into `name`, with `failing` failing with
// `failErrno`. The monitor is armed around the writer alone, so that the
// capture of standard error stays out of it.
Written writeThrough(const std::string& name, const std::string& content,
                     std::optional<Step> failing = std::nullopt, int failErrno = 0) {
    Written written;
    testing::internal::CaptureStderr();
    {
        Armed armed(failing, failErrno);
        // What an earlier call left behind, which no failure may be blamed on.
        errno = EALREADY;
        written.answer =
            output_writeFile(name.c_str(), [&](FILE* out) { fputs(content.c_str(), out); });
        written.events = monitor.events;
    }
    written.errors = testing::internal::GetCapturedStderr();
    return written;
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The descriptors this process holds open now.
int openDescriptors() {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return -1;
    }
    int count = 0;
    while (readdir(listing) != NULL) {
        count++;
    }
    closedir(listing);
    return count;
}

// The position of the first call of `step`, or -1.
int indexOf(const std::vector<Event>& events, Step step) {
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i].step == step) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string errorLine(const std::string& name, int reason) {
    return "error: cannot write '" + name + "': " + strerror(reason) + "\n";
}

// Makes the working directory `directory` for the life of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~WorkingDirectory() { fs::current_path(previous_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

// ---- Replacing a file ----

// The content is on the disk before the new name points at it: flushed,
// then synced, then renamed over the target, all on the one temporary file.
TEST(OutputWriterCalls, SyncsTheTemporaryFileBeforeTheRename) {
    TempDir dir;
    std::string target = dir.write("results.json", OLD);

    Written written = writeThrough(target, "new");
    const std::vector<Event>& events = written.events;

    ASSERT_TRUE(written.answer) << written.errors;
    int made = indexOf(events, Step::Mkostemp);
    int flushed = indexOf(events, Step::Fflush);
    int synced = indexOf(events, Step::Fsync);
    int renamed = indexOf(events, Step::Rename);
    ASSERT_GE(made, 0);
    ASSERT_GE(synced, 0) << "the temporary file was never synced";
    ASSERT_GE(renamed, 0);
    EXPECT_LT(made, flushed);
    EXPECT_LT(flushed, synced);
    EXPECT_LT(synced, renamed);
    std::string temporary = events[made].path;
    EXPECT_EQ(events[flushed].path, temporary);
    EXPECT_EQ(events[synced].path, temporary);
    EXPECT_EQ(events[renamed].path, temporary);
    EXPECT_EQ(events[renamed].to, target);
    EXPECT_EQ(readFile(target), "new");
}

struct FolderCase {
    int id;
    std::string workingDirectory;  // relative to the test's directory
    std::string target;            // as passed; "DIR/" stands for the test's directory
};

// Only a temporary file in the target's own folder is renamed within one
// file system, and only that folder is known to be writable.
TEST(OutputWriterCalls, MakesTheTemporaryFileInTheTargetsFolder) {
    const std::vector<FolderCase> cases = {
        {1, "elsewhere", "DIR/out/results.json"},
        {2, ".", "out/results.json"},
        {3, "elsewhere", "../out/results.json"},
        {4, "out", "results.json"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.id);
        TempDir dir;
        fs::create_directory(dir.root() / "out");
        fs::create_directory(dir.root() / "elsewhere");
        std::string target = c.target;
        if (target.rfind("DIR/", 0) == 0) {
            target = (dir.root() / target.substr(4)).string();
        }
        WorkingDirectory cwd(dir.root() / c.workingDirectory);

        Written written = writeThrough(target, "new");
        const std::vector<Event>& events = written.events;

        ASSERT_TRUE(written.answer) << written.errors;
        int made = indexOf(events, Step::Mkostemp);
        ASSERT_GE(made, 0);
        EXPECT_EQ(fs::path(events[made].path).parent_path(), dir.root() / "out");
        EXPECT_EQ(readFile(dir.root() / "out" / "results.json"), "new");
        EXPECT_EQ(namesIn(dir.root() / "out"), std::vector<std::string>{"results.json"});
        EXPECT_TRUE(fs::is_empty(dir.root() / "elsewhere"));
    }
}

// ---- Failures ----

enum class Target {
    Existing,  // a regular file holding OLD: replaced
    Fresh,     // a name that does not exist yet: created
    Link,      // a link to a regular file: written in place
};

struct FailureCase {
    int id;
    Target target;
    Step failing;
    int failErrno;  // what the failing call leaves in errno: 0, UNTOUCHED or a code
    int reported;   // the reason the line gives
};

// Whatever step fails, with whatever errno: the answer is false, one line
// names the reason (an input/output error where errno was left 0 or as it
// was before the writer ran), the old
// content stays, no temporary file is left and no descriptor stays open.
TEST(OutputWriterFailure, EveryFailingStepIsReportedAndLeavesNothingBehind) {
    const std::vector<FailureCase> cases = {
        {1, Target::Existing, Step::Mkostemp, EACCES, EACCES},
        {2, Target::Existing, Step::Fchmod, EPERM, EPERM},
        {3, Target::Fresh, Step::Fchmod, EPERM, EPERM},
        {4, Target::Existing, Step::Fflush, ENOSPC, ENOSPC},
        {5, Target::Existing, Step::Fsync, EIO, EIO},
        {6, Target::Existing, Step::Fclose, EDQUOT, EDQUOT},
        {7, Target::Existing, Step::Rename, EXDEV, EXDEV},
        {8, Target::Fresh, Step::Fsync, ENOSPC, ENOSPC},
        {9, Target::Link, Step::Fflush, ENOSPC, ENOSPC},
        {10, Target::Link, Step::Fclose, ENOSPC, ENOSPC},
        // A failure that leaves errno unset is still a failure.
        {11, Target::Existing, Step::Fflush, 0, EIO},
        {12, Target::Existing, Step::Fclose, 0, EIO},
        {13, Target::Fresh, Step::Fflush, 0, EIO},
        {14, Target::Link, Step::Fflush, 0, EIO},
        {15, Target::Link, Step::Fclose, 0, EIO},
        {16, Target::Existing, Step::Fflush, UNTOUCHED, EIO},
        {17, Target::Fresh, Step::Fclose, UNTOUCHED, EIO},
        {18, Target::Link, Step::Fflush, UNTOUCHED, EIO},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + stepName(c.failing) + " fails");
        TempDir dir;
        std::string name = dir.path("results.json");
        std::vector<std::string> names = {"results.json"};
        if (c.target == Target::Existing) {
            writeFile(name, OLD);
        } else if (c.target == Target::Link) {
            writeFile(dir.path("target.json"), OLD);
            fs::create_symlink(dir.path("target.json"), name);
            names.push_back("target.json");
        } else {
            names.clear();
        }
        int before = openDescriptors();

        Written written = writeThrough(name, "new content", c.failing, c.failErrno);

        EXPECT_GE(indexOf(written.events, c.failing), 0) << "the step never ran";
        EXPECT_FALSE(written.answer);
        EXPECT_EQ(written.errors, errorLine(name, c.reported));
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(namesIn(dir.root()), names);
        if (c.target == Target::Existing) {
            EXPECT_EQ(readFile(name), OLD);
        }
        if (c.target == Target::Link) {
            EXPECT_TRUE(fs::is_symlink(name));
        }
    }
}

// A stream whose error indicator is set, with errno left 0, has failed even
// when nothing else says so: reading from the write-only stream sets the
// indicator (and errno, which the write then clears). No call is wrapped
// to fail here.
TEST(OutputWriterFailure, StreamErrorWithoutErrnoIsAnInputOutputError) {
    for (Target target : {Target::Existing, Target::Fresh, Target::Link}) {
        SCOPED_TRACE(static_cast<int>(target));
        TempDir dir;
        std::string name = dir.path("results.json");
        if (target == Target::Existing) {
            writeFile(name, OLD);
        } else if (target == Target::Link) {
            writeFile(dir.path("target.json"), OLD);
            fs::create_symlink(dir.path("target.json"), name);
        }
        int before = openDescriptors();

        testing::internal::CaptureStderr();
        bool answer = output_writeFile(name.c_str(), [](FILE* out) {
            (void)fgetc(out);
            errno = 0;
        });
        std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_FALSE(answer);
        EXPECT_EQ(errors, errorLine(name, EIO));
        EXPECT_EQ(openDescriptors(), before);
        if (target == Target::Existing) {
            EXPECT_EQ(readFile(name), OLD);
            EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"results.json"});
        } else if (target == Target::Fresh) {
            EXPECT_TRUE(fs::is_empty(dir.root()));
        }
    }
}

// ---- Standard output ----

// Points descriptor 1 at a file of the test's own while it lives, and gives
// a link of the test's own that leads there, as /dev/stdout would.
class RedirectedStandardOutput : public testing::Test {
protected:
    void SetUp() override {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int file = open(dir.path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        dup2(file, STDOUT_FILENO);
        close(file);
        fs::create_symlink("/proc/self/fd/1", link);
    }
    void TearDown() override {
        fflush(stdout);
        clearerr(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

    TempDir dir;
    int saved = -1;
    std::string link = dir.path("stdout.json");
};

TEST_F(RedirectedStandardOutput, IsWrittenThroughAfterWhatWasPrinted) {
    fputs("the report\n", stdout);

    Written written = writeThrough(link, "the results\n");
    fflush(stdout);

    EXPECT_TRUE(written.answer) << written.errors;
    EXPECT_EQ(readFile(dir.path("stdout.txt")), "the report\nthe results\n");
    EXPECT_EQ(indexOf(written.events, Step::Mkostemp), -1);
    EXPECT_EQ(indexOf(written.events, Step::Fclose), -1) << "standard output was closed";
    EXPECT_TRUE(fs::is_symlink(link));
}

struct StandardOutputCase {
    int id;
    int failErrno;  // what the failing flush leaves in errno: 0, UNTOUCHED or a code
    int reported;
};

TEST_F(RedirectedStandardOutput, FailedFlushIsReported) {
    const std::vector<StandardOutputCase> cases = {
        {1, ENOSPC, ENOSPC},
        {2, 0, EIO},
        {3, UNTOUCHED, EIO},
    };
    for (const StandardOutputCase& c : cases) {
        SCOPED_TRACE(c.id);
        Written written = writeThrough(link, "the results\n", Step::Fflush, c.failErrno);
        clearerr(stdout);

        EXPECT_FALSE(written.answer);
        EXPECT_EQ(written.errors, errorLine(link, c.reported));
    }
}

TEST_F(RedirectedStandardOutput, StreamErrorWithoutErrnoIsAnInputOutputError) {
    testing::internal::CaptureStderr();
    bool answer = output_writeFile(link.c_str(), [](FILE* out) {
        (void)fgetc(out);
        errno = 0;
    });
    std::string errors = testing::internal::GetCapturedStderr();
    clearerr(stdout);

    EXPECT_FALSE(answer);
    EXPECT_EQ(errors, errorLine(link, EIO));
}

}  // namespace
