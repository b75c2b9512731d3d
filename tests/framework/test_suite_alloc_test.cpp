// This executable is linked with --wrap=malloc, --wrap=realloc and
// --wrap=free: every call from the framework's objects passes through the
// wrappers below, which can fail a chosen allocation, record the calls and
// track the blocks still live. Calls made inside the C and C++ runtimes
// (fopen, getline, operator new) are not wrapped and stay out of the figures.
#include "test_suite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "temp_dir.h"

extern "C" {
// With --wrap, the linker sends references to malloc to __wrap_malloc and resolves __real_malloc
// to the true allocator. The names must match exactly, which is why they have C linkage and no
// mangling.
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
void* __wrap_malloc(size_t size);
void* __wrap_realloc(void* block, size_t size);
void __wrap_free(void* block);
}

namespace {

// ---- Allocation monitor ----

struct Call {
    // False for malloc, whose entries carry a null old block. A first growth through realloc also
    // has a null old block, so this flag is what separates the two.
    bool isRealloc;
    void* old;  // the block handed to realloc
    size_t size;
};

// Fixed storage: the wrappers must not allocate themselves.
struct Monitor {
    // A negative index means no allocation fails, and then the allocations are not counted either.
    int failAt = -1;      // index of the allocation to fail, counted since arming
    int allocations = 0;  // allocations seen since arming
    bool recording = false;
    // Calls past the 512th are dropped and numCalls stops there, so a test that compares exact
    // counts must stay below that number.
    Call calls[512];
    int numCalls = 0;
    bool tracking = false;
    void* live[4096];
    int numLive = 0;
};

// The one state shared by the wrappers and the tests. The three modes (failing, recording,
// tracking) are independent, and tests switch them on just around the code they measure.
Monitor monitor;

// The last entry moves into the gap, which loses the order but needs no shifting. A block that is
// not listed, such as one allocated before tracking began or a null pointer, changes nothing.
void forget(void* block) {
    for (int i = 0; i < monitor.numLive; i++) {
        if (monitor.live[i] == block) {
            monitor.live[i] = monitor.live[--monitor.numLive];
            return;
        }
    }
}

// A null result is no live block. Once 4096 blocks are listed further ones go uncounted, so a
// tracked test has to stay under that figure.
void remember(void* block) {
    if (block != NULL && monitor.numLive < 4096) {
        monitor.live[monitor.numLive++] = block;
    }
}

// Recording comes before the decision, so a request that is made to fail is still listed. malloc
// and realloc share one counter, which makes an index mean "the n-th request of either kind".
bool shouldFail(bool isRealloc, void* old, size_t size) {
    if (monitor.recording && monitor.numCalls < 512) {
        monitor.calls[monitor.numCalls++] = Call{isRealloc, old, size};
    }
    if (monitor.failAt < 0) {
        return false;
    }
    // The counter moves on whether or not the request matches, so exactly one fails. With failAt 1
    // the first request compares 0 and passes, the second compares 1 and fails, the third compares
    // 2 and passes.
    return monitor.allocations++ == monitor.failAt;
}

// Counting restarts here, so index 0 is the next allocation. Anything a test needs in working
// order must be built before this call.
void failAllocation(int index) {
    monitor.failAt = index;
    monitor.allocations = 0;
}

}  // namespace

// A chosen failure returns before the real allocator is reached, so nothing is obtained that would
// have to be released.
extern "C" void* __wrap_malloc(size_t size) {
    if (shouldFail(false, NULL, size)) {
        return NULL;
    }
    void* block = __real_malloc(size);
    if (monitor.tracking) {
        remember(block);
    }
    return block;
}

// A failed realloc leaves the old block allocated, so the list changes only after success. Then
// the old address is replaced by the new one, even when both are equal. On a first growth the old
// block is null and forget finds nothing.
extern "C" void* __wrap_realloc(void* block, size_t size) {
    if (shouldFail(true, block, size)) {
        return NULL;
    }
    void* moved = __real_realloc(block, size);
    if (monitor.tracking && moved != NULL) {
        forget(block);
        remember(moved);
    }
    return moved;
}

// The address is struck off before the release, while it still denotes this block.
extern "C" void __wrap_free(void* block) {
    if (monitor.tracking) {
        forget(block);
    }
    __real_free(block);
}

