"""Codes for new tables with the maps an encoder has learned.

A learned text column of the new table is coded by one ``encode`` of its own cells
followed by the learned texts and a missing-value marker: the new cells are read
exactly as ``encode`` reads them (numbers above the column's first text included,
since the learned texts come after them), and the codes that the learned texts get
in that encode tell which new codes stand for which learned ones. The marker makes
the column text even when nothing was learned beside markers.

That needs the column's cells on their own, as ``encode`` would read them from the
whole table. Where a table's columns are not plainly separable (a DataFrame with
columns that pandas turns into other objects in ``values``, an array of dates), the
table is encoded whole instead, and its new codes are matched with the learned texts
by the texts themselves.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

import kodara

from ._layout import read_state
from ._texts import MARKER as _MARKER, NUMBER_KINDS as _NUMBER_KINDS, fitted_texts, object_array, state_of, \
    texts_of_state

# Columns coded in one encode are padded to the same length with markers; a column joins
# a group while the padding stays below this share of the group's cells.
_MOST_PADDING = 0.25
# A column whose learned texts outnumber the table's rows this many times over is coded by
# looking its own texts up instead: encoding all the learned texts would cost more.
_LOOKUP_ABOVE = 2


class LearnedCodes:
    """The learned texts of one encoder by column position, in code order, ready to code tables.

    Build it once and apply it to many tables; ``transform`` builds one per call.
    """

    def __init__(self, texts: Mapping[int, np.ndarray | Sequence[str]], *, copy: bool = True):
        """``copy=False`` keeps object arrays as given: for arrays that nothing else changes."""
        self.texts = {position: column if not copy and _object_vector(column) else object_array(column)
                      for position, column in texts.items()}
        self._codes: dict[int, dict[str, int]] = {}  # made on first use

    def codes_of(self, position: int) -> dict[str, int]:
        """Column ``position``'s learned texts with their codes."""
        codes = self._codes.get(position)
        if codes is None:
            texts = self.texts[position].tolist()
            codes = self._codes[position] = dict(zip(texts, range(len(texts))))
        return codes

    def __getstate__(self) -> dict[str, Any]:
        return {"texts": self.texts}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["texts"])  # type: ignore[misc]

    @classmethod
    def of(cls, encoder: kodara.Encoder, *, width: int | None = None) -> LearnedCodes:
        """The encoder's learned texts; given the ``width`` of a table, one too narrow for the
        learned columns is refused from their positions alone, before any text is read."""
        state = state_of(encoder)
        if width is not None:
            _check_learned_within(read_state(state, positions_only=True).positions, width)
        return cls(texts_of_state(state), copy=False)

    def apply(self, table: Any, unknown: float = math.nan) -> Any:
        """``table`` coded as ``encode`` codes it, with these maps; ``unknown`` for new texts."""
        unknown = _number(unknown)
        if _separable(table):
            return self._apply_by_column(table, unknown)
        return self._apply_whole(table, unknown)

    def _apply_by_column(self, table: np.ndarray | pd.DataFrame, unknown: float) -> Any:
        rows, width = table.shape
        _check_learned_within(self.texts, width)
        labels = _labels(table) if isinstance(table, pd.DataFrame) else None
        columns = _columns(table)
        grid = np.empty((rows, width), dtype=np.float64, order="F")
        numbers = [position for position in range(width)
                   if position not in self.texts and columns[position].dtype.kind in _NUMBER_KINDS]
        for position in numbers:
            # what encode makes of a column of a number dtype: its values as float64
            grid[:, position] = columns[position]
        others = [position for position in range(width)
                  if position not in self.texts and columns[position].dtype.kind not in _NUMBER_KINDS]
        if others:
            result, fresh_positions = kodara.Encoder().encode(_select(table, others))
            if fresh_positions:
                raise _unlearned_text(others[fresh_positions[0]])
            grid[:, others] = np.asarray(result, dtype=np.float64)
        # a column's learned texts and the marker after them
        depths = {position: len(texts) + 1 for position, texts in self.texts.items()}
        looked_up = [position for position in sorted(self.texts) if depths[position] > _LOOKUP_ABOVE * max(rows, 1)]
        if looked_up:
            grid[:, looked_up] = self._looked_up_codes([columns[position] for position in looked_up], looked_up,
                                                       unknown)
        encoded = [position for position in sorted(self.texts) if position not in looked_up]
        for group in _groups(encoded, depths, rows):
            grid[:, group] = self._learned_codes([columns[position] for position in group], group, unknown)
        if labels is not None:
            return pd.DataFrame(grid, columns=labels, copy=False)
        return grid

    def _learned_codes(self, columns: list[np.ndarray], positions: list[int], unknown: float) -> np.ndarray:
        """The learned codes of these columns' cells, from one encode of the cells and the learned texts."""
        rows = len(columns[0])
        learned = [self.texts[position] for position in positions]
        depth = max(len(texts) for texts in learned) + 1  # at least one marker below each column
        cells = _cells(columns, rows + depth, [*learned, [_MARKER]])
        for j, (column, texts) in enumerate(zip(columns, learned)):
            cells[:rows, j] = column
            cells[rows:rows + len(texts), j] = texts
            cells[rows + len(texts):, j] = _MARKER
        codes, _ = kodara.Encoder().encode(cells)
        out = np.empty((rows, len(columns)), dtype=np.float64, order="F")
        for j, texts in enumerate(learned):
            out[:, j] = _relabel(codes[:rows, j], codes[rows:rows + len(texts), j], unknown)
        return out

    def _looked_up_codes(self, columns: list[np.ndarray], positions: list[int], unknown: float) -> np.ndarray:
        """The learned codes of these columns' cells, by looking up the texts of their own encode."""
        rows = len(columns[0])
        cells = _cells(columns, rows + 1, [_MARKER])
        for j, column in enumerate(columns):
            cells[:rows, j] = column
            cells[rows, j] = _MARKER
        fresh = kodara.Encoder()
        codes, fresh_positions = fresh.encode(cells)
        fresh_texts = fitted_texts(fresh, codes, fresh_positions)
        codes = codes[:rows]
        out = np.empty((rows, len(columns)), dtype=np.float64, order="F")
        for j, position in enumerate(positions):
            out[:, j] = codes[:, j]
            _recode_by_texts(out[:, j], self.codes_of(position), fresh_texts[j], unknown)
        return out

    def _apply_whole(self, table: Any, unknown: float) -> Any:
        fresh = kodara.Encoder()
        result, fresh_positions = fresh.encode(table)
        grid = result.to_numpy(dtype=np.float64, copy=True) if isinstance(result, pd.DataFrame) else result
        _check_learned_within(self.texts, grid.shape[1])
        fresh_text = set(fresh_positions or ())
        unlearned = sorted(fresh_text - self.texts.keys())
        if unlearned:
            raise _unlearned_text(unlearned[0])
        fresh_texts = fitted_texts(fresh, grid, fresh_text)
        for position in self.texts:
            column = grid[:, position]
            if position in fresh_text:
                _recode_by_texts(column, self.codes_of(position), fresh_texts[position], unknown)
            else:
                column[:] = self._learned_codes([column], [position], unknown)[:, 0]
        if isinstance(result, pd.DataFrame):
            return pd.DataFrame(grid, columns=result.columns, copy=False)
        return grid


