"""kodara encoders for Dask DataFrames: learned from every partition, applied partition by partition.

``fit`` learns exactly the maps that ``kodara.Encoder().encode`` learns from the whole
frame (``ddf.compute()``: the partitions' cells one after another), without ever
holding the whole frame: each partition is summarised by its distinct texts, and the
summaries are merged in a tree of ``split_every`` at a time. Memory is bounded by the
number of distinct texts, never by the number of rows, and no step keeps a partition
waiting for anything global.

What makes this exact is how ``encode`` reads a column that is text: numbers above the
column's first text are written in their shortest positional form (1.0 -> "1", NaN ->
"NaN") and everything below it by ``str()`` (1.0 -> "1.0"). So a partition's texts
depend on whether the column's first text lies in an earlier partition. Each partition
is summarised by its running union in C++ (what ``partial_fit`` keeps: per column that
may hold text, where its first text lies, the texts from there on and the numbers above
it written both ways), and the summaries are merged, in C++, as ``kodara_tools.merge``
merges pieces. The same reading of a partition also gives its own codes, which
``encode`` keeps (read again as if a text came before, where that differs).

Columns whose dtype is a NumPy number or bool never hold text and cost nothing beyond
being read.
"""

from __future__ import annotations

import hashlib
import math
import operator
import threading
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

import dask
import dask.dataframe as dd

import kodara

from . import _native
from ._layout import read_state
from ._partial import ColumnFit, PartialFit, columns_that_may_hold_text, encoder_with_texts, numeric_dtype, pack, \
    union_of_piece
from ._texts import MARKER, state_of, text_positions
from ._tables import labels_of
from ._transform import LearnedCodes, _index_of, _number

__all__ = ["decode", "encode", "fit", "transform"]

_SPLIT_EVERY = 8
# The code of a text missing from a partition's own index: none ever is, codes are never negative.
_UNLISTED = -1.0


# --- partition summaries and their tree reduction ----------------------------------------

class _OwnCodes:
    """One column of a partition coded on its own: code n stands for ``texts[n]``.

    Kept on the worker between the fit and the codes, as small as it goes: the codes in
    the narrowest unsigned type that holds them, with ``len(texts)`` for a missing cell,
    and the texts packed into one str.
    """

    __slots__ = ("codes", "texts")

    def __init__(self, codes: np.ndarray, texts: list[str]):
        count = len(texts)
        self.codes = np.nan_to_num(codes, nan=count).astype(np.min_scalar_type(count))
        self.texts = pack(texts)

    @classmethod
    def of_reading(cls, codes: np.ndarray, count: int, texts: tuple[str, int] | list[str]) -> _OwnCodes:
        """Codes as the reading gave them: n for the n-th of the ``count`` texts (packed),
        ``count`` for a missing cell."""
        own = cls.__new__(cls)
        own.codes = codes.astype(np.min_scalar_type(count), copy=False)
        own.texts = texts
        return own

    def learned(self, index: _native.LearnedIndex, position: int) -> np.ndarray:
        """These codes as the learned ones of their texts in column ``position``."""
        codes = index.codes_of(position, self.texts)
        if np.isnan(codes).any():
            raise AssertionError("a text was not learned")
        lookup = np.empty(len(codes) + 1, dtype=np.float64)
        lookup[:-1] = codes
        lookup[-1] = math.nan
        return lookup[self.codes]


class _KeptColumn:
    """What a column of a partition may need to be coded as the whole frame's encode codes it.

    ``own``: its cells read as if nothing came before; ``after``: read as if a text came
    before, where that differs (None where its first cell is a text); ``numbers``: the
    cells as encode writes a column that is no text, for a column without text here.
    """

    __slots__ = ("own", "after", "numbers")

    def __init__(self, own: _OwnCodes, after: _OwnCodes | None, numbers: np.ndarray | None):
        self.own = own
        self.after = after
        self.numbers = numbers

    def codes(self, learned: _Learned, position: int, text_before: bool) -> np.ndarray:
        if not learned.has_text(position):
            if self.numbers is None:
                raise AssertionError("a column with text was not learned as text")
            return self.numbers
        coded = self.after if text_before and self.after is not None else self.own
        return coded.learned(learned.index(), position)


