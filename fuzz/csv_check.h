#ifndef PR1_FUZZ_CSV_CHECK_H
#define PR1_FUZZ_CSV_CHECK_H

#include <string_view>

#include "csv.h"

// Checks shared by the parser targets; each failed check aborts (fuzz_support.h).

// Checks an entry parsed from `line` with the given `type` (NULL: read from
// the line) against the record format: a type as given or, from the line, a
// non-empty one (none only for an empty line); fields that are never empty;
// and type and fields joined by semicolons giving the line back, less the
// final semicolon that adds no field.
void csvCheck_entry(const tCSVEntry* entry, std::string_view line, const char* type);

// Reads every field through every field reader. The string reader is given
// buffers of several sizes, each with a guard byte behind it, and must fill
// each with the field's first length - 1 bytes, zeros after them, and never
// write past the length.
void csvCheck_readFields(tCSVEntry entry);

#endif
