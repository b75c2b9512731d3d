// Record and text parsing (csv_parseEntry, csv_parse) against hand-written
// std::string splitting of the same bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "baseline.h"
#include "bench_data.h"
#include "csv.h"

namespace {

// ---------------------------------------------------------------------------
// Inputs, built once per size and shared by a benchmark and its baselines
// ---------------------------------------------------------------------------

const std::string& wideLine(std::int64_t bytes) {
    // The map keeps each line until the process ends, and its references stay valid as other sizes
    // are added. The library may call a benchmark function several times while it settles the
    // iteration count; only the first call pays for generating the line.
    static std::map<std::int64_t, std::string> lines;
    auto found = lines.find(bytes);
    if (found == lines.end()) {
        // The lookup comes first because emplace would have its argument built, a whole line of up
        // to 1 MB, even for a size already present.
        found = lines.emplace(bytes, benchData_wideLine(static_cast<std::size_t>(bytes))).first;
    }
    return found->second;
}

const std::string& longFieldLine(std::int64_t bytes) {
    static std::map<std::int64_t, std::string> lines;
    auto found = lines.find(bytes);
    if (found == lines.end()) {
        found =
            lines.emplace(bytes, benchData_longFieldLine(static_cast<std::size_t>(bytes))).first;
    }
    return found->second;
}

const std::string& dataText(std::int64_t lines) {
    static std::map<std::int64_t, std::string> texts;
    auto found = texts.find(lines);
    if (found == texts.end()) {
        found = texts.emplace(lines, benchData_text(static_cast<std::size_t>(lines))).first;
    }
    return found->second;
}

// A line with n semicolons has n + 1 parts, and its line feed stands for the extra one, so the
// text must end with a line feed. "A;b;c\nD;e\n" has 3 semicolons and 2 line feeds: 5 parts.
long partsOf(const std::string& text) {
    return static_cast<long>(std::count(text.begin(), text.end(), ';') +
                             std::count(text.begin(), text.end(), '\n'));
}

void reportBytes(benchmark::State& state, std::size_t bytes, bool withComplexity) {
    // The library expects the total over the run, so this must be called after the timed loop,
    // when iterations() is final.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
    // Callers that fit complexity over lines pass false, since setting N here would replace
    // theirs; the typical lines pass false because they have a single size and no curve to fit.
    if (withComplexity) {
        state.SetComplexityN(static_cast<std::int64_t>(bytes));
    }
}

// ---------------------------------------------------------------------------
// csv_parseEntry
// ---------------------------------------------------------------------------

// A wrong split would make the timings meaningless: check the field count
// once, outside the timed loop.
bool entryParsesWhole(benchmark::State& state, const char* line) {
    // The first part is the type and not a field, so the number of fields equals the number of
    // semicolons: the typical person line has 7 semicolons, 8 parts and 7 fields.
    const std::size_t semicolons =
        static_cast<std::size_t>(std::count(line, line + std::strlen(line), ';'));
    tCSVEntry entry;
    csv_initEntry(&entry);
    csv_parseEntry(&entry, line, nullptr);
    // The result is worked out before csv_freeEntry, while the entry still holds what the parser
    // built.
    const bool whole =
        entry.type != nullptr && static_cast<std::size_t>(entry.numFields) == semicolons;
    csv_freeEntry(&entry);
    // SkipWithError only marks the run as failed; the caller must return on false without entering
    // its loop.
    if (!whole) {
        state.SkipWithError("csv_parseEntry did not split the line into its fields");
    }
    return whole;
}

// Times an entry's whole life, from initialization to release, so that repeated parses do not pile
// up memory. The baselines pay for releasing their parts in the same way.
void parseEntryLoop(benchmark::State& state, const char* line) {
    for (auto _ : state) {
        tCSVEntry entry;
        csv_initEntry(&entry);
        csv_parseEntry(&entry, line, nullptr);
        benchmark::DoNotOptimize(entry.fields);
        csv_freeEntry(&entry);
    }
}

template <typename Split>
void splitLoop(benchmark::State& state, const std::string& line, Split split) {
    for (auto _ : state) {
        // parts is destroyed at the end of each iteration, so its release is timed as
        // csv_freeEntry is in the counterpart.
        std::vector<std::string> parts = split(line);
        benchmark::DoNotOptimize(parts.data());
    }
}

void BM_csv_parseEntry_typical(benchmark::State& state, const char* line) {
    if (!entryParsesWhole(state, line)) {
        return;
    }
    parseEntryLoop(state, line);
    reportBytes(state, std::strlen(line), false);
}

void BM_baseline_splitFind_typical(benchmark::State& state, const char* line) {
    // The conversion from const char* to std::string happens once, at this call, and stays outside
    // the timed loop.
    splitLoop(state, line, baseline_splitFind);
    reportBytes(state, std::strlen(line), false);
}

void BM_baseline_splitGetline_typical(benchmark::State& state, const char* line) {
    splitLoop(state, line, baseline_splitGetline);
    reportBytes(state, std::strlen(line), false);
}

void BM_csv_parseEntry_wide(benchmark::State& state) {
    // range(0) is only a lower bound for a wide line: at 64 the first PERSON record alone is
    // already longer. The figures therefore use line.size().
    const std::string& line = wideLine(state.range(0));
    if (!entryParsesWhole(state, line.c_str())) {
        return;
    }
    parseEntryLoop(state, line.c_str());
    reportBytes(state, line.size(), true);
}

void BM_baseline_splitFind_wide(benchmark::State& state) {
    const std::string& line = wideLine(state.range(0));
    splitLoop(state, line, baseline_splitFind);
    reportBytes(state, line.size(), true);
}

void BM_baseline_splitGetline_wide(benchmark::State& state) {
    const std::string& line = wideLine(state.range(0));
    splitLoop(state, line, baseline_splitGetline);
    reportBytes(state, line.size(), true);
}

void BM_csv_parseEntry_longField(benchmark::State& state) {
    // One long field leaves almost nothing to split, so this case shows the cost of scanning and
    // copying bytes, while the wide line shows the cost of many small parts.
    const std::string& line = longFieldLine(state.range(0));
    if (!entryParsesWhole(state, line.c_str())) {
        return;
    }
    parseEntryLoop(state, line.c_str());
    reportBytes(state, line.size(), true);
}

void BM_baseline_splitFind_longField(benchmark::State& state) {
    const std::string& line = longFieldLine(state.range(0));
    splitLoop(state, line, baseline_splitFind);
    reportBytes(state, line.size(), true);
}

void BM_baseline_splitGetline_longField(benchmark::State& state) {
    const std::string& line = longFieldLine(state.range(0));
    splitLoop(state, line, baseline_splitGetline);
    reportBytes(state, line.size(), true);
}

// ---------------------------------------------------------------------------
// csv_parse
// ---------------------------------------------------------------------------

void BM_csv_parse(benchmark::State& state) {
    const std::string& text = dataText(state.range(0));
    {
        // One untimed parse checks the result first, in its own block so that its data is gone
        // before the timing starts.
        tCSVData data;
        csv_init(&data);
        csv_parse(&data, text.c_str(), nullptr);
        long parts = 0;
        for (int i = 0; i < data.count; ++i) {
            // The + 1 counts the entry's type, which partsOf counts as a part too.
            parts += data.entries[i].numFields + 1;
        }
        // Both totals are needed: the entry count catches merged or lost lines, the part count
        // catches wrong splits inside them.
        const bool whole = data.count == state.range(0) && parts == partsOf(text);
        csv_free(&data);
        if (!whole) {
            state.SkipWithError("csv_parse did not split the text into its lines and fields");
            return;
        }
    }
    for (auto _ : state) {
        tCSVData data;
        csv_init(&data);
        csv_parse(&data, text.c_str(), nullptr);
        benchmark::DoNotOptimize(data.entries);
        csv_free(&data);
    }
    // Complexity is fitted over lines, so reportBytes is told to leave N alone and adds only the
    // throughput.
    state.SetComplexityN(state.range(0));
    reportBytes(state, text.size(), false);
}

void baselineParseLoop(benchmark::State& state, bool splitWithFind) {
    const std::string& text = dataText(state.range(0));
    for (auto _ : state) {
        // The table, with one vector per line, is also freed inside the iteration, matching
        // csv_free above.
        tBaselineTable table = baseline_parseText(text, splitWithFind);
        benchmark::DoNotOptimize(table.data());
    }
    state.SetComplexityN(state.range(0));
    reportBytes(state, text.size(), false);
}

void BM_baseline_istringstream(benchmark::State& state) {
    baselineParseLoop(state, false);
}

void BM_baseline_istringstreamFind(benchmark::State& state) {
    baselineParseLoop(state, true);
}

}  // namespace