class _Kept:
    """A partition's own codes, kept where it was read, so that coding it takes no second read."""

    __slots__ = ("index", "columns")

    def __init__(self, index: pd.Index, columns: dict[int, _KeptColumn | np.ndarray]):
        self.index = index
        self.columns = columns  # a number column is its values as float64


class _Segment:
    """A run of consecutive partitions: what they teach, held in C++ by a running union
    of their rows, and how many rows each has.

    ``positions`` are the columns that may hold text (the union forgets the others);
    the row counts place each partition after or before a column's first text once the
    whole is merged. It travels as the union's bytes.
    """

    __slots__ = ("union", "width", "positions", "sizes")

    def __init__(self, union: _native.RunningUnion, width: int, positions: tuple[int, ...], sizes: tuple[int, ...]):
        self.union = union
        self.width = width
        self.positions = positions
        self.sizes = sizes

    def __reduce__(self) -> tuple[Any, ...]:
        return (_segment_of_bytes, (self.union.to_bytes(), self.width, self.positions, self.sizes))

    @property
    def fit(self) -> PartialFit:
        return PartialFit._of_union(self.union, self.width, None)

    @property
    def columns(self) -> dict[int, ColumnFit]:
        columns = self.fit.columns
        return {position: columns[position] for position in self.positions}


def _segment_of_bytes(data: bytes, width: int, positions: tuple[int, ...], sizes: tuple[int, ...]) -> _Segment:
    return _Segment(_native.RunningUnion.from_bytes(data), width, positions, sizes)


def _summarize(frame: pd.DataFrame, positions: Sequence[int], width: int) -> _Segment:
    """One partition's texts, per column in ``positions``."""
    return _read_partition(frame, positions, width, keep=False)[0]


def _summarize_and_keep(frame: pd.DataFrame, positions: Sequence[int], width: int) -> tuple[_Segment, _Kept]:
    """One partition's texts, and its own codes kept for coding it once the fit is done."""
    segment, kept = _read_partition(frame, positions, width, keep=True)
    assert kept is not None
    return segment, kept


def _read_partition(frame: pd.DataFrame, positions: Sequence[int], width: int, keep: bool
                    ) -> tuple[_Segment, _Kept | None]:
    if frame.shape[1] != width:
        raise ValueError(f"a partition has {frame.shape[1]} columns, but the Dask DataFrame has {width}")
    skipped = sorted(set(range(width)) - set(positions))
    _check_numbers(frame, skipped)
    rows = frame.shape[0]
    positions = tuple(positions)
    if rows == 0:
        return _Segment(_native.RunningUnion(width), width, positions, (0,)), _Kept(frame.index, {}) if keep else None
    # read by kodara's own readers, as encode reads the partition
    union, own = union_of_piece(frame, codes=keep)
    union.forget(skipped)
    segment = _Segment(union, width, positions, (rows,))
    if not keep:
        union.shrink()  # from here on it is only sent and merged
        return segment, None
    as_read = _kept_as_read(frame, union, positions, own, skipped)
    if as_read is None:
        fit = segment.fit
        as_read = _kept(frame, fit, {position: fit.columns[position] for position in positions}, skipped)
    union.shrink()  # from here on it is only sent and merged
    return segment, as_read


def _kept_as_read(frame: pd.DataFrame, union: _native.RunningUnion, positions: Sequence[int],
                  own: dict[int, tuple[np.ndarray, int]], skipped: Sequence[int]) -> _Kept | None:
    """The partition's own codes as its fit's reading gave them, where every column that
    may hold text is text from the partition's first row on (then nothing reads it as if
    a text came before); None elsewhere."""
    if not all(position in own for position in positions):
        return None
    kept = _Kept(frame.index, _number_columns(frame, skipped))
    for position in positions:
        codes, count = own[position]
        kept.columns[position] = _KeptColumn(_OwnCodes.of_reading(codes, count, union.tail_texts(position)),
                                             None, None)
    return kept


