"""What pieces of a table teach an encoder, and their exact merge.

kodara's codes follow byte order, so a fit is a set union: the distinct texts of a
column, sorted, whatever the order of the rows or how they are cut. One thing keeps a
piece from being fitted on its own: how ``encode`` writes a number in a column that is
text depends on where the number stands. Numbers above the column's first text are
written in their shortest positional form (1.0 -> "1", NaN -> "NaN"), everything from
the first text on by ``str()`` (1.0 -> "1.0"). So per column a piece keeps

* whether it holds text (a cell that is no number) and the row of its first one;
* the texts from that row on, which read the same whatever came before;
* the numbers above it, written both ways, since whether they stay above the column's
  first text depends on the pieces before;
* (all pieces) the row count, which places a later piece's first text in the whole.

A column whose cells are a NumPy number array keeps its distinct numbers as values,
written as texts only once a text is known to come before or after them.

Pieces merge in table order. Seen as runs, each keeps per column (has_text, A, B): A its
texts when a text came before the run (numbers by ``str()``), B its texts when none did.
Runs merge as

    (L.has or R.has,  L.A | R.A,  L.B | (R.A if L.has else R.B))

which is associative; the column of the whole table is text when ``has`` is, with the
texts B. The missing markers ("nan", "NaN", "<NA>") never get a code and are kept as
no text; a column of markers only is still a text column.

``partial_fit`` and ``fit_batches`` keep this account in C++ (``_native.RunningUnion``):
each piece is read with kodara's readers and folded into running hash sets, and the
encoder is made from them with one sort per column. The columns become ``ColumnFit``s,
with Python strs, only when a merge, a pickle or ``texts()`` asks for them.
"""

from __future__ import annotations

import math
from collections.abc import Collection, Hashable, Iterable, Iterator, Sequence
from typing import Any

import numpy as np
import pandas as pd

import kodara

from . import _native
from ._layout import moved_columns
from ._texts import MARKER, NUMBER_KINDS, fitted_texts
from ._tables import Table, by_position, label_difference, read_table
from ._transform import LearnedCodes, _number

_NOTHING: list[str] = []


# --- which columns of a frame may hold text ----------------------------------------------

def numeric_dtype(dtype: Any) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind in NUMBER_KINDS


def columns_that_may_hold_text(meta: pd.DataFrame) -> list[int]:
    """Positions of the columns of frames like ``meta`` that can hold text.

    A column of NumPy numbers or bools cannot, beside columns of objects and str only.
    Beside a column of any other kind (dates, complex numbers, an extension dtype) encode
    may read the frame through ``values``, where each cell is whatever that dtype makes
    of it: every column may hold text then. (Reading a column that holds none costs
    time, never a wrong result.)
    """
    dtypes = list(meta.dtypes)
    plain = type(meta) is pd.DataFrame and all(
        numeric_dtype(dtype) or dtype == np.dtype(object) or isinstance(dtype, pd.StringDtype) for dtype in dtypes)
    if not plain:
        return list(range(len(dtypes)))
    return [position for position, dtype in enumerate(dtypes) if not numeric_dtype(dtype)]


# --- text sets, and how they travel -------------------------------------------------------

def pack(texts: Collection[str]) -> tuple[str, int] | list[str]:
    """``texts`` as one str joined by NUL characters, which pickles as one block of UTF-8
    and splits back in C, instead of one pickled object per text."""
    joined = "\0".join(texts)
    if joined.count("\0") != max(len(texts) - 1, 0):
        return list(texts)  # a text holds NUL itself
    return (joined, len(texts))


def unpack(packed: tuple[str, int] | list[str]) -> list[str]:
    if isinstance(packed, list):
        return packed
    joined, count = packed
    return joined.split("\0") if count else []


def _union(parts: list[Any]) -> Any:
    """The union of text sets; a lone non-empty one is passed on as it is."""
    parts = [part for part in parts if part]
    if not parts:
        return _NOTHING
    if len(parts) == 1:
        return parts[0]
    parts.sort(key=lambda part: (isinstance(part, set), len(part)), reverse=True)
    union = parts[0].copy() if isinstance(parts[0], set) else set(parts[0])
    for part in parts[1:]:
        union.update(part)
    return union