// Sizes in bytes for one line: from one typical record to 1 MB.
#define PR1_LINE_SIZES RangeMultiplier(4)->Range(64, 1 << 20)->Complexity()->UseRealTime()
// Sizes in lines for whole texts and files.
#define PR1_TEXT_SIZES RangeMultiplier(10)->Range(1000, 1000000)->Complexity()->UseRealTime()

// Name replaces the default built from the function and the case. The three benchmarks of each
// typical line read the same bytes, so their times compare directly.
BENCHMARK_CAPTURE(BM_csv_parseEntry_typical, person, benchData_personLine())
    ->Name("csv_parseEntry_person");
BENCHMARK_CAPTURE(BM_baseline_splitFind_typical, person, benchData_personLine())
    ->Name("baseline_splitFind_person");
BENCHMARK_CAPTURE(BM_baseline_splitGetline_typical, person, benchData_personLine())
    ->Name("baseline_splitGetline_person");
BENCHMARK_CAPTURE(BM_csv_parseEntry_typical, geolocation, benchData_geolocationLine())
    ->Name("csv_parseEntry_geolocation");
BENCHMARK_CAPTURE(BM_baseline_splitFind_typical, geolocation, benchData_geolocationLine())
    ->Name("baseline_splitFind_geolocation");
BENCHMARK_CAPTURE(BM_baseline_splitGetline_typical, geolocation, benchData_geolocationLine())
    ->Name("baseline_splitGetline_geolocation");

