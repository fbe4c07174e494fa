"""Learned maps as plain data: read from an encoder's state, and turned back into one."""

from __future__ import annotations

import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import kodara

from ._layout import POSITION_LIMIT, read_state, write_state
from ._texts import state_of

MISSING_MARKERS = frozenset({"nan", "NaN", "<NA>"})
# What a key that looks like a column label gets told: an encoder has no labels to look it up in.
_BY_POSITION = ("; an encoder knows its columns by position only, so give the label's position in the table "
                "(frame.columns.get_loc(label)), or fit kodara_tools.sklearn.KodaraEncoder to keep labels")


def learned_maps(encoder: kodara.Encoder) -> dict[int, list[str]]:
    """For each text column position, its texts in code order (code n at index n).

    Parameters
    ----------
    encoder : kodara.Encoder
        Any encoder; one that has learned nothing, or no text column, gives an empty dict.

    Returns
    -------
    dict of int to list of str
        Column position -> its learned texts, in byte order of their UTF-8: scikit-learn's
        ``categories_`` view of the maps. Keys are positions, as the encoder keeps no labels.

    Raises
    ------
    TypeError
        For an ``encoder`` that is no ``kodara.Encoder``.

    Examples
    --------
    >>> import pandas as pd, kodara, kodara_tools
    >>> encoder = kodara.Encoder()
    >>> _ = encoder.encode(pd.DataFrame({"n": [1.0, 2.0], "city": ["Oslo", "Lima"]}))
    >>> kodara_tools.learned_maps(encoder)
    {1: ['Lima', 'Oslo']}
    """
    state = read_state(state_of(encoder))
    return {position: state.decode_maps[position] for position in state.positions}


def _byte_key(text: str) -> bytes:
    return text.encode("utf-8")


def check_maps(maps: Mapping[int, Sequence[str]]) -> dict[int, list[str]]:
    """``maps`` as a plain dict, or a ValueError for maps that encode could never learn."""
    if not isinstance(maps, Mapping):
        raise TypeError(f"maps must be a mapping of column positions to texts, not {type(maps).__name__}")
    checked: dict[int, list[str]] = {}
    for key, texts in maps.items():
        position = _position(key)
        if position in checked:
            raise ValueError(f"column {position}: given twice")
        if isinstance(texts, (str, bytes)):
            raise TypeError(f"column {position}: the texts must be a sequence of str, not one {type(texts).__name__}")
        if not _iterable(texts):
            raise TypeError(f"column {position}: the texts must be a sequence of str, not {type(texts).__name__}")
        checked[position] = _checked_texts(position, list(texts))
    return checked


def _position(key: Any) -> int:
    # judged by the type, so that an error raised by the key's own __index__ passes unchanged
    if not hasattr(type(key), "__index__"):
        raise TypeError(f"column {key!r}: a column position must be an integer, not {type(key).__name__}"
                        + (_BY_POSITION if isinstance(key, (str, tuple)) else ""))
    position = operator.index(key)
    if position < 0:
        raise ValueError(f"column {position}: a column position cannot be negative")
    if position >= POSITION_LIMIT:
        raise ValueError(f"column {position}: a column position must be below 2**64")
    return position


def _iterable(texts: object) -> bool:
    """Whether ``list()`` takes ``texts``, judged by its type alone: its own errors pass unchanged."""
    return isinstance(texts, Iterable) or hasattr(type(texts), "__getitem__")


def _checked_texts(position: int, texts: list[str]) -> list[str]:
    previous: bytes | None = None
    previous_text = ""
    for text in texts:
        if type(text) is not str:
            raise TypeError(f"column {position}: {text!r} is not a str")
        if text in MISSING_MARKERS:
            raise ValueError(f"column {position}: {text!r} is a missing-value marker and never has a code")
        try:
            key = _byte_key(text)
        except UnicodeEncodeError:
            raise ValueError(f"column {position}: {text!r} holds a lone surrogate, which no text read by encode holds") from None
        if previous is not None:
            if key == previous:
                raise ValueError(f"column {position}: {text!r} is given twice")
            if key < previous:
                raise ValueError(f"column {position}: {text!r} comes after {previous_text!r}, "
                                 f"but precedes it in byte order")
        previous, previous_text = key, text
    return texts


def encoder_from_maps(maps: Mapping[int, Sequence[str]]) -> kodara.Encoder:
    """An encoder that has learned exactly ``maps``: position -> texts, code n for index n.

    Parameters
    ----------
    maps : mapping of int to sequence of str
        Column position -> its texts in code order, as ``learned_maps`` gives them. The
        texts of a column must be distinct, in ascending order of their UTF-8 bytes, and
        none of them a missing-value marker ("nan", "NaN", "<NA>"), as encode learns them.

    Returns
    -------
    kodara.Encoder
        An encoder whose ``learned_maps`` are ``maps``.

    Raises
    ------
    TypeError
        For a key that is no integer (an encoder knows columns by position only: a label
        such as "city" is its position in the table, ``frame.columns.get_loc("city")``),
        or texts that are not a sequence of str.
    ValueError
        For maps that encode could never learn: a negative position, a text given twice,
        out of byte order, a missing-value marker or one that holds a lone surrogate.

    Examples
    --------
    >>> import pandas as pd, kodara_tools
    >>> encoder = kodara_tools.encoder_from_maps({0: ["Lima", "Oslo"]})
    >>> kodara_tools.transform(encoder, pd.DataFrame({"city": ["Oslo", "Rome"]}), unknown=-1)["city"].tolist()
    [1.0, -1.0]
    """
    encoder = kodara.Encoder()
    encoder.__setstate__(write_state(check_maps(maps)))
    return encoder
