#ifndef PR1_RESULTS_RUN_TIMES_H
#define PR1_RESULTS_RUN_TIMES_H

#include <ctime>

// When a run started and how long it took, as the results files report it.
struct tRunTimes {
    time_t started;  // wall-clock time of the run's start
    double seconds;  // the whole run, on the monotonic clock
};

#endif
