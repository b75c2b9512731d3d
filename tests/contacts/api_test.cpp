/*
 * Checks the two lookups that do not depend on a store: the library's version text and the name
 * belonging to each status value.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// The version and the names of the status codes, whatever store is linked.

TEST(ApiVersion, AnswersTheLibraryText) {
    const char* version = api_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "ZAV KR 20211");
    EXPECT_EQ(strlen(version), 12u);
    // The same address on a second call shows that the text is not built anew each time.
    EXPECT_EQ(api_version(), version);
}

TEST(ApiErrorName, NamesEveryStatusAndNothingElse) {
    struct Case {
        int id;
        // A plain int, so that the table can hold values outside the status range, such as its
        // neighbours -7 and 1.
        int value;
        const char* name;
    } cases[] = {
        {1, 0, "E_SUCCESS"},
        {2, -1, "E_NOT_IMPLEMENTED"},
        {3, -2, "E_FILE_NOT_FOUND"},
        {4, -3, "E_PERSON_NOT_FOUND"},
        {5, -4, "E_INVALID_ENTRY_TYPE"},
        {6, -5, "E_INVALID_ENTRY_FORMAT"},
        {7, -6, "E_DUPLICATED_ENTRY"},
        {8, -7, nullptr},
        {9, 1, nullptr},
        {10, 42, nullptr},
        {11, INT32_MIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const char* name = api_errorName(static_cast<tApiError>(c.value));
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
}
