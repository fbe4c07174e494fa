"""The benchmark's ratios as a PNG bar chart: kodara's median time over each anchor's, for
encode and decode, per table. Below 1 kodara is faster."""

from __future__ import annotations

import sys

# (contender, anchor, legend) in the order the bars stand in each group.
BARS = [
    ("kodara", "pandas factorize", "encode / pandas factorize"),
    ("kodara", "scikit-learn", "encode / scikit-learn OrdinalEncoder"),
    ("kodara first decode", "pandas take", "first decode after encode / pandas Index.take"),
    ("kodara decode", "scikit-learn inverse", "decode / scikit-learn inverse_transform"),
    ("kodara unpickle + decode", "scikit-learn unpickle + inverse",
     "unpickle + decode / scikit-learn unpickle + inverse_transform"),
]
COLOURS = ["#1f77b4", "#aec7e8", "#d62728", "#ff9896", "#9467bd"]


def ratio_of(table: dict, contender: str, anchor: str) -> float | None:
    for row in table["ratios"]:
        if row["contender"] == contender and row["anchor"] == anchor:
            return row["ratio"]
    return None


def write_chart(runs: list[dict], path: str) -> None:
    """One group of bars per table of every run (each run one Python environment)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = [(run, table) for run in runs for table in run["tables"]]
    width = 0.8 / len(BARS)
    figure, axes = plt.subplots(figsize=(max(10, 1.3 * len(groups)), 6.5), dpi=110)
    for number, ((contender, anchor, legend), colour) in enumerate(zip(BARS, COLOURS)):
        xs, heights = [], []
        for position, (_, table) in enumerate(groups):
            ratio = ratio_of(table, contender, anchor)
            if ratio is not None:
                xs.append(position + (number - (len(BARS) - 1) / 2) * width)
                heights.append(ratio)
        bars = axes.bar(xs, heights, width, label=legend, color=colour)
        axes.bar_label(bars, labels=[f"{h:.2f}" for h in heights], fontsize=7, padding=2)
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_yscale("log")
    labels = [table["table"].replace(" ", "\n", 1) + (f"\n[{run['env']}]" if run.get("env") else "")
              for run, table in groups]
    axes.set_xticks(range(len(groups)), labels, fontsize=7)
    axes.set_ylabel("kodara time / other's time (log scale; below 1: kodara is faster)")
    first = runs[0]
    environments = "; ".join(
        f"{run.get('env') or 'this environment'}: NumPy {run['machine']['NumPy']}, pandas "
        f"{run['machine']['pandas']}, pyarrow {run['machine'].get('pyarrow', '?')}" for run in runs)
    axes.set_title(f"kodara against pandas and scikit-learn, medians of {first['repeat']} runs, "
                   f"{first['date']}, {first['machine']['cpus usable']} cores, Python "
                   f"{first['machine']['Python']}\n{environments}", fontsize=9)
    axes.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=2, frameon=False)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def main(argv: list[str]) -> int:
    """chart.py OUT.png RESULTS.json...: one chart of the runs that wrote these results."""
    import json

    if len(argv) < 2:
        print("usage: chart.py OUT.png RESULTS.json...", file=sys.stderr)
        return 2
    runs = []
    for name in argv[1:]:
        with open(name, encoding="utf-8") as handle:
            runs.append(json.load(handle))
    timed = [run for run in runs if run.get("tables")]
    if not timed:  # --latency and --memory runs time no tables
        print("no timings to chart")
        return 0
    write_chart(timed, argv[0])
    print(f"chart written to {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