def learned_texts(encoder: kodara.Encoder, codes: np.ndarray, positions: Sequence[int] | None) -> dict[int, list[str]]:
    """The texts ``encoder`` learned for the columns ``positions`` of the table it coded into ``codes``."""
    return {j: texts.tolist() for j, texts in fitted_texts(encoder, codes, positions).items()}


# --- distinct numbers, kept as values until they turn text --------------------------------

Numbers = dict[str, tuple[np.ndarray, ...]]
# (width, labels): what the pieces of one table share
Columns = tuple[int, list[Hashable] | None]


def _distinct(values: np.ndarray) -> np.ndarray:
    """The distinct values, told apart by their bits where floats are (-0.0 from 0.0).

    Sorted and compared with their neighbours: NumPy sorts integers by radix, some 25
    times faster than ``np.unique`` finds them by hash (a million floats: 16 ms)."""
    if not len(values):
        return values
    keys = values.view(np.dtype(f"u{values.dtype.itemsize}")) if values.dtype.kind == "f" else values
    ordered = np.sort(keys)
    new = np.empty(len(ordered), dtype=bool)
    new[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=new[1:])
    return ordered[new].view(values.dtype)


def _joined_numbers(parts: Iterable[Numbers]) -> Numbers:
    """The union of kept numbers. The arrays of a dtype are made distinct again once the
    newer ones add up to the oldest, so that a stream keeps at most twice its distinct
    numbers and makes them distinct a logarithmic number of times."""
    joined: dict[str, list[np.ndarray]] = {}
    for part in parts:
        for dtype, arrays in part.items():
            joined.setdefault(dtype, []).extend(arrays)
    result: Numbers = {}
    for dtype, pending in joined.items():
        if len(pending) > 1 and sum(len(array) for array in pending[1:]) >= len(pending[0]):
            pending = [_distinct(np.concatenate(pending))]
        result[dtype] = tuple(pending)
    return result


def _written(numbers: Numbers) -> tuple[list[str], list[str]]:
    """Kept numbers as texts: (above a column's first text, from it on), as encode writes them."""
    parts = [array.astype(object) for arrays in numbers.values() for array in arrays]
    if not parts:
        return _NOTHING, _NOTHING
    values = np.concatenate(parts)
    count = len(values)
    table = np.empty((count + 1, 2), dtype=object, order="F")
    table[:count, 0] = values
    table[count, 0] = MARKER
    table[0, 1] = MARKER
    table[1:, 1] = values
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(table)
    texts = learned_texts(encoder, codes, positions)
    return texts[0], texts[1]


# --- what a piece teaches -----------------------------------------------------------------

class ColumnFit:
    """What a run of rows teaches about one column.

    ``first`` is the row of its first text (None without text); ``head_positional`` and
    ``head_str`` are the numbers above it (all its numbers, without text) written
    positionally and by ``str()``; ``tail`` the texts from ``first`` on; ``numbers`` the
    distinct numbers of a column without text that are kept as values. Iterated, it is
    the (has_text, A, B) of the module's account.
    """

    __slots__ = ("first", "head_positional", "head_str", "tail", "numbers")

    def __init__(self, first: int | None, head_positional: Collection[str], head_str: Collection[str],
                 tail: Collection[str], numbers: Numbers | None = None):
        self.first = first
        self.head_positional = head_positional
        self.head_str = head_str
        self.tail = tail
        self.numbers: Numbers = numbers or {}

    @property
    def has_text(self) -> bool:
        return self.first is not None

    def texts(self) -> Any:
        """The column's texts in a table that starts with these rows."""
        positional, _ = _written(self.numbers)
        return _union([self.head_positional, positional, self.tail])

    def __iter__(self) -> Iterator[Any]:
        positional, written = _written(self.numbers)
        yield self.has_text
        yield _union([self.head_str, written, self.tail])
        yield _union([self.head_positional, positional, self.tail])

    def __reduce__(self) -> tuple[Any, ...]:
        shared = self.head_str is self.head_positional
        numbers = {dtype: arrays if len(arrays) == 1 else (_distinct(np.concatenate(arrays)),)
                   for dtype, arrays in self.numbers.items()}
        return (_unpacked_column, (self.first, pack(self.head_positional), None if shared else pack(self.head_str),
                                   pack(self.tail), numbers))


