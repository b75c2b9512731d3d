// The run's settings from the PR1_* environment variables: what each one
// accepts, and the one line that refuses anything else.

#include "settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using Value = std::optional<std::string>;

// One row of the table: the three variables as the environment holds them, with nullopt for unset,
// and everything settings_read must answer, store and print for them. Refused rows state the
// settings as well: they must end up at the defaults, hosted true and 10 seconds.
struct SettingsCase {
    int id;
    Value timeout;
    Value fork;
    Value storeHost;  // "PROGRAM" stands for an executable file, "PLAIN" for one that is not
    bool accepted;
    // False only in row 4, where PR1_FORK=no is accepted. Row 24 also says "no" but is refused, so
    // it expects the default again.
    bool hosted;
    // Row 6 expects a number too large for an int to be held at 2147483647 rather than refused,
    // and row 5 reads "007" as decimal 7.
    int timeoutSeconds;
    bool withProgram;
    // The whole of standard error, so an accepted row also proves that nothing was printed.
    std::string errors;
};

TEST(Settings, ReadsEveryVariableAndRefusesAnythingElse) {
    TempDir directory;
    const std::string program = (directory.root() / "host").string();
    const std::string plain = (directory.root() / "plain").string();
    writeFile(program, "#!/bin/sh\n");
    writeFile(plain, "#!/bin/sh\n");
    chmod(program.c_str(), 0755);
    // Both files have the same content, so only the mode bits tell them apart. With no execute bit
    // set for anyone, running this one is refused even to root.
    chmod(plain.c_str(), 0644);
    // A directory can carry execute bits too, so row 22 needs a check of the file's kind, not only
    // of its permission.
    const std::string folder = directory.root().string();

    // Each prefix stops at the opening quote. The rows add the value as given, the closing quote
    // and a line feed, so row 10 expects "not ' 5'" with its space still visible.
    const std::string badTimeout = "error: PR1_TIMEOUT must be a whole number of seconds, not '";
    const std::string badFork = "error: PR1_FORK must be yes or no, not '";
    const std::string badHost = "error: PR1_STORE_HOST must name a program that can be run, not '";
    const std::vector<SettingsCase> cases = {
        {1, std::nullopt, std::nullopt, std::nullopt, true, true, 10, false, ""},
        {2, "", "", "", true, true, 10, false, ""},
        {3, "0", "yes", std::nullopt, true, true, 0, false, ""},
        {4, "7", "no", std::nullopt, true, false, 7, false, ""},
        {5, "007", std::nullopt, std::nullopt, true, true, 7, false, ""},
        {6, "99999999999999999999", std::nullopt, std::nullopt, true, true, 2147483647, false, ""},
        {7, "abc", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "abc'\n"},
        {8, "-1", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "-1'\n"},
        {9, "+5", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "+5'\n"},
        {10, " 5", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + " 5'\n"},
        {11, "5 ", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "5 '\n"},
        {12, "1.5", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "1.5'\n"},
        {13, "0x10", std::nullopt, std::nullopt, false, true, 10, false, badTimeout + "0x10'\n"},
        {14, std::nullopt, "YES", std::nullopt, false, true, 10, false, badFork + "YES'\n"},
        {15, std::nullopt, "No", std::nullopt, false, true, 10, false, badFork + "No'\n"},
        {16, std::nullopt, "1", std::nullopt, false, true, 10, false, badFork + "1'\n"},
        {17, std::nullopt, "yes ", std::nullopt, false, true, 10, false, badFork + "yes '\n"},
        // The first variable refused is the one named.
        {18, "x", "maybe", std::nullopt, false, true, 10, false, badTimeout + "x'\n"},
        {19, std::nullopt, std::nullopt, "PROGRAM", true, true, 10, true, ""},
        {20, "3", "yes", "PROGRAM", true, true, 3, true, ""},
        {21, std::nullopt, std::nullopt, "PLAIN", false, true, 10, false,
         badHost + plain + "' (Permission denied)\n"},
        {22, std::nullopt, std::nullopt, folder, false, true, 10, false,
         badHost + folder + "' (not a regular file)\n"},
        {23, std::nullopt, std::nullopt, folder + "/missing", false, true, 10, false,
         badHost + folder + "/missing' (No such file or directory)\n"},
        {24, std::nullopt, "no", "PROGRAM", false, true, 10, false,
         "error: PR1_STORE_HOST needs PR1_FORK=yes: with PR1_FORK=no the store runs in the "
         "runner's own process\n"},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        Value storeHost = c.storeHost;
        // An empty optional compares unequal to any text, so an unset variable passes through both
        // tests unchanged. The markers are replaced in a copy because the rows are const.
        if (storeHost == "PROGRAM") {
            storeHost = program;
        } else if (storeHost == "PLAIN") {
            storeHost = plain;
        }
        // These three must be named objects: a temporary would be destroyed at the end of its own
        // statement, before settings_read looks at the environment.
        ScopedEnv timeout("PR1_TIMEOUT", c.timeout);
        ScopedEnv fork("PR1_FORK", c.fork);
        ScopedEnv host("PR1_STORE_HOST", storeHost);
        tRunSettings settings;
        // Starts both fields at values the row does not expect, so the checks below pass only if
        // settings_read writes them, even when it refuses. Row 7 starts with false and -1 and must
        // end with true and 10.
        settings.hosted = !c.hosted;
        settings.timeout_seconds = -1;

        // GoogleTest allows one capture of standard error at a time, so each pass must end its own
        // before the next one begins.
        testing::internal::CaptureStderr();
        bool accepted = settings_read(&settings);
        std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(settings.hosted, c.hosted);
        EXPECT_EQ(settings.timeout_seconds, c.timeoutSeconds);
        // A refused row must leave no program behind: row 24 names a valid one and still expects
        // NULL.
        EXPECT_EQ(settings.store_host != NULL, c.withProgram);
        if (c.withProgram) {
            EXPECT_EQ(std::string(settings.store_host), program);
        }
    }
}

