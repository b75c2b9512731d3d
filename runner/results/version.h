#ifndef PR1_RESULTS_VERSION_H
#define PR1_RESULTS_VERSION_H

// The project's version, named in the results files that tools read (the
// JUnit and Gradescope files; the report and the JSON results file keep
// their fixed form). Every build passes it as PR1_VERSION: CMake its
// project() version, the grader the same text, read from CMakeLists.txt or
// from the copy of the sources it was installed with.
#ifndef PR1_VERSION
#error "PR1_VERSION is not defined: build the runner through CMake or pr1_grade"
#endif

inline constexpr const char* kResultsVersion = PR1_VERSION;

#endif
