"""The memory one encoder needs for the benchmark's 1,000,000 x 8 DataFrame, measured in a
process of its own (``run.py --memory`` starts one per contender and run).

    python bench/memory_probe.py {kodara,factorize,sklearn} [--seed N] [--scale X] [--shared-texts]

The process builds the frame itself (same seed, same generator as run.py), calls the contender
once on a tiny frame (kodara starts its thread pool there and the others import what they
import lazily: neither is the table's cost), collects garbage, hands freed heap back to the
system (glibc's malloc_trim) and reads its resident set size (VmRSS) as the baseline: the
table itself. Then it runs the contender once and prints one JSON line, sizes in MB (2^20
bytes) over the baseline:

  peak        the highest RSS during the call: VmHWM, reset just before the call through
              /proc/self/clear_refs; where the kernel refuses that, a thread reading VmRSS
              every millisecond (it needs the interpreter lock, so it can miss a short peak)
  retained    after the call, with its result and the fitted encoder still held
  model       the fitted encoder alone, its result dropped (kodara and scikit-learn)

``retained`` and ``model`` are read after the same collection and trim as the baseline, so
memory the call freed but the allocator kept does not count.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import sys
import threading

import numpy as np

import contenders
from datagen import first_frame, mixed_frame

CONTENDERS = ("kodara", "factorize", "sklearn")
MB = 2**20


def status_kb(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"/proc/self/status has no {field}")


def rss() -> int:
    return status_kb("VmRSS") * 1024


def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc: freed heap stays where the allocator keeps it
        return None


MALLOC_TRIM = _malloc_trim()


def settled_rss() -> int:
    gc.collect()
    if MALLOC_TRIM is not None:
        MALLOC_TRIM(0)
    return rss()


def reset_high_water_mark() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as handle:
            handle.write("5")
        # The kernel sets the mark to the current RSS; a mark far above it was not reset.
        return status_kb("VmHWM") * 1024 <= rss() + 4 * MB
    except OSError:
        return False


class Sampler(threading.Thread):
    """The highest VmRSS read about every millisecond until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.highest = rss()
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.001):
            self.highest = max(self.highest, rss())

    def stop(self) -> int:
        self.done.set()
        self.join()
        return max(self.highest, rss())


def calls(name: str):
    """(prepare, run): prepare(table) returns what run needs, selected before the baseline;
    run(prepared) returns (model, result), model being what stays when the result is dropped."""
    if name == "kodara":
        import kodara

        def run(table):
            encoder = kodara.Encoder()
            return encoder, encoder.encode(table.data)
        return (lambda table: table), run
    if name == "factorize":
        return (lambda table: table), (lambda table: (None, contenders.factorize_encode(table)))
    if name == "sklearn":
        from sklearn.preprocessing import OrdinalEncoder

        def run(text_only):
            estimator = OrdinalEncoder()
            return estimator, estimator.fit_transform(text_only)
        return contenders.sklearn_input, run
    raise ValueError(f"unknown contender {name!r}")


def measure(name: str, seed: int, scale: float, shared_texts: bool) -> dict:
    prepare, run = calls(name)
    tiny = mixed_frame(np.random.default_rng(0), "warm-up", 1_000, [10, 100])
    warm = run(prepare(tiny))
    del warm, tiny

    table = first_frame(np.random.default_rng(seed), scale, shared_texts)
    argument = prepare(table)
    baseline = settled_rss()

    method = "VmHWM" if reset_high_water_mark() else "sampled"
    sampler = Sampler() if method == "sampled" else None
    if sampler:
        sampler.start()
    model, result = run(argument)
    highest = sampler.stop() if sampler else max(status_kb("VmHWM") * 1024, rss())

    figures = {"contender": name, "rows": table.shape[0], "method": method,
               "malloc_trim": MALLOC_TRIM is not None, "baseline_mb": baseline / MB,
               "peak_mb": (highest - baseline) / MB}
    figures["retained_mb"] = (settled_rss() - baseline) / MB
    del result
    figures["model_mb"] = (settled_rss() - baseline) / MB if model is not None else None
    del model
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("contender", choices=CONTENDERS)
    parser.add_argument("--seed", type=int, default=20240607)
    parser.add_argument("--scale", type=float, default=1.0, help="a fraction of the rows (0.1 for --quick)")
    parser.add_argument("--shared-texts", action="store_true")
    args = parser.parse_args(argv)
    print(json.dumps(measure(args.contender, args.seed, args.scale, args.shared_texts)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