def _number_columns(frame: pd.DataFrame, positions: Sequence[int]) -> dict[int, _KeptColumn | np.ndarray]:
    """The columns ``positions`` of numbers, as encode writes them."""
    if not positions:
        return {}
    numbers = LearnedCodes({}).apply(frame.iloc[:, list(positions)], _UNLISTED, as_array=True)
    return {position: np.array(numbers[:, j]) for j, position in enumerate(positions)}


def _kept(frame: pd.DataFrame, fit: PartialFit, columns: dict[int, ColumnFit], skipped: Sequence[int]) -> _Kept:
    """The partition's own codes, read as if nothing came before it and, where that
    differs, as if a text did; for a column without text here, its numbers too."""
    # read as if nothing came before, the partition is coded as its own encoder codes it
    learned = LearnedCodes.of(fit.encoder())
    text = _in_code_order(learned, {position: column.texts() for position, column in fit.columns.items()
                                    if column.has_text}, frame.shape[1])
    own = _checked(learned.apply(frame, _UNLISTED, as_array=True), text)
    kept = _Kept(frame.index, {position: np.array(own[:, position]) for position in skipped})
    without_text = [position for position, column in columns.items() if not column.has_text]
    above = [position for position, column in columns.items() if column.first != 0]
    positional_texts = {position: list(columns[position].texts()) for position in without_text}
    after_texts: dict[int, list[str]] = {}
    for position, column in columns.items() if above else ():
        _, after_text, _ = column
        after_texts[position] = list(after_text)
    positional = _coded(frame, {**text, **positional_texts}) if without_text else own
    after = _coded(frame, after_texts, text_before=list(columns)) if above else None
    for position, column in columns.items():
        reading = _OwnCodes(own[:, position], text[position].tolist()) if column.has_text else \
            _OwnCodes(positional[:, position], positional_texts[position])
        read_after = _OwnCodes(after[:, position], after_texts[position]) \
            if after is not None and column.first != 0 else None
        kept.columns[position] = _KeptColumn(reading, read_after,
                                             None if column.has_text else np.array(own[:, position]))
    return kept


def _in_code_order(learned: LearnedCodes, texts: dict[int, Any], width: int) -> dict[int, np.ndarray]:
    """Each column's learned ``texts`` (in any order) placed by their codes.

    The texts are coded by the index, as a table of them padded with markers, which
    costs a fraction of reading them back from the state; a table much larger than the
    texts (a wide frame of few texts beside many) is not made, the state is read instead."""
    if not texts:
        return {}
    depth = max(len(column) for column in texts.values())
    if depth * width > 4 * sum(len(column) for column in texts.values()) + width:
        return learned.texts
    table = np.zeros((depth, width), dtype=object, order="F")
    listed = {position: list(column) for position, column in texts.items()}
    for position, column in listed.items():
        table[:len(column), position] = column
        table[len(column):, position] = MARKER
    codes = _checked(learned.apply(table, _UNLISTED, as_array=True), listed)
    placed = {}
    for position, column in listed.items():
        in_order = np.empty(len(column), dtype=object)
        in_order[codes[:len(column), position].astype(np.intp)] = column
        placed[position] = in_order
    return placed


def _coded(frame: pd.DataFrame, texts: Mapping[int, np.ndarray | Sequence[str]], text_before: Sequence[int] = ()) -> np.ndarray:
    """``frame`` coded by kodara's readers with code n for ``texts[position][n]``; every
    text it holds in those columns must be among them."""
    return _checked(LearnedCodes(texts).apply(frame, _UNLISTED, as_array=True, text_before=text_before), texts)


