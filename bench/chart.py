"""The benchmark's ratios as a PNG bar chart: kodara's median time over each anchor's, for
encode and decode, per table. Below 1 kodara is faster."""

from __future__ import annotations

# (contender, anchor, legend) in the order the bars stand in each group.
BARS = [
    ("kodara", "pandas factorize", "encode / pandas factorize"),
    ("kodara", "scikit-learn", "encode / scikit-learn OrdinalEncoder"),
    ("kodara decode", "pandas take", "decode / pandas Index.take"),
    ("kodara decode", "scikit-learn inverse", "decode / scikit-learn inverse_transform"),
]
COLOURS = ["#1f77b4", "#aec7e8", "#d62728", "#ff9896"]


def ratio_of(table: dict, contender: str, anchor: str) -> float | None:
    for row in table["ratios"]:
        if row["contender"] == contender and row["anchor"] == anchor:
            return row["ratio"]
    return None


def write_chart(results: dict, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tables = results["tables"]
    machine = results["machine"]
    width = 0.8 / len(BARS)
    figure, axes = plt.subplots(figsize=(10, 6), dpi=110)
    for number, ((contender, anchor, legend), colour) in enumerate(zip(BARS, COLOURS)):
        xs, heights = [], []
        for position, table in enumerate(tables):
            ratio = ratio_of(table, contender, anchor)
            if ratio is not None:
                xs.append(position + (number - (len(BARS) - 1) / 2) * width)
                heights.append(ratio)
        bars = axes.bar(xs, heights, width, label=legend, color=colour)
        axes.bar_label(bars, labels=[f"{h:.2f}" for h in heights], fontsize=8, padding=2)
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_yscale("log")
    axes.set_xticks(range(len(tables)), [table["table"] for table in tables])
    axes.set_ylabel("kodara time / other's time (log scale; below 1: kodara is faster)")
    axes.set_title(f"kodara against pandas and scikit-learn, medians of {results['repeat']} runs\n"
                   f"{results['date']}, {machine['cpus usable']} cores, Python {machine['Python']}, "
                   f"NumPy {machine['NumPy']}, pandas {machine['pandas']}, "
                   f"scikit-learn {machine['scikit-learn']}", fontsize=10)
    axes.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.08), ncol=2, frameon=False)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
