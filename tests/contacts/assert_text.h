#ifndef TESTS_CONTACTS_ASSERT_TEXT_H
#define TESTS_CONTACTS_ASSERT_TEXT_H

#include <string>

// A death-test pattern that matches the standard assertion message for
// exactly `expression`, so "fields != NULL" does not also accept
// "field != NULL" and parentheses or dots in the text are taken literally.
inline std::string assertionFailed(const std::string& expression) {
    std::string pattern = "Assertion `";
    for (char c : expression) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += "' failed";
    return pattern;
}

#endif
