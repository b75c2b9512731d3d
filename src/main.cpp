#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "memory/sanitizer.h"
#include "results/gradescope.h"
#include "results/junit.h"
#include "results/outcome.h"
#include "results/run_times.h"
#include "settings.h"
#include "test.h"
#include "test_suite.h"
#include "verdict.h"

namespace {

// Exit statuses: whether the run could be done as asked; the tests' outcome
// shows only where PR1_FAIL_STATUS asks for it.
const int EXIT_COMPLETE = 0;
const int EXIT_REJECTED = 1;
const int EXIT_NOT_WRITTEN = 2;

// The results files a run writes after its report, in this order: each
// where the command line or the environment names it, and, for the --out
// file alone, a line saying where it went. A file that cannot be written
// does not keep the others from being written.
struct ResultsFile {
    const char* (*name)(const tAppArguments& arguments, const tRunSettings& settings);
    bool (*write)(tTestSuite* suite, const char* name, const tRunTimes& times);
    bool announced;
};

const ResultsFile RESULTS_FILES[] = {
    {[](const tAppArguments& arguments, const tRunSettings&) { return arguments.out_file; },
     [](tTestSuite* suite, const char* name, const tRunTimes&) {
         return testSuite_export(suite, name);
     },
     true},
    {[](const tAppArguments&, const tRunSettings& settings) { return settings.junit_file; },
     junit_write, false},
    {[](const tAppArguments&, const tRunSettings& settings) { return settings.gradescope_file; },
     gradescope_write, false},
};

// Writes every results file asked for; answers whether all of them were written.
bool writeResultsFiles(tTestSuite* suite, const tAppArguments& arguments,
                       const tRunSettings& settings, const tRunTimes& times) {
    bool written = true;
    for (const ResultsFile& file : RESULTS_FILES) {
        const char* name = file.name(arguments, settings);
        if (name == NULL) {
            continue;
        }
        if (!file.write(suite, name, times)) {
            written = false;
        } else if (file.announced) {
            printf("Restults stored in %s\n", name);
        }
    }
    return written;
}

// Whether the report reached standard output: printf's failures stay in
// the stream until it is flushed.
bool reportWritten() {
    errno = 0;
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return true;
    }
    fprintf(stderr, "error: cannot write the report to standard output: %s\n",
            strerror(errno != 0 ? errno : EIO));
    return false;
}

// How to place each option so that the parser reads it. An option is only
// ever ignored where the word before it took it as its pair, so the advice
// puts the options that take a value first and the others last.
struct OptionAdvice {
    const char* option;
    const char* advice;
};

const OptionAdvice OPTION_ADVICE[] = {
    {"--in", "write '--in FILE' first, as in 'pr1_runner --in data.csv --no-wait'"},
    {"--out", "write '--out FILE' first, as in 'pr1_runner --out r.json --no-wait'"},
    {"--help",
     "write '--help' last, after any '--in FILE' or '--out FILE', as in"
     " 'pr1_runner --out r.json --help'"},
    {"--no-wait",
     "write '--no-wait' last, after any '--in FILE' or '--out FILE', as in"
     " 'pr1_runner --out r.json --no-wait'"},
};

// The parser skips words silently by design; this tells the user which, and
// for a skipped option how to write it so that it is read.
void warnIgnored(const char* word) {
    for (const OptionAdvice& option : OPTION_ADVICE) {
        if (strcmp(word, option.option) == 0) {
            fprintf(stderr,
                    "warning: ignored argument '%s': options are read in pairs from the first"
                    " word, each with the word after it; %s\n",
                    word, option.advice);
            return;
        }
    }
    fprintf(stderr, "warning: ignored argument '%s'\n", word);
}

