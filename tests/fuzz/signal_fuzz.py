"""Random tables read by encode and decode while signal handlers change them.

Each case draws a table (an object array of mixed cells, a 'U' array, a numeric array or
a DataFrame of mixed dtypes), encode or decode, an interval, and what SIGALRM's handler
does each time it runs: reshape, resize or retype the array, assign or drop cells, delete
or replace a frame's columns, collect garbage (whose finalizers change the table too), or
raise. Some cells run code of their own in str() and float(), and do the same things.

With pyarrow, some tables are DataFrames of text columns that pandas keeps in Arrow (the
str dtype, string[pyarrow], ArrowDtype of string, large_string, string_view and
dictionaries), in chunks, sliced, beside object columns whose cells strike from str().
pyarrow's buffers are memory anyone may write, so there the handler and the cells rewrite
them, after kodara has looked the arrays over and before or while it reads them: offsets,
views, dictionary indices, validity bits and text bytes, to values out of bounds, out of
order or not UTF-8.

A case passes when the process survives it (on the sanitized module, `./dev sigfuzz`,
any read of freed or foreign memory ends the run), when the call returns a table of the
shape it started from or raises an ordinary exception, InternalFault, or an interrupt
that the handler raised, and when the encoder works afterwards (and decode has left what
it learned alone). Rewritten Arrow buffers are bad input, not a fault of kodara's: a
case of Arrow columns may end in InternalFault only when a cell's str() failed on what the
handler raised.

Cases are drawn from the seed and their number alone: `--seed S --case N` draws case N
again and runs it over and over for --seconds, since where the signals land is up to the
clock. Every case is written to the log before it runs, with kodara's fault reports."""

import argparse
import ctypes
import gc
import os
import random
import signal
import sys
import time
import traceback
import warnings

import numpy as np
import pandas as pd

import kodara

try:
    import pyarrow as pa
except ImportError:  # then no table holds Arrow columns
    pa = None

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from encode_support import fault_type, summary  # noqa: E402 - the tests' own helpers

MAX_CELLS = 60_000
MAX_STRIKES = 100  # per case: a handler that takes longer than the interval runs at every check
ROW_COUNTS = (0, 1, 2, 7, 100, 4095, 4097, 20_000, 60_000)
WORDS = ("", "a", "b", "ab", "nan", "NaN", "<NA>", "None", "1.5", "é", "日本", "\ud800", "z" * 40)


class Interrupt(Exception):
    """What the handler raises when it raises an ordinary exception."""


RAISED = "raised by the signal handler"  # the text of whatever the handler raises


# --- cells that run code ------------------------------------------------------------------
class Hostile:
    """What a case's handler and cells do to the table: `strike` does one action drawn
    from the case's own list, during the call only, and one at a time (an action that a
    signal or a finalizer interrupted could be left holding a view of an array that the
    next one resizes, which is NumPy's own hazard)."""

    def __init__(self, rng, actions):
        self.rng = rng
        self.table = None           # the DataFrame or ndarray passed to the call
        self.arrays = []            # arrays whose cells the table reads
        self.buffers = []           # the Arrow buffers the table reads, as ArrowBuffer
        self.arrow_columns = []     # what each column of a frame of Arrow columns is
        self.actions = actions
        self.in_call = False
        self.striking = False
        self.raised = []            # types of exceptions raised on purpose
        self.struck = 0

    def strike(self):
        if not self.in_call or self.striking or self.struck >= MAX_STRIKES or not in_kodara_or_cells():
            return
        self.struck += 1
        action = self.rng.choice(self.actions)
        if action == "raise":
            self.raise_once()
            return
        self.striking = True
        try:
            (ACTIONS.get(action) or ARROW_ACTIONS[action])(self)
        except Exception:  # noqa: BLE001 - NumPy and pandas refuse many changes; so be it
            pass
        finally:
            self.striking = False

    def raise_once(self):
        if self.raised:
            return
        error = self.rng.choice([Interrupt, ValueError, KeyboardInterrupt, SystemExit])
        self.raised.append(error)
        raise error(RAISED)


