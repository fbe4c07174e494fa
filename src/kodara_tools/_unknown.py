"""The texts of a table that a fitted encoder has not learned: found, reported and raised."""

from __future__ import annotations

import math
from collections.abc import Callable, Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

import kodara

from ._partial import partial_fit
from ._tables import read_table
from ._texts import text_positions
from ._transform import LearnedCodes, transform

# Learned codes are never negative and markers come out as NaN, so in a table coded with
# this value for unseen texts it stands for them alone.
UNSEEN = -1.0
# How many distinct unseen texts a report or an error shows per column.
EXAMPLES = 10


@dataclass(frozen=True, slots=True)
class UnknownTexts:
    """The unseen texts of one column: how many cells hold one, and the first distinct ones.

    ``kodara_tools.unknown_texts`` gives one per column that holds unseen texts.

    Attributes
    ----------
    count : int
        The number of cells that hold a text not learned in this column.
    examples : list of str
        Up to ten distinct unseen texts, in the order of the rows they first stand in.

    Examples
    --------
    >>> from kodara_tools import UnknownTexts
    >>> found = UnknownTexts(count=3, examples=["Rome", "Baku"])
    >>> f"{found.count} cells, such as {', '.join(found.examples)}"
    '3 cells, such as Rome, Baku'
    """

    count: int
    examples: list[str]


class UnknownCategoryError(ValueError):
    """A table holds texts that the encoder did not learn, in the columns it names.

    Raised by ``KodaraEncoder`` with ``handle_unknown="error"``: by ``transform`` for a text
    not seen in ``fit``, and by ``fit`` for a text outside given ``categories``. It is a
    ``ValueError``, so code written for scikit-learn's encoders catches it as before.

    Attributes
    ----------
    unknown : dict
        For each column holding unseen texts, an ``UnknownTexts`` (``count``, ``examples``),
        keyed as ``kodara_tools.unknown_texts`` keys it: by feature name where the estimator
        has ``feature_names_in_``, by column position otherwise.
    during : str
        ``"fit"`` or ``"transform"``.

    Examples
    --------
    >>> import pandas as pd
    >>> import kodara_tools
    >>> from kodara_tools.sklearn import KodaraEncoder
    >>> encoder = KodaraEncoder().fit(pd.DataFrame({"city": ["Oslo", "Lima"]}))
    >>> try:
    ...     encoder.transform(pd.DataFrame({"city": ["Rome", "Oslo", "Rome"]}))
    ... except kodara_tools.UnknownCategoryError as error:
    ...     print(error.unknown)
    {'city': UnknownTexts(count=2, examples=['Rome'])}
    """

    def __init__(self, unknown: Mapping[Hashable, UnknownTexts], during: str, names: Mapping[Hashable, str],
                 advice: str = "") -> None:
        self.unknown = dict(unknown)
        self.during = during
        columns = "; ".join(f"{names[key]}: {_cells(found.count)}, such as {found.examples!r}"
                            for key, found in self.unknown.items())
        super().__init__(f"Found unknown categories during {during} in {columns}{advice}")

    def __reduce__(self) -> tuple[Any, ...]:
        # rebuilt from its message, as a ValueError would be, keeping its report
        return _rebuilt_error, (str(self), self.unknown, self.during)


def _rebuilt_error(message: str, unknown: dict[Hashable, UnknownTexts], during: str) -> UnknownCategoryError:
    error = UnknownCategoryError.__new__(UnknownCategoryError)
    ValueError.__init__(error, message)
    error.unknown, error.during = unknown, during
    return error


def _cells(count: int) -> str:
    return "1 cell" if count == 1 else f"{count} cells"


