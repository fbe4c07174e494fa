"""The real-table suite of the benchmark: kodara against pandas and scikit-learn on the data
sets of real_tables.py, each with its text columns as ``str``, object and category, and
kodara against ``to_numpy`` on their number columns alone.

Every contender runs on the same table in the same process. Each is timed ``repeat`` times
(scikit-learn ``sklearn_repeat`` times) with a gc.collect() before every run; a case gives
the median wall time (time.perf_counter) and the median CPU time of the process over the
same runs (time.process_time, which counts every thread), and the parallel efficiency: CPU
time over the wall time of all the CPUs the process may use. Ratios are of wall times.
"""

from __future__ import annotations

import gc
import os
import statistics
import sys
import time
from dataclasses import dataclass, field

import contenders
import real_tables
from datagen import Table

# Largest acceptable kodara / anchor wall time ratio, by the text columns' dtype.
TARGETS = {"str": 0.35, "object": 0.30, "category": 0.6}
NUMBERS_TARGET = 1.2  # kodara on number columns alone / their to_numpy copy
TRANSFORM_TARGET = 0.2  # KodaraEncoder.transform / OrdinalEncoder.transform, both fitted before
TRANSFORM_ENCODE_TARGET = 0.5  # KodaraEncoder.transform / kodara's encode of the same table
ANCHOR = "pandas factorize"
NUMBERS_ANCHOR = "to_numpy copy"


@dataclass
class Measure:
    wall: float | None = None  # medians in seconds; None when the contender did not run
    cpu: float | None = None
    wall_runs: list[float] = field(default_factory=list)
    cpu_runs: list[float] = field(default_factory=list)
    note: str = ""

    def efficiency(self, threads: int) -> float | None:
        if self.wall is None or self.cpu is None or self.wall <= 0:
            return None
        return self.cpu / (threads * self.wall)


def usable_cpus() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def measure(call, repeat: int) -> Measure:
    """Wall and CPU time of ``repeat`` calls; a contender that fails leaves a note."""
    if repeat < 1:
        return Measure(note="skipped")
    walls, cpus = [], []
    try:
        for _ in range(repeat):
            gc.collect()
            wall, cpu = time.perf_counter(), time.process_time()
            result = call()
            cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
            del result  # freed outside the timing
            walls.append(wall)
            cpus.append(cpu)
    except contenders.NotAvailable as error:
        return Measure(note=str(error))
    except Exception as error:  # keep benchmarking the others
        return Measure(note=f"error: {type(error).__name__}: {error}")
    return Measure(statistics.median(walls), statistics.median(cpus), walls, cpus)


def figure(value: float | None, width: int = 9, digits: int = 4) -> str:
    return f"{value:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def ratio_row(timings: dict[str, Measure], contender: str, anchor: str, target: float | None) -> dict:
    mine, theirs = timings[contender].wall, timings[anchor].wall
    ratio = mine / theirs if mine is not None and theirs else None
    return {"contender": contender, "anchor": anchor, "ratio": ratio, "target": target,
            "verdict": contenders.target_verdict(ratio, target)}


def text_case(table: Table, dtype: str, args) -> tuple[dict[str, Measure], list[dict], str]:
    verdict = contenders.check_verdict(table)
    text_only = contenders.sklearn_input(table)  # selected once, outside the timings
    timings = {
        "kodara": measure(lambda: contenders.kodara_encode(table), args.repeat),
        ANCHOR: measure(lambda: contenders.factorize_encode(table), args.repeat),
        "scikit-learn": measure(lambda: contenders.sklearn_encode(text_only), args.sklearn_repeat),
    }
    try:
        fitted = contenders.EstimatorCase(table)
        if not fitted.check():
            first, *details = verdict.splitlines()
            verdict = "\n".join([first + "; KodaraEncoder transform MISMATCH with encode", *details])
    except Exception as error:
        note = f"error: {type(error).__name__}: {error}"
        timings["KodaraEncoder transform"] = Measure(note=note)
        timings["scikit-learn transform"] = Measure(note=note)
    else:
        timings["KodaraEncoder transform"] = measure(fitted.estimator_transform, args.repeat)
        timings["scikit-learn transform"] = measure(fitted.sklearn_transform, args.sklearn_repeat)
        del fitted
    ratios = [ratio_row(timings, "kodara", ANCHOR, TARGETS[dtype]),
              ratio_row(timings, "kodara", "scikit-learn", None),
              ratio_row(timings, "KodaraEncoder transform", "scikit-learn transform", TRANSFORM_TARGET),
              ratio_row(timings, "KodaraEncoder transform", "kodara", TRANSFORM_ENCODE_TARGET)]
    return timings, ratios, verdict


def numbers_case(table: Table, args) -> tuple[dict[str, Measure], list[dict], str]:
    verdict = contenders.check_verdict(table)
    timings = {
        "kodara": measure(lambda: contenders.kodara_encode(table), args.repeat),
        NUMBERS_ANCHOR: measure(lambda: contenders.numbers_to_numpy(table), args.repeat),
    }
    return timings, [ratio_row(timings, "kodara", NUMBERS_ANCHOR, NUMBERS_TARGET)], verdict


def describe(table: real_tables.RealTable) -> dict:
    rows, cols = table.frame.shape
    return {
        "name": table.source.name,
        "package": table.source.package,
        "file": table.source.path,
        "shipped_rows": table.shipped_rows,
        "copies": table.copies,
        "shape": [rows, cols],
        "text_columns": [vars(column) for column in table.texts],
        "int64_columns": table.number_columns("i"),
        "float64_columns": table.number_columns("f"),
    }