def _checked(codes: np.ndarray, texts: Mapping[int, Any]) -> np.ndarray:
    if (codes[:, list(texts)] == _UNLISTED).any():
        raise AssertionError("a text of a partition is missing from what its fit found")
    return codes


def _check_numbers(frame: pd.DataFrame, skipped: Sequence[int]) -> None:
    """The columns left out as numbers must be numbers in this partition too."""
    for position in skipped:
        if not numeric_dtype(frame.dtypes.iloc[position]):
            raise ValueError(f"column {position} has dtype {frame.dtypes.iloc[position]} in a partition, "
                             f"but a number dtype in the Dask DataFrame's meta")


def _combine(segments: Sequence[_Segment]) -> _Segment:
    """Consecutive runs, in order, merged into one."""
    first = segments[0]
    union = _native.RunningUnion(first.width)
    for segment in segments:
        union.merge(segment.union)
    union.shrink()
    return _Segment(union, first.width, first.positions, tuple(size for segment in segments for size in segment.sizes))


def _tree(leaves: list[Any], split_every: int) -> Any:
    """The delayed merge of ``leaves`` (in partition order), ``split_every`` at a time."""
    combine = dask.delayed(_combine, pure=True)
    level = leaves
    while len(level) > 1:
        level = [combine(level[start:start + split_every]) for start in range(0, len(level), split_every)]
    return level[0]


# --- the learned encoder -----------------------------------------------------------------

def _finish(segment: _Segment) -> tuple[tuple[kodara.Encoder, list[int], tuple[frozenset[int], ...]], _Learned]:
    """The encoder of the merged texts, its text positions, and per partition the
    positions that hold text in an earlier partition; and its learned texts."""
    fit = segment.fit
    encoder = fit.encoder()
    firsts = fit.first_texts()
    before = []
    offset = 0
    for size in segment.sizes:
        before.append(frozenset(position for position, first in firsts.items() if first < offset))
        offset += size
    return (encoder, fit.text_columns, tuple(before)), _Learned(state_of(encoder))


def _fitted_encoder(segment: _Segment) -> kodara.Encoder:
    return segment.fit.encoder()


class _Learned:
    """An encoder's learned texts, as the tasks that code partitions share them.

    Each worker gets the encoder's state once per graph, and indexes it in C++ on first
    use; its tasks share the index.
    """

    def __init__(self, state: bytes):
        self.state = state
        self.positions = frozenset(read_state(state, positions_only=True).positions)
        self._index: _native.LearnedIndex | None = None
        self._lock = threading.Lock()

    def __reduce__(self) -> tuple[Any, ...]:
        return (_Learned, (self.state,))

    def has_text(self, position: int) -> bool:
        """Whether column ``position`` was learned as text."""
        return position in self.positions

    def index(self) -> _native.LearnedIndex:
        with self._lock:
            if self._index is None:
                self._index = _index_of(self.state)
            return self._index


def _meta_of(ddf: dd.DataFrame) -> pd.DataFrame:
    meta = getattr(ddf, "_meta", None)
    if not isinstance(meta, pd.DataFrame) or not hasattr(ddf, "to_delayed"):
        kind = type(ddf)
        name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__.split('.')[0]}.{kind.__qualname__}"
        in_memory = ("; a table in memory is coded by kodara.Encoder and the functions of kodara_tools itself"
                     if name.split(".")[0] in ("pandas", "numpy", "polars", "pyarrow") else "")
        raise TypeError(f"expected a Dask DataFrame, not {name}{in_memory}")
    return meta


def _split_every(split_every: int | None) -> int:
    split_every = _SPLIT_EVERY if split_every is None else operator.index(split_every)
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, not {split_every}")
    return split_every


def _leaves(ddf: dd.DataFrame, summarize: Any) -> list[Any]:
    """The delayed ``summarize`` of each partition."""
    meta = _meta_of(ddf)
    positions = columns_that_may_hold_text(meta)
    return [summarize(part, positions, meta.shape[1]) for part in ddf.to_delayed()]


