#ifndef PR1_BENCH_DATA_H
#define PR1_BENCH_DATA_H

#include <cstddef>
#include <string>

// Inputs of the benchmarks, generated at run time from a fixed seed so that
// every run and every benchmark of a pair measures the same bytes. Files go
// into one private temporary directory that benchData_removeTempDir deletes.

// `lines` data lines ("PERSON;..." or "GEOLOCATION;...", about one person in
// four), each ending with a line feed; no empty line and no empty field, so
// that every line is parsed into its own entry.
std::string benchData_text(std::size_t lines);

// One line of at least `bytes` bytes without a line feed: data lines joined
// with ';', so that it holds many typical fields.
std::string benchData_wideLine(std::size_t bytes);

// One line of exactly `bytes` bytes (at least 6): the type "NOTE" and one
// field of printable text.
std::string benchData_longFieldLine(std::size_t bytes);

// One typical line of each type, as the battery's fixtures read.
const char* benchData_personLine();
const char* benchData_geolocationLine();

// Path of a file holding benchData_text(lines), written on first request.
const std::string& benchData_dataFile(std::size_t lines);

// Path of a learner file: an e-mail line, a name line and an environment of
// exactly `environmentBytes` bytes in lines of 20 to 120 bytes. Written on
// first request.
const std::string& benchData_learnerFile(std::size_t environmentBytes);

// Path of a file in the temporary directory; the file is not created.
std::string benchData_path(const std::string& name);

// Size of the file in bytes; aborts the run with a message when it is missing.
std::size_t benchData_fileSize(const std::string& path);

// Removes the temporary directory and everything in it; harmless when none
// was created.
void benchData_removeTempDir();

#endif