def in_kodara_or_cells():
    """Whether the Python code that a signal or a cell has interrupted is the call itself
    or this script's own (cells, handler, actions). A handler that runs inside pandas' or
    NumPy's own Python code (building the result, or an action of the handler's) and
    changes what that code is working on can break pandas and NumPy themselves, which is
    none of kodara's doing."""
    frame = sys._getframe(2)
    while frame is not None and frame.f_code is not call_table.__code__:
        if frame.f_globals is not globals():
            return False
        frame = frame.f_back
    return frame is not None


def call_table(hostile, call, table):
    """call(table), the frame that marks the call itself for in_kodara_or_cells."""
    hostile.in_call = True
    try:
        return call(table)
    finally:
        hostile.in_call = False


class Text:
    """A cell whose str() runs Python code, and now and then changes the table."""

    def __init__(self, hostile, text, strikes):
        self.hostile, self.text, self.strikes = hostile, text, strikes

    def __str__(self):
        if self.strikes:
            self.hostile.strike()
        return self.text


class Number(Text):
    """A cell whose float() runs Python code: a number, or an error (then it is text)."""

    def __init__(self, hostile, text, strikes, number):
        super().__init__(hostile, text, strikes)
        self.number = number

    def __float__(self):
        if self.strikes:
            self.hostile.strike()
        if isinstance(self.number, Exception):
            raise self.number
        return self.number


class Finalized(Text):
    """A cell in a reference cycle: when the table lets it go, the garbage collector
    finalizes it, and its finalizer changes the table."""

    def __init__(self, hostile, text):
        super().__init__(hostile, text, False)
        self.cycle = self

    def __del__(self):
        self.hostile.strike()


def draw_cell(rng, hostile):
    """A new cell object (never shared, so that the table holds its last reference)."""
    kind = rng.randrange(14)
    if kind == 0:
        return rng.choice(WORDS)
    if kind == 1:
        return "".join(rng.choice("abcé") for _ in range(rng.randrange(4)))
    if kind == 2:
        return rng.randrange(-300, 300)
    if kind == 3:
        return rng.choice([2**40, -(2**63), 2**64, 2**70, 10**400]) + rng.randrange(1000)
    if kind == 4:
        return rng.uniform(-1e6, 1e6)
    if kind == 5:
        return rng.choice([float("nan"), float("inf"), -0.0, 1e-7, 1e300])
    if kind == 6:
        return None
    if kind == 7:
        return rng.random() < 0.5
    if kind == 8:
        return rng.choice([np.int64(rng.randrange(100)), np.float32(0.5), np.str_("np"), np.bool_(True),
                           np.float64("nan"), np.uint8(7)])
    if kind == 9:
        return pd.NA if rng.random() < 0.5 else np.nan
    if kind == 10:
        return Text(hostile, rng.choice(WORDS), rng.random() < 0.3)
    if kind == 11:
        number = rng.choice([1.5, ValueError("no number"), TypeError("no number"), OverflowError("too big")])
        return Number(hostile, rng.choice(WORDS), rng.random() < 0.3, number)
    if kind == 12:
        return Finalized(hostile, rng.choice(WORDS))
    return bytes([rng.randrange(256)])


def object_cells(rng, hostile, count):
    """`count` cells; often all numbers of one kind after a first text, the shape of
    column that sends every later cell through str()."""
    if rng.random() < 0.4:
        make = rng.choice([lambda: 2**40 + rng.randrange(10**6), lambda: rng.uniform(0, 1),
                           lambda: 10**400 + rng.randrange(10**6)])
        return ["text"] + [make() for _ in range(count - 1)] if count else []
    return [draw_cell(rng, hostile) for _ in range(count)]


def object_array(rng, hostile, rows, cols):
    array = np.empty((rows, cols), dtype=object)
    for c in range(cols):
        array[:, c] = object_cells(rng, hostile, rows) if rows else []
    return array


def unicode_array(rng, rows, cols):
    texts = np.array([rng.choice(WORDS) for _ in range(64)])
    width = max(len(t) for t in texts.tolist())
    picks = np.random.default_rng(rng.randrange(2**32)).integers(0, len(texts), size=rows * cols)
    return texts.astype(f"U{width}")[picks].reshape(rows, cols).copy()