def _fit_graph(ddf: dd.DataFrame, split_every: int) -> Any:
    """The delayed fit: a summary per partition, merged in a tree, then finished."""
    leaves = _leaves(ddf, dask.delayed(_summarize, pure=True))
    return dask.delayed(_fitted_encoder, pure=True)(_tree(leaves, split_every))


def _fit_and_keep_graphs(ddf: dd.DataFrame, split_every: int) -> tuple[Any, Any, list[Any]]:
    """The delayed fit, its learned texts, and each partition's kept codes, from one read of each partition."""
    leaves = _leaves(ddf, dask.delayed(_summarize_and_keep, pure=True, nout=2))
    fitted, learned = dask.delayed(_finish, pure=True, nout=2)(_tree([leaf[0] for leaf in leaves], split_every))
    return fitted, learned, [leaf[1] for leaf in leaves]


def fit(ddf: dd.DataFrame, *, split_every: int | None = None) -> kodara.Encoder:
    """An encoder that has learned what ``kodara.Encoder().encode(ddf.compute())`` learns.

    The same maps and text column positions, from one pass over the partitions; the
    partitions' distinct texts are merged ``split_every`` (default 8) at a time. The
    table is the partitions' cells one after another, as they are, also where pandas'
    concatenation in ``compute()`` would change them (pandas 2 writes None for the NaN
    of a partition whose object cells are all missing).

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        The table, cut into partitions anyhow. An in-memory table goes to
        ``kodara.Encoder().encode`` or ``kodara_tools.fit_batches`` instead.
    split_every : int, optional
        How many partition summaries are merged at a time (at least 2; default 8).

    Returns
    -------
    kodara.Encoder
        The fitted encoder.

    Raises
    ------
    TypeError
        For a ``ddf`` that is no Dask DataFrame.

    Examples
    --------
    >>> import dask, dask.dataframe as dd, pandas as pd
    >>> from kodara_tools import dask as kd
    >>> ddf = dd.from_pandas(pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "nan"], "n": [1.0, 2.0, 3.0, 4.0]}),
    ...                      npartitions=2)
    >>> with dask.config.set(scheduler="synchronous"):
    ...     encoder = kd.fit(ddf)
    >>> import kodara_tools
    >>> kodara_tools.learned_maps(encoder)
    {0: ['Lima', 'Oslo']}
    """
    split_every = _split_every(split_every)
    if not columns_that_may_hold_text(_meta_of(ddf)):
        return encoder_with_texts({})  # number columns only: nothing to read
    (encoder,) = dask.compute(_fit_graph(ddf, split_every))
    return encoder


# --- coding partitions -------------------------------------------------------------------

class _Shared:
    """An encoder, as the partition tasks of one graph share it.

    It holds the encoder's pickled state, taken when the graph is built, and travels as
    those bytes. Where it is unpickled, the encoder is restored from them, and its
    learned texts (which take a read of the whole state to gather) are gathered, once,
    by the first task that needs them; the tasks that run in that process share both.
    """

    def __init__(self, state: bytes):
        self.state = state
        self._encoder: kodara.Encoder | None = None
        self._codes: LearnedCodes | None = None
        self._lock = threading.Lock()

    def __reduce__(self) -> tuple[Any, ...]:
        return (_Shared, (self.state,))

    def _restored(self) -> kodara.Encoder:
        if self._encoder is None:
            encoder = kodara.Encoder()
            encoder.__setstate__(self.state)
            self._encoder = encoder
        return self._encoder

    def encoder(self) -> kodara.Encoder:
        with self._lock:
            return self._restored()

    def learned(self) -> LearnedCodes:
        with self._lock:
            if self._codes is None:
                self._codes = LearnedCodes.of(self._restored())
            return self._codes


def _shared(encoder: kodara.Encoder) -> Any:
    state = state_of(encoder)
    token = hashlib.blake2b(state, digest_size=16)
    return dask.delayed(_Shared(state), name=f"kodara-encoder-{token.hexdigest()}", pure=True)