def transform(encoder: kodara.Encoder, table: Any, *, unknown: float = math.nan) -> Any:
    """Codes for ``table`` with the maps ``encoder`` has learned; ``encoder`` is not changed.

    ``table`` is read as ``encode`` reads it, and the result is of the kind that
    ``encode`` returns first: a float64 ndarray for an ndarray, a float64 DataFrame
    (labels as texts, default index) for a DataFrame. In a column learned as text, a
    text the encoder has learned gets its code, a missing-value marker NaN, and any
    other text ``unknown``. A learned column whose cells in ``table`` are all numbers
    is coded as if they stood above the column's first text: 1.0 as the text "1".
    A column that holds text in ``table`` but was not learned as text is a ValueError.
    """
    unknown = _number(unknown)
    return LearnedCodes.of(encoder, width=_known_width(table)).apply(table, unknown)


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


def _known_width(table: Any) -> int | None:
    """The number of columns of ``table`` as encode reads it, where that is known before reading it."""
    if isinstance(table, pd.DataFrame) or (isinstance(table, np.ndarray) and table.ndim == 2):
        return int(table.shape[1])
    return None


def _check_learned_within(learned: Iterable[int], width: int) -> None:
    beyond = [position for position in learned if position >= width]
    if beyond:
        raise ValueError(f"the table has {width} columns, but the encoder learned column {min(beyond)} as text")