// Runs the battery, prints the report and writes the results files; answers
// the exit status.
int runAndWrite(tTestSuite* suite, const tAppArguments& parameters, const tRunSettings& settings) {
    tRunTimes times{time(NULL), 0};
    double started = verdict_clock();
    if (!testSuite_run(suite, parameters.in_file, settings)) {
        // The driver has said on standard error why no battery ran.
        return EXIT_NOT_WRITTEN;
    }
    times.seconds = verdict_clock() - started;
    testSuite_print(suite);
    bool written = reportWritten();
    // The results files that CI servers and graders read come after the
    // --out file, asked for through the environment so that the command
    // line stays as it is.
    written = writeResultsFiles(suite, parameters, settings, times) && written;
    if (!written) {
        return EXIT_NOT_WRITTEN;
    }
    if (settings.fail_status && outcome_countSuite(suite).failed > 0) {
        return *settings.fail_status;
    }
    return EXIT_COMPLETE;
}

}  // namespace

bool parseArguments(tAppArguments* arguments, int argc, char** argv) {
    arguments->app_name = NULL;
    arguments->out_file = NULL;
    arguments->in_file = NULL;
    arguments->wait_on_exit = true;
    if (argc > 0) {
        arguments->app_name = argv[0];
    }

    // Every examined word consumes the one after it, whatever it was.
    for (int i = 1; i < argc; i += 2) {
        const char* word = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(word, "--help") == 0) {
            help(arguments->app_name);
        } else if (strcmp(word, "--no-wait") == 0) {
            arguments->wait_on_exit = false;
        } else if (strcmp(word, "--in") == 0) {
            if (next == NULL) {
                help(arguments->app_name);
                return false;
            }
            arguments->in_file = next;
            continue;
        } else if (strcmp(word, "--out") == 0) {
            if (next == NULL) {
                help(arguments->app_name);
                return false;
            }
            arguments->out_file = next;
            continue;
        } else {
            warnIgnored(word);
        }
        // Only the value of "--in" or "--out" is read; the word after any
        // other examined one is skipped unseen.
        if (next != NULL) {
            warnIgnored(next);
        }
    }
    return true;
}

// The usage text is fixed, word for word, and scripts compare it: its first
// line offers "--test-out", which the parser does not know, and leaves out
// "--no-wait", which has a line of its own. Keep both as they stand.
void help(const char* app_name) {
    printf(
        "%s [--help] [--in <input_test_file>] [--out <output_file>]"
        " [--test-out <output_test_file>]\n",
        app_name != NULL ? app_name : "");
    printf("\t[%s] %s\n", "--help", "Show this help information.");
    printf("\t[%s] %s\n", "--no-wait", "Do not wait user key press on exit.");
    printf("\t[%s] %s\n", "--in", "Provide file with input test data in CSV format.");
    printf("\t[%s] %s\n", "--out", "Write the result of tests in a file in JSON format.");
}

void waitKey(tAppArguments parameters) {
    if (parameters.wait_on_exit) {
        printf("Press key to continue...");
        // The prompt has no line feed: without a flush it could stay in the
        // buffer while the program waits.
        fflush(stdout);
        getchar();
    }
}

int main(int argc, char** argv) {
    tAppArguments parameters;
    tTestSuite testSuite;

    // Under a file-size limit (RLIMIT_FSIZE) a write past it then fails with
    // EFBIG, which each writer reports in its error line, instead of the
    // signal ending the runner without a word and leaving its temporary file.
    signal(SIGXFSZ, SIG_IGN);

    if (!parseArguments(&parameters, argc, argv)) {
        printf("ERROR: Invalid input arguments");
        waitKey(parameters);
        exit(EXIT_REJECTED);
    }

    // Settings the run would refuse stop it before any file is touched.
    tRunSettings settings;
    if (!settings_read(&settings)) {
        waitKey(parameters);
        exit(EXIT_REJECTED);
    }

    testSuite_init(&testSuite);
    int status = EXIT_NOT_WRITTEN;
    try {
        status = runAndWrite(&testSuite, parameters, settings);
    } catch (const std::bad_alloc&) {
        // Each writer has taken its temporary file away as the exception
        // passed; what was written so far stays.
        fprintf(stderr, "error: out of memory (%s): the run ends here\n", strerror(ENOMEM));
    }
    testSuite_free(&testSuite);
    // In a sanitizer build, what the store leaked in this process is
    // reported here, without changing the status.
    sanitizer_checkLeaks();
    waitKey(parameters);
    exit(status);
}