NUMERIC = ("bool", "int8", "uint8", "int16", "int32", "uint32", "int64", "uint64", "float32", "float64")


def numeric_array(rng, rows, cols):
    values = np.random.default_rng(rng.randrange(2**32)).integers(-100, 100, size=(rows, cols))
    return values.astype(rng.choice(NUMERIC))


def frame_column(rng, hostile, rows):
    kind = rng.choice(["object", "float64", "int64", "bool", "string", "string-nan", "category"])
    if kind == "object":
        return pd.Series(object_cells(rng, hostile, rows), dtype=object)
    if kind in ("float64", "int64", "bool"):
        return pd.Series(numeric_array(rng, rows, 1)[:, 0].astype(kind))
    # pandas' string hash table reads freed memory for a lone surrogate: none in categories.
    words = [w for w in WORDS if w != "\ud800"] if kind == "category" else WORDS
    texts = [None if rng.random() < 0.1 else rng.choice(words) for _ in range(rows)]
    if kind == "string":
        return pd.Series(texts, dtype=pd.StringDtype("python"))
    if kind == "string-nan":
        return pd.Series(texts, dtype=pd.StringDtype("python", na_value=np.nan))
    return pd.Series(texts, dtype="category")


# --- columns that pandas keeps in Arrow ----------------------------------------------------
# Arrow text is UTF-8 (no lone surrogate); texts of up to 12 bytes lie inside a string_view's
# views, longer ones in its variadic buffers.
ARROW_WORDS = tuple(w for w in WORDS if w != "\ud800") + (
    "twelve bytes", "thirteen byte", "日本語のテキスト", "a text of many more than twelve bytes")
ARROW_KINDS = ("str", "string[pyarrow]", "string", "large_string", "string_view", "dictionary")


