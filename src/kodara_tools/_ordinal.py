"""KodaraEncoder's codes where they differ from kodara's: given category lists, infrequent
texts grouped under one code, and an output dtype other than float64.

kodara numbers a column's texts in byte order. A given list numbers them in its own
order, and grouping renumbers the frequent ones and gives the others one code; both are a
map from kodara's codes to the estimator's, applied as one lookup per cell, so that the
``kodara.Encoder`` underneath keeps the byte order it learns.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from numbers import Integral, Real
from typing import Any

import numpy as np

from ._maps import MISSING_MARKERS

# What inverse_transform gives for the one code of infrequent texts, as scikit-learn's encoders do.
INFREQUENT = "infrequent_sklearn"


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and math.isnan(value)


def given_categories(categories: Sequence[Any], width: int, text_columns: Sequence[int],
                     feature: Callable[[int], str]) -> dict[int, list[str]]:
    """Per text column, the texts of the given list in their given order, checked.

    A NaN may close a list, as scikit-learn allows; kodara codes missing values with
    ``encoded_missing_value`` whether or not it is given, so it is dropped. A column that
    fit reads as numbers passes through unchanged and takes an empty list (or NaN alone).
    """
    if len(categories) != width:
        raise ValueError("Shape mismatch: if categories is an array, it has to be of shape (n_features,).")
    texts = set(text_columns)
    given: dict[int, list[str]] = {}
    for position, listed in enumerate(categories):
        if isinstance(listed, (str, bytes)) or not hasattr(listed, "__len__"):
            raise TypeError(f"categories[{position}] must be a list of str, not {type(listed).__name__}")
        listed = list(listed)
        if listed and _is_nan(listed[-1]):
            listed.pop()
        if any(_is_nan(entry) for entry in listed):
            raise ValueError("Nan should be the last element in user provided categories, "
                             f"see categories {listed} in column #{position}")
        if position not in texts:
            if listed:
                raise ValueError(f"{feature(position)} holds numbers, which pass through unchanged: "
                                 "give it an empty list of categories")
            continue
        given[position] = _checked_texts(listed, position, feature)
    return given


def _checked_texts(listed: list[Any], position: int, feature: Callable[[int], str]) -> list[str]:
    for entry in listed:
        if not isinstance(entry, str):
            raise TypeError(f"the categories of {feature(position)}, a text column, must be str: "
                            f"{entry!r} is {type(entry).__name__}")
    # a NumPy array of texts gives numpy.str_, a str subclass: kept as the str it holds,
    # taken without calling a subclass's own __str__
    listed = [str.__str__(entry) for entry in listed]
    for entry in listed:
        if entry in MISSING_MARKERS:
            raise ValueError(f"the categories of {feature(position)} hold {entry!r}, a missing-value marker, "
                             "which encoded_missing_value codes")
    if len(set(listed)) != len(listed):
        raise ValueError(f"In column {position}, the predefined categories contain duplicate elements.")
    return listed


def byte_order(texts: Sequence[str]) -> list[str]:
    """The texts in kodara's order; a lone surrogate, which no table read by kodara holds, is
    left to the maps' own check."""
    return sorted(texts, key=lambda text: text.encode("utf-8", "surrogatepass"))


def given_order(given: Sequence[str], in_byte_order: Sequence[str]) -> np.ndarray:
    """For each of kodara's codes (``in_byte_order``), the position of its text in ``given``."""
    place = {text: index for index, text in enumerate(given)}
    return np.fromiter((place[text] for text in in_byte_order), dtype=np.intp, count=len(in_byte_order))


def counts_of(codes: np.ndarray, size: int) -> np.ndarray:
    """How often each of a column's ``size`` codes occurs in ``codes`` (markers and unseen left out)."""
    present = codes[codes >= 0]  # NaN compares false
    return np.bincount(present.astype(np.intp), minlength=size)