def _unpacked_column(first: int | None, head_positional: Any, head_str: Any, tail: Any, numbers: Numbers) -> ColumnFit:
    positional = unpack(head_positional)
    return ColumnFit(first, positional, positional if head_str is None else unpack(head_str), unpack(tail), numbers)


class PartialFit:
    """What a piece of a table teaches a ``kodara.Encoder``, kept so that pieces merge exactly.

    Made by :func:`partial_fit`, :func:`merge` and :func:`fit_batches`; do not build one
    yourself. It holds, per column, whether and where text first appears, the distinct
    texts from there on, the distinct numbers above it (in both of the forms encode
    writes them) and the row count: memory in proportion to the distinct values, not to
    the rows. It pickles compactly (each set of texts as one UTF-8 block).

    Attributes
    ----------
    rows : int
        The number of rows of the piece.
    width : int
        Its number of columns.
    labels : list or None
        Its column labels as encode writes them (where encode cannot read them, such as
        a MultiIndex's tuples, the table's own), None for an array.

    Examples
    --------
    >>> import numpy as np, kodara_tools
    >>> fit = kodara_tools.partial_fit(np.array([[1.0], ["b"], ["a"]], dtype=object))
    >>> fit.rows, fit.text_columns
    (3, [0])
    >>> kodara_tools.learned_maps(fit.encoder())
    {0: ['1', 'a', 'b']}
    """

    __slots__ = ("rows", "width", "labels", "_columns", "_union")

    def __init__(self, rows: int, width: int, labels: list[Hashable] | None, columns: dict[int, ColumnFit]):
        self.rows = rows
        self.width = width
        self.labels = labels
        self._columns: dict[int, ColumnFit] | None = columns
        self._union: _native.RunningUnion | None = None

    @classmethod
    def _of_union(cls, union: _native.RunningUnion, width: int, labels: list[Hashable] | None) -> PartialFit:
        """The fit that ``union`` holds in C++; its columns are made in Python when asked for."""
        fit = cls(union.rows, width, labels, {})
        fit._columns = None
        fit._union = union
        return fit

    @property
    def columns(self) -> dict[int, ColumnFit]:
        """Per column position, what the piece teaches about it."""
        if self._columns is None:
            assert self._union is not None
            self._columns = _columns_of_union(self._union)
        return self._columns

    @property
    def text_columns(self) -> list[int]:
        """The positions of the columns that hold text, as ``encode`` gives them."""
        if self._columns is None and self._union is not None:
            return sorted(self._union.first_texts)
        return sorted(position for position, column in self.columns.items() if column.has_text)

    @property
    def signature(self) -> Columns:
        """(width, labels): what pieces of one table share."""
        return self.width, self.labels

    def first_texts(self) -> dict[int, int]:
        """For each text column, the row of its first text.

        Returns
        -------
        dict of int to int
            Column position -> the row, in the piece, of the column's first text.

        Examples
        --------
        >>> import numpy as np, kodara_tools
        >>> kodara_tools.partial_fit(np.array([[1.0, "a"], ["b", "c"]], dtype=object)).first_texts()
        {0: 1, 1: 0}
        """
        if self._columns is None and self._union is not None:
            return self._union.first_texts
        return {position: column.first for position, column in self.columns.items() if column.first is not None}

    def texts(self) -> dict[int, Any]:
        """For each text column, its distinct texts (no markers), in no order.

        Returns
        -------
        dict of int to collection of str
            Column position -> its distinct texts from its first text on.

        Examples
        --------
        >>> import numpy as np, kodara_tools
        >>> texts = kodara_tools.partial_fit(np.array([["b"], ["a"], ["b"], ["nan"]], dtype=object)).texts()
        >>> {position: sorted(column) for position, column in texts.items()}
        {0: ['a', 'b']}
        """
        return {position: column.texts() for position, column in self.columns.items() if column.has_text}

    def encoder(self) -> kodara.Encoder:
        """The encoder that one ``encode`` of the pieces, concatenated, would have learned.

        The same learned maps and text columns (compare them with ``learned_maps``: the
        state's bytes are not unique, map entries follow hash order). The maps are
        learned in C++: a sort of each text column's distinct texts.

        Returns
        -------
        kodara.Encoder
            A new encoder.

        Examples
        --------
        >>> import pandas as pd, kodara_tools
        >>> fit = kodara_tools.partial_fit(pd.DataFrame({"c": ["b", "a", "nan"]}))
        >>> kodara_tools.learned_maps(fit.encoder())
        {0: ['a', 'b']}
        """
        if self._union is not None:
            state = self._union.state()
            if state is not None:
                encoder = kodara.Encoder()
                encoder.__setstate__(state)
                return encoder
        return encoder_and_texts_in_code_order(self.texts())[0]

    def __reduce__(self) -> tuple[Any, ...]:
        return (PartialFit, (self.rows, self.width, self.labels, self.columns))

    def __repr__(self) -> str:
        return f"PartialFit(rows={self.rows}, width={self.width}, text_columns={self.text_columns})"


