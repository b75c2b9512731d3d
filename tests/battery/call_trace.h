#ifndef PR1_TESTS_CALL_TRACE_H
#define PR1_TESTS_CALL_TRACE_H

#include <string>
#include <vector>

// Records the calls that the code under test makes to the store operations,
// the loader and the csv operations the battery uses, in the order made.
// Executables that link call_trace.cpp wrap those symbols with the linker
// options of tests/battery/CMakeLists.txt. Calls made from inside a traced
// call (the loader's own parsing and adds) are not recorded, so the trace is
// what the battery and the driver themselves call.
//
// Each call is one text: the operation's name, then its notable arguments in
// parentheses: the entry's type and fields joined by ';' for
// api_addDataEntry, the line and the type (or "null") for csv_parseEntry,
// the file name and reset flag for api_loadData, the document number for the
// queries and the removal. Operations without such arguments show "()".

// Empties the trace.
void callTrace_clear();

// From now on each call is also appended to the file `path`, as one line,
// by this process and by every process forked from it (a store host): the
// file holds the calls of them all. An empty path stops the appending. A
// process starts appending to the file that CALL_TRACE_FILE names, if any.
void callTrace_toFile(const std::string& path);

// The calls that the file holds, in the order they were appended.
std::vector<std::string> callTrace_fromFile(const std::string& path);

// Borrowed view of the calls recorded since the last clear.
const std::vector<std::string>& callTrace_calls();

// The recorded calls whose text starts with `prefix`, such as "api_".
std::vector<std::string> callTrace_callsStartingWith(const std::string& prefix);

// Number of recorded calls to the operation `name`.
int callTrace_count(const std::string& name);

#endif
