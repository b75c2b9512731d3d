#include "main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gradescope.h"
#include "junit.h"
#include "sanitizer.h"
#include "settings.h"
#include "test.h"
#include "test_suite.h"
#include "test_verdict.h"

namespace {

// Exit statuses: the tests' outcome never shows here, only whether the run
// could be done as asked.
const int EXIT_COMPLETE = 0;
const int EXIT_REJECTED = 1;
const int EXIT_NOT_WRITTEN = 2;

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

    int status = EXIT_COMPLETE;
    testSuite_init(&testSuite);
    double started = verdict_clock();
    if (!testSuite_run(&testSuite, parameters.in_file, settings)) {
        // The driver has said on standard error why no battery ran.
        status = EXIT_NOT_WRITTEN;
    } else {
        double seconds = verdict_clock() - started;
        testSuite_print(&testSuite);
        if (parameters.out_file != NULL) {
            if (testSuite_export(&testSuite, parameters.out_file)) {
                printf("Restults stored in %s\n", parameters.out_file);
            } else {
                status = EXIT_NOT_WRITTEN;
            }
        }
        // The results files that CI servers and graders read, asked for
        // through the environment so that the command line stays as it is.
        if (settings.junit_file != NULL && !junit_write(&testSuite, settings.junit_file, seconds)) {
            status = EXIT_NOT_WRITTEN;
        }
        if (settings.gradescope_file != NULL &&
            !gradescope_write(&testSuite, settings.gradescope_file, seconds)) {
            status = EXIT_NOT_WRITTEN;
        }
    }
    testSuite_free(&testSuite);
    // In a sanitizer build, what the store leaked in this process is
    // reported here, without changing the status.
    sanitizer_checkLeaks();
    waitKey(parameters);
    exit(status);
}
