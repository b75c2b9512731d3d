#!/usr/bin/env python3
"""Turns pr1_bench's JSON output into the table of ratios and checks the
targets: linear cost per byte, and our code against its baselines."""

import json
import sys

# Each measured family, its baselines and its target against them: the
# highest ours/baseline ratio allowed at the largest size, or None.
PAIRS = [
    ("csv_parseEntry_person", ["baseline_splitFind_person", "baseline_splitGetline_person"], None),
    ("csv_parseEntry_geolocation",
     ["baseline_splitFind_geolocation", "baseline_splitGetline_geolocation"], None),
    ("csv_parseEntry_wide", ["baseline_splitFind_wide", "baseline_splitGetline_wide"], None),
    ("csv_parseEntry_longField", ["baseline_splitFind_longField", "baseline_splitGetline_longField"], None),
    ("csv_parse", ["baseline_istringstream", "baseline_istringstreamFind"], 1.0),
    ("api_loadData", ["baseline_ifstream", "baseline_ifstreamFind", "baseline_ifstreamByLine"], 1.0),
    ("testSuite_load_learner", ["baseline_readWhole"], 3.0),
    ("testSuite_print", [], None),
    ("testSuite_export", [], None),
    ("testSuite_build", [], None),
    ("process_runnerHosted", ["process_helloWorld", "process_floorForked",
                              "process_runnerInProcess"], 1.5),
    ("process_runnerStoreHost", ["process_helloWorld", "process_floorSpawned",
                                 "process_runnerHosted"], None),
    ("process_runnerInProcess", ["process_helloWorld"], None),
    ("process_floorForked", ["process_helloWorld"], None),
    ("process_floorSpawned", ["process_helloWorld"], None),
    ("process_runnerHostedSharedLibc", ["process_helloWorld", "process_floorForked"], None),
    ("process_runnerInProcessSharedLibc", ["process_helloWorld"], None),
    ("process_runnerStoreHostSharedLibc", ["process_helloWorld", "process_floorSpawned"], None),
    ("process_runnerHostedOnDisk", ["process_helloWorld", "process_runnerHosted"], None),
    ("process_deepHosted", ["process_deepInProcess"], None),
    ("process_deepHostedSharedLibc", ["process_deepInProcess"], None),
    ("deep_callsInStoreHost", ["deep_callsInProcess"], None),
]
# Families whose time per byte may grow by at most this much over their
# sizes, unless their baseline's grows as much.
LINEAR = {"csv_parseEntry_wide", "csv_parseEntry_longField", "csv_parse", "api_loadData",
          "testSuite_load_learner"}
MAX_GROWTH = 1.5
# The baseline each target is checked against: the one the README names, and
# for single lines the split that copies each part once, as the parser does.
TARGET_BASELINE = {"csv_parseEntry_wide": "baseline_splitFind_wide",
                   "csv_parseEntry_longField": "baseline_splitFind_longField",
                   "csv_parse": "baseline_istringstream", "api_loadData": "baseline_ifstream",
                   "testSuite_load_learner": "baseline_readWhole",
                   "process_runnerHosted": "process_helloWorld"}

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def family_of(run_name):
    return run_name.split("/")[0]


def size_of(run_name):
    """The argument in "name/lines:1000/real_time", or None for a fixed input."""
    for part in run_name.split("/")[1:]:
        value = part.split(":")[-1]
        if value.isdigit():
            return int(value)
    return None