def _code_partition(frame: pd.DataFrame, shared: _Shared, unknown: float) -> pd.DataFrame:
    codes = shared.learned().apply(frame, unknown)
    codes.index = frame.index
    return codes


def _code_kept(kept: _Kept, learned: _Learned, text_before: frozenset[int], labels: list[str]) -> pd.DataFrame:
    """A partition's codes in the whole frame's encode, from the codes it kept of its own."""
    grid = np.empty((len(kept.index), len(labels)), dtype=np.float64, order="F")
    for position, column in kept.columns.items():
        if isinstance(column, np.ndarray):
            grid[:, position] = column
        else:
            grid[:, position] = column.codes(learned, position, position in text_before)
    return pd.DataFrame(grid, columns=labels, index=kept.index, copy=False)


def _codes_meta(meta: pd.DataFrame) -> pd.DataFrame:
    return pd.DataFrame(np.empty((0, meta.shape[1])), columns=labels_of(meta), index=meta.index[:0])


def _map_codes(ddf: dd.DataFrame, shared: Any, unknown: float) -> dd.DataFrame:
    meta = _meta_of(ddf)
    return ddf.map_partitions(_code_partition, shared, unknown, meta=_codes_meta(meta),
                              align_dataframes=False)


def encode(ddf: dd.DataFrame, *, split_every: int | None = None
           ) -> tuple[dd.DataFrame, list[int], kodara.Encoder]:
    """(codes, text positions, encoder): ``fit`` and the codes of ``ddf``, exactly as
    ``kodara.Encoder().encode(ddf.compute())`` gives them.

    The encoder is fitted at once, in one read of each partition, which also keeps the
    partition's own codes where it was read: one to four bytes per cell in the narrowest
    unsigned type that holds them, and its distinct texts packed into one str per column
    (number columns: their values as float64). The codes are a lazy Dask DataFrame of
    float64, labels as encode writes them, each partition with its index, made from what
    was kept by looking up the learned code of each distinct text: the partitions are not
    read again. What was kept stays in the workers' memory (or spills to disk, where
    they are set to) until the codes DataFrame is dropped.

    Parameters
    ----------
    ddf : dask.dataframe.DataFrame
        The table, cut into partitions anyhow.
    split_every : int, optional
        How many partition summaries are merged at a time (at least 2; default 8).

    Returns
    -------
    tuple of (dask.dataframe.DataFrame, list of int, kodara.Encoder)
        The lazy codes, the positions of the text columns and the fitted encoder.

    Raises
    ------
    TypeError
        For a ``ddf`` that is no Dask DataFrame.

    Examples
    --------
    >>> import dask, dask.dataframe as dd, pandas as pd
    >>> from kodara_tools import dask as kd
    >>> ddf = dd.from_pandas(pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "nan"], "n": [1.0, 2.0, 3.0, 4.0]}),
    ...                      npartitions=2)
    >>> with dask.config.set(scheduler="synchronous"):
    ...     codes, text_columns, encoder = kd.encode(ddf)
    ...     codes["city"].compute().tolist()
    [1.0, 0.0, 1.0, nan]
    >>> text_columns
    [0]
    """
    split_every = _split_every(split_every)
    meta = _meta_of(ddf)
    if not columns_that_may_hold_text(meta):
        encoder = encoder_with_texts({})  # number columns only: nothing to learn
        return _map_codes(ddf, _shared(encoder), math.nan), [], encoder
    fitted, learned, kept = _fit_and_keep_graphs(ddf, split_every)
    *kept, learned, fitted = dask.persist(*kept, learned, fitted)
    encoder, positions, before = fitted.compute()
    del fitted
    labels = labels_of(meta)
    code = dask.delayed(_code_kept, pure=True)
    parts = [code(codes, learned, text_before, labels) for codes, text_before in zip(kept, before)]
    codes = dd.from_delayed(parts, meta=_codes_meta(meta), divisions=ddf.divisions if ddf.known_divisions else None,
                            verify_meta=False)
    return codes, positions, encoder  # type: ignore[return-value]  # a DataFrame meta makes a DataFrame


