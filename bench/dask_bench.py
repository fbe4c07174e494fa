"""Benchmark kodara_tools.dask.encode against Dask's own categorical coding, on a LocalCluster.

Run as ``./dev python bench/dask_bench.py [--scale S] [--repeat N] [--json PATH]``, or call
``main(argv)``, which returns the results as a dict.

The frame: 20,000,000 rows x 4 object columns of str in 20 partitions, with 10, 1,000,
100,000 and 1,000,000 distinct texts of 8-15 letters and digits (``datagen.random_texts``);
every cell is its own str object, as ``datagen`` makes them. The partitions are generated
on the workers from seeded generators (``dd.from_map``); each worker process keeps the
pools of distinct texts once made. ``--scale`` multiplies the rows per partition and
the two larger pool sizes (``--scale 0.01`` is a quick run).

Contenders, each computed to completion on a ``LocalCluster`` of 2 worker processes with
one thread each, with the codes reduced to their column sums on the workers so that
the client receives no rows:

* kodara: ``kodara_tools.dask.encode(ddf)`` (one read of each partition: fitted, then coded
  from what that read kept);
* dask-ml: ``Categorizer`` then ``OrdinalEncoder``, codes made float64 with -1 as NaN
  (when dask-ml imports);
* categorize: ``ddf.categorize()`` then ``.cat.codes`` per column, float64 with -1 as NaN;
* generate only: the partitions made and dropped, the floor under every contender.

Every timed run has a LocalCluster of its own, whose workers have made the text pools
and imported what the contender calls beforehand; the runs go in ``--repeat`` rounds
of one run per contender, and the figure is each contender's median wall time. Peak
worker memory is the largest resident set size (RSS, from psutil) of any one worker
process and of the two together, polled every 20 ms by a thread of the client, the
largest over the contender's runs.
"""

from __future__ import annotations

import argparse
import functools
import gc
import importlib
import json
import logging
import math
import os
import statistics
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd

warnings.filterwarnings("ignore", category=FutureWarning, module=r"dask(\..*)?")
warnings.filterwarnings("ignore", category=FutureWarning, message=r".*dask-expr.*")
# The kodara contender's graph holds its encoder (tens of MB for a million texts), once.
warnings.filterwarnings("ignore", category=UserWarning, message=r"Sending large graph")

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from datagen import random_texts  # noqa: E402

ROWS = 20_000_000
PARTITIONS = 20
CARDINALITIES = (10, 1_000, 100_000, 1_000_000)
POOL_SEED = 20240607


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0,
                        help="fraction of the rows and of the two larger pools (default 1)")
    parser.add_argument("--partitions", type=int, default=PARTITIONS, help="partitions (default 20)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per contender (default 3)")
    parser.add_argument("--contenders", default="kodara,dask-ml,categorize,generate",
                        help="comma-separated subset of kodara, dask-ml, categorize, generate")
    parser.add_argument("--arrow-strings", action="store_true",
                        help="let Dask turn the text columns into pyarrow strings (newer Dask does by default)")
    parser.add_argument("--json", metavar="PATH", help="also write the results as JSON")
    parser.add_argument("--env", default="", help="a name for the environment, printed and kept in the JSON")
    args = parser.parse_args(argv)
    if args.scale <= 0 or args.partitions < 1 or args.repeat < 1:
        parser.error("--scale must be positive, --partitions and --repeat at least 1")
    return args


# --- data, made on the workers ------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _pool(cardinality: int) -> np.ndarray:
    """``cardinality`` distinct texts; the same in every process."""
    rng = np.random.default_rng([POOL_SEED, cardinality])
    pool = np.unique(random_texts(rng, cardinality))
    while pool.size < cardinality:
        pool = np.unique(np.concatenate([pool, random_texts(rng, cardinality - pool.size)]))
    return rng.permutation(pool)


def make_partition(number: int, rows: int, cardinalities: tuple[int, ...], seed: int) -> pd.DataFrame:
    rng = np.random.default_rng([seed, number])
    columns = {}
    for t, cardinality in enumerate(cardinalities):
        pool = _pool(cardinality)
        columns[f"text{t}"] = pool[rng.integers(0, cardinality, size=rows)].astype(object)
    index = pd.RangeIndex(number * rows, (number + 1) * rows)
    return pd.DataFrame({key: pd.Series(value, dtype=object, index=index, copy=False)
                         for key, value in columns.items()})