TEST(Settings, ResultsFilesAreAnyNameAndEmptyMeansNone) {
    // The three passes are unset, empty and named. Nothing creates r.xml, so a name must be
    // accepted without the file being there.
    for (const Value& value : {Value(), Value(""), Value("r.xml")}) {
        ScopedEnv junit("PR1_JUNIT", value);
        ScopedEnv gradescope("PR1_GRADESCOPE", value);
        tRunSettings settings;

        EXPECT_TRUE(settings_read(&settings));

        // The first operand guards the second: an unset value holds no string to ask for its
        // length.
        bool named = value && !value->empty();
        EXPECT_EQ(settings.junit_file != NULL, named);
        EXPECT_EQ(settings.gradescope_file != NULL, named);
        if (named) {
            EXPECT_STREQ(settings.junit_file, "r.xml");
            EXPECT_STREQ(settings.gradescope_file, "r.xml");
        }
    }
}

// PR1_DEEP: off when unset, empty or "no"; the fixed seed for "yes"; any
// whole number up to 2^64 - 1 as the seed; anything else refused.
TEST(Settings, DeepTakesYesNoOrASeed) {
    const std::string refused = "error: PR1_DEEP must be yes, no or a seed (a whole number), not '";
    const struct {
        Value value;
        bool accepted;
        // Nullopt means deep is off, which differs from a seed of 0. The two longest rows sit on
        // either side of the limit: 2^64 - 1 is kept, and one more is refused, not wrapped or held
        // at the limit as a large PR1_TIMEOUT is.
        std::optional<uint64_t> seed;
    } cases[] = {
        {Value(), true, std::nullopt},
        {Value(""), true, std::nullopt},
        {Value("no"), true, std::nullopt},
        {Value("yes"), true, DEEP_DEFAULT_SEED},
        {Value("0"), true, 0},
        {Value("1234"), true, 1234},
        {Value("18446744073709551615"), true, UINT64_MAX},
        {Value("18446744073709551616"), false, std::nullopt},
        {Value("-1"), false, std::nullopt},
        {Value("12a"), false, std::nullopt},
        {Value(" 12"), false, std::nullopt},
        {Value("YES"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv deep("PR1_DEEP", c.value);
        tRunSettings settings;
        testing::internal::CaptureStderr();

        bool accepted = settings_read(&settings);

        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(settings.deep_seed, c.seed);
        // The value is dereferenced only for refused rows, so a row with an unset value must be an
        // accepted one.
        EXPECT_EQ(errors, c.accepted ? "" : refused + *c.value + "'\n");
    }
}

// 1 and 2 already mean a refused run and a file not written, and 126 and up
// belong to the shell, so a failing run may choose neither.
TEST(Settings, FailStatusTakesAStatusOfItsOwn) {
    const std::string refused =
        "error: PR1_FAIL_STATUS must be a whole number from 3 to 125, not '";
    const struct {
        Value value;
        bool accepted;
        // Nullopt covers both "not given" and "refused"; the accepted flag and the error line tell
        // the two apart. The rows test 2 and 3, then 125 and 126, at the edges of the range.
        std::optional<int> status;
    } cases[] = {
        {Value(), true, std::nullopt},
        {Value(""), true, std::nullopt},
        {Value("3"), true, 3},
        {Value("125"), true, 125},
        {Value("007"), true, 7},
        {Value("0"), false, std::nullopt},
        {Value("1"), false, std::nullopt},
        {Value("2"), false, std::nullopt},
        {Value("126"), false, std::nullopt},
        {Value("99999999999"), false, std::nullopt},
        {Value("-3"), false, std::nullopt},
        {Value("yes"), false, std::nullopt},
        {Value("3 "), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv failStatus("PR1_FAIL_STATUS", c.value);
        tRunSettings settings;
        testing::internal::CaptureStderr();

        bool accepted = settings_read(&settings);

        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(settings.fail_status, c.status);
        EXPECT_EQ(errors, c.accepted ? "" : refused + *c.value + "'\n");
    }
}

// Under memcheck, a call that made memory errors fails its test unless
// the run only counts them.
TEST(Settings, MemoryErrorsFailOrAreCounted) {
    const std::string refused = "error: PR1_MEMORY_ERRORS must be fail or count, not '";
    const struct {
        Value value;
        bool accepted;
        // Stays false for a refused value, so "COUNT" and "count " must not switch counting on.
        bool counted;
    } cases[] = {
        {Value(), true, false},          {Value(""), true, false},
        {Value("fail"), true, false},    {Value("count"), true, true},
        {Value("COUNT"), false, false},  {Value("yes"), false, false},
        {Value("count "), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv memoryErrors("PR1_MEMORY_ERRORS", c.value);
        tRunSettings settings;
        testing::internal::CaptureStderr();

        bool accepted = settings_read(&settings);

        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(settings.count_memory_errors, c.counted);
        EXPECT_EQ(errors, c.accepted ? "" : refused + *c.value + "'\n");
    }
}

}  // namespace