def _unlearned_text(position: int) -> ValueError:
    return ValueError(f"column {position} holds text, but the encoder did not learn it as a text column")


def _separable(table: Any) -> bool:
    """Whether encode reads each column of ``table`` from an array of its own cells.

    A DataFrame is, when every column has a NumPy number dtype, object or a pandas
    string dtype (each read through ``to_numpy()``); otherwise encode reads the frame's
    ``values``, whose cells depend on all columns together. An array is, for number,
    object and 'U' dtypes, whose cells read the same from a column copied into an
    object array.
    """
    if isinstance(table, pd.DataFrame):
        return type(table).__name__ == "DataFrame" and all(
            isinstance(dtype, pd.StringDtype)
            or (isinstance(dtype, np.dtype) and (dtype.kind in _NUMBER_KINDS or dtype == object))
            for dtype in table.dtypes)
    return (isinstance(table, np.ndarray) and type(table).__name__ in ("ndarray", "memmap")
            and table.ndim == 2 and (table.dtype.kind in _NUMBER_KINDS or table.dtype.kind in "OU"))


def _columns(table: np.ndarray | pd.DataFrame) -> list[np.ndarray]:
    """The arrays whose cells encode reads, column by column."""
    if isinstance(table, pd.DataFrame):
        return [series.to_numpy() for _, series in table.items()]
    array = np.asarray(table)
    return [array[:, position] for position in range(array.shape[1])]


def _select(table: np.ndarray | pd.DataFrame, positions: list[int]) -> np.ndarray | pd.DataFrame:
    if isinstance(table, pd.DataFrame):
        return table.iloc[:, positions]
    return np.asarray(table)[:, positions]


def _labels(table: pd.DataFrame) -> list[str]:
    """The table's labels as encode writes them: str labels as they are, others by encode itself."""
    labels = table.columns.tolist()
    if all(type(label) is str for label in labels):
        return labels
    return list(kodara.Encoder().encode(table.iloc[:0])[0].columns)


def _groups(positions: list[int], depths: Mapping[int, int], rows: int) -> list[list[int]]:
    """The learned columns in groups coded by one encode each, little padding in any group.

    One encode fits its columns in parallel, but pads them all to the deepest one's
    length; columns of similar depth go together.
    """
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


def _relabel(own: np.ndarray, learned_codes: np.ndarray, unknown: float) -> np.ndarray:
    """``own`` codes turned into learned ones: ``learned_codes[n]`` is the own code of learned code n."""
    count = int(np.nanmax(own, initial=-1.0)) + 1
    lookup = np.full(count + 1, unknown, dtype=np.float64)
    present = learned_codes < count
    lookup[learned_codes[present].astype(np.intp)] = np.arange(len(learned_codes), dtype=np.float64)[present]
    lookup[count] = np.nan  # where NaN cells look
    return lookup.take(np.nan_to_num(own, nan=count).astype(np.intp))


def _object_vector(texts: object) -> bool:
    return isinstance(texts, np.ndarray) and texts.dtype == object and texts.ndim == 1


def _widest(texts: Sequence[str] | np.ndarray) -> int:
    return max((len(text) for text in (texts.tolist() if isinstance(texts, np.ndarray) else texts)), default=1)


def _cells(columns: list[np.ndarray], rows: int, texts: Sequence[Sequence[str]]) -> np.ndarray:
    """Room for the columns' cells and texts after them: 'U' when every column is, else object."""
    if all(column.dtype.kind == "U" for column in columns):
        chars = max(max(column.dtype.itemsize // 4 for column in columns), *map(_widest, texts))
        return np.empty((rows, len(columns)), dtype=f"<U{chars}")
    return np.empty((rows, len(columns)), dtype=object)


def _recode_by_texts(column: np.ndarray, codes: dict[str, int], fresh: np.ndarray, unknown: float) -> None:
    """Replaces each fresh code in ``column`` by the learned code of its text; NaN stays NaN."""
    lookup = np.fromiter((codes.get(text, unknown) for text in fresh.tolist()), dtype=np.float64, count=len(fresh))
    coded = ~np.isnan(column)
    column[coded] = lookup[column[coded].astype(np.intp)]
