"""The benchmark's ratios as a PNG bar chart: kodara's median time over each anchor's, per
table. Below 1 kodara is faster. The real tables come first, in two panels (their text
cases, then their number columns alone), the synthetic tables after them; a black dash on
a bar marks its target."""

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
REAL_BARS = [
    ("kodara", "pandas factorize", "encode / pandas factorize"),
    ("kodara", "scikit-learn", "encode / scikit-learn OrdinalEncoder"),
    ("KodaraEncoder transform", "scikit-learn transform",
     "KodaraEncoder transform / OrdinalEncoder transform"),
]
REAL_COLOURS = ["#1f77b4", "#aec7e8", "#2ca02c"]
NUMBER_BARS = [("kodara", "to_numpy copy", "encode / to_numpy(dtype=float64, copy=True)")]
NUMBER_COLOURS = ["#8c564b"]


def ratio_of(table: dict, contender: str, anchor: str) -> tuple[float | None, float | None]:
    """The ratio and its target (None where there is none)."""
    for row in table["ratios"]:
        if row["contender"] == contender and row["anchor"] == anchor:
            return row["ratio"], row.get("target")
    return None, None


def real_cases(run: dict, kind: str) -> list[dict]:
    return [case for case in (run.get("real") or {}).get("cases", []) if case["kind"] == kind]


def label(table: dict, run: dict) -> str:
    """A group's label: a real case by its data set and dtypes (the panel gives the rows), a
    synthetic table by its name; then the run's environment."""
    if "data_set" in table:
        name = f"{table['data_set']}\n{table['dtype']}"
    else:
        name = table["table"].replace(" ", "\n", 1)
    return name + (f"\n[{run['env']}]".replace(" ", "\n", 1) if run.get("env") else "")


def draw_panel(axes, title: str, groups: list[tuple[dict, dict]], bars: list, colours: list[str]) -> None:
    """One group of bars per (run, table); ``bars`` are (contender, anchor, legend)."""
    width = 0.8 / len(bars)
    targets_drawn = False
    for number, ((contender, anchor, legend), colour) in enumerate(zip(bars, colours)):
        xs, heights, targets = [], [], []
        for position, (_, table) in enumerate(groups):
            ratio, target = ratio_of(table, contender, anchor)
            if ratio is not None:
                xs.append(position + (number - (len(bars) - 1) / 2) * width)
                heights.append(ratio)
                targets.append(target)
        drawn = axes.bar(xs, heights, width, label=legend, color=colour)
        axes.bar_label(drawn, labels=[f"{h:.2f}" for h in heights], fontsize=6, padding=2)
        for x, target in zip(xs, targets):
            if target is not None:
                axes.hlines(target, x - width / 2, x + width / 2, colors="black", linewidth=1.5,
                            label=None if targets_drawn else "target")
                targets_drawn = True
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_yscale("log")
    axes.set_xlim(-0.6, max(len(groups), 8) - 0.4)
    axes.set_xticks(range(len(groups)), [label(table, run) for run, table in groups], fontsize=6)
    axes.set_title(title, fontsize=9)
    axes.set_ylabel("kodara / other's time\n(log; below 1: kodara faster)", fontsize=8)
    axes.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)


def write_chart(runs: list[dict], path: str) -> None:
    """The panels that have tables, for every run (each run one Python environment)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = []
    text = [(run, case) for run in runs for case in real_cases(run, "text")]
    if text:
        rows = max(run["real"]["rows"] for run in runs if run.get("real"))
        panels.append((f"real tables (public data sets, each repeated and shuffled to at least {rows:,} rows), "
                       "text columns as str, object and category", text, REAL_BARS, REAL_COLOURS))
    numbers = [(run, case) for run in runs for case in real_cases(run, "numbers")]
    if numbers:
        panels.append(("real tables, their number columns alone", numbers, NUMBER_BARS, NUMBER_COLOURS))
    synthetic = [(run, table) for run in runs for table in run.get("tables") or []]
    if synthetic:
        panels.append(("synthetic tables", synthetic, BARS, COLOURS))
    groups = max(len(groups) for _, groups, _, _ in panels)
    figure, axes = plt.subplots(len(panels), 1, squeeze=False, dpi=110, layout="constrained",
                                figsize=(max(12, 0.65 * groups + 4), 4.6 * len(panels)))
    for axis, (title, groups, bars, colours) in zip(axes[:, 0], panels):
        draw_panel(axis, title, groups, bars, colours)
    first = runs[0]
    environments = "; ".join(
        f"{run.get('env') or 'this environment'}: NumPy {run['machine']['NumPy']}, pandas "
        f"{run['machine']['pandas']}, pyarrow {run['machine'].get('pyarrow', '?')}" for run in runs)
    figure.suptitle(f"kodara against pandas and scikit-learn, medians of {first['repeat']} runs, "
                    f"{first['date']}, {first['machine']['cpus usable']} cores, Python "
                    f"{first['machine']['Python']}\n{environments}", fontsize=9)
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
    timed = [run for run in runs if run.get("tables") or real_cases(run, "text") or real_cases(run, "numbers")]
    if not timed:  # --latency and --memory runs time no tables
        print("no timings to chart")
        return 0
    write_chart(timed, argv[0])
    print(f"chart written to {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
