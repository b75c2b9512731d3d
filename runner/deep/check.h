#ifndef PR1_DEEP_CHECK_H
#define PR1_DEEP_CHECK_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deep/model.h"
#include "host/library.h"
#include "host/side.h"
#include "settings.h"
#include "test_suite.h"

// The deep section (PR1_DEEP): a handful of properties of the store's
// contract, each checked on generated sequences of calls against the model
// of deep/model.h, call by call. The first sequence that the store answers
// otherwise, or that ends its process, is shrunk to the shortest one that
// still fails, which becomes the property's reason.

// One property: its test's code and description.
struct tDeepProperty {
    const char* code;
    const char* description;
};

inline constexpr tDeepProperty DEEP_PROPERTIES[] = {
    {"DEEP_FIND", "A found person holds the fields added for it"},
    {"DEEP_GEOLOCATIONS", "A person lists the geolocations added for it"},
    {"DEEP_REMOVE", "A removed person is gone, with its geolocations only"},
    {"DEEP_FREE", "An emptied store holds nothing and takes every entry again"},
    {"DEEP_REFUSE", "Refused entries change nothing"},
    {"DEEP_RANDOM", "Random sequences of every operation"},
};
inline constexpr int DEEP_NUM_PROPERTIES =
    static_cast<int>(sizeof(DEEP_PROPERTIES) / sizeof(DEEP_PROPERTIES[0]));
inline constexpr const char* DEEP_SECTION_CODE = "DEEP";

// How a sequence went on a store.
struct tDeepOutcome {
    bool failed = false;     // the store answered a call otherwise than the model, or was lost
    bool invalid = false;    // the sequence makes a call that the contract leaves open
    size_t calls = 0;        // the calls made, the failing one included
    std::string reason;      // the failing call, what it answered and what was expected
    int memoryErrors = 0;    // what a memory checker found during the failing call
    double slowestCall = 0;  // seconds of the slowest call that answered
    std::optional<tLibraryLost> lost;  // what lost the library, if anything did
};

// The `index`th sequence of property `property` for `seed`: every call one
// that the contract judges.
std::vector<tDeepCall> deep_generate(int property, uint64_t seed, int index);

// Runs `calls` on a fresh set of records of `library` (api_initData first)
// and judges each answer against the model.
tDeepOutcome deep_run(tLibrary& library, const std::vector<tDeepCall>& calls);

// The shortest sequence that `run` still finds failing, from `calls`,
// which fail: fewer calls first, then simpler values (all fields of one
// letter at once, then one field at a time). Tries at most `maxRuns` candidates within `seconds`;
// `*runs` tells how many it tried. With `failure`, which holds the outcome
// of `calls`, it is left holding that of the sequence answered.
std::vector<tDeepCall> deep_shrink(
    const std::vector<tDeepCall>& calls,
    const std::function<tDeepOutcome(const std::vector<tDeepCall>&)>& run, int maxRuns,
    double seconds, int* runs, tDeepOutcome* failure = NULL);

// Adds the section "DEEP" to the suite and checks each property on the
// store, as `settings` ask (a store host, or this process), with the seed
// `seed`. A failed property gets its line "CODE: REASON" on standard error,
// the shortest failing sequence below it as a program that repeats and
// checks it (deep/program.h). The shortest sequence is run once more before
// it is reported: a reason says so when it did not fail the same way. What
// the store's hosts write while sequences are drawn and shrunk is dropped,
// and one warning counts it; a store that hangs costs the section about
// three times the run's limit, however many of its calls hang.
void run_deep(tTestSuite* suite, uint64_t seed, const tRunSettings& settings);

// How much the deep section tries: the sequences drawn for each property,
// and the runs and the seconds that shrinking a failing one may take.
struct tDeepBounds {
    int sequences = 20;
    int shrinkRuns = 300;
    double shrinkSeconds = 5;
};

// run_deep on the library sides that `side` offers (a store host of its own
// for each sequence while it has hosts, else the library in process),
// within `bounds`.
void run_deep_on(tTestSuite* suite, uint64_t seed, tLibrarySide& side,
                 const tDeepBounds& bounds = tDeepBounds());

#endif
