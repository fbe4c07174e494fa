"""Codes for new tables with the maps an encoder has learned.

An index over an encoder's learned texts is built once from its pickled state, by
kodara's own reader of that layout (``kodara_tools._native.LearnedIndex``). Coding a
table then reads its cells with kodara's own readers, exactly as ``encode`` reads
them, and finds each text of a learned column with one probe of the index: nothing
is learned and nothing sorted. Numbers in a learned column are found as the texts
that encode writes for numbers above a column's first text (1.0 as "1").
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, TypeGuard

import numpy as np
import pandas as pd

import kodara

from . import _native
from ._layout import read_state, write_state
from ._tables import Kind, encode_reads_labels, read_table
from ._texts import NUMBER_KINDS as _NUMBER_KINDS, object_array, state_of, texts_of_state

# The order in which the cells of a table are read, which code in its cells (float(),
# str()) sees, stays the order of the reading that the index replaced: where each column
# was read from an array of its own cells, the columns not learned as text first, then
# the learned ones, those of many texts first, then the others in groups of similar
# numbers of texts. These are that reading's figures: a column joined a group while the
# padding stayed below this share of the group's cells, and a column whose learned texts
# outnumbered the table's rows this many times over came first.
_MOST_PADDING = 0.25
_LOOKUP_ABOVE = 2


class LearnedCodes:
    """The learned texts of one encoder by column position, indexed for coding tables.

    Build it once and apply it to many tables: the index over the texts is built on the
    first use and kept; ``transform`` builds one per call.
    """

    def __init__(self, texts: Mapping[int, np.ndarray | Sequence[str]], *, copy: bool = True):
        """``copy=False`` keeps object arrays as given: for arrays that nothing else changes."""
        self._texts: dict[int, np.ndarray] | None = {
            position: column if not copy and _object_vector(column) else object_array(column)
            for position, column in texts.items()}
        self._state: bytes | None = None
        self._index: _native.LearnedIndex | None = None  # made on first use

    @property
    def texts(self) -> dict[int, np.ndarray]:
        """The learned texts by column position, in code order, as object arrays."""
        if self._texts is None:
            assert self._state is not None
            self._texts = texts_of_state(self._state)
        return self._texts

    def __getstate__(self) -> dict[str, Any]:
        return {"texts": self.texts}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["texts"])  # type: ignore[misc]

    @classmethod
    def of(cls, encoder: kodara.Encoder, *, width: int | None = None,
           texts: Mapping[int, np.ndarray] | None = None) -> LearnedCodes:
        """The encoder's learned texts, indexed at once from its state; ``texts``, when the
        caller has them already as object arrays, are kept as they are. Given the ``width``
        of a table, one too narrow for the learned columns is refused from their positions
        alone, before any text is read."""
        state = state_of(encoder)
        if width is not None:
            _check_learned_within(read_state(state, positions_only=True).positions, width)
        codes = cls.__new__(cls)
        codes._texts = dict(texts) if texts is not None else None
        codes._state = state
        codes._index = _index_of(state)
        return codes

    def apply(self, table: Any, unknown: float = math.nan, *, as_array: bool = False,
              text_before: Iterable[int] = ()) -> Any:
        """``table`` coded as ``encode`` codes it, with these maps; ``unknown`` for new texts.

        With ``as_array`` the codes come as a float64 array for a DataFrame too, and its
        labels are not read. The learned columns ``text_before`` are read as if a text
        stood above the table's first row: their numbers by ``str()`` (1.0 as "1.0")."""
        unknown = _number(unknown)
        index = self._learned_index()
        order, checked_after = _reading_order(table, dict(zip(index.positions, index.sizes))) or (None, 0)
        return index.code(table, unknown, order, checked_after, not as_array, list(text_before))

    def _learned_index(self) -> _native.LearnedIndex:
        if self._index is None:
            self._index = _index_of(write_state({position: texts.tolist() for position, texts in self.texts.items()}))
        return self._index


def _index_of(state: bytes) -> _native.LearnedIndex:
    try:
        return _native.LearnedIndex(state)
    except ValueError:
        read_state(state)  # the layout's own account of what is wrong, where it gives one
        raise