def partial_fit(table: Any) -> PartialFit:
    """What one piece of a table teaches an encoder, for merging with the other pieces.

    Parameters
    ----------
    table : numpy.ndarray, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
        The piece, read as ``encode`` reads it: a Series as its one-column frame, Arrow
        data as its ``to_pandas()`` with pandas' defaults, a polars frame as its Arrow
        table. Labels may be any hashable values.

    Returns
    -------
    PartialFit
        Per column: whether and where text first appears, the distinct texts from
        there on, the distinct numbers above it in both of their written forms, and
        the row count.

    See Also
    --------
    merge : the pieces of one table, in order, as one fit.
    fit_batches : the same over a stream of tables.

    Examples
    --------
    >>> import numpy as np, kodara, kodara_tools
    >>> table = np.array([[1.0], ["a"], [1.0]], dtype=object)
    >>> fits = [kodara_tools.partial_fit(table[:1]), kodara_tools.partial_fit(table[1:])]
    >>> kodara_tools.learned_maps(kodara_tools.merge(fits).encoder())  # "1" above "a", "1.0" below
    {0: ['1', '1.0', 'a']}
    """
    return _fit_of(read_table(table))


def _fit_of(read: Table) -> PartialFit:
    union, width, labels = _union_for(read)
    union.add(by_position(read.cells) if labels is not None else read.cells)
    return PartialFit._of_union(union, width, labels)


def union_of_piece(table: Any, *, codes: bool) -> tuple[_native.RunningUnion, dict[int, tuple[np.ndarray, int]]]:
    """The running union of ``table`` alone, read as ``partial_fit`` reads it, and where
    ``codes``, its own codes from the same reading (see ``RunningUnion.add_and_code``)."""
    read = read_table(table)
    union, _, labels = _union_for(read)
    cells = by_position(read.cells) if labels is not None else read.cells
    if not codes:
        union.add(cells)
        return union, {}
    return union, union.add_and_code(cells)


def _union_for(read: Table) -> tuple[_native.RunningUnion, int, list[Hashable] | None]:
    """A running union for tables like ``read``, its width and labels."""
    return _native.RunningUnion(read.width), read.width, read.labels


def _numbers_of(kept: list[tuple[str, bytes]]) -> Numbers:
    return {np.dtype(char).str: (np.frombuffer(values, dtype=char),) for char, values in kept}


def _columns_of_union(union: _native.RunningUnion) -> dict[int, ColumnFit]:
    """The running union's columns as ``ColumnFit``s: its numbers kept as values are
    written as texts once the column holds text, as ``merge`` writes them."""
    columns = {}
    for position, (first, head_positional, head_str, tail, head_numbers, tail_numbers) in union.columns().items():
        numbers = _numbers_of(head_numbers)
        if first is not None:
            if numbers:
                positional, written = _written(numbers)
                head_positional = _union([head_positional, positional])
                head_str = _union([head_str, written])
                numbers = {}
            if tail_numbers:
                tail = _union([tail, _written(_numbers_of(tail_numbers))[1]])
        columns[position] = ColumnFit(first, head_positional, head_str, tail, numbers)
    return columns


