#ifndef PR1_OUTPUT_H
#define PR1_OUTPUT_H

#include <cstdio>
#include <functional>

// The one way the runner writes a file: the default data and the results.

// Creates or empties the file `name`, has `write` stream the whole content
// into it and closes it. Answers true when the file was opened, written and
// closed without an error; otherwise prints one line on standard error,
// "error: cannot write 'NAME': REASON" with the system's reason for the
// first failure, and answers false. The stream belongs to this function: it
// is closed on every path, and `write` must neither close nor keep it.
bool output_writeFile(const char* name, const std::function<void(FILE*)>& write);

#endif
