#ifndef PR1_DEEP_PROGRAM_H
#define PR1_DEEP_PROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "deep/model.h"

// A deep sequence as a complete C++ program that a learner builds against
// their own library from the repository's root: it makes the sequence's
// calls and checks each answer that the model judges, as the deep section
// did. At the first answer that differs it prints "CALL answered X,
// expected Y" and answers 1; when every answer is right, it says so and
// answers 0. Its first lines say how to save, build and run it.

// The file a property's program is saved as: its code in lower case, such
// as "deep_find.cpp".
std::string deep_programFile(const char* code);

// The program of property `code`, drawn from `seed`, that repeats `calls`,
// one line per element, without line feeds.
std::vector<std::string> deep_program(const char* code, uint64_t seed,
                                      const std::vector<tDeepCall>& calls);

#endif