# --- merging pieces -----------------------------------------------------------------------

def check_alike(reference: Columns, other: Columns, other_name: str, reference_name: str) -> None:
    """A ValueError unless ``other`` (width, labels) has the columns of ``reference``,
    naming the labels that are new, missing or moved."""
    width, labels = reference
    other_width, other_labels = other
    if (labels is None) != (other_labels is None) and other_width == width:
        labelled, plain = (reference_name, other_name) if labels is not None else (other_name, reference_name)
        raise ValueError(f"{labelled} has column labels, but {plain} is an array without any")
    difference = label_difference(labels, other_labels) if labels is not None and other_labels is not None else None
    if other_width != width:
        raise ValueError(f"{other_name} has {other_width} columns, but {reference_name} has {width}"
                         + (f"\n{difference}" if difference else ""))
    if difference is not None:
        assert labels is not None and other_labels is not None
        position = next(j for j, (mine, theirs) in enumerate(zip(labels, other_labels)) if mine != theirs)
        raise ValueError(f"{other_name} labels column {position} {other_labels[position]!r}, "
                         f"but {reference_name} labels it {labels[position]!r}\n{difference}")


def merged(pieces: Sequence[PartialFit]) -> PartialFit:
    """The fit of ``pieces`` in table order: merged in C++ where every piece holds its
    running union (as read in this process), else as their columns."""
    unions = [piece._union for piece in pieces]
    if all(union is not None for union in unions):
        union = _native.RunningUnion(pieces[0].width)
        for part in unions:
            assert part is not None
            union.merge(part)
        return PartialFit._of_union(union, pieces[0].width, pieces[0].labels)
    positions = sorted(set().union(*(piece.columns for piece in pieces)))
    columns = {position: _merged_column(pieces, position) for position in positions}
    return PartialFit(sum(piece.rows for piece in pieces), pieces[0].width, pieces[0].labels, columns)


def _merged_column(pieces: Sequence[PartialFit], position: int) -> ColumnFit:
    first: int | None = None
    offset = 0
    head_positional: list[Any] = []
    head_str: list[Any] = []
    tail: list[Any] = []
    head_numbers: list[Numbers] = []
    tail_numbers: list[Numbers] = []
    for piece in pieces:
        column = piece.columns.get(position)
        if column is not None:
            if first is not None:
                tail += [column.head_str, column.tail]
                tail_numbers.append(column.numbers)
            else:
                head_positional.append(column.head_positional)
                head_str.append(column.head_str)
                head_numbers.append(column.numbers)
                if column.first is not None:
                    first = offset + column.first
                    tail.append(column.tail)
        offset += piece.rows
    numbers = _joined_numbers(head_numbers)
    if first is not None:
        # text comes after them or before them: the numbers are texts now
        positional, written = _written(numbers)
        head_positional.append(positional)
        head_str.append(written)
        tail.append(_written(_joined_numbers(tail_numbers))[1])
        numbers = {}
    return ColumnFit(first, _union(head_positional), _union(head_str), _union(tail), numbers)


def merge(partials: Iterable[PartialFit]) -> PartialFit:
    """The fit of pieces of one table, given in table order.

    Merging is associative: ``merge([a, merge([b, c])])`` and ``merge([merge([a, b]), c])``
    are the same fit, so pieces fitted on different workers or files can be merged in
    any grouping, as long as their order is kept.

    Parameters
    ----------
    partials : iterable of PartialFit
        At least one; all of the same width (and labels, where they have labels).

    Returns
    -------
    PartialFit
        A new fit; the pieces are not changed.

    Raises
    ------
    ValueError
        For no pieces, or pieces whose widths or labels differ.

    Examples
    --------
    >>> import pandas as pd, kodara_tools
    >>> frame = pd.DataFrame({"city": ["Oslo", "Lima", "Köln", "Oslo"]})
    >>> fit = kodara_tools.merge([kodara_tools.partial_fit(frame[:2]), kodara_tools.partial_fit(frame[2:])])
    >>> kodara_tools.learned_maps(fit.encoder())
    {0: ['Köln', 'Lima', 'Oslo']}
    """
    pieces = list(partials)
    if not pieces:
        raise ValueError("merge needs at least one piece")
    for number, piece in enumerate(pieces):
        if not isinstance(piece, PartialFit):
            raise TypeError(f"expected PartialFit pieces, not {type(piece).__name__} (piece {number})")
        check_alike(pieces[0].signature, piece.signature, f"piece {number}", "piece 0")
    return merged(pieces)


