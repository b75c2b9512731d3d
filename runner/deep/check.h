#ifndef PR1_DEEP_CHECK_H
#define PR1_DEEP_CHECK_H

#include <cstdint>
#include <functional>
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
    bool failed = false;   // the store answered a call otherwise than the model, or was lost
    bool invalid = false;  // the sequence makes a call that the contract leaves open
    size_t calls = 0;      // the calls made, the failing one included
    std::string reason;    // the failing call, what it answered and what was expected
    int memoryErrors = 0;  // what a memory checker found during the failing call
};

// The `index`th sequence of property `property` for `seed`: every call one
// that the contract judges.
std::vector<tDeepCall> deep_generate(int property, uint64_t seed, int index);

// Runs `calls` on a fresh set of records of `library` (api_initData first)
// and judges each answer against the model.
tDeepOutcome deep_run(tLibrary& library, const std::vector<tDeepCall>& calls);

// The shortest sequence that `run` still finds failing, from `calls`,
// which fail: fewer calls first, then simpler values. Tries at most
// `maxRuns` candidates within `seconds`; `*runs` tells how many it tried.
std::vector<tDeepCall> deep_shrink(
    const std::vector<tDeepCall>& calls,
    const std::function<tDeepOutcome(const std::vector<tDeepCall>&)>& run, int maxRuns,
    double seconds, int* runs);

// The calls as C statements that a learner can paste into a main of their
// own, one a line, the answer of each judged call in a comment.
std::vector<std::string> deep_statements(const std::vector<tDeepCall>& calls);

// Adds the section "DEEP" to the suite and checks each property on the
// store, as `settings` ask (a store host, or this process), with the seed
// `seed`. A failed property gets its line "CODE: REASON" on standard error,
// the shortest failing sequence as C statements below it.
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