def transform(encoder: kodara.Encoder, table: Any, *, unknown: float = math.nan) -> Any:
    """Codes for ``table`` with the maps ``encoder`` has learned; ``encoder`` is not changed.

    Columns are matched by position: an encoder keeps no column labels, so the texts
    of a table's column j are looked up in what the encoder learned for column j,
    whatever the labels say. To have labels checked, fit
    :class:`kodara_tools.sklearn.KodaraEncoder` instead.

    Parameters
    ----------
    encoder : kodara.Encoder
        A fitted encoder (one that learned nothing codes nothing: numbers pass).
    table : numpy.ndarray, pandas.DataFrame, pandas.Series, polars.DataFrame, pyarrow.Table or pyarrow.RecordBatch
        Read as ``encode`` reads it: an array of 2 dimensions or a DataFrame by
        ``encode``'s own rules, a Series as its one-column frame, Arrow data as its
        ``to_pandas()`` with pandas' defaults (text kept in Arrow is read in place), a
        polars frame as its Arrow table. Labels may be any hashable values.
    unknown : float, default NaN
        The code of a text that the encoder did not learn in its column.

    Returns
    -------
    numpy.ndarray, pandas.DataFrame, pandas.Series, polars.DataFrame, pyarrow.Table or pyarrow.RecordBatch
        The codes, float64, in the kind of ``table``: for a DataFrame with a default
        index, its labels as ``encode`` writes them (str and integer labels as texts)
        or, for labels ``encode`` cannot read (a MultiIndex, floats, a mix), its own.
        In a column learned as text a learned text gets its code, a missing-value
        marker NaN, any other text ``unknown``. A learned column whose cells are all
        numbers is coded as if they stood above the column's first text: 1.0 as "1".

    Raises
    ------
    TypeError
        For a table of another type (a Dask collection: code it with
        ``kodara_tools.dask.transform``) or an ``encoder`` that is no ``kodara.Encoder``.
    ValueError
        For a 1-D array (``reshape(-1, 1)`` makes it one column), a table narrower
        than the learned columns, or text in a column not learned as text.

    Examples
    --------
    >>> import pandas as pd, kodara, kodara_tools
    >>> encoder = kodara.Encoder()
    >>> _ = encoder.encode(pd.DataFrame({"city": ["Oslo", "Lima"], "n": [1.0, 2.0]}))
    >>> kodara_tools.transform(encoder, pd.DataFrame({"city": ["Lima", "Rome"], "n": [3.0, 4.0]}), unknown=-1)
       city    n
    0   0.0  3.0
    1  -1.0  4.0
    >>> kodara_tools.transform(encoder, pd.Series(["Oslo", "nan"]))
    0    1.0
    1    NaN
    dtype: float64
    """
    unknown = _number(unknown)
    read = read_table(table)
    codes = LearnedCodes.of(encoder, width=read.width)
    if read.kind is Kind.FRAME and encode_reads_labels(read.cells):
        return codes.apply(read.cells, unknown)  # the frame encode itself would build
    return read.codes_as_given(codes.apply(read.cells, unknown, as_array=True))


def _number(unknown: Any) -> float:
    if isinstance(unknown, (str, bytes)):
        raise TypeError(f"unknown must be a number, not {type(unknown).__name__}")
    try:
        return float(unknown)
    except (TypeError, ValueError):
        raise TypeError(f"unknown must be a number, not {type(unknown).__name__}") from None
    except OverflowError:
        if type(unknown) is int:
            raise ValueError(f"unknown is too large for a float64: an int of {unknown.bit_length()} bits") from None
        raise


def _check_learned_within(learned: Iterable[int], width: int) -> None:
    beyond = [position for position in learned if position >= width]
    if beyond:
        raise ValueError(f"the table has {width} columns, but the encoder learned column {min(beyond)} as text")


def _separable(table: Any) -> bool:
    """Whether the reading that the index replaced read each column of ``table`` on its own.

    It did for a DataFrame whose every column has a NumPy number dtype, object or a pandas
    string dtype, and for an array of a number, object or 'U' dtype; any other table it
    read whole, in ascending order of its columns.
    """
    if isinstance(table, pd.DataFrame):
        return type(table).__name__ == "DataFrame" and all(
            isinstance(dtype, pd.StringDtype)
            or (isinstance(dtype, np.dtype) and (dtype.kind in _NUMBER_KINDS or dtype == object))
            for dtype in table.dtypes)
    return (isinstance(table, np.ndarray) and type(table).__name__ in ("ndarray", "memmap")
            and table.ndim == 2 and (table.dtype.kind in _NUMBER_KINDS or table.dtype.kind in "OU"))


def _groups(positions: list[int], depths: Mapping[int, int], rows: int) -> list[list[int]]:
    """The learned columns in the groups that the reading the index replaced read them in,
    groups of similar depth (texts and a marker) together, in ascending depth."""
    groups: list[list[int]] = []
    padding = 0  # of the last group, with every member padded to the deepest so far
    for position in sorted(positions, key=lambda position: depths[position]):
        depth = depths[position]
        if groups:
            group = groups[-1]
            grown = padding + len(group) * (depth - depths[group[-1]])
            if grown <= _MOST_PADDING * (len(group) + 1) * (rows + depth):
                group.append(position)
                padding = grown
                continue
        groups.append([position])
        padding = 0
    return [sorted(group) for group in groups]


def _object_vector(texts: object) -> TypeGuard[np.ndarray]:
    return isinstance(texts, np.ndarray) and texts.dtype == object and texts.ndim == 1


def _reading_order(table: Any, sizes: Mapping[int, int]) -> tuple[list[int], int] | None:
    """The order in which the columns of ``table`` are read (see ``_MOST_PADDING``) and how
    many of them come before the columns not learned as text are checked to hold none;
    None for ascending positions, with the checks after the whole table is read."""
    if not _separable(table):
        return None
    rows, width = table.shape
    kinds = [dtype.kind if isinstance(dtype, np.dtype) else "O" for dtype in table.dtypes] \
        if isinstance(table, pd.DataFrame) else [table.dtype.kind] * width
    depths = {position: size + 1 for position, size in sizes.items() if position < width}  # texts and a marker
    others = [position for position in range(width) if position not in depths and kinds[position] not in _NUMBER_KINDS]
    numbers = [position for position in range(width) if position not in depths and kinds[position] in _NUMBER_KINDS]
    first = [position for position in sorted(depths) if depths[position] > _LOOKUP_ABOVE * max(rows, 1)]
    grouped = _groups([position for position in sorted(depths) if position not in first], depths, rows)
    return [*others, *first, *itertools.chain.from_iterable(grouped), *numbers], len(others)