def fit_batches(batches: Iterable[Any]) -> PartialFit:
    """The fit of a table given as a stream of batches, one batch in memory at a time.

    The result is what :func:`merge` of the batches' :func:`partial_fit` gives, and its
    ``encoder()`` what one ``encode`` of the concatenated batches learns. Each batch is
    read as ``encode`` reads it and its distinct texts are added to running sets held in
    C++; they are sorted once, by ``encoder()``.

    Parameters
    ----------
    batches : iterable of numpy.ndarray, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
        In table order, all with the same number of columns (and the same labels, where
        they have labels). Arrow batches are read as their ``to_pandas()``: their
        concatenation is ``pyarrow.Table.from_batches(batches).to_pandas()``.

    Returns
    -------
    PartialFit

    Raises
    ------
    ValueError
        For no batches, or a batch whose width or labels differ from the first one's.

    Examples
    --------
    >>> import pandas as pd, kodara_tools
    >>> batches = (pd.DataFrame({"x": [1.0, 2.0]}), pd.DataFrame({"x": ["b", 1.0]}, dtype=object))
    >>> fit = kodara_tools.fit_batches(batches)
    >>> kodara_tools.learned_maps(fit.encoder())  # 1.0 is "1" above the first text, "1.0" below it
    {0: ['1', '1.0', '2', 'b']}
    """
    union: _native.RunningUnion | None = None
    width, labels = 0, None
    for number, batch in enumerate(batches):
        read = read_table(batch, f"batch {number}")
        if union is None:
            union, width, labels = _union_for(read)
        else:
            check_alike((width, labels), (read.width, read.labels), f"batch {number}", "batch 0")
        union.add(by_position(read.cells) if labels is not None else read.cells)
        del batch, read  # not held while the stream makes the next batch
    if union is None:
        raise ValueError("fit_batches needs at least one batch")
    return PartialFit._of_union(union, width, labels)


# --- the encoder of merged texts ----------------------------------------------------------

def encoder_with_texts(texts: dict[int, Any]) -> kodara.Encoder:
    """An encoder that has learned ``texts`` (position -> distinct texts, no markers)."""
    return encoder_and_texts_in_code_order(texts)[0]


def encoder_and_texts_in_code_order(texts: dict[int, Any]) -> tuple[kodara.Encoder, dict[int, np.ndarray]]:
    """An encoder that has learned ``texts`` (position -> distinct texts, no markers),
    and each column's texts in code order, placed by the codes they got.

    The maps are learned in C++, by encoding a table whose text columns hold the texts
    (padded with markers) and whose other columns hold zeros. When those zeros would
    outnumber the texts, the table holds the text columns alone, and their positions
    are written into the learned state instead: only the map headers need to be found
    in it, and the sizes of the maps follow from the texts, so no text is visited in
    Python (restoring the state costs about as much as the encode, though).
    """
    encoder = kodara.Encoder()
    positions = sorted(texts)
    if not positions:
        encoder.encode(pd.DataFrame(np.zeros((0, 1))))  # learns that no column is text
        return encoder, {}
    depth = max(1, max(len(column) for column in texts.values()))
    gaps = positions[-1] + 1 - len(positions)
    compact = gaps * depth > sum(len(column) for column in texts.values())
    width = len(positions) if compact else positions[-1] + 1
    table = np.empty((depth, width), dtype=object, order="F")
    if not compact:
        table[...] = 0.0
    for j, position in enumerate(positions):
        column = texts[position]
        at = j if compact else position
        table[:len(column), at] = list(column)
        table[len(column):, at] = MARKER
    codes, _ = encoder.encode(table)
    in_code_order = {}
    for j, position in enumerate(positions):
        at, count = (j if compact else position), len(texts[position])
        column = np.empty(count, dtype=object)
        column[codes[:count, at].astype(np.intp)] = table[:count, at]
        in_code_order[position] = column
    del codes, table
    if compact and positions != list(range(len(positions))):
        encoder.__setstate__(moved_columns(encoder.__getstate__(), positions,
                                           [len(texts[position]) for position in positions],
                                           [_utf8_size(texts[position]) for position in positions],
                                           len(MARKER.encode("utf-8"))))
    return encoder, in_code_order


