#ifndef PR1_BENCH_COUNTING_STORE_H
#define PR1_BENCH_COUNTING_STORE_H

// A store for the benchmarks: it defines the six store operations of api.h,
// accepts every entry and only counts it, so that a timed load measures the
// loader and the parser and nothing of a store's own.

// What api_addDataEntry received since the last countingStore_reset.
typedef struct {
    long entries;  // entries handed on
    long fields;   // their fields, summed
} tCountingStoreTotals;

// Sets both totals to 0.
void countingStore_reset();

// The totals so far.
tCountingStoreTotals countingStore_totals();

#endif