// The sizes run 64, 256, 1024 and so on up to 1048576, eight in all, which gives Complexity enough
// points for its fit.
BENCHMARK(BM_csv_parseEntry_wide)->Name("csv_parseEntry_wide")->ArgName("bytes")->PR1_LINE_SIZES;
BENCHMARK(BM_baseline_splitFind_wide)
    ->Name("baseline_splitFind_wide")
    ->ArgName("bytes")
    ->PR1_LINE_SIZES;
BENCHMARK(BM_baseline_splitGetline_wide)
    ->Name("baseline_splitGetline_wide")
    ->ArgName("bytes")
    ->PR1_LINE_SIZES;
BENCHMARK(BM_csv_parseEntry_longField)
    ->Name("csv_parseEntry_longField")
    ->ArgName("bytes")
    ->PR1_LINE_SIZES;
BENCHMARK(BM_baseline_splitFind_longField)
    ->Name("baseline_splitFind_longField")
    ->ArgName("bytes")
    ->PR1_LINE_SIZES;
BENCHMARK(BM_baseline_splitGetline_longField)
    ->Name("baseline_splitGetline_longField")
    ->ArgName("bytes")
    ->PR1_LINE_SIZES;

// The sizes here are 1000, 10000, 100000 and 1000000 lines. The baselines below take the same ones
// and reuse the texts cached by dataText.
BENCHMARK(BM_csv_parse)
    ->Name("csv_parse")
    ->ArgName("lines")
    ->PR1_TEXT_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_istringstream)
    ->Name("baseline_istringstream")
    ->ArgName("lines")
    ->PR1_TEXT_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_baseline_istringstreamFind)
    ->Name("baseline_istringstreamFind")
    ->ArgName("lines")
    ->PR1_TEXT_SIZES->Unit(benchmark::kMillisecond);