def unseen_texts(table: Any, codes: np.ndarray, positions: Sequence[int],
                 key: Callable[[int], Hashable] = lambda position: position) -> dict[Hashable, UnknownTexts]:
    """The unseen texts of ``table`` in the columns ``positions``, where ``codes`` (a float64
    grid of the table's shape) holds ``UNSEEN`` for them, keyed by ``key(position)``."""
    unseen = {position: rows for position in positions
              if len(rows := np.flatnonzero(codes[:, position] == UNSEEN))}
    if not unseen:
        return {}
    texts, own = _own_codes(table, list(unseen))
    found: dict[Hashable, UnknownTexts] = {}
    for position, rows in unseen.items():
        at = own[rows, position]
        first = pd.unique(at[~np.isnan(at)])[:EXAMPLES]
        found[key(position)] = UnknownTexts(len(rows), [texts[position][int(code)] for code in first])
    return found


def _own_codes(table: Any, positions: list[int]) -> tuple[dict[int, list[str]], np.ndarray]:
    """Each cell's text as encode reads ``table`` (positionally above a column's first text,
    by ``str()`` from it on), as a code into that column's distinct texts: for the text
    columns and the columns ``positions``, where a column of numbers only reads as text,
    as a learned column does."""
    columns = partial_fit(table).columns
    texts = {position: list(column.texts()) for position, column in columns.items()
             if column.has_text or position in positions}
    return texts, LearnedCodes(texts).apply(table, math.nan, as_array=True)


def unknown_texts(encoder: Any, table: Any) -> dict[Hashable, UnknownTexts]:
    """The texts in ``table`` that ``encoder`` has not learned, per column, without coding it.

    Parameters
    ----------
    encoder : kodara.Encoder or kodara_tools.sklearn.KodaraEncoder
        A fitted encoder. A ``kodara.Encoder`` reads ``table`` as ``kodara_tools.transform``
        does, by column position; a ``KodaraEncoder`` checks it as its ``transform`` does
        and counts as unseen what that would code as ``unknown_value`` (with given
        ``categories``, a text outside them).
    table : table
        The table to look at, of a kind that ``kodara_tools.transform`` takes: a 2-D NumPy
        array, a pandas DataFrame or Series, a polars DataFrame, a pyarrow Table or
        RecordBatch. It is not changed.

    Returns
    -------
    dict
        One entry per column that holds unseen texts, none for the others, in column
        order: the key is the column's position, or, for a ``KodaraEncoder`` fitted on a
        frame with labels, the column's label; the value an ``UnknownTexts`` of
        ``count``, the number of cells holding an unseen text, and ``examples``, up to
        ten distinct unseen texts in order of first appearance, as kodara reads the cells
        (a number in a text column is written as encode writes it). Missing-value
        markers ("nan", "NaN", "<NA>") are never unseen. An empty dict: nothing unseen.

    Raises
    ------
    TypeError
        For an encoder or a table of any other kind.
    ValueError
        Where coding ``table`` would raise it for a reason other than unseen texts (for
        instance a column that holds text but was learned as numbers).

    Examples
    --------
    >>> import numpy as np
    >>> import kodara
    >>> import kodara_tools
    >>> encoder = kodara.Encoder()
    >>> _ = encoder.encode(np.array([["Oslo", 1.0], ["Lima", 2.0]], dtype=object))
    >>> kodara_tools.unknown_texts(encoder, np.array([["Rome", 3.0], ["nan", 4.0], ["Rome", 5.0]], dtype=object))
    {0: UnknownTexts(count=2, examples=['Rome'])}
    """
    report = getattr(type(encoder), "_unknown_texts", None)
    if report is not None:
        result: dict[Hashable, UnknownTexts] = report(encoder, table)
        return result
    if not isinstance(encoder, kodara.Encoder):
        raise TypeError(f"expected a kodara.Encoder or a KodaraEncoder, not {type(encoder).__name__}")
    cells = read_table(table).cells
    codes = np.asarray(transform(encoder, cells, unknown=UNSEEN), dtype=np.float64)
    return unseen_texts(cells, codes, text_positions(encoder))
