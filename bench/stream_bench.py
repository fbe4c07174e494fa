"""Streaming fit of a parquet data set against reading it all into pandas and encoding it.

Run as ``./dev bench --stream [--rows N] [--repeat N] [--json PATH]`` (in the benchmark's
virtual environment, which has pyarrow), or call ``main(argv)``.

The data set: ``--rows`` rows (50,000,000 by default) x 4 text columns with 10, 1,000, 100,000
and 1,000,000 distinct texts of 8-15 letters and digits (``datagen.distinct_texts``), each
cell drawn uniformly from its column's texts, written by pyarrow in parquet files of 1, 2, 3
and 4 million rows, in that order, again and again. Every 10,000,000 rows end a file, so the
first files hold exactly the first 10 M rows: the same distribution at a fifth of the size.
It is written once into ``build/stream-data`` and kept for later runs.

Contenders, each in a fresh process of its own (so that its peak resident memory is its
own), on the first 10 M rows and on all of them:

* stream: ``kodara_tools.fit_batches(pyarrow.dataset.dataset(files).to_batches(...))`` and
  the fit's ``encoder()``: batches of ``--batch-rows`` rows, pyarrow reading one batch and one
  file ahead;
* in memory: ``pyarrow.parquet.read_table(files).to_pandas()`` (pandas' defaults: pandas 3
  gives ``str`` columns) and ``kodara.Encoder().encode`` of the frame; skipped where the
  machine's available memory could not hold it.

Each figure is the median wall time and CPU time of ``--repeat`` runs (the contenders take
turns), and the largest peak resident set size (``ru_maxrss``) of the process over them,
with the process's resident size after its imports given beside it. Both contenders' learned
maps are compared: the streamed fit must learn what the one encode learns.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import datagen

CARDINALITIES = (10, 1_000, 100_000, 1_000_000)
FILE_ROWS = (1_000_000, 2_000_000, 3_000_000, 4_000_000)  # a cycle of 10 M rows
SEED = 20270104
DATA = Path("build/stream-data")
SMALL_ROWS = 10_000_000

# The targets the benchmark reports against.
GROWTH_TARGET = 1.25  # stream peak at all rows / stream peak at 10 M rows
MEMORY_TARGET = 0.5  # stream peak / in-memory peak, same rows
TIME_TARGET = 1.0  # stream wall time / in-memory wall time, same rows


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=50_000_000,
                        help="rows of the data set, a multiple of 10,000,000")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per contender")
    parser.add_argument("--batch-rows", type=int, default=1_000_000,
                        help="rows per batch that pyarrow.dataset reads for the stream")
    parser.add_argument("--json", type=Path, help="write the results here as JSON")
    parser.add_argument("--env", default="", help="a label for the environment, in the output")
    parser.add_argument("--run", nargs=2, metavar=("CONTENDER", "ROWS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rows <= 0 or args.rows % sum(FILE_ROWS):
        parser.error(f"--rows must be a positive multiple of {sum(FILE_ROWS):,}")
    return args


# --- the data set ---------------------------------------------------------------------------

def file_sizes(rows: int) -> list[int]:
    return list(FILE_ROWS) * (rows // sum(FILE_ROWS))


def files_for(rows: int) -> list[Path]:
    """The files holding the first ``rows`` rows (a multiple of one cycle)."""
    return [DATA / f"part-{number:03d}.parquet" for number in range(len(file_sizes(rows)))]


def write_data_set(rows: int) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    stamp = DATA / "stamp"
    wanted = f"rows={rows} seed={SEED} cardinalities={CARDINALITIES}"
    if stamp.exists() and stamp.read_text() == wanted:
        return
    DATA.mkdir(parents=True, exist_ok=True)
    for old in DATA.glob("part-*.parquet"):
        old.unlink()
    rng = np.random.default_rng(SEED)
    pools = [pa.array(datagen.distinct_texts(rng, count).tolist()) for count in CARDINALITIES]
    names = [f"texts_{count}" for count in CARDINALITIES]
    began = time.perf_counter()
    for path, size in zip(files_for(rows), file_sizes(rows)):
        columns = [pool.take(pa.array(rng.integers(0, len(pool), size=size))) for pool in pools]
        pq.write_table(pa.table(columns, names=names), path)
    stamp.write_text(wanted)
    print(f"wrote {rows:,} rows in {len(file_sizes(rows))} parquet files "
          f"({time.perf_counter() - began:.0f} s)", flush=True)


# --- one contender in a process of its own --------------------------------------------------

def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def maps_digest(encoder) -> str:
    import kodara_tools

    digest = hashlib.sha256()
    for position, texts in sorted(kodara_tools.learned_maps(encoder).items()):
        digest.update(f"{position}:{len(texts)}\0".encode())
        digest.update("\0".join(texts).encode("utf-8", "surrogatepass"))
    return digest.hexdigest()[:16]


def run_stream(files: list[Path], batch_rows: int):
    import pyarrow.dataset as ds
    import kodara_tools

    # pyarrow reads up to 16 batches and 4 files ahead by default: memory that grows with the
    # files, not with what the fit keeps. One ahead keeps the reading overlapped.
    batches = ds.dataset([str(path) for path in files], format="parquet").to_batches(
        batch_size=batch_rows, batch_readahead=1, fragment_readahead=1)
    return kodara_tools.fit_batches(batches).encoder()


def run_in_memory(files: list[Path], batch_rows: int):
    import pyarrow.parquet as pq
    import kodara

    frame = pq.read_table([str(path) for path in files]).to_pandas()
    encoder = kodara.Encoder()
    encoder.encode(frame)
    return encoder


CONTENDERS = {"stream": run_stream, "in memory": run_in_memory}


def run_one(contender: str, rows: int, batch_rows: int) -> None:
    """The child process: one run, its figures printed as one JSON line."""
    import pyarrow  # noqa: F401  (imported before the baseline is taken, as the run needs it)
    import pyarrow.dataset  # noqa: F401
    import pyarrow.parquet  # noqa: F401
    import kodara  # noqa: F401
    import kodara_tools  # noqa: F401

    baseline = resident_bytes()
    wall, cpu = time.perf_counter(), time.process_time()
    encoder = CONTENDERS[contender](files_for(rows), batch_rows)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"wall": wall, "cpu": cpu, "peak": peak, "baseline": baseline,
                      "maps": maps_digest(encoder)}), flush=True)


def timed_run(contender: str, rows: int, batch_rows: int) -> dict:
    command = [sys.executable, __file__, "--run", contender, str(rows), "--rows", str(rows),
               "--batch-rows", str(batch_rows)]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode:
        raise RuntimeError(f"{contender} at {rows:,} rows failed:\n{done.stderr[-4000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- the parent: cases, medians, ratios ------------------------------------------------------

def available_bytes() -> int:
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def fits_in_memory(rows: int) -> bool:
    # The table pyarrow reads, the frame made of it, the codes and the encoder's own per-cell
    # work: measured at about 240 bytes a row at 10 M rows; keep a margin.
    return available_bytes() > 1.4 * 240 * rows


def summary(runs: list[dict]) -> dict:
    return {"wall": statistics.median(run["wall"] for run in runs),
            "cpu": statistics.median(run["cpu"] for run in runs),
            "peak": max(run["peak"] for run in runs),
            "baseline": statistics.median(run["baseline"] for run in runs),
            "maps": sorted({run["maps"] for run in runs})}


def bench(args: argparse.Namespace) -> dict:
    sizes = sorted({SMALL_ROWS, args.rows})
    cases = [(contender, rows) for rows in sizes for contender in CONTENDERS
             if contender == "stream" or fits_in_memory(rows)]
    runs: dict[tuple[str, int], list[dict]] = {case: [] for case in cases}
    for _ in range(args.repeat):
        for contender, rows in cases:
            runs[contender, rows].append(timed_run(contender, rows, args.batch_rows))
    return {f"{contender} {rows}": {"contender": contender, "rows": rows, **summary(found)}
            for (contender, rows), found in runs.items()}


def ratios(results: dict, rows: int) -> dict:
    def get(contender: str, size: int) -> dict | None:
        return results.get(f"{contender} {size}")

    found: dict[str, float] = {}
    small, large = get("stream", SMALL_ROWS), get("stream", rows)
    if small and large and rows != SMALL_ROWS:
        found["stream peak growth"] = large["peak"] / small["peak"]
    for size in sorted({SMALL_ROWS, rows}):
        stream, memory = get("stream", size), get("in memory", size)
        if stream and memory:
            found[f"stream/in-memory peak {size // 1_000_000} M"] = stream["peak"] / memory["peak"]
            found[f"stream/in-memory wall {size // 1_000_000} M"] = stream["wall"] / memory["wall"]
    return found


def print_results(results: dict, found: dict, args: argparse.Namespace) -> None:
    print(f"\nstreaming fit of parquet, 4 text columns {CARDINALITIES}, batches of "
          f"{args.batch_rows:,} rows{', ' + args.env if args.env else ''}")
    print(f"{'case':<22} {'wall s':>8} {'cpu s':>8} {'peak MB':>9} {'base MB':>8}  maps")
    for name, result in results.items():
        print(f"{name:<22} {result['wall']:8.2f} {result['cpu']:8.2f} {result['peak'] / 1e6:9.0f} "
              f"{result['baseline'] / 1e6:8.0f}  {','.join(result['maps'])}")
    targets = {"stream peak growth": GROWTH_TARGET}
    for name, value in found.items():
        target = targets.get(name, MEMORY_TARGET if "peak" in name else TIME_TARGET)
        print(f"{name:<34} {value:6.3f}  (target {target})")
    same = {tuple(result["maps"]) for result in results.values() if result["rows"] == args.rows}
    print("learned maps agree" if len(same) == 1 else f"learned maps DIFFER: {same}")


def main(argv: list[str] | None = None) -> dict:
    args = parse_args(argv)
    if args.run:
        run_one(args.run[0], int(args.run[1]), args.batch_rows)
        return {}
    write_data_set(args.rows)
    results = bench(args)
    found = ratios(results, args.rows)
    print_results(results, found, args)
    summary_ = {"env": args.env, "rows": args.rows, "batch_rows": args.batch_rows,
                "results": results, "ratios": found}
    if args.json:
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(summary_, indent=2))
    return summary_


if __name__ == "__main__":
    main()
