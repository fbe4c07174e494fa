"""Helpers shared by the encode, decode and pickle tests: bit views, fault capture, stand-in
containers, cells that script and log what the reader does with them, and a writer and
reader of the pickled state's bytes."""

import collections
import functools
import struct
import sys

import numpy as np
import pandas as pd
import pytest

import kodara

NAN_BITS = 0x7FF8000000000000
MARKERS = ("nan", "NaN", "<NA>")

# Every scripted conversion of a Cell, LoudFloat, LoudInt or Indexed lands here, in call order.
CALLS = []


def float_from_bits(pattern):
    """A NumPy float64 scalar holding exactly the 64-bit pattern given."""
    return np.array([pattern], dtype=np.uint64).view(np.float64)[0]


def as_grid(result):
    """The float64 table inside an encode result (array or DataFrame)."""
    table = result.to_numpy() if isinstance(result, pd.DataFrame) else result
    assert table.dtype == np.float64
    return table


def bits(result):
    """The bit patterns of a float64 table, row-major, as nested lists of ints."""
    return np.ascontiguousarray(as_grid(result)).view(np.uint64).tolist()


def summary(value):
    """A comparable account of a result: arrays and frames by dtype, shape and the repr of
    every cell (so NaN, -0.0 and a str against a float all count), pickled states by their
    contents, tuples and lists item by item."""
    if type(value) in (tuple, list):
        return type(value)(summary(v) for v in value)
    if isinstance(value, pd.DataFrame):
        return ("frame", list(value.columns), [str(t) for t in value.dtypes],
                summary(value.to_numpy(dtype=object)))
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, [repr(v) for v in value.flat])
    if isinstance(value, bytes):
        return ("state", parse_state(value))
    return value


def object_table(*columns):
    """A 2-D object array whose columns are the given lists of cells, cells stored as they are."""
    rows = len(columns[0]) if columns else 0
    table = np.empty((rows, len(columns)), dtype=object)
    for c, column in enumerate(columns):
        assert len(column) == rows
        for r, cell in enumerate(column):
            table[r, c] = cell
    return table


@functools.cache
def fault_type():
    """kodara's InternalFault type, which the module does not export (found once, by a
    fault, whose report goes to standard error)."""
    try:
        kodara.Encoder().encode(np.zeros(3))
    except BaseException as fault:  # noqa: B036 - the fault is not an Exception
        return type(fault)
    raise AssertionError("a one-dimensional array was accepted")


def expect_fault(call, *args):
    """Run call(*args), which must end in InternalFault; `except Exception` must not see it."""
    try:
        call(*args)
    except Exception as error:
        pytest.fail(f"an ordinary exception came out instead of a fault: {error!r}")
    except BaseException as fault:  # noqa: B036
        assert type(fault) is fault_type()
        return fault
    pytest.fail("no fault was raised")


class ndarray:  # noqa: N801 - the reader recognises arrays by this exact type name
    """Answers only `shape` and item access with (r, c) tuples, delegating to an array."""

    def __init__(self, array, on_item=None):
        self.shape = array.shape
        self._array = array
        self._on_item = on_item

    def __getitem__(self, key):
        if self._on_item is not None:
            self._on_item(key)
        return self._array[key]


class DataFrame:
    """A table that is no pandas object but is named like one. Each attribute given is
    served as it is, except that an exception instance is raised and a `Lazy` is called."""

    def __init__(self, **attributes):
        self.__dict__["_attributes"] = attributes

    def __getattr__(self, name):
        try:
            value = self.__dict__["_attributes"][name]
        except KeyError:
            raise AttributeError(name) from None
        if isinstance(value, BaseException):
            raise value
        if isinstance(value, Lazy):
            return value.make()
        return value


class Lazy:
    def __init__(self, make):
        self.make = make


def frame_like(values, columns=None):
    """A DataFrame look-alike over `values` (an array or anything with item access)."""
    if columns is None:
        columns = [str(c) for c in range(values.shape[1])]
    return DataFrame(columns=columns, shape=tuple(values.shape), values=values)


def _raise_copy(error):
    raise type(error)(*error.args)


class TextCell:
    """A scripted cell without any number protocol. `text` is what __str__ returns, or an
    exception instance to raise (a fresh copy each time); `hook` runs inside the conversion
    named by `hook_in` before it answers."""

    def __init__(self, tag, text=None, hook=None, hook_in="str"):
        self.tag = tag
        self.text = tag if text is None else text
        self.hook = hook
        self.hook_in = hook_in

    def _enter(self, what):
        CALLS.append((self.tag, what))
        if self.hook is not None and self.hook_in == what:
            self.hook()

    def __str__(self):
        self._enter("str")
        if isinstance(self.text, BaseException):
            _raise_copy(self.text)
        return self.text


class Cell(TextCell):
    """A scripted cell that also has __float__: it returns `number`, or raises it when it is
    an exception instance."""

    def __init__(self, tag, number=TypeError("not a number"), **kwargs):
        super().__init__(tag, **kwargs)
        self.number = number

    def __float__(self):
        self._enter("float")
        if isinstance(self.number, BaseException):
            _raise_copy(self.number)
        return self.number


class LoudFloat(float):
    """A float subclass: the reader takes its value without calling __float__."""

    def __float__(self):
        CALLS.append((self.real, "float"))
        return float(self.real)

    def __str__(self):
        CALLS.append((self.real, "str"))
        return f"loud {float(self.real)!r}"