def frame(args: argparse.Namespace):
    rows = max(1, round(ROWS * args.scale / args.partitions))
    cardinalities = tuple(c if c <= 1_000 else max(1_000, round(c * args.scale)) for c in CARDINALITIES)
    meta = make_partition(0, 0, cardinalities, 0)
    divisions = [p * rows for p in range(args.partitions)] + [args.partitions * rows - 1]
    ddf = dd.from_map(make_partition, range(args.partitions), rows=rows, cardinalities=cardinalities,
                      seed=POOL_SEED, meta=meta, divisions=divisions, enforce_metadata=False)
    return ddf, rows, cardinalities


# --- contenders ---------------------------------------------------------------------------

def _codes_float(frame: pd.DataFrame) -> pd.DataFrame:
    out = pd.DataFrame({name: frame[name].cat.codes.to_numpy(dtype=np.float64) for name in frame.columns},
                       index=frame.index)
    return out.where(out >= 0)


def _int_codes_float(frame: pd.DataFrame) -> pd.DataFrame:
    out = frame.astype(np.float64)
    return out.where(out >= 0)


def run_kodara(ddf):
    from kodara_tools import dask as kd

    codes, positions, _ = kd.encode(ddf)
    return codes.sum().compute(), positions


def run_categorize(ddf):
    categorized = ddf.categorize()
    codes = categorized.map_partitions(_codes_float, meta=pd.DataFrame(
        {name: pd.Series(dtype=np.float64) for name in ddf.columns}))
    return codes.sum().compute(), None


def run_dask_ml(ddf):
    from dask_ml.preprocessing import Categorizer, OrdinalEncoder

    categorized = Categorizer().fit_transform(ddf)
    codes = OrdinalEncoder().fit_transform(categorized)
    codes = codes.map_partitions(_int_codes_float, meta=pd.DataFrame(
        {name: pd.Series(dtype=np.float64) for name in ddf.columns}))
    return codes.sum().compute(), None


def run_generate(ddf):
    return [sum(dask.compute(*[dask.delayed(len)(part) for part in ddf.to_delayed()]))], None


CONTENDERS = {"kodara": run_kodara, "dask-ml": run_dask_ml, "categorize": run_categorize,
              "generate": run_generate}


# --- measuring ----------------------------------------------------------------------------

class PeakMemory:
    """The largest RSS of any one worker process, and of all together, while running."""

    def __init__(self, pids: list[int], interval: float = 0.02):
        import psutil

        self.processes = [psutil.Process(pid) for pid in pids]
        self.interval = interval
        self.one = 0
        self.all = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)

    def _poll(self):
        while not self._stop.is_set():
            sizes = []
            for process in self.processes:
                try:
                    sizes.append(process.memory_info().rss)
                except Exception:
                    sizes.append(0)
            self.one = max(self.one, max(sizes, default=0))
            self.all = max(self.all, sum(sizes))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def worker_pids(client) -> list[int]:
    return sorted(client.run(os.getpid).values())


def warm_up(cardinalities: tuple[int, ...], modules: list[str]) -> None:
    """On a worker: the text pools made, and what the contender calls imported."""
    import importlib

    for cardinality in cardinalities:
        _pool(cardinality)
    for module in modules:
        importlib.import_module(module)


MODULES = {"kodara": ["kodara_tools.dask"], "dask-ml": ["dask_ml.preprocessing"],
           "categorize": [], "generate": []}


