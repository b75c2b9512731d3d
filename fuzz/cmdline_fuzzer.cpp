// The command line: the input split at NUL bytes into words that follow the
// program name, parsed by parseArguments, standard output discarded. The
// warnings on standard error are caught and checked: each names one of the
// words, in their order, and a word that names an option also says how to
// write it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "main.h"

namespace {

const char* const APP_NAME = "pr1_runner";

// Whether `value` is the word right after an examined word (odd position)
// equal to `option`.
bool followsOption(char** argv, int argc, const char* value, const char* option) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (argv[i + 1] == value && strcmp(argv[i], option) == 0) {
            return true;
        }
    }
    return false;
}

bool examines(char** argv, int argc, const char* option) {
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], option) == 0) {
            return true;
        }
    }
    return false;
}

bool isOption(const char* word) {
    for (const char* option : {"--help", "--no-wait", "--in", "--out"}) {
        if (strcmp(word, option) == 0) {
            return true;
        }
    }
    return false;
}

// The length of the rest of a warning line after the quoted word `word` at
// the start of `after` (its closing quote included), or 0 when the line does
// not fit: a word that names an option goes on to say how to write it, any
// other word ends the line there.
size_t lineRest(std::string_view after, const char* word) {
    if (!isOption(word)) {
        return after.substr(0, 2) == "'\n" ? 2 : 0;
    }
    const std::string_view advice = "': options are read in pairs from the first word";
    size_t lineFeed = after.find('\n');
    if (after.substr(0, advice.size()) != advice || lineFeed == std::string_view::npos) {
        return 0;
    }
    return lineFeed + 1;
}

// Whether `warnings` is a run of warning lines that quote words of argv from
// position `next` on, each a later word than the one before. A word may hold
// the line's own quote and line feed, so every word that fits is tried;
// `failed` remembers the states already known not to lead anywhere.
bool matchWarnings(std::string_view warnings, size_t offset, char** argv, int argc, int next,
                   std::set<std::pair<size_t, int>>* failed) {
    const std::string_view prefix = "warning: ignored argument '";
    std::string_view rest = warnings.substr(offset);
    if (rest.empty()) {
        return true;
    }
    if (rest.substr(0, prefix.size()) != prefix || failed->count({offset, next}) != 0) {
        return false;
    }
    rest.remove_prefix(prefix.size());
    for (int i = next; i < argc; i++) {
        std::string_view word = argv[i];
        if (rest.substr(0, word.size()) != word) {
            continue;
        }
        size_t tail = lineRest(rest.substr(word.size()), argv[i]);
        if (tail != 0 && matchWarnings(warnings, offset + prefix.size() + word.size() + tail, argv,
                                       argc, i + 1, failed)) {
            return true;
        }
    }
    failed->insert({offset, next});
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_discardStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every word is its own heap block, so a read past one word's end is
    // caught rather than running into the next.
    std::vector<std::vector<char>> words;
    words.emplace_back(APP_NAME, APP_NAME + strlen(APP_NAME) + 1);
    if (size > 0) {
        std::string_view input(reinterpret_cast<const char*>(data), size);
        size_t start = 0;
        for (;;) {
            size_t nul = input.find('\0', start);
            std::string_view word = input.substr(start, nul - start);
            words.emplace_back(word.begin(), word.end());
            words.back().push_back('\0');
            if (nul == std::string_view::npos) {
                break;
            }
            start = nul + 1;
        }
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::vector<char>& word : words) {
        argv.push_back(word.data());
    }
    int argc = static_cast<int>(argv.size());
    argv.push_back(NULL);

    // The parser writes its warnings to stderr; they go to a memory stream
    // for the check instead of flooding libFuzzer's log. Sanitizer reports
    // are written to the descriptor, not the stream, and still show.
    char* warnings = NULL;
    size_t warningsSize = 0;
    FILE* capture = open_memstream(&warnings, &warningsSize);
    FUZZ_CHECK(capture != NULL);
    FILE* savedStderr = stderr;
    stderr = capture;
    tAppArguments arguments;
    bool accepted = parseArguments(&arguments, argc, argv.data());
    stderr = savedStderr;
    fclose(capture);

    FUZZ_CHECK(arguments.app_name == argv[0]);
    if (arguments.in_file != NULL) {
        FUZZ_CHECK(followsOption(argv.data(), argc, arguments.in_file, "--in"));
    }
    if (arguments.out_file != NULL) {
        FUZZ_CHECK(followsOption(argv.data(), argc, arguments.out_file, "--out"));
    }
    if (accepted) {
        FUZZ_CHECK(arguments.wait_on_exit == !examines(argv.data(), argc, "--no-wait"));
    } else {
        // Only an "--in" or "--out" without a value rejects the line.
        FUZZ_CHECK(argc % 2 == 0);
        FUZZ_CHECK(strcmp(argv[argc - 1], "--in") == 0 || strcmp(argv[argc - 1], "--out") == 0);
    }
    std::set<std::pair<size_t, int>> failed;
    FUZZ_CHECK(
        matchWarnings(std::string_view(warnings, warningsSize), 0, argv.data(), argc, 1, &failed));
    free(warnings);
    return 0;
}