def load(path):
    with open(path, "rb") as f:
        document = json.load(f)
    families = {}
    fits = {}
    errors = {}
    for run in document["benchmarks"]:
        if run.get("error_occurred"):
            families.setdefault(family_of(run["run_name"]), {})["error"] = run.get("error_message", "")
            continue
        aggregate = run.get("aggregate_name", "")
        if aggregate == "BigO":
            fits[family_of(run["run_name"])] = run["big_o"]
            continue
        if aggregate == "RMS":
            errors[family_of(run["run_name"])] = run["rms"]
            continue
        # With repetitions the medians speak; a single run has no aggregate.
        if run["run_type"] == "aggregate" and aggregate != "median":
            continue
        if run["run_type"] == "iteration" and run.get("repetitions", 1) > 1:
            continue
        family = families.setdefault(family_of(run["run_name"]), {})
        family[size_of(run["run_name"])] = {
            "ns": run["real_time"] * TO_NS[run["time_unit"]],
            "bytes": run.get("bytes"),
        }
    for family, rms in errors.items():
        if family in fits:
            fits[family] += f" (RMS {rms:.0%})"
    return families, fits


def per_byte(point):
    return point["ns"] / point["bytes"] if point["bytes"] else None


def growth(family):
    """Time per byte at the largest N over time per byte at the smallest; per
    unit of N for a family that reports no bytes."""
    sizes = sorted(s for s in family if isinstance(s, int))
    if len(sizes) < 2:
        return None, None
    small, large = family[sizes[0]], family[sizes[-1]]
    if not small["bytes"]:
        return (sizes[0], sizes[-1]), (large["ns"] / sizes[-1]) / (small["ns"] / sizes[0])
    return (sizes[0], sizes[-1]), per_byte(large) / per_byte(small)


def largest(family):
    return family[max(family, key=lambda s: -1 if s is None else s)]


def fmt(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def main():
    if len(sys.argv) != 2:
        print("usage: summarize.py BENCHMARKS.json", file=sys.stderr)
        return 2
    try:
        families, fits = load(sys.argv[1])
    except (OSError, ValueError, KeyError) as error:
        print(f"error: cannot read '{sys.argv[1]}': {error}", file=sys.stderr)
        return 2

    rows = []
    misses = []
    for ours, baselines, max_ratio in PAIRS:
        if ours not in families:
            continue
        if "error" in families[ours]:
            misses.append(f"{ours}: {families[ours]['error']}")
            continue
        span, ours_growth = growth(families[ours])
        sizes = "–" if span is None else f"{span[0]:,} – {span[1]:,}"
        ours_ns = largest(families[ours])["ns"]
        base_cells = []
        for name in baselines:
            if name not in families or "error" in families[name]:
                continue
            _, base_growth = growth(families[name])
            ratio = ours_ns / largest(families[name])["ns"]
            base_cells.append((name, base_growth, ratio))
            if max_ratio is not None and TARGET_BASELINE.get(ours) == name and ratio > max_ratio:
                misses.append(f"{ours}: {ratio:.2f} times {name} at the largest size (target {max_ratio})")
        if ours in LINEAR and ours_growth is not None and ours_growth > MAX_GROWTH:
            target_base = TARGET_BASELINE.get(ours)
            allowed = [g for n, g, _ in base_cells if g is not None and n == target_base]
            if not allowed or ours_growth > max(allowed):
                misses.append(f"{ours}: time per byte grows {ours_growth:.2f} times over its sizes")
        growth_cell = fmt(ours_growth)
        if ours_growth is not None and not largest(families[ours])["bytes"]:
            growth_cell += " (per unit of N)"
        first = True
        for name, base_growth, ratio in base_cells or [(None, None, None)]:
            rows.append("| {} | {} | {} | {} | {} | {} | {} |".format(
                ours if first else "", sizes if first else "",
                fits.get(ours, "–") if first else "", growth_cell if first else "",
                name or "–", fmt(base_growth), fmt(ratio)))
            first = False

    print()
    print("| Benchmark | Sizes (N) | Fit | Time per byte, largest / smallest N | Baseline |"
          " Baseline's time per byte, largest / smallest N | Ours / baseline at largest N |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    print()
    if misses:
        print("Targets missed:")
        for miss in misses:
            print(f"  {miss}")
    else:
        print("All targets met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
