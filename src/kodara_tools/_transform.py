"""Codes for new tables with the maps an encoder has learned.

A learned text column of the new table is coded by one ``encode`` of its own cells
followed by the learned texts and a missing-value marker: the new cells are read
exactly as ``encode`` reads them (numbers above the column's first text included,
since the learned texts come after them), and the codes that the learned texts get
in that encode tell which new codes stand for which learned ones. The marker makes
the column text even when nothing was learned beside markers.

That needs the column's cells on their own, as ``encode`` would read them from the
whole table. Where a table's columns are not plainly separable (a DataFrame with
columns that pandas would turn into other objects in ``values``, an array of dates),
the table is encoded whole instead, and its new codes are matched with the learned
texts by the texts themselves.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np
import pandas as pd

import kodara

from ._texts import code_counts, texts_in_code_order, text_positions

_MARKER = "nan"
# Array kinds whose cells encode reads the same from the array and from astype(object).
_NUMBER_KINDS = frozenset("biuf")


class LearnedCodes:
    """The learned texts of one encoder by column position, in code order, ready to code tables.

    Build it once and apply it to many tables; ``transform`` builds one per call.
    """

    def __init__(self, texts: Mapping[int, np.ndarray | list[str]]):
        self.texts = {position: _object_array(column) for position, column in texts.items()}
        self._appended = {position: np.concatenate([column, np.array([_MARKER], dtype=object)])
                          for position, column in self.texts.items()}

    @classmethod
    def of(cls, encoder: kodara.Encoder) -> "LearnedCodes":
        return cls(texts_in_code_order(encoder, code_counts(encoder, text_positions(encoder))))

    def apply(self, table, unknown: float = math.nan):
        """``table`` coded as ``encode`` codes it, with these maps; ``unknown`` for new texts."""
        unknown = _number(unknown)
        if isinstance(table, pd.DataFrame) and type(table).__name__ == "DataFrame":
            columns = _frame_columns(table)
        elif isinstance(table, np.ndarray) and type(table).__name__ in ("ndarray", "memmap") and table.ndim == 2:
            columns = _array_columns(table)
        else:
            columns = None
        if columns is None:
            return self._apply_whole(table, unknown)
        return self._apply_by_column(table, columns, unknown)

    def _apply_by_column(self, table, columns: list[np.ndarray], unknown: float):
        width = len(columns)
        _check_learned_within(self.texts, width)
        rows = table.shape[0]
        learned = sorted(self.texts)
        others = [position for position in range(width) if position not in self.texts]
        grid = np.empty((rows, width), dtype=np.float64, order="F")
        if others:
            result, fresh_positions = kodara.Encoder().encode(_select(table, others))
            if fresh_positions:
                raise _unlearned_text(others[fresh_positions[0]])
            grid[:, others] = np.asarray(result, dtype=np.float64)
        if learned:
            grid[:, learned] = self._learned_codes([columns[position] for position in learned], learned, unknown)
        if isinstance(table, pd.DataFrame):
            return pd.DataFrame(grid, columns=_labels(table), copy=False)
        return grid

    def _learned_codes(self, columns: list[np.ndarray], learned: list[int], unknown: float) -> np.ndarray:
        """The learned codes of these columns' cells, from one encode of the cells and the learned texts."""
        rows = len(columns[0])
        appended = [self._appended[position] for position in learned]
        depth = max(len(texts) for texts in appended)
        if all(column.dtype.kind == "U" for column in columns):
            chars = max(max(column.dtype.itemsize // 4 for column in columns), *map(_widest, appended))
            cells = np.empty((rows + depth, len(columns)), dtype=f"<U{chars}")
        else:
            cells = np.empty((rows + depth, len(columns)), dtype=object)
        for j, (column, texts) in enumerate(zip(columns, appended)):
            cells[:rows, j] = column
            cells[rows:rows + len(texts), j] = texts
            cells[rows + len(texts):, j] = _MARKER
        codes, _ = kodara.Encoder().encode(cells)
        out = np.empty((rows, len(columns)), dtype=np.float64, order="F")
        for j, texts in enumerate(appended):
            out[:, j] = _relabel(codes[:rows, j], codes[rows:rows + len(texts) - 1, j], unknown)
        return out

    def _apply_whole(self, table, unknown: float):
        fresh = kodara.Encoder()
        result, fresh_positions = fresh.encode(table)
        grid = result.to_numpy(dtype=np.float64, copy=True) if isinstance(result, pd.DataFrame) else result
        _check_learned_within(self.texts, grid.shape[1])
        fresh_text = set(fresh_positions or ())
        unlearned = sorted(fresh_text - self.texts.keys())
        if unlearned:
            raise _unlearned_text(unlearned[0])
        fresh_texts = texts_in_code_order(fresh, _counts_from_codes(grid, fresh_text))
        for position, appended in self._appended.items():
            column = grid[:, position]
            if position in fresh_text:
                _recode_by_texts(column, self.texts[position], fresh_texts[position], unknown)
            else:
                column[:] = self._learned_codes([column], [position], unknown)[:, 0]
        if isinstance(result, pd.DataFrame):
            return pd.DataFrame(grid, columns=result.columns, copy=False)
        return grid


def transform(encoder: kodara.Encoder, table, *, unknown: float = math.nan):
    """Codes for ``table`` with the maps ``encoder`` has learned; ``encoder`` is not changed.

    ``table`` is read as ``encode`` reads it, and the result is of the kind that
    ``encode`` returns first: a float64 ndarray for an ndarray, a float64 DataFrame
    (labels as texts, default index) for a DataFrame. In a column learned as text, a
    text the encoder has learned gets its code, a missing-value marker NaN, and any
    other text ``unknown``. A learned column whose cells in ``table`` are all numbers
    is coded as if they stood above the column's first text: 1.0 as the text "1".
    A column that holds text in ``table`` but was not learned as text is a ValueError.
    """
    return LearnedCodes.of(encoder).apply(table, unknown)


def _number(unknown) -> float:
    if isinstance(unknown, (str, bytes)):
        raise TypeError(f"unknown must be a number, not {type(unknown).__name__}")
    try:
        return float(unknown)
    except (TypeError, ValueError):
        raise TypeError(f"unknown must be a number, not {type(unknown).__name__}") from None


def _object_array(texts) -> np.ndarray:
    array = np.empty(len(texts), dtype=object)
    array[:] = list(texts) if not isinstance(texts, np.ndarray) else texts
    return array


def _check_learned_within(learned: Mapping[int, object], width: int) -> None:
    beyond = [position for position in learned if position >= width]
    if beyond:
        raise ValueError(f"the table has {width} columns, but the encoder learned column {min(beyond)} as text")


def _unlearned_text(position: int) -> ValueError:
    return ValueError(f"column {position} holds text, but the encoder did not learn it as a text column")


def _frame_columns(frame: pd.DataFrame) -> list[np.ndarray] | None:
    """The frame's columns as the arrays whose cells encode reads, when each can be read alone."""
    columns = []
    for position in range(frame.shape[1]):
        series = frame.iloc[:, position]
        dtype = series.dtype
        if isinstance(dtype, pd.StringDtype):
            array = series.to_numpy()
        elif isinstance(dtype, np.dtype) and (dtype.kind in _NUMBER_KINDS or dtype == object):
            array = series.to_numpy()
        else:
            return None
        if not isinstance(array, np.ndarray) or array.ndim != 1:
            return None
        columns.append(array)
    return columns


def _array_columns(array: np.ndarray) -> list[np.ndarray] | None:
    if array.dtype.kind not in _NUMBER_KINDS and array.dtype.kind not in "OU":
        return None
    return [array[:, position] for position in range(array.shape[1])]


def _select(table, positions: list[int]):
    if isinstance(table, pd.DataFrame):
        return table.iloc[:, positions]
    return np.asarray(table)[:, positions]


def _labels(table: pd.DataFrame) -> list[str]:
    """The table's labels as encode writes them."""
    return list(kodara.Encoder().encode(table.iloc[:0])[0].columns)


def _relabel(own: np.ndarray, learned_codes: np.ndarray, unknown: float) -> np.ndarray:
    """``own`` codes turned into learned ones: ``learned_codes[n]`` is the own code of learned code n."""
    lookup = np.full(int(np.nanmax(own, initial=-1.0)) + 1, unknown, dtype=np.float64)
    present = learned_codes < len(lookup)
    lookup[learned_codes[present].astype(np.intp)] = np.arange(len(learned_codes), dtype=np.float64)[present]
    out = np.full(len(own), np.nan)
    coded = ~np.isnan(own)
    out[coded] = lookup[own[coded].astype(np.intp)]
    return out


def _widest(texts: np.ndarray) -> int:
    return max((len(text) for text in texts.tolist()), default=1)


def _counts_from_codes(grid: np.ndarray, positions: set[int]) -> dict[int, int]:
    """A fresh encoder's code count per text column: its largest code plus one."""
    return {position: int(np.nanmax(grid[:, position], initial=-1.0)) + 1 for position in positions}


def _recode_by_texts(column: np.ndarray, learned: np.ndarray, fresh: np.ndarray, unknown: float) -> None:
    codes = dict(zip(learned.tolist(), range(len(learned))))
    lookup = np.fromiter(map(lambda text: codes.get(text, unknown), fresh.tolist()), dtype=np.float64, count=len(fresh))
    coded = ~np.isnan(column)
    column[coded] = lookup[column[coded].astype(np.intp)]
