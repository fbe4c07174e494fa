"""An encoder's learned texts, read out of its pickled state, and helpers for arrays of texts."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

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


def object_array(texts: Sequence[str] | np.ndarray) -> np.ndarray:
    """The texts as a 1-D object array (``np.array`` would make a 'U' array of them)."""
    array = np.empty(len(texts), dtype=object)
    array[:] = texts
    return array