def transform(encoder: kodara.Encoder, ddf: dd.DataFrame, *, unknown: float = math.nan) -> dd.DataFrame:
    """The codes ``kodara_tools.transform`` gives each partition, as a lazy Dask DataFrame.

    Each partition is read on its own, as a table: in a learned column, numbers before
    the partition's first text are read as standing above the column's first text.
    Columns are matched by position, as in ``kodara_tools.transform``.

    Parameters
    ----------
    encoder : kodara.Encoder
        A fitted encoder, from ``fit`` or any other.
    ddf : dask.dataframe.DataFrame
        The table to code.
    unknown : float, default NaN
        The code of a text that the encoder did not learn in its column.

    Returns
    -------
    dask.dataframe.DataFrame
        The codes, float64, each partition with its index.

    Raises
    ------
    TypeError
        For a ``ddf`` that is no Dask DataFrame or an ``encoder`` that is no ``kodara.Encoder``.

    Examples
    --------
    >>> import dask, dask.dataframe as dd, pandas as pd
    >>> from kodara_tools import dask as kd
    >>> ddf = dd.from_pandas(pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "nan"], "n": [1.0, 2.0, 3.0, 4.0]}),
    ...                      npartitions=2)
    >>> with dask.config.set(scheduler="synchronous"):
    ...     encoder = kd.fit(ddf)
    ...     new = dd.from_pandas(pd.DataFrame({"city": ["Rome", "Lima"], "n": [5.0, 6.0]}), npartitions=1)
    ...     kd.transform(encoder, new, unknown=-1)["city"].compute().tolist()
    [-1.0, 0.0]
    """
    unknown = _number(unknown)
    return _map_codes(ddf, _shared(encoder), unknown)


def _decode_partition(frame: pd.DataFrame, shared: _Shared) -> pd.DataFrame:
    decoded = shared.encoder().decode(frame)
    decoded.index = frame.index
    return decoded


def decode(encoder: kodara.Encoder, ddf: dd.DataFrame) -> dd.DataFrame:
    """``encoder.decode`` of every partition, as a lazy Dask DataFrame; indexes are kept.

    Parameters
    ----------
    encoder : kodara.Encoder
        The encoder whose codes ``ddf`` holds.
    ddf : dask.dataframe.DataFrame
        Codes, as ``encode`` or ``transform`` give them.

    Returns
    -------
    dask.dataframe.DataFrame
        Texts in the learned columns (None for NaN), numbers elsewhere.

    Raises
    ------
    TypeError
        For a ``ddf`` that is no Dask DataFrame or an ``encoder`` that is no ``kodara.Encoder``.

    Examples
    --------
    >>> import dask, dask.dataframe as dd, pandas as pd
    >>> from kodara_tools import dask as kd
    >>> ddf = dd.from_pandas(pd.DataFrame({"city": ["Oslo", "Lima", "Oslo", "nan"], "n": [1.0, 2.0, 3.0, 4.0]}),
    ...                      npartitions=2)
    >>> with dask.config.set(scheduler="synchronous"):
    ...     codes, _, encoder = kd.encode(ddf)
    ...     kd.decode(encoder, codes)["city"].compute().tolist()
    ['Oslo', 'Lima', 'Oslo', None]
    """
    meta = _meta_of(ddf)
    shared = _shared(encoder)
    labels = labels_of(meta)
    learned = set(text_positions(encoder))
    columns = {j: pd.Series([], dtype=object if j in learned else np.float64) for j in range(meta.shape[1])}
    out = pd.DataFrame(columns, index=meta.index[:0])
    out.columns = labels
    return ddf.map_partitions(_decode_partition, shared, meta=out, align_dataframes=False)