def print_data_set(info: dict) -> None:
    rows, cols = info["shape"]
    print(f"\n-- {info['name']} ({info['package']}: {info['file']}): {info['shipped_rows']:,} rows shipped, "
          f"{info['copies']:,} {'copy' if info['copies'] == 1 else 'copies'} shuffled -> {rows:,} x {cols}; "
          f"{len(info['int64_columns'])} int64 and {len(info['float64_columns'])} float64 columns")
    for column in info["text_columns"]:
        lengths = (f"{column['min_length']}" if column["min_length"] == column["max_length"]
                   else f"{column['min_length']}-{column['max_length']}")
        missing = f", {column['missing']:,} missing" if column["missing"] else ""
        print(f"   text {column['name']!r}: {column['distinct']:,} distinct{missing}, "
              f"{lengths} characters (mean {column['mean_length']:.1f})")


def print_case(case: dict) -> None:
    threads = case["threads"]
    print(f"\n== {case['table']} ==")
    print(f"   {'contender':<24} {'wall s':>9} {'cpu s':>9} {'cpu/(' + str(threads) + ' x wall)':>15}"
          f"  {'runs':>4}  note")
    for name, timing in case["timings"].items():
        print(f"   {name:<24} {figure(timing['median_s'])} {figure(timing['cpu_median_s'])} "
              f"{figure(timing['efficiency'], 15, 2)}  {len(timing['runs_s']):>4}  {timing['note']}".rstrip())
    print(f"   {'ratio of wall times':<47} {'value':>8}  {'target':>8}  verdict")
    for row in case["ratios"]:
        value = f"{row['ratio']:8.3f}" if row["ratio"] is not None else f"{'-':>8}"
        target = f"<= {row['target']:<5}" if row["target"] is not None else f"{'':8}"
        label = f"{row['contender']} / {row['anchor']}"
        print(f"   {label:<47} {value}  {target}  {row['verdict']}".rstrip())
    print(f"   correctness: {case['correctness']}")


def print_summary(cases: list[dict]) -> None:
    if not cases:
        return
    print("\n== real tables: kodara / anchor, wall time ==")
    print(f"   {'case':<52} {'kodara s':>9} {'anchor s':>9} {'ratio':>7}  {'target':>8}  {'verdict':<7} "
          f"{'kodara eff.':>11}")
    for case in cases:
        row = case["ratios"][0]
        kodara, anchor = case["timings"][row["contender"]], case["timings"][row["anchor"]]
        print(f"   {case['table']:<52} {figure(kodara['median_s'], 9, 4)} {figure(anchor['median_s'], 9, 4)} "
              f"{figure(row['ratio'], 7, 3)}  {'<= ' + str(row['target']):>8}  {row['verdict']:<7} "
              f"{figure(kodara['efficiency'], 11, 2)}")


def case_record(table: Table, source: real_tables.Source, dtype: str, kind: str, threads: int,
                timings: dict[str, Measure], ratios: list[dict], verdict: str) -> dict:
    rows, cols = table.shape
    return {
        "table": table.name,
        "data_set": source.name,
        "package": source.package,
        "dtype": dtype,  # of the text columns, or of the number columns in a "numbers" case
        "kind": kind,  # "text" or "numbers"
        "shape": [rows, cols],
        "text_positions": table.text_positions,
        "threads": threads,
        "correctness": verdict,
        "timings": {name: {"median_s": m.wall, "cpu_median_s": m.cpu, "efficiency": m.efficiency(threads),
                           "runs_s": m.wall_runs, "cpu_runs_s": m.cpu_runs, "note": m.note}
                    for name, m in timings.items()},
        "ratios": ratios,
    }


def run(args) -> dict:
    """The whole suite, printed as it goes; returns its numbers for the JSON."""
    rows = real_tables.FULL_ROWS // 10 if args.quick else real_tables.FULL_ROWS
    threads = usable_cpus()
    dtypes = [dtype for dtype in real_tables.TEXT_DTYPES if not real_tables.text_dtype_note(dtype)]
    notes = [f"{dtype}: {real_tables.text_dtype_note(dtype)}" for dtype in real_tables.TEXT_DTYPES
             if real_tables.text_dtype_note(dtype)]
    print(f"\n### real tables: public data sets from PyPI packages, each repeated and shuffled to at least "
          f"{rows:,} rows; text columns as {', '.join(dtypes)}; {threads} usable CPUs")
    for note in notes:
        print(f"   {note}")
    data_sets, cases = [], []
    for source in real_tables.SOURCES:
        if source.name not in args.real_tables:
            continue
        try:
            table = real_tables.load(source, rows, args.seed)
        except real_tables.DataMissing as error:
            note = f"{source.name}: {error}; skipped"
            print(f"\n-- {note}")
            notes.append(note)
            continue
        info = describe(table)
        data_sets.append(info)
        print_data_set(info)
        for dtype in dtypes:
            variant = real_tables.with_text_dtype(table, dtype)
            timings, ratios, verdict = text_case(variant, dtype, args)
            cases.append(case_record(variant, source, dtype, "text", threads, timings, ratios, verdict))
            print_case(cases[-1])
            sys.stdout.flush()
            del variant
        for columns, numbers in real_tables.number_tables(table):
            timings, ratios, verdict = numbers_case(numbers, args)
            cases.append(case_record(numbers, source, columns, "numbers", threads, timings, ratios, verdict))
            print_case(cases[-1])
            sys.stdout.flush()
        del table
    for case in cases:  # the details stay in the printed tables
        case["correctness"] = case["correctness"].splitlines()[0]
    print_summary(cases)
    return {"rows": rows, "threads": threads, "dtypes": dtypes, "notes": notes, "data_sets": data_sets,
            "cases": cases, "targets": {"text": TARGETS, "numbers": NUMBERS_TARGET, "transform": TRANSFORM_TARGET,
                                        "transform_over_encode": TRANSFORM_ENCODE_TARGET}}