namespace {

// ---- Failed allocations ----

tTestSuite suite;
tTestSection section;

struct AllocationCase {
    const char* name;
    void (*call)();
    const char* operation;
    const char* expression;
};

const AllocationCase ALLOCATION_CASES[] = {
    {"SectionArray",
     [] {
         testSuite_init(&suite);
         failAllocation(0);
         testSuite_addSection(&suite, "S", "T");
     },
     "testSuite_addSection", "object->sections != NULL"},
    {"SectionArrayGrowth",
     [] {
         testSuite_init(&suite);
         testSuite_addSection(&suite, "S", "T");
         // Armed after the first section is in place, so the request that fails is the growth of
         // an existing array and not its creation.
         failAllocation(0);
         testSuite_addSection(&suite, "S2", "T2");
     },
     "testSuite_addSection", "object->sections != NULL"},
    {"SectionCode",
     [] {
         testSuite_init(&suite);
         failAllocation(1);
         testSuite_addSection(&suite, "S", "T");
     },
     "testSection_init", "object->code != NULL"},
    {"SectionTitle",
     [] {
         testSuite_init(&suite);
         failAllocation(2);
         testSuite_addSection(&suite, "S", "T");
     },
     "testSection_init", "object->title != NULL"},
    {"TestArray",
     [] {
         testSection_init(&section, "S", "T");
         failAllocation(0);
         start_test(&section, "C", "D");
     },
     "testSection_addTest", "object->tests != NULL"},
    {"TestArrayGrowth",
     [] {
         testSection_init(&section, "S", "T");
         start_test(&section, "C", "D");
         failAllocation(0);
         start_test(&section, "C2", "D2");
     },
     "testSection_addTest", "object->tests != NULL"},
    {"TestCode",
     [] {
         testSection_init(&section, "S", "T");
         failAllocation(1);
         start_test(&section, "C", "D");
     },
     "test_init", "object->code != NULL"},
    {"TestDescription",
     [] {
         testSection_init(&section, "S", "T");
         failAllocation(2);
         start_test(&section, "C", "D");
     },
     "test_init", "object->description != NULL"},
    {"TestReason",
     [] {
         testSection_init(&section, "S", "T");
         start_test(&section, "C", "D");
         // The test is already open, so the next request is the copy of the reason.
         failAllocation(0);
         fail_test(&section, "C", TEST_FAILURE_CHECK, "why");
     },
     "fail_test", "test->reason != NULL"},
};

// GoogleTest finds this overload by argument-dependent lookup and shows the expression in place of
// the bytes of the structure.
void PrintTo(const AllocationCase& c, std::ostream* out) {
    *out << c.expression;
}

class AllocationDeathTest : public testing::TestWithParam<AllocationCase> {};

TEST_P(AllocationDeathTest, StopsNamingTheMemberBeingAllocated) {
    const AllocationCase& c = GetParam();
    // gcc writes "type name(", clang "type *name(" for pointer results.
    std::string pattern =
        std::string("[ *]") + c.operation + "\\(.*Assertion `" + c.expression + "' failed";
    // The case runs in a child process, which the failed assertion ends, so the armed monitor
    // never affects the parent. The pattern needs the function name, the opening parenthesis and
    // the assertion's text, hence the escaped parenthesis.
    EXPECT_DEATH(c.call(), pattern);
}

INSTANTIATE_TEST_SUITE_P(Heap, AllocationDeathTest, testing::ValuesIn(ALLOCATION_CASES),
                         [](const testing::TestParamInfo<AllocationCase>& info) {
                             return std::string(info.param.name);
                         });

// The learner file comes from outside: a heap that cannot hold what is kept
// of it throws, which main ends with one error line, instead of stopping on
// an assertion. Every member copied before the failure stays the suite's.
struct LearnerAllocationCase {
    const char* name;
    const char* content;
    int failAt;  // the allocation, counted from the reading's start, that fails
};

const LearnerAllocationCase LEARNER_ALLOCATION_CASES[] = {
    {"Email", "e@x\nSmith, John\nenv1\nenv2\n", 0},
    {"LastName", "e@x\nSmith, John\nenv1\nenv2\n", 1},
    {"FirstName", "e@x\nSmith, John\nenv1\nenv2\n", 2},
    {"FirstNameWithoutComma", "e@x\nJohn Smith\n", 1},
    {"Environment", "e@x\nSmith, John\nenv1\nenv2\n", 3},
};

void PrintTo(const LearnerAllocationCase& c, std::ostream* out) {
    *out << c.name;
}

class LearnerAllocation : public testing::TestWithParam<LearnerAllocationCase> {
protected:
    void TearDown() override { monitor = Monitor(); }
};

TEST_P(LearnerAllocation, ThrowsBadAllocAndKeepsWhatWasCopied) {
    const LearnerAllocationCase& c = GetParam();
    TempDir dir;
    std::string path = dir.write("README.txt", c.content);
    tTestSuite local;
    testSuite_init(&local);
    monitor.tracking = true;
    failAllocation(c.failAt);
    EXPECT_THROW(testSuite_load_learner(&local, path.c_str()), std::bad_alloc);
    monitor.failAt = -1;
    testSuite_free(&local);
    monitor.tracking = false;
    EXPECT_EQ(monitor.numLive, 0);
}

INSTANTIATE_TEST_SUITE_P(Heap, LearnerAllocation, testing::ValuesIn(LEARNER_ALLOCATION_CASES),
                         [](const testing::TestParamInfo<LearnerAllocationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Exact growth and release ----

class AllocationMonitor : public testing::Test {
protected:
    // Resetting on both sides matters because a failed ASSERT leaves a test early, possibly with
    // recording or tracking still on.
    void SetUp() override { monitor = Monitor(); }
    void TearDown() override { monitor = Monitor(); }
};

using ArrayGrowth = AllocationMonitor;

// Every addition asks for exactly one element more, of the array the record
// holds, and nothing else; the element's strings follow.

TEST_F(ArrayGrowth, SectionsGrowByExactlyOneElement) {
    tTestSuite local;
    testSuite_init(&local);
    void* previous[3] = {};
    monitor.recording = true;
    for (int i = 0; i < 3; i++) {
        // Taken before the call, since the growth may move the array. The first entry is null, as
        // a new suite has no array yet.
        previous[i] = local.sections;
        testSuite_addSection(&local, "S", "Title");
    }
    monitor.recording = false;
    ASSERT_EQ(local.numSections, 3);
    EXPECT_STREQ(local.sections[2].title, "Title");
    // Each addition: the array, then the code ("S") and the title ("Title").
    ASSERT_EQ(monitor.numCalls, 9);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Each addition takes three entries, so addition i starts at 3 * i: the third one (i = 2)
        // has its array at 6, its code at 7 and its title at 8. The strings count their
        // terminator: "S" is 2 bytes and "Title" is 6.
        const Call& array = monitor.calls[3 * i];
        EXPECT_EQ(array.old, previous[i]);
        EXPECT_EQ(array.size, static_cast<size_t>(i + 1) * sizeof(tTestSection));
        EXPECT_EQ(monitor.calls[3 * i + 1].old, nullptr);
        EXPECT_EQ(monitor.calls[3 * i + 1].size, 2u);
        EXPECT_EQ(monitor.calls[3 * i + 2].size, 6u);
    }
    testSuite_free(&local);
}

TEST_F(ArrayGrowth, TestsGrowByExactlyOneElement) {
    tTestSection local;
    testSection_init(&local, "S", "T");
    void* previous[4] = {};
    monitor.recording = true;
    for (int i = 0; i < 4; i++) {
        previous[i] = local.tests;
        start_test(&local, "CODE", "Description");
    }
    monitor.recording = false;
    ASSERT_EQ(local.numTests, 4);
    EXPECT_STREQ(local.tests[3].description, "Description");
    // Four additions of three requests each. "CODE" takes 5 bytes and "Description" 12,
    // terminators included.
    ASSERT_EQ(monitor.numCalls, 12);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(monitor.calls[3 * i].old, previous[i]);
        EXPECT_EQ(monitor.calls[3 * i].size, static_cast<size_t>(i + 1) * sizeof(tTest));
        EXPECT_EQ(monitor.calls[3 * i + 1].size, 5u);
        EXPECT_EQ(monitor.calls[3 * i + 2].size, 12u);
    }
    testSection_free(&local);
}

// Appending every line with an exact reallocation would copy the text once
// per line: a long environment must cost a bounded number of allocations.
TEST_F(ArrayGrowth, LongEnvironmentCostsFewAllocations) {
    // The e-mail and name lines take 2 + 5 = 7 bytes, which is what the length check below
    // subtracts. The rest is 100000 lines of 17 bytes, or 1700000 bytes of environment.
    std::string content = "e\nS, J\n";
    for (int i = 0; i < 100000; i++) {
        content += "environment line\n";
    }
    TempDir dir;
    std::string path = dir.write("big.txt", content);
    tTestSuite local;
    testSuite_init(&local);
    monitor.recording = true;
    ASSERT_TRUE(testSuite_load_learner(&local, path.c_str()));
    monitor.recording = false;
    // The limit covers all recorded requests, including those for the e-mail and the two names.
    // One reallocation per line would make 100000.
    EXPECT_LE(monitor.numCalls, 40);
    EXPECT_EQ(strlen(local.learner.environment), content.size() - 7);
    testSuite_free(&local);
}

using Lifecycle = AllocationMonitor;

// Tracking starts before the suite is built and ends after it is released, so each block the
// framework takes in between must be given back for the list to be empty.
TEST_F(Lifecycle, FreeReleasesEverythingTheSuiteAllocated) {
    TempDir dir;
    std::string learner = dir.write("life.txt", "e@x\nSmith, John\nenv1\nenv2\nenv3\nenv4\n");
    std::string output = dir.path("life.json");
    monitor.tracking = true;
    tTestSuite local;
    testSuite_init(&local);
    ASSERT_TRUE(testSuite_load_learner(&local, learner.c_str()));
    for (const char* code : {"A", "B", "A"}) {
        testSuite_addSection(&local, code, "Title");
        // Taken by position, because a lookup of the second "A" would return the first section of
        // that code. The pointer holds until the next addition, which may move the array.
        tTestSection* added = &local.sections[local.numSections - 1];
        for (const char* test : {"T1", "T2", "T1"}) {
            start_test(added, test, "Description");
            // The second "T1" closes the first test of that code again, so a reason that is
            // already set is replaced. The old text must be released then, or it would remain on
            // the list.
            fail_test(added, test, TEST_FAILURE_CHECK, "a reason to release");
        }
    }
    EXPECT_TRUE(testSuite_export(&local, output.c_str()));
    // Shows that tracking really saw the blocks; without it an empty list at the end would prove
    // nothing.
    EXPECT_GT(monitor.numLive, 0);
    testSuite_free(&local);
    monitor.tracking = false;
    EXPECT_EQ(monitor.numLive, 0);
}

}  // namespace