def infrequent_indices(counts: np.ndarray, rows: int, min_frequency: Any, max_categories: Any) -> np.ndarray | None:
    """The positions (in ``categories_`` order) of the texts that share one code, as
    scikit-learn's encoders choose them from the counts in fit; None when there are none."""
    if isinstance(min_frequency, Integral):
        infrequent = counts < min_frequency
    elif isinstance(min_frequency, Real):
        infrequent = counts < rows * min_frequency
    else:
        infrequent = np.zeros(len(counts), dtype=bool)
    kept = len(counts) - int(infrequent.sum()) + 1
    if max_categories is not None and max_categories < kept:
        frequent = max_categories - 1  # the infrequent texts' code counts among them
        if frequent == 0:
            infrequent[:] = True
        else:
            infrequent[np.argsort(counts, kind="mergesort")[:-frequent]] = True
    indices = np.flatnonzero(infrequent)
    return indices if len(indices) else None


def grouped_codes(size: int, infrequent: np.ndarray | None) -> np.ndarray:
    """For each position in ``categories_``, its code: the frequent texts 0, 1, ... in their
    order, the infrequent ones all the code after them."""
    codes = np.arange(size, dtype=np.intp)
    if infrequent is None:
        return codes
    frequent = np.ones(size, dtype=bool)
    frequent[infrequent] = False
    codes[frequent] = np.arange(int(frequent.sum()))
    codes[infrequent] = int(frequent.sum())
    return codes


def code_count(size: int, infrequent: np.ndarray | None) -> int:
    """How many codes a column of ``size`` categories uses."""
    return size if infrequent is None else size - len(infrequent) + 1


def texts_of_codes(categories: np.ndarray, infrequent: np.ndarray | None) -> np.ndarray:
    """The text of each code, for inverse_transform: ``categories`` itself without grouping."""
    if infrequent is None:
        return categories
    frequent = np.ones(len(categories), dtype=bool)
    frequent[infrequent] = False
    texts = np.empty(int(frequent.sum()) + 1, dtype=object)
    texts[:-1] = categories[frequent]
    texts[-1] = INFREQUENT
    return texts


def remap(column: np.ndarray, codes: np.ndarray) -> None:
    """Replace kodara's codes in ``column`` by ``codes[code]``, in place; NaN and the
    negative stand-in for unseen texts stay."""
    present = column >= 0
    column[present] = codes[column[present].astype(np.intp)]


def output_dtype(dtype: Any) -> np.dtype:
    """The dtype of the codes, refused unless NumPy numbers of it hold codes."""
    try:
        resolved: np.dtype = np.dtype(dtype)
    except TypeError:
        raise ValueError(f"dtype must be a float or integer dtype, got {dtype!r}") from None
    if resolved.kind not in "fiu":
        raise ValueError(f"dtype must be a float or integer dtype, got {resolved}")
    return resolved


def check_exact(dtype: np.dtype, counts: dict[int, int], feature: Callable[[int], str]) -> None:
    """Refuse a float dtype too narrow to hold every code of a column exactly."""
    if dtype.kind != "f":
        limit = np.iinfo(dtype).max
    else:
        limit = 2 ** (np.finfo(dtype).nmant + 1)
    for position, count in sorted(counts.items()):
        if count - 1 > limit:
            raise ValueError(f"dtype {dtype} cannot hold the {count} codes of {feature(position)} exactly")


def check_value_fits(name: str, value: Any, dtype: np.dtype) -> None:
    """Refuse an unknown_value or encoded_missing_value that the dtype cannot hold."""
    if _is_nan(value):
        if dtype.kind != "f":
            raise ValueError(f"When {name} is np.nan, the dtype parameter should be a float dtype. Got {dtype}.")
        return
    if dtype.kind in "iu":
        limits = np.iinfo(dtype)
        if not limits.min <= value <= limits.max:
            raise ValueError(f"{name} ({value}) is outside the range of dtype {dtype}")


def as_dtype(codes: np.ndarray, dtype: np.dtype, feature: Callable[[int], str]) -> np.ndarray:
    """The float64 codes as ``dtype``. Floats narrow as NumPy rounds them; an integer dtype
    takes only whole numbers in its range (a numeric column's cells included), since NumPy
    would turn NaN and what lies outside into arbitrary integers."""
    if dtype.kind == "f":
        return codes.astype(dtype)
    with np.errstate(invalid="ignore"):
        result = codes.astype(dtype)
        wrong = ~(result == codes)  # NaN is never equal
    if wrong.any():
        row, position = np.argwhere(wrong)[0]
        raise ValueError(f"{feature(int(position))} holds {float(codes[row, position])!r} in row {row}, "
                         f"which dtype {dtype} cannot hold; use a float dtype")
    return result