class LoudInt(int):
    """An int subclass whose float and text conversions are logged."""

    def __float__(self):
        CALLS.append((int(self), "float"))
        return float(int(self))

    def __str__(self):
        CALLS.append((int(self), "str"))
        return f"int {int(self)}"


class Indexed:
    """Converts to a number only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        CALLS.append((self.value, "index"))
        return self.value

    def __str__(self):
        CALLS.append((self.value, "str"))
        return f"indexed {self.value}"


# --- pickled state: writing crafted states and reading what __getstate__ gives ------------

UNFITTED_STATE = bytes(5)


def u64(value):
    return struct.pack("<Q", value)


def text_field(text):
    """A text as the state stores it: its byte length, then its bytes (str as UTF-8, bytes
    taken as they are, so broken UTF-8 can be planted)."""
    raw = text.encode() if isinstance(text, str) else bytes(text)
    return u64(len(raw)) + raw


def _pairs(mapping):
    """Entries in the order to write them: a dict's items, or a list of pairs as given (which
    may repeat a key)."""
    return list(mapping.items()) if isinstance(mapping, dict) else list(mapping)


def pack_state(string_columns, encode_maps, decode_maps, strategy=0):
    """The bytes of a fitted state. Maps are dicts or lists of (key, value) pairs, outer and
    inner alike; an encode map's value is a code or None for a text without one."""
    out = [b"\x01", u64(len(string_columns))] + [u64(c) for c in string_columns]
    out.append(u64(len(_pairs(encode_maps))))
    for column, texts in _pairs(encode_maps):
        out += [u64(column), u64(len(_pairs(texts)))]
        for text, code in _pairs(texts):
            out += [text_field(text), b"\x00" if code is None else b"\x01" + u64(code)]
    out.append(u64(len(_pairs(decode_maps))))
    for column, codes in _pairs(decode_maps):
        out += [u64(column), u64(len(_pairs(codes)))]
        for code, text in _pairs(codes):
            out += [u64(code), text_field(text)]
    out.append(struct.pack("<I", strategy))
    return b"".join(out)


State = collections.namedtuple("State", "string_columns encode_maps decode_maps")


class _Bytes:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, width):
        assert self.at + width <= len(self.data), "state ends early"
        piece = self.data[self.at:self.at + width]
        self.at += width
        return piece

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def text(self):
        return self.take(self.u64()).decode("utf-8")

    def flag(self):
        value = self.take(1)[0]
        assert value in (0, 1), f"presence byte {value}"
        return value


def parse_state(data):
    """None for an unfitted state, else a State of plain lists and dicts; the whole input
    must be used and the strategy must be label."""
    reader = _Bytes(data)
    state = None
    if reader.flag():
        columns = [reader.u64() for _ in range(reader.u64())]
        encode_maps = {}
        for _ in range(reader.u64()):
            column = reader.u64()
            inner = {}
            for _ in range(reader.u64()):
                text = reader.text()
                inner[text] = reader.u64() if reader.flag() else None
            encode_maps[column] = inner
        decode_maps = {}
        for _ in range(reader.u64()):
            column = reader.u64()
            inner = {}
            for _ in range(reader.u64()):
                code = reader.u64()
                inner[code] = reader.text()
            decode_maps[column] = inner
        state = State(columns, encode_maps, decode_maps)
    assert reader.take(4) == b"\x00\x00\x00\x00"
    assert reader.at == len(data), "bytes left over"
    return state


def state_of(encoder):
    return parse_state(encoder.__getstate__())


# --- long tables, read by the pool between the points where Python code runs ---------------

LONG_ROWS = 3 * 4096 + 5  # long enough for runs of columns read by the pool


def long_column(head, cells, tail=()):
    """`head`, then `cells` repeated up to LONG_ROWS less the tail, then `tail`."""
    body = LONG_ROWS - len(head) - len(tail)
    return [*head, *(cells[i % len(cells)] for i in range(body)), *tail]


def long_columns():
    """Object columns of the cells a pool thread takes by itself (strs of every width,
    NaN and None in text, floats, bools and small ints in numbers), and cells that send
    the rest of the column back to the calling thread, at any row."""
    words = ["Zürich", "日本", "\U0001F600x", "ascii", "", "nan", "<NA>"]
    shared = [sys.intern(word) for word in words]  # one str object per text, as read_csv makes them
    return [
        long_column([1.0, 2, True, float("nan")], shared + [float("nan"), None]),
        long_column([], [1.5, False, 7, -3, float("nan")], [2**40, 2**70]),
        long_column([None, 1.0], [1.0, 2.0, np.float32(1.5)], ["t"]),
        long_column([3.0], [f"w{i}é" for i in range(600)], ["\ud800", 2.0]),
        long_column(["a"], ["b", 1.0, 2**70], [Cell("x", number=1.0)]),
        long_column([], [float("nan"), 1.0], [LoudFloat(2.0), "z"]),
    ]


def changing_table(row):
    """Columns that cell (row, 0) rewrites from its str(): the text in every later column, at
    rows above it and below it, and a number column into text."""
    table = object_table(long_column([], ["a", "b"]), long_column([], ["c", "d"]),
                         long_column([], [1.0, 2.0]))

    def rewrite():
        table[:, 1] = "changed"
        table[5, 2] = "late text"
        table[(row + 1) % LONG_ROWS, 0] = "after"

    table[row, 0] = TextCell("hook", hook=rewrite)
    return table
