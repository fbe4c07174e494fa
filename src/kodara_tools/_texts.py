"""An encoder's texts as NumPy object arrays of str, in code order.

Small maps are read out of the pickled state. For large ones ``decode`` makes the str
of each learned text in C++, which is many times faster than reading them out of the
state in Python (a million texts: about 0.3 s against 0.6 s); it costs a few small
decodes to find how many codes each column has, which is why small maps do without it.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence

import numpy as np
import pandas as pd

import kodara

from ._layout import read_state

# A missing-value marker: it never gets a code, and a text cell it is, so placed in a column
# it makes encode read the column as text from there on.
MARKER = "nan"
# Array kinds whose cells encode reads as numbers, the same from the array and from astype(object).
NUMBER_KINDS = frozenset("biuf")
# Codes are floats in tables; beyond 2**53 not every code is one.
_LARGEST_EXACT_CODE = 2**53
_PROBES_PER_CALL = 64
# States up to this size (some 30,000 short texts) are read in Python.
_READ_UP_TO_BYTES = 1 << 20


def text_positions(encoder: kodara.Encoder) -> list[int]:
    """The positions of the columns that ``encoder`` learned as text."""
    return read_state(encoder.__getstate__(), positions_only=True).positions


def _probe_frame(width: int, rows: int) -> np.ndarray:
    return np.zeros((rows, width), dtype=np.float64)


def _decode_frame(encoder: kodara.Encoder, grid: np.ndarray) -> pd.DataFrame:
    return encoder.decode(pd.DataFrame(grid, copy=False))


def _has_text(encoder: kodara.Encoder, width: int, probes: dict[int, list[int]]) -> dict[int, list[bool]]:
    """For each position, whether each of its probed codes has a text."""
    rows = max(len(codes) for codes in probes.values())
    grid = _probe_frame(width, rows)
    for position, codes in probes.items():
        grid[:, position] = np.nan
        grid[: len(codes), position] = codes
    decoded = _decode_frame(encoder, grid)
    return {position: [value is not None for value in decoded.iloc[: len(codes), position]]
            for position, codes in probes.items()}


def code_counts(encoder: kodara.Encoder, positions: list[int]) -> dict[int, int]:
    """How many codes each learned text column has, found by decoding probe codes.

    Each round decodes a few dozen codes per column and narrows the count's range
    by that factor, so a map of a million texts takes a handful of small decodes.
    """
    if not positions:
        return {}
    width = max(positions) + 1
    # the count lies in [low, high]: code low - 1 has a text, code high has none
    low = dict.fromkeys(positions, 0)
    high = dict.fromkeys(positions, _LARGEST_EXACT_CODE)
    first_round = [0] + [2**j - 1 for j in range(1, 54)]
    probes = {position: first_round for position in positions}
    while probes:
        answers = _has_text(encoder, width, probes)
        for position, codes in probes.items():
            for code, has_text in zip(codes, answers[position]):
                if has_text:
                    low[position] = max(low[position], code + 1)
                else:
                    high[position] = min(high[position], code)
        probes = {}
        for position in positions:
            if low[position] < high[position]:
                span = high[position] - low[position]
                step = max(1, -(-span // _PROBES_PER_CALL))
                probes[position] = list(range(low[position], high[position], step))
    return low


def texts_in_code_order(encoder: kodara.Encoder, counts: dict[int, int]) -> dict[int, np.ndarray]:
    """Each column's texts as an object array of str: index n holds code n's text."""
    if not counts:
        return {}
    width = max(counts) + 1
    rows = max(counts.values())
    grid = _probe_frame(width, rows)
    for position, count in counts.items():
        grid[:, position] = np.nan
        grid[:count, position] = np.arange(count, dtype=np.float64)
    decoded = _decode_frame(encoder, grid)
    return {position: decoded.iloc[:count, position].to_numpy(dtype=object, copy=False)
            for position, count in counts.items()}


def learned_texts(encoder: kodara.Encoder) -> dict[int, np.ndarray]:
    """What ``learned_maps`` gives, as object arrays of str."""
    state = encoder.__getstate__()
    if len(state) > _READ_UP_TO_BYTES:
        positions = read_state(state, positions_only=True).positions
        del state
        return texts_in_code_order(encoder, code_counts(encoder, positions))
    maps = read_state(state)
    return {position: object_array(maps.decode_maps[position]) for position in maps.positions}


def counts_from_codes(codes: np.ndarray, positions: Iterable[int]) -> dict[int, int]:
    """Each column's code count, from the table the encoder coded when it learned them:
    every code of a map occurs there, so the largest plus one is the count."""
    return {position: int(np.nanmax(codes[:, position], initial=-1.0)) + 1 for position in positions}


def object_array(texts: Sequence[str] | np.ndarray) -> np.ndarray:
    """The texts as a 1-D object array (``np.array`` would make a 'U' array of them)."""
    array = np.empty(len(texts), dtype=object)
    array[:] = texts
    return array