class ArrowBuffer:
    """One buffer of an Arrow array that the table reads, with a writable NumPy view of its
    memory as `dtype`, which keeps the buffer alive. The array's own cells are items `start`
    up to `stop` (for a validity bitmap, bits); `role` says what the items are, and `facts`
    what a rewrite needs to know of the array."""

    def __init__(self, role, buffer, dtype, start, stop, **facts):
        self.role, self.buffer, self.start, self.stop, self.facts = role, buffer, start, stop, facts
        try:
            memory = np.frombuffer(buffer, dtype=np.uint8)
        except (TypeError, ValueError, BufferError):
            memory = None
        if memory is None or not memory.flags.writeable:  # a buffer pyarrow took from elsewhere
            memory = np.frombuffer((ctypes.c_char * buffer.size).from_address(buffer.address), dtype=np.uint8)
        itemsize = np.dtype(dtype).itemsize
        self.items = memory[:buffer.size // itemsize * itemsize].view(dtype)


def arrow_buffers(array):
    """The buffers that a chunk of an Arrow text column reads, its dictionary's included."""
    buffers = array.buffers()
    found = []

    def add(role, buffer, dtype, start, stop, **facts):
        if buffer is not None and buffer.size:
            found.append(ArrowBuffer(role, buffer, dtype, start, stop, **facts))

    cells = (array.offset, array.offset + len(array))
    add("validity", buffers[0], np.uint8, *cells)
    if pa.types.is_dictionary(array.type):
        add("indices", buffers[1], np.dtype(array.type.index_type.to_pandas_dtype()), *cells,
            entries=len(array.dictionary))
        return found + arrow_buffers(array.dictionary)
    if pa.types.is_string_view(array.type):
        # Views of 16 bytes: length, then the inline text or its first 4 bytes, the buffer and
        # the offset; bytes rewritten in the views are inline texts and lengths.
        variadic = [b for b in buffers[2:] if b is not None]
        add("views", buffers[1], np.int32, *cells, variadic=[b.size for b in variadic])
        add("bytes", buffers[1], np.uint8, 16 * cells[0], 16 * cells[1])
    else:
        variadic = buffers[2:3]
        add("offsets", buffers[1], np.int64 if pa.types.is_large_string(array.type) else np.int32,
            cells[0], cells[1] + 1, data=buffers[2].size if buffers[2] is not None else 0)
    for buffer in variadic:
        add("bytes", buffer, np.uint8, 0, buffer.size if buffer is not None else 0)
    return found


def arrow_chunk(rng, count, value_type, index_type, dictionary):
    """A chunk of `count` cells, now and then sliced out of a longer array (so that it starts
    at an offset, and its buffers hold cells that are not its own)."""
    head, tail = (rng.randrange(1, 6), rng.randrange(3)) if rng.random() < 0.4 else (0, 0)
    size = head + count + tail
    if index_type is None:
        texts = [None if rng.random() < 0.1 else rng.choice(ARROW_WORDS) for _ in range(size)]
        array = pa.array(texts, value_type)
    else:
        entries = len(dictionary)
        indices = [None if rng.random() < 0.1 or not entries else rng.randrange(entries) for _ in range(size)]
        array = pa.DictionaryArray.from_arrays(pa.array(indices, index_type), dictionary)
    return array.slice(head, count)


def arrow_column(rng, rows):
    """A column of `rows` cells that pandas keeps in Arrow, in one chunk or several, and what it is."""
    kind = rng.choice(ARROW_KINDS)
    index_type = None
    if kind == "dictionary":
        index_type = rng.choice([pa.int8(), pa.int32()])
        value_type = rng.choice([pa.string(), pa.large_string()])
    else:
        value_type = {"string": pa.string(), "string_view": pa.string_view()}.get(kind, pa.large_string())
    pieces = 1 if rows == 0 or rng.random() < 0.4 else rng.randrange(2, 5)
    cuts = sorted(rng.randrange(rows + 1) for _ in range(pieces - 1))
    chunks, dictionary, dictionaries = [], None, 0
    for count in (end - start for start, end in zip([0, *cuts], [*cuts, rows])):
        # Chunks of one dictionary, and chunks with dictionaries of their own, some of whose
        # texts no cell names, or repeats.
        if index_type is not None and (dictionary is None or rng.random() < 0.5):
            texts = rng.sample(ARROW_WORDS, rng.randrange(1, len(ARROW_WORDS)))
            dictionary = pa.array(texts + rng.choices(texts, k=rng.randrange(3)), value_type)
            dictionaries += 1
        chunks.append(arrow_chunk(rng, count, value_type, index_type, dictionary))
    arrow_type = pa.dictionary(index_type, value_type) if index_type is not None else value_type
    chunked = pa.chunked_array(chunks, type=arrow_type)
    if kind in ("str", "string[pyarrow]"):
        dtype = pd.StringDtype("pyarrow", na_value=np.nan if kind == "str" else pd.NA)
        series = pd.Series(pd.arrays.ArrowStringArray(chunked, dtype=dtype))
    else:
        series = pd.Series(pd.arrays.ArrowExtensionArray(chunked))
    what = kind if index_type is None else f"dictionary<{index_type}, {value_type}> ({dictionaries} of them)"
    sliced = sum(chunk.offset > 0 for chunk in chunks)
    return series, f"{what} in {len(chunks)} chunks{f', {sliced} sliced' if sliced else ''}"


def arrow_frame(rng, hostile, rows, cols):
    """A DataFrame of Arrow text columns, with object and number columns among them. Often the
    first is an object column of cells that strike from str(): kodara reads it after it has
    looked the Arrow columns over, and before it reads them."""
    striking = rng.choice([0.0, 0.0005, 0.005, 0.05])
    columns, kinds, arrow = {}, [], 0
    for c in range(cols):
        if c == 0 and striking and cols > 1:
            columns["c0"] = pd.Series([Text(hostile, rng.choice(WORDS), rng.random() < striking)
                                       for _ in range(rows)], dtype=object)
            kinds.append(f"object striking from str() at {striking:g} of its cells")
            continue
        draw = rng.random()
        if draw < 0.7 or (c == cols - 1 and not arrow):
            columns[f"c{c}"], kind = arrow_column(rng, rows)
            arrow += 1
        elif draw < 0.85:
            columns[f"c{c}"], kind = pd.Series(object_cells(rng, hostile, rows), dtype=object), "object"
        else:
            columns[f"c{c}"], kind = pd.Series(numeric_array(rng, rows, 1)[:, 0]), "numbers"
        kinds.append(kind)
    table = pd.DataFrame(columns)
    for label in table.columns:
        column = table[label]
        if column.dtype == object:
            hostile.arrays.append(column.to_numpy())
        elif isinstance(column.array, pd.arrays.ArrowExtensionArray):
            # The frame's own Arrow arrays, which kodara is handed.
            for chunk in column.array.__arrow_array__().chunks:
                hostile.buffers += arrow_buffers(chunk)
    return table, kinds


def draw_table(rng, hostile):
    """The table, filled into `hostile`, with the arrays whose cells it reads."""
    # Wide tables have few rows, and then no check within a column: the handler runs
    # between columns, and the next column is read from whatever the array has become.
    cols = rng.randrange(1, 7) if rng.random() < 0.8 else rng.randrange(20, 200)
    rows = min(rng.choice(ROW_COUNTS), MAX_CELLS // cols)
    kind = rng.choice(["object", "object", "unicode", "numeric", "frame", "frame over array",
                       "arrow", "arrow"])
    if kind == "arrow" and pa is None:
        kind = "frame"
    if kind == "arrow":
        table, hostile.arrow_columns = arrow_frame(rng, hostile, rows, min(cols, 6))
    elif kind == "object":
        table = object_array(rng, hostile, rows, cols)
    elif kind == "unicode":
        table = unicode_array(rng, rows, cols)
    elif kind == "numeric":
        table = numeric_array(rng, rows, cols)
    elif kind == "frame":
        table = pd.DataFrame({f"c{c}": frame_column(rng, hostile, rows) for c in range(cols)})
        # The frame's own memory, where pandas hands it out (assigning through a view
        # changes the frame; reshaping or retyping a view changes the view alone).
        hostile.arrays += [table[label].to_numpy() for label in table.columns
                           if table[label].dtype == object]
    else:
        array = object_array(rng, hostile, rows, cols)
        try:
            table = pd.DataFrame(array, columns=[f"c{c}" for c in range(cols)], copy=False)
        except (TypeError, ValueError, OverflowError):  # pandas' inference refuses some mixes
            kind, table = "object", array
        else:
            hostile.arrays.append(array)
    if isinstance(table, np.ndarray):
        hostile.arrays.append(table)
    hostile.table = table
    return kind, table


# --- what the handler does ------------------------------------------------------------------
def some_array(hostile):
    return hostile.rng.choice(hostile.arrays)


def owned_input_array(hostile):
    """The input array, when it is one: no view of it exists, so it may be resized."""
    return hostile.table if isinstance(hostile.table, np.ndarray) else None


def reshape(hostile):
    array = some_array(hostile)
    size = array.size
    divisors = [d for d in range(1, min(size, 64) + 1) if size % d == 0] or [1]
    d = hostile.rng.choice(divisors)
    # Two dimensions at most: item access on a cell of more is a view, and a view of an
    # array that a later action resizes without a reference check is NumPy's own hazard.
    array.shape = hostile.rng.choice([(size // d, d), (d, size // d), (size,)])


def resize(hostile):
    array = owned_input_array(hostile)
    if array is None:
        return
    rows = array.shape[0] if array.ndim else 1
    new_rows = hostile.rng.choice([0, 1, rows // 2, rows // 4, rows + 3])
    cols = array.shape[1] if array.ndim == 2 else 1
    array.resize((new_rows, cols), refcheck=False)


def retype(hostile):
    array = some_array(hostile)
    kinds = ["U1", "U2", "float64", "int32", "float32", "uint8", "bool", "int64"]
    array.dtype = hostile.rng.choice(kinds)


def shrink_and_retype(hostile):
    """Fewer rows, then the rest of the memory taken as numbers (or texts)."""
    array = owned_input_array(hostile)
    if array is None:
        return
    array.resize((array.shape[0] // 2,) + array.shape[1:], refcheck=False)
    array.dtype = hostile.rng.choice(["float64", "int32", "uint8", "U1"])


def fresh_value(hostile, array):
    rng = hostile.rng
    if array.dtype == object:
        return draw_cell(rng, hostile)
    if array.dtype.kind == "U":
        return rng.choice(WORDS)
    return rng.randrange(0, 100)


def assign(hostile):
    rng = hostile.rng
    if isinstance(hostile.table, pd.DataFrame) and rng.random() < 0.5:
        frame = hostile.table
        if frame.shape[1] == 0:
            return
        start = rng.randrange(max(frame.shape[0], 1))
        frame.iloc[start:, rng.randrange(frame.shape[1])] = rng.choice([None, "x", 7, 2**70 + 1, 0.5])
        return
    array = some_array(hostile)
    flat = array.reshape(-1)  # a view when it can be one; else the copy takes the values
    for _ in range(rng.randrange(1, 50)):
        if flat.size:
            flat[rng.randrange(flat.size)] = fresh_value(hostile, array)


def drop(hostile):
    if isinstance(hostile.table, pd.DataFrame) and hostile.rng.random() < 0.5:
        frame = hostile.table
        if frame.shape[1]:
            frame.iloc[:, hostile.rng.randrange(frame.shape[1])] = None
        return
    array = some_array(hostile)
    array[...] = None if array.dtype == object else 0


def delete_column(hostile):
    frame = hostile.table
    if isinstance(frame, pd.DataFrame) and frame.shape[1]:
        del frame[hostile.rng.choice(list(frame.columns))]


def replace_column(hostile):
    frame = hostile.table
    if isinstance(frame, pd.DataFrame) and frame.shape[1]:
        label = hostile.rng.choice(list(frame.columns))
        frame[label] = frame_column(hostile.rng, hostile, frame.shape[0])


def collect(hostile):
    gc.collect()


ACTIONS = {
    "reshape": reshape, "resize": resize, "retype": retype, "shrink and retype": shrink_and_retype,
    "assign": assign, "drop": drop,
    "delete column": delete_column, "replace column": replace_column, "collect": collect,
    "nothing": lambda hostile: None,
}


# --- what the handler does to Arrow buffers ------------------------------------------------
def arrow_target(hostile, role):
    targets = [b for b in hostile.buffers if b.role == role and b.items.size]
    return hostile.rng.choice(targets) if targets else None


def positions(rng, target, count):
    """Where a rewrite lands among `count` items: one of the array's own cells or a run of
    them, now and then anywhere in the buffer."""
    low, high = target.start, min(target.stop, count)
    if high <= low or rng.random() < 0.1:
        low, high = 0, count
    if high <= low:
        return range(0)
    first = rng.randrange(low, high)
    return range(first, min(first + rng.choice([1, 1, 2, 8, 64]), high))


def put(items, at, value):
    info = np.iinfo(items.dtype)
    items[at] = min(max(value, int(info.min)), int(info.max))


def rewrite_offsets(hostile):
    """Offsets past the data, huge (a large_string's near 2**63), negative or descending."""
    rng, target = hostile.rng, arrow_target(hostile, "offsets")
    if target is None:
        return
    items, data = target.items, target.facts["data"]
    info = np.iinfo(items.dtype)
    for at in positions(rng, target, items.size):
        put(items, at, rng.choice([
            rng.randrange(2 * data + 64), data + rng.randrange(1, 64), int(info.max) - rng.randrange(1000),
            int(info.min) + rng.randrange(1000), -rng.randrange(1, 64),
            int(items[at - 1]) - rng.randrange(1, 64) if at else -1]))


def rewrite_views(hostile):
    """A view's length, variadic buffer or offset out of bounds, or a short view made long."""
    rng, target = hostile.rng, arrow_target(hostile, "views")
    if target is None:
        return
    views = target.items[:target.items.size // 4 * 4].reshape(-1, 4)  # length, prefix, buffer, offset
    variadic = target.facts["variadic"]
    largest = max(variadic, default=0)
    for at in positions(rng, target, len(views)):
        for field in rng.choice([[0], [0], [2], [3], [0, 2, 3]]):
            if field == 0:
                value = rng.choice([13, 64, largest + 1, rng.randrange(13, 1 << 20), 2**31 - 1, -1, -(2**31)])
            elif field == 2:
                value = rng.choice([-1, len(variadic), len(variadic) + rng.randrange(1, 100), 2**31 - 1,
                                    rng.randrange(len(variadic)) if variadic else 0])
            else:
                value = rng.choice([-1, -(2**31), 2**31 - 1, largest, max(largest - 1, 0),
                                    rng.randrange(1 << 20)])
            put(views, (at, field), value)


def rewrite_indices(hostile):
    """Dictionary indices past the dictionary, negative, or the index type's largest."""
    rng, target = hostile.rng, arrow_target(hostile, "indices")
    if target is None:
        return
    items, entries = target.items, target.facts["entries"]
    info = np.iinfo(items.dtype)
    for at in positions(rng, target, items.size):
        put(items, at, rng.choice([-1, entries, entries + rng.randrange(1, 1000), int(info.max),
                                   int(info.min), rng.randrange(max(entries, 1))]))


def rewrite_bytes(hostile):
    """Text bytes changed, often into bytes that are no UTF-8 (a stray continuation, half a
    character, an encoded surrogate)."""
    rng, target = hostile.rng, arrow_target(hostile, "bytes")
    if target is None:
        return
    for at in positions(rng, target, target.items.size):
        target.items[at] = rng.choice([0x80, 0xBF, 0xC3, 0xED, 0xF4, 0xFF, 0x00, rng.randrange(256)])
    if rng.random() < 0.3:
        at = rng.randrange(target.items.size)
        surrogate = np.frombuffer(b"\xed\xa0\x80", dtype=np.uint8)[:target.items.size - at]
        target.items[at:at + surrogate.size] = surrogate


def rewrite_validity(hostile):
    """Null cells made valid (their offsets or views were never looked at) and valid ones null."""
    rng, target = hostile.rng, arrow_target(hostile, "validity")
    if target is None:
        return
    for bit in positions(rng, target, 8 * target.items.size):
        target.items[bit >> 3] ^= 1 << (bit & 7)


ARROW_ACTIONS = {
    "rewrite offsets": rewrite_offsets, "rewrite views": rewrite_views, "rewrite indices": rewrite_indices,
    "rewrite bytes": rewrite_bytes, "rewrite validity": rewrite_validity,
}
# What else a handler does to a frame of Arrow columns. Not assigning cells through the frame:
# pandas would then read an Arrow column whose buffers a rewrite has broken, and pyarrow trusts
# its own buffers.
FRAME_ACTIONS = ("delete column", "replace column", "collect", "nothing", "raise")


# --- one case -----------------------------------------------------------------------------
class Case:
    def __init__(self, seed, number):
        rng = random.Random(f"{seed}:{number}")
        self.method = rng.choice(["encode", "decode"])
        self.interval = rng.choice([0.0005, 0.001, 0.002, 0.005])
        self.hostile = Hostile(random.Random(rng.random()), [])
        self.kind, self.table = draw_table(rng, self.hostile)
        self.arrow = self.kind == "arrow"
        if self.arrow:
            actions = rng.sample(sorted(ARROW_ACTIONS), rng.randrange(1, 4))
            if rng.random() < 0.5:
                actions.append(rng.choice(FRAME_ACTIONS))
        else:
            actions = rng.sample(sorted(ACTIONS) + ["raise"], rng.randrange(1, 4))
        # The cells of a 'U' array run no code: it takes a change of dtype to hurt.
        if self.kind == "unicode" and "shrink and retype" not in actions and rng.random() < 0.5:
            actions.append("shrink and retype")
        self.hostile.actions = actions
        self.shape = self.table.shape
        columns = f" ({'; '.join(self.hostile.arrow_columns)})" if self.arrow else ""
        self.description = (f"{self.method} of {self.kind} {self.shape[0]}x{self.shape[1]}{columns}, "
                            f"handler every {self.interval * 1000:g} ms: {', '.join(actions)}")


def fitted_encoder(cols):
    encoder = kodara.Encoder()
    encoder.encode(np.array([["kk"] * cols, ["jj"] * cols], dtype=object))
    return encoder


SMALL = np.array([["bb"], ["aa"]], dtype=object)


class Failure(Exception):
    pass


def told(error):
    """An exception with its traceback, for a failure's report."""
    if error is None:
        return "(nothing: it returned)"
    return "".join(traceback.format_exception(error)).rstrip()


def run(case):
    """Runs the case; returns what ended the call (None when it returned)."""
    encoder = fitted_encoder(case.shape[1] or 1) if case.method == "decode" else kodara.Encoder()
    learned = summary(encoder.__getstate__())
    hostile = case.hostile
    call = encoder.encode if case.method == "encode" else encoder.decode
    fault = fault_type()

    def handler(signum, frame):
        hostile.strike()

    previous = signal.signal(signal.SIGALRM, handler)
    result, error = None, None
    try:
        signal.setitimer(signal.ITIMER_REAL, case.interval, case.interval)
        result = call_table(hostile, call, case.table)
    except BaseException as raised:  # noqa: B036 - faults and interrupts too
        error = raised
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)

    if error is not None:
        # Of a frame of Arrow columns, the only fault is a cell's str() failing on what the
        # handler raised: a rewritten buffer is bad input, for an ordinary exception.
        allowed = (isinstance(error, Exception) or type(error) in hostile.raised
                   or (type(error) is fault and (not case.arrow or RAISED in str(error))))
        if not allowed:
            raise Failure(f"the call ended with:\n{told(error)}")
    else:
        output = result[0] if case.method == "encode" else result
        if output.shape != case.shape:
            raise Failure(f"the result has shape {output.shape}, the table had {case.shape}")
        if case.method == "encode" and result[1] is not None:
            if result[1] != sorted(set(result[1])) or any(not 0 <= c < case.shape[1] for c in result[1]):
                raise Failure(f"text columns {result[1]} for {case.shape[1]} columns")
    if case.method == "decode" and summary(encoder.__getstate__()) != learned:
        raise Failure(f"the encoder's maps changed, and the call ended with:\n{told(error)}")
    if encoder.encode(SMALL)[0].tolist() != [[1.0], [0.0]]:
        raise Failure("the encoder codes a small table wrongly afterwards")
    return error


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--case", type=int, default=None, help="run only this case, over and over")
    parser.add_argument("--log", default=None, help="where cases and fault reports go (default: stdout)")
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.SystemRandom().randrange(2**32)

    # Failures are told on the standard error the script started with; fault reports,
    # which kodara writes to file descriptor 2, go to the log with the case they belong to.
    report = os.fdopen(os.dup(2), "w", buffering=1)
    log = open(options.log, "w", buffering=1) if options.log else sys.stdout
    os.dup2(log.fileno(), 2)
    sys.stderr = report
    sys.unraisablehook = lambda unraisable: print(f"ignored: {unraisable.exc_value!r}", file=log)
    warnings.simplefilter("ignore")
    print(f"signal fuzzing, seed {seed}", file=report)

    started = time.monotonic()
    counts = {"returned": 0, "raised": 0, "fault": 0, "struck": 0, "arrow": 0}
    number, runs = options.case if options.case is not None else 0, 0
    while time.monotonic() - started < options.seconds:
        case = Case(seed, number)
        print(f"seed {seed} case {number}: {case.description}", file=log, flush=True)
        try:
            error = run(case)
        except Failure as failure:
            print(f"FAILED: seed {seed} case {number}: {case.description}\n  {failure}\n"
                  f"  replay: ./dev sigfuzz 30 --seed {seed} --case {number}", file=report)
            return 1
        runs += 1
        counts["struck"] += case.hostile.struck > 0
        counts["arrow"] += case.arrow
        counts["returned" if error is None else "fault" if type(error) is fault_type() else "raised"] += 1
        if options.case is None:
            number += 1
        del case
        gc.collect()
    print(f"sigfuzz: seed {seed}, {runs} cases in {time.monotonic() - started:.0f} s: "
          f"{counts['returned']} returned, {counts['raised']} raised, {counts['fault']} InternalFault; "
          f"the handler or a cell acted during {counts['struck']}; {counts['arrow']} had Arrow columns",
          file=log, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
