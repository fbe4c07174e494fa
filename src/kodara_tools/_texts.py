"""An encoder's learned texts, read out of its pickled state, and helpers for arrays of texts."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import pandas as pd

import kodara

from ._layout import read_state

# A missing-value marker: it never gets a code, and a text cell it is, so placed in a column
# it makes encode read the column as text from there on.
MARKER = "nan"
# Array kinds whose cells encode reads as numbers, the same from the array and from astype(object).
NUMBER_KINDS = frozenset("biuf")


def state_of(encoder: kodara.Encoder) -> bytes:
    """The bytes ``encoder`` pickles to. Any other object is a TypeError: every object has a
    ``__getstate__``, whose result would be misread as a damaged state."""
    if not isinstance(encoder, kodara.Encoder):
        raise TypeError(f"expected a kodara.Encoder, not {type(encoder).__name__}")
    return encoder.__getstate__()


def text_positions(encoder: kodara.Encoder) -> list[int]:
    """The positions of the columns that ``encoder`` learned as text."""
    return read_state(state_of(encoder), positions_only=True).positions


def texts_of_state(state: bytes) -> dict[int, np.ndarray]:
    """For each text column position of a pickled encoder, its texts in code order as an object array."""
    read = read_state(state)
    return {position: object_array(read.decode_maps[position]) for position in read.positions}


def learned_texts(encoder: kodara.Encoder) -> dict[int, np.ndarray]:
    """What ``learned_maps`` gives, as object arrays of str."""
    return texts_of_state(state_of(encoder))


def fitted_texts(encoder: kodara.Encoder, codes: Any, positions: Iterable[int] | None) -> dict[int, np.ndarray]:
    """The texts ``encoder`` learned for its text columns ``positions``, right after it coded a
    table into ``codes`` (its encode's first result).

    Every code of a map occurs in ``codes``, so a column's largest code plus one is its count,
    and one ``decode`` of a grid no larger than ``codes`` gives each column's texts in code
    order: many times faster than reading the state in Python for large maps (a million short
    texts: 0.08 s against 0.3 s), with memory in proportion to the table just coded. A table of
    float64 cells gives no positions (None): nothing was learned.
    """
    positions = sorted(positions or ())
    if not positions:
        return {}
    grid = codes.to_numpy(dtype=np.float64) if isinstance(codes, pd.DataFrame) else np.asarray(codes)
    counts = {position: int(np.nanmax(grid[:, position], initial=-1.0)) + 1 for position in positions}
    probe = np.zeros((max(counts.values()), positions[-1] + 1), dtype=np.float64)
    for position, count in counts.items():
        probe[:, position] = np.nan
        probe[:count, position] = np.arange(count, dtype=np.float64)
    decoded = encoder.decode(pd.DataFrame(probe, copy=False))
    return {position: decoded.iloc[:count, position].to_numpy(dtype=object, copy=False)
            for position, count in counts.items()}


def object_array(texts: Sequence[str] | np.ndarray) -> np.ndarray:
    """The texts as a 1-D object array (``np.array`` would make a 'U' array of them)."""
    array = np.empty(len(texts), dtype=object)
    array[:] = texts
    return array
