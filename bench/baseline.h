#ifndef PR1_BENCH_BASELINE_H
#define PR1_BENCH_BASELINE_H

#include <cstddef>
#include <string>
#include <vector>

// What a C++ programmer would write by hand for the same jobs, timed on the
// same inputs as the library. They live in their own source, as the library
// does, so that neither side is inlined into its benchmark loop.

using tBaselineTable = std::vector<std::vector<std::string>>;

// Splits one line on ';' with std::istringstream and std::getline.
std::vector<std::string> baseline_splitGetline(const std::string& line);

// Splits one line on ';' with std::string::find, each part copied once.
std::vector<std::string> baseline_splitFind(const std::string& line);

// Reads the text line by line with std::istringstream and std::getline and
// keeps every line's parts, as a text record keeps its entries.
tBaselineTable baseline_parseText(const std::string& text, bool splitWithFind);

// The same over a file read with std::ifstream.
tBaselineTable baseline_loadFile(const std::string& path, bool splitWithFind);

// Reads the file with std::ifstream and std::getline, splits each line with
// find and drops its parts before the next line, as the loader releases each
// entry after handing it on. Answers the number of parts seen.
std::size_t baseline_loadFileByLine(const std::string& path);

// The whole file in one string, read with one std::ifstream::read.
std::string baseline_readWhole(const std::string& path);

#endif