def _utf8_size(texts: Collection[str]) -> int:
    return len("".join(texts).encode("utf-8"))


# --- coding the batches of a fitted stream ------------------------------------------------

def transform_batches(fit: PartialFit, batches: Iterable[Any], *, unknown: float = math.nan) -> Iterator[Any]:
    """The codes of each batch of the stream that ``fit`` was made from, as ``encode`` of
    the concatenated batches gives them.

    Batch k's codes are the rows of that encode which batch k holds, bit for bit: in a
    column that is text, numbers above the column's first text are coded as their
    positional form (1.0 as "1"), numbers after it as their ``str()`` ("1.0"), wherever
    the batches are cut. The rows are counted from the stream's start, so the batches
    must be those of the fitted table (cut anywhere); texts the fit has not seen get
    ``unknown``, as in ``transform``.

    Parameters
    ----------
    fit : PartialFit
        The fit of the whole table, from :func:`fit_batches` or :func:`merge`.
    batches : iterable of numpy.ndarray, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
        The table's rows in order, with the fit's width (and labels, where it has labels).
    unknown : float, default NaN
        The code of a text that the fit did not see.

    Yields
    ------
    numpy.ndarray, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
        Each batch's float64 codes in the batch's own kind: a DataFrame with labels as
        texts (the caller's own where encode cannot read them) or a Series, indexed by
        the rows' positions in the whole table.

    Raises
    ------
    ValueError
        For a batch whose width or labels differ from the fit's, or batches that run past
        the fit's rows (at the batch where they do).

    Examples
    --------
    >>> import pandas as pd, kodara_tools
    >>> batches = [pd.DataFrame({"x": ["b", "a"]}), pd.DataFrame({"x": [1.0, "a"]}, dtype=object)]
    >>> fit = kodara_tools.fit_batches(batches)
    >>> [codes["x"].tolist() for codes in kodara_tools.transform_batches(fit, batches)]
    [[2.0, 1.0], [0.0, 1.0]]
    """
    if not isinstance(fit, PartialFit):
        raise TypeError(f"expected a PartialFit, not {type(fit).__name__}")
    unknown = _number(unknown)
    encoder, in_code_order = encoder_and_texts_in_code_order(fit.texts())
    return _coded_batches(fit, LearnedCodes.of(encoder, texts=in_code_order), batches, unknown)


def _coded_batches(fit: PartialFit, learned: LearnedCodes, batches: Iterable[Any], unknown: float) -> Iterator[Any]:
    firsts = fit.first_texts()
    offset = 0
    for number, batch in enumerate(batches):
        read = read_table(batch, f"batch {number}")
        table, labels = read.cells, read.labels
        rows = int(table.shape[0])
        check_alike(fit.signature, (int(table.shape[1]), labels), f"batch {number}", "the fitted table")
        if offset + rows > fit.rows:
            raise ValueError(f"batch {number} ends at row {offset + rows}, but the fitted table has {fit.rows} rows")
        # a column whose first text lies in an earlier batch writes this batch's numbers by str()
        after = [position for position in sorted(firsts) if firsts[position] < offset]
        grid = learned.apply(table, unknown, as_array=True, text_before=after)
        yield read.codes_as_given(grid, pd.RangeIndex(offset, offset + rows))
        offset += rows
