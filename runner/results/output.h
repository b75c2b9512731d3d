#ifndef PR1_RESULTS_OUTPUT_H
#define PR1_RESULTS_OUTPUT_H

#include <cstdio>
#include <functional>

// The one way the runner writes a file: the default data and every results
// file.

// Has `write` stream the whole content of the file `name`. A regular file, or
// a name that does not exist yet, is replaced at once: the content goes into
// a temporary file in the same directory, which is flushed, synced and then
// renamed over the target, so that a failure or an interruption never leaves
// the target half written. A new file gets the permissions that creating it
// would have given (0666 less the umask); an existing one keeps its own.
// Anything else, such as a link, a named pipe or /dev/full, is opened and
// written in place; a name that leads to the runner's own standard output
// (/dev/stdout) is written through it, after what the runner printed.
// Answers true when the whole content was written; otherwise the target
// keeps what it held, no temporary file is left, one line on standard error
// says "error: cannot write 'NAME': REASON" with the system's reason for the
// first failure, and the answer is false. An exception out of `write`
// (std::bad_alloc) passes on, the temporary file removed first. The stream
// belongs to this function: `write` must neither close nor keep it.
bool output_writeFile(const char* name, const std::function<void(FILE*)>& write);

#endif
