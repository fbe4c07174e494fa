"""Benchmark kodara's Encoder against pandas factorize, scikit-learn, df.values and NumPy take.

Run through ``./dev bench [ARGS...]`` (which builds kodara first) or ``./dev python bench/run.py``.

Tables (see datagen.py):
  * a 1,000,000 x 8 DataFrame: text columns with about 10, 1,000, 100,000 and 1,000,000
    distinct texts of 8-15 characters, each followed by a float64 column;
  * the same data as a 2-D object ndarray;
  * a wide 20,000 x 400 DataFrame: 200 text columns of 20 distinct texts, 200 float64 columns.

Decoding: kodara's decode of its own encoded table, against NumPy ``uniques.take(codes)``
per text column with the sorted distinct texts found beforehand.

Each contender is timed as the median of ``--repeat`` runs (scikit-learn, being slow, of at
most 3 unless ``--sklearn-repeat`` says otherwise), with time.perf_counter and a gc.collect()
before every run. kodara is called once on a small table before any timing, since its first
call starts its thread pool. Outside the timings, kodara's result for every table is checked
against pandas factorize codes and the input floats.

Options: --repeat N, --sklearn-repeat N (0 skips scikit-learn), --quick (a tenth of the rows),
--seed N, --shared-texts (one str object per distinct text instead of one per cell),
--json PATH (write the numbers), --plot [PATH] (draw the ratios as a PNG bar chart, by
default docs/benchmark.png).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

import contenders
from datagen import Table, build_tables, cells_are_distinct_objects, mixed_frame, object_array

# Largest acceptable kodara / anchor time ratio, per table kind and anchor.
TARGETS = {
    "DataFrame": {"pandas factorize": 0.25, "scikit-learn": 0.1},
    "object ndarray": {"pandas factorize": 0.2},
    "wide DataFrame": {"pandas factorize": 0.7},
}
ANCHORS = ("pandas factorize", "scikit-learn", "df.values")
DECODE_TARGETS = {"DataFrame": 2.0}
DECODE_ANCHORS = ("pandas take", "scikit-learn inverse")


@dataclass
class Timing:
    median: float | None = None  # seconds; None when the contender did not run
    runs: list[float] = field(default_factory=list)
    note: str = ""


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per contender (default 5)")
    parser.add_argument("--sklearn-repeat", type=int, default=None,
                        help="timed runs for scikit-learn (default min(repeat, 3); 0 skips it)")
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows, for a smoke run")
    parser.add_argument("--seed", type=int, default=20240607, help="seed of the data generator")
    parser.add_argument("--shared-texts", action="store_true",
                        help="equal texts share one str object (as read_csv makes them)")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument("--plot", metavar="PATH", nargs="?", const="docs/benchmark.png",
                        help="also draw the ratios as a PNG bar chart (default docs/benchmark.png)")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.sklearn_repeat is None:
        args.sklearn_repeat = min(args.repeat, 3)
    return args


def machine_info() -> dict[str, str]:
    import sklearn

    info = {
        "cpus": str(os.cpu_count()),
        "cpus usable": str(len(os.sched_getaffinity(0))) if hasattr(os, "sched_getaffinity") else "?",
        "machine": platform.machine(),
        "Python": platform.python_version(),
        "NumPy": np.__version__,
        "pandas": pd.__version__,
        "scikit-learn": sklearn.__version__,
    }
    try:
        import kodara

        info["kodara"] = getattr(kodara, "__version__", "(no __version__)")
    except ImportError as error:
        info["kodara"] = f"not importable: {error}"
    return info


def time_runs(call, repeat: int) -> Timing:
    """Median wall time of ``repeat`` calls; the result is freed outside the timing."""
    runs = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = call()
        runs.append(time.perf_counter() - start)
        del result
    return Timing(statistics.median(runs), runs)


def time_contender(call, repeat: int) -> Timing:
    if repeat < 1:
        return Timing(note="skipped")
    try:
        return time_runs(call, repeat)
    except contenders.NotAvailable as error:
        return Timing(note=str(error))
    except Exception as error:  # keep benchmarking the others
        return Timing(note=f"error: {type(error).__name__}: {error}")


def warm_up_kodara() -> str:
    """One untimed call on a small table; returns a note when kodara cannot encode."""
    small = mixed_frame(np.random.default_rng(0), "warm-up", 1_000, [10, 100])
    try:
        contenders.kodara_encode(small)
        contenders.kodara_encode(object_array(small))
    except contenders.NotAvailable as error:
        return str(error)
    except Exception as error:
        return f"error: {type(error).__name__}: {error}"
    return ""


def check(table: Table) -> str:
    """Correctness of kodara on one table, as a one-line verdict (details on extra lines)."""
    gc.collect()
    try:
        ok, problems = contenders.check_kodara(table)
    except contenders.NotAvailable as error:
        return f"skipped (kodara {error})"
    except Exception as error:
        return f"skipped (kodara error: {type(error).__name__}: {error})"
    return "OK" if ok else "MISMATCH\n" + "\n".join(f"      {p}" for p in problems)


def bench_table(table: Table, args: argparse.Namespace) -> dict[str, Timing]:
    text_only = contenders.sklearn_input(table)  # selected once, outside the timing
    timings = {
        "kodara": time_contender(lambda: contenders.kodara_encode(table), args.repeat),
        "pandas factorize": time_contender(lambda: contenders.factorize_encode(table), args.repeat),
        "scikit-learn": time_contender(lambda: contenders.sklearn_encode(text_only),
                                       args.sklearn_repeat),
    }
    if table.is_frame:
        timings["df.values"] = time_contender(lambda: contenders.frame_values(table), args.repeat)
    try:
        case = contenders.DecodeCase(table)
    except Exception as error:
        timings["kodara decode"] = Timing(note=f"error: {type(error).__name__}: {error}")
        return timings
    timings["kodara decode"] = time_contender(case.kodara_decode, args.repeat)
    timings["numpy take"] = time_contender(case.numpy_take, args.repeat)
    try:
        case.prepare_anchors(table)
    except Exception as error:
        timings["pandas take"] = Timing(note=f"error: {type(error).__name__}: {error}")
    else:
        timings["pandas take"] = time_contender(case.pandas_take, args.repeat)
        timings["scikit-learn inverse"] = time_contender(case.sklearn_inverse, args.sklearn_repeat)
    del case
    return timings


def ratios(table: Table, timings: dict[str, Timing]) -> list[dict]:
    """kodara / anchor for every anchor that ran, with the target where there is one."""
    rows = []
    targets = TARGETS.get(table.kind, {})
    pairs = [("kodara", anchor, targets.get(anchor)) for anchor in ANCHORS]
    pairs.append(("kodara decode", "numpy take", DECODE_TARGETS.get(table.kind)))
    pairs += [("kodara decode", anchor, None) for anchor in DECODE_ANCHORS]
    for contender, anchor, target in pairs:
        if anchor not in timings or contender not in timings:
            continue
        kodara = timings[contender].median
        base = timings[anchor].median
        ratio = kodara / base if kodara is not None and base else None
        if target is None:
            verdict = ""
        elif ratio is None:
            verdict = "n/a"
        else:
            verdict = "met" if ratio <= target else "missed"
        rows.append({"contender": contender, "anchor": anchor, "ratio": ratio, "target": target,
                     "verdict": verdict})
    return rows


def print_table(table: Table, timings: dict[str, Timing], ratio_rows: list[dict],
                verdict: str) -> None:
    rows, cols = table.shape
    counts = list(table.distinct.values())
    distinct = f"{counts[0]:,} each" if len(set(counts)) == 1 else ", ".join(f"{n:,}" for n in counts)
    print(f"\n== {table.name}: {len(table.text_positions)} text columns, "
          f"{cols - len(table.text_positions)} float64 columns ==")
    print(f"   distinct texts per text column: {distinct}")
    print(f"   {'contender':<22} {'median s':>10}  {'runs':>4}  note")
    for name, timing in timings.items():
        median = f"{timing.median:10.4f}" if timing.median is not None else f"{'-':>10}"
        print(f"   {name:<22} {median}  {len(timing.runs):>4}  {timing.note}".rstrip())
    print(f"   {'ratio':<36} {'value':>8}  {'target':>8}  verdict")
    for row in ratio_rows:
        value = f"{row['ratio']:8.3f}" if row["ratio"] is not None else f"{'-':>8}"
        target = f"<= {row['target']:<5}" if row["target"] is not None else f"{'':8}"
        label = f"{row['contender']} / {row['anchor']}"
        print(f"   {label:<36} {value}  {target}  {row['verdict']}".rstrip())
    print(f"   correctness: {verdict}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    info = machine_info()
    print("kodara benchmark")
    print("   " + ", ".join(f"{key} {value}" for key, value in info.items()))
    print(f"   repeat {args.repeat} (scikit-learn {args.sklearn_repeat}), seed {args.seed}"
          + (", quick (1/10 of the rows)" if args.quick else "")
          + (", shared text objects" if args.shared_texts else ""))

    start = time.perf_counter()
    tables = build_tables(args.seed, 0.1 if args.quick else 1.0, args.shared_texts)
    generation = time.perf_counter() - start
    distinct_objects = all(cells_are_distinct_objects(t) for t in tables if t.is_frame)
    print(f"   data generated in {generation:.1f} s; every text cell its own str object: "
          f"{'yes' if distinct_objects else 'no'}")

    warm_note = warm_up_kodara()
    if warm_note:
        print(f"   kodara: {warm_note}")

    results = []
    for table in tables:
        verdict = check(table)
        timings = bench_table(table, args)
        ratio_rows = ratios(table, timings)
        print_table(table, timings, ratio_rows, verdict)
        sys.stdout.flush()
        results.append({
            "table": table.name,
            "shape": list(table.shape),
            "text_positions": table.text_positions,
            "distinct": list(table.distinct.values()),
            "correctness": verdict.splitlines()[0],
            "timings": {name: {"median_s": t.median, "runs_s": t.runs, "note": t.note}
                        for name, t in timings.items()},
            "ratios": ratio_rows,
        })

    summary = {"date": time.strftime("%Y-%m-%d"), "machine": info, "repeat": args.repeat,
               "sklearn_repeat": args.sklearn_repeat, "quick": args.quick, "seed": args.seed,
               "shared_texts": args.shared_texts, "generation_s": generation, "tables": results}
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(summary, handle, indent=2)
        print(f"\nresults written to {args.json}")
    if args.plot:
        from chart import write_chart

        os.makedirs(os.path.dirname(args.plot) or ".", exist_ok=True)
        write_chart(summary, args.plot)
        print(f"chart written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