def timed_run(name: str, ddf, cardinalities: tuple[int, ...]) -> tuple[float, PeakMemory, object]:
    """One run of contender ``name`` on a LocalCluster of its own, whose workers have
    made the text pools beforehand."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        client.run(warm_up, cardinalities, ["dask.dataframe", *MODULES[name]])
        gc.collect()
        with PeakMemory(worker_pids(client)) as peak:
            start = time.perf_counter()
            result = CONTENDERS[name](ddf)
            elapsed = time.perf_counter() - start
    return elapsed, peak, result


def available(name: str) -> str:
    """Why contender ``name`` cannot run here, or the empty text."""
    for module in MODULES[name]:
        try:
            importlib.import_module(module)
        except ImportError as error:
            return f"not available: {error}"
    return ""


def bench(names: list[str], ddf, cardinalities: tuple[int, ...], repeat: int) -> dict:
    """``repeat`` rounds, each running every contender once in turn, so that a machine
    that gets busier or quieter over the rounds weighs on all of them alike."""
    timings: dict = {}
    for name in names:
        note = available(name)
        timings[name] = {"note": note} if note else {"runs_s": [], "peak_worker_rss_mb": 0.0,
                                                     "peak_workers_rss_sum_mb": 0.0}
    for round_number in range(repeat):
        for name in names:
            figure = timings[name]
            if "note" in figure:
                continue
            elapsed, peak, (sums, positions) = timed_run(name, ddf, cardinalities)
            figure["runs_s"].append(elapsed)
            figure["peak_worker_rss_mb"] = max(figure["peak_worker_rss_mb"], peak.one / 2**20)
            figure["peak_workers_rss_sum_mb"] = max(figure["peak_workers_rss_sum_mb"], peak.all / 2**20)
            figure["checksum"] = [None if math.isnan(v) else float(v) for v in np.asarray(sums, dtype=np.float64)]
            if positions is not None:
                figure["text_positions"] = positions
            print(f"  round {round_number + 1}: {name:10s} {elapsed:7.2f} s, peak worker RSS "
                  f"{peak.one / 2**20:,.0f} MB, both workers {peak.all / 2**20:,.0f} MB", flush=True)
    for figure in timings.values():
        if "runs_s" in figure:
            figure["median_s"] = statistics.median(figure["runs_s"])
    return timings


def versions() -> dict:
    import distributed

    import kodara_tools

    info = {"Python": sys.version.split()[0], "NumPy": np.__version__, "pandas": pd.__version__,
            "dask": dask.__version__, "distributed": distributed.__version__,
            "kodara": kodara_tools.__version__, "cpus": os.cpu_count()}
    try:
        import dask_ml

        info["dask-ml"] = dask_ml.__version__
    except ImportError:
        info["dask-ml"] = None
    return info


def main(argv: list[str] | None = None) -> dict:
    args = parse_args(argv)

    names = [name.strip() for name in args.contenders.split(",") if name.strip()]
    unknown = [name for name in names if name not in CONTENDERS]
    if unknown:
        raise SystemExit(f"unknown contenders: {', '.join(unknown)}")
    results: dict = {"environment": args.env, "versions": versions()}
    if args.env:
        print(f"{args.env}: " + ", ".join(f"{name} {version}" for name, version in results["versions"].items()
                                           if version is not None), flush=True)
    with dask.config.set({"dataframe.convert-string": bool(args.arrow_strings)}):
        ddf, rows, cardinalities = frame(args)
        results["table"] = {"rows": rows * args.partitions, "partitions": args.partitions,
                            "rows_per_partition": rows, "cardinalities": list(cardinalities),
                            "arrow_strings": bool(args.arrow_strings)}
        print(f"{rows * args.partitions:,} rows x {len(cardinalities)} text columns "
              f"({', '.join(f'{c:,}' for c in cardinalities)} distinct) in {args.partitions} partitions",
              flush=True)
        timings = bench(names, ddf, cardinalities, args.repeat)
    for name, figure in timings.items():
        if "median_s" in figure:
            print(f"{name:12s} median {figure['median_s']:7.2f} s  "
                  f"(runs {', '.join(f'{t:.2f}' for t in figure['runs_s'])})  "
                  f"peak worker RSS {figure['peak_worker_rss_mb']:,.0f} MB, "
                  f"both workers {figure['peak_workers_rss_sum_mb']:,.0f} MB")
        else:
            print(f"{name:12s} {figure['note']}")
    results["timings"] = timings
    kodara_time = timings.get("kodara", {}).get("median_s")
    results["ratios"] = {f"kodara / {name}": kodara_time / figure["median_s"]
                         for name, figure in timings.items()
                         if name not in ("kodara", "generate") and kodara_time and "median_s" in figure}
    for label, ratio in results["ratios"].items():
        print(f"{label}: {ratio:.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(results, out, indent=2)
    return results


if __name__ == "__main__":
    # The workers unpickle the generator by reference: it must live in a module they can
    # import (this folder is on their path, as the client's sys.path is), not in __main__.
    import dask_bench

    dask_bench.main(sys.argv[1:])
