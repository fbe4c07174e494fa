"""Every way of reaching the cells of a table reads the same cells: an array's memory, item
access on anything with `shape`, a DataFrame's own columns and a DataFrame's `values` give the
same grid, the same text columns, the same errors and the same calls into user code."""

import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
from encode_support import (
    CALLS, LONG_ROWS, Cell, DataFrame, Indexed, LoudFloat, LoudInt, TextCell, bits, changing_table, fault_type,
    float_from_bits, frame_like, long_columns, ndarray, object_table,
)


def outcome(source):
    """What encoding `source` shows: result shape, grid bits and text columns, or the error's
    type and text; with the calls into user code it made, in order."""
    CALLS.clear()
    encoder = kodara.Encoder()
    try:
        result, columns = encoder.encode(source)
    except (Exception, fault_type()) as error:
        shown = ("raised", type(error).__name__, str(error))
    else:
        calls = list(CALLS)
        shown = ("result", result.shape, bits(result), columns, learned_texts(encoder, result))
        return shown, calls
    return shown, list(CALLS)


def learned_texts(encoder, result):
    """The texts the encoder learned, as decoding its own result shows them (a cell without
    text is None in a DataFrame and "NaN" in an array)."""
    decoded = encoder.decode(result)
    if isinstance(decoded, pd.DataFrame):
        decoded = decoded.astype(object).to_numpy()
    return [[repr("NaN" if cell is None else cell) for cell in row] for row in decoded.tolist()]


def labels_of(source):
    result, _ = kodara.Encoder().encode(source)
    return list(result.columns)


# --- layouts of one logical table ---------------------------------------------------------

def strided(table):
    """A view equal to `table` that steps over rows and runs its columns backwards."""
    rows, cols = table.shape
    big = np.empty((2 * rows, cols), dtype=table.dtype)
    big[::2, ::-1] = table
    big[1::2] = table[::-1] if rows else table
    return big[::2, ::-1]


LAYOUTS = {
    "C": np.ascontiguousarray,
    "F": np.asfortranarray,
    "strided": strided,
}


def array_paths(table):
    """(name, source) for every way an array's cells can be reached: its memory, item access,
    and a DataFrame look-alike whose `values` it is, in each layout."""
    for layout, arrange in LAYOUTS.items():
        arranged = arrange(table)
        if table.dtype == object:
            assert arranged.tolist() == table.tolist()
        else:
            assert arranged.tobytes() == table.tobytes()
        yield f"memory-{layout}", arranged
        yield f"items-{layout}", ndarray(arranged)
        yield f"frame-like-{layout}", frame_like(arranged)


def frame_paths(frame):
    """(name, source) for a real DataFrame and look-alikes reading its `values`."""
    yield "frame", frame
    yield "frame-values", frame_like(frame.values, columns=frame.columns)
    yield "frame-items", frame_like(ndarray(frame.values), columns=frame.columns)


def assert_same_outcomes(paths):
    paths = list(paths)
    first_name, first_source = paths[0]
    expected = outcome(first_source)
    for name, source in paths[1:]:
        assert outcome(source) == expected, f"{name} differs from {first_name}"
    return expected


# --- awkward object tables ----------------------------------------------------------------

def awkward_columns():
    return [
        # numbers of every kind: the column stays numeric
        [1, 2.5, True, np.int64(-7), np.uint64(2**64 - 1), LoudFloat(3.5)],
        [np.float32(0.1), -0.0, float_from_bits(0x7FF8000000000123), Decimal("0.1"), Indexed(5), np.inf],
        [float("nan"), float_from_bits(0xFFF8000000000001), np.float64("nan"),
         float_from_bits(0x7FF0000000000001), -np.inf, np.bool_(False)],
        # numbers, then a cell that does not convert: the numbers above become number texts
        [1.0, 2**60 + 1, -0.0, float("nan"), Cell("a", number=ValueError("no")), 1.0],
        [LoudInt(3), Cell("b", number=4.0), TextCell("c"), np.float64(2.0), LoudFloat(1.0), None],
        [Indexed(1), 2**1023, 10**400, Cell("d", number=5.0), Indexed(2), LoudInt(4)],
        # text from the first cell
        [None, 1.0, np.float64(2.0), True, "x", Cell("e", number=1.0)],
        ["é", "\ud800", "", "nan", "NaN", "<NA>"],
        [pd.NA, float("nan"), "ab", "a", np.str_("abc"), b"a"],
        # a number whose str() would raise is never turned into text
        [Cell("f", number=1.0, text=RuntimeError("no str")), 2.0, 3, np.float32(4), Indexed(2), -1.0],
    ]


def awkward_table():
    return object_table(*awkward_columns())


def broken_text(tag):
    return Cell(tag, number=ValueError("no number"), text=RuntimeError(f"no text for {tag}"))


FAULTING = {
    "last-column": lambda: object_table(*awkward_columns(), ["t", 1, 2, broken_text("g"), 4, 5]),
    "first-column": lambda: object_table([1.0, broken_text("h"), 3, 4, 5, 6], *awkward_columns()),
    "number-below-text": lambda: object_table(
        *awkward_columns()[:4], ["t", Cell("i", number=1.0, text=ValueError("no")), 1, 2, 3, 4]),
}


def object_paths(table):
    yield from array_paths(table)
    yield from frame_paths(pd.DataFrame(table, columns=[f"c{c}" for c in range(table.shape[1])],
                                        dtype=object))


def test_awkward_cells_read_alike_on_every_path():
    shown, calls = assert_same_outcomes(object_paths(awkward_table()))
    assert shown[0] == "result"
    assert shown[3] == [3, 4, 5, 6, 7, 8]
    # user code was called, and only where a conversion was due
    assert ("a", "float") in calls and ("f", "float") in calls and ("f", "str") not in calls


@pytest.mark.parametrize("make", FAULTING.values(), ids=FAULTING.keys())
def test_faults_read_alike_on_every_path(make):
    shown, calls = assert_same_outcomes(object_paths(make()))
    assert shown[:2] == ("raised", fault_type().__name__)
    assert shown[2].startswith("cant convert to str")


def test_awkward_frame_labels_read_alike():
    frame = pd.DataFrame(awkward_table(), dtype=object)
    assert {tuple(labels_of(source)) for _, source in frame_paths(frame)} == {
        tuple(str(c) for c in range(frame.shape[1]))}


# --- long columns: read by the pool between the points where Python code runs -----------

def test_long_columns_read_alike_on_every_path():
    table = object_table(*long_columns())
    shown, calls = assert_same_outcomes(object_paths(table))
    assert shown[0] == "result"
    assert shown[3] == [0, 2, 3, 4, 5]


def test_long_table_with_unfilled_cells_reads_alike():
    table = np.empty((LONG_ROWS, 3), dtype=object)  # NULL cells, which NumPy shows as None
    table[::3, 0] = "a"
    table[1::2, 1] = 2.0
    assert_same_outcomes(array_paths(table))


@pytest.mark.parametrize("row", [0, 4095, 4096, LONG_ROWS - 1])
def test_cell_code_changes_later_columns_as_one_by_one(row):
    """A cell's code runs once the cells before it are read, and no cell after it is
    read before: the reading from memory shows what item access shows."""
    by_memory = outcome(changing_table(row))
    by_items = outcome(ndarray(changing_table(row)))
    assert by_memory == by_items
    (kind, _, grid, columns, texts), calls = by_memory
    assert kind == "result" and calls == [("hook", "str")]
    assert columns == [0, 1, 2]
    assert {row[1] for row in texts} == {"'changed'"}


# --- typed arrays -------------------------------------------------------------------------

def sample(dtype):
    """A 3 x 2 table of values that test the edges of `dtype`."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = [info.min, info.max, 0, 1, info.max // 3, min(info.max, 2**53 + 1)]
    elif dtype.kind == "b":  # bytes other than 0 and 1, as a view of other memory can hold
        return np.array([1, 0, 2, 255, 0, 128], dtype=np.uint8).view(np.bool_).reshape(3, 2)
    elif dtype.kind == "f":
        values = np.array([np.nan, -0.0, np.inf, -np.inf, 0.1, np.finfo(dtype).tiny], dtype=dtype)
    elif dtype.kind == "U":
        values = ["b", "", "a", "nan", "é", "ab"]
        if dtype.itemsize == 16:  # "U4": code points as the memory holds them
            points = [[0x61, 0, 0x62, 0], [0x61, 0, 0, 0], [0x1F600, 0xE9, 0x10FFFF, 0],
                      [0xD800, 0x61, 0, 0], [0x110000, 0x62, 0, 0], [0xE000, 0x61, 0x62, 0x63]]
            return np.frombuffer(np.array(points, dtype=np.uint32).tobytes(), dtype=dtype).reshape(3, 2).copy()
    elif dtype.kind == "S":
        values = [b"b", b"", b"a", b"nan", b"\xff", b"ab"]
    else:
        values = np.arange(6).astype(dtype)
    return np.array(values, dtype=dtype).reshape(3, 2)


NUMERIC_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool",
                  "float32", "float16", ">f8", ">i4", "<u2"]
OTHER_DTYPES = ["U3", "U4", ">U3", "S3", "datetime64[D]", "timedelta64[s]"]


@pytest.mark.parametrize("dtype", NUMERIC_DTYPES + OTHER_DTYPES)
def test_typed_arrays_read_alike(dtype, tmp_path):
    table = sample(dtype)
    mapped = np.memmap(tmp_path / "table.bin", dtype=table.dtype, mode="w+", shape=table.shape)
    mapped[:] = table
    paths = [*array_paths(table), ("memmap", mapped), ("memmap-items", ndarray(mapped))]
    shown, calls = assert_same_outcomes(paths)
    assert calls == []
    assert shown[0] == "result"
    if dtype in NUMERIC_DTYPES:
        assert shown[3] == []
        grid = np.array(shown[2], dtype=np.uint64).view(np.float64)
        assert np.array_equal(grid, table.astype(np.float64), equal_nan=True)


def test_float32_nan_payload_reads_alike():
    table = np.array([[1, 2]], dtype=np.uint32).view(np.float32)
    table[0, 0] = np.array([0x7FC00123], dtype=np.uint32).view(np.float32)[0]
    assert_same_outcomes(array_paths(table))


# --- DataFrames: own columns versus `values` ---------------------------------------------

def frames():
    big = np.uint64(2**64 - 1)
    numeric = {
        "i8": np.array([-128, 127, 0], dtype=np.int8),
        "u64": np.array([big, 2**53 + 1, 0], dtype=np.uint64),
        "i64": np.array([-2**63, 2**63 - 1, 2**53 + 1], dtype=np.int64),
        "b": np.array([True, False, True]),
        "f32": np.array([0.1, np.nan, -0.0], dtype=np.float32),
        "f64": np.array([float_from_bits(0x7FF8000000000123), -0.0, -np.inf]),
    }
    objects = [Cell("o1", number=1.5), None, LoudFloat(2.0)]
    texts = ["b", Indexed(7), 3.0]
    duplicated = pd.DataFrame({"a": [1.0, 2.0, 3.0], "x": ["q", "p", "q"], "y": [1, 2, 3]})
    duplicated.columns = ["a", "a", "a"]
    yield "numeric", pd.DataFrame(numeric)
    yield "int-and-uint", pd.DataFrame({"i64": numeric["i64"], "u64": numeric["u64"]})
    yield "one-float", pd.DataFrame({"f64": numeric["f64"]})
    yield "mixed", pd.DataFrame({**numeric, "o": pd.Series(objects, dtype=object),
                                 "t": pd.Series(texts, dtype=object)})
    yield "duplicate-labels", duplicated
    yield "integer-labels", pd.DataFrame(np.arange(6.0).reshape(3, 2))
    yield "fortran-block", pd.DataFrame(np.asfortranarray(np.arange(6, dtype=np.int32).reshape(3, 2)),
                                        columns=["p", "q"])
    yield "strided-block", pd.DataFrame(np.arange(24.0).reshape(6, 4)[::2, ::-1], columns=list("abcd"))
    yield "categorical", pd.DataFrame({"c": pd.Categorical(["b", "a", "b"]), "n": [1.0, 2.0, 3.0]})
    yield "datetime", pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2021-06-30", None]),
                                    "n": [1, 2, 3]})
    yield "nullable", pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64"), "f": [0.5, 1.5, 2.5]})
    yield "string-dtype", pd.DataFrame({"s": pd.array(["b", None, "a"], dtype="string"), "n": [1, 2, 3]})
    # pandas 3's default for text: missing cells are NaN, above and below the first text
    str_dtype = pd.StringDtype("python", na_value=np.nan)
    yield "str-dtype", pd.DataFrame({"s": pd.array([None, "b", None, "a"], dtype=str_dtype),
                                     "t": pd.array(["é", "", "x", None], dtype=str_dtype),
                                     "n": [1.0, 2.0, 3.0, 4.0]})
    yield "str-dtype-all-missing", pd.DataFrame({"s": pd.array([None, None], dtype=str_dtype),
                                                 "i": np.array([1, 2], dtype=np.int64)})
    yield "uint8", pd.DataFrame({"u8": np.array([0, 255, 85], dtype=np.uint8), "t": ["a", "b", "c"]})
    yield "no-rows", pd.DataFrame({"a": np.array([], dtype=np.int8), "b": pd.Series([], dtype=object)})
    yield "no-columns", pd.DataFrame(index=range(3))
    # float64 only, in blocks of their own: read through `values` at once
    blocks = pd.DataFrame({"a": numeric["f64"]})
    blocks["b"] = np.array([1.5, float_from_bits(0xFFF0000000000001), 0.0])
    blocks.insert(0, "c", np.array([np.inf, 2.0, -0.0]))
    yield "float64-blocks", blocks


FRAMES = dict(frames())


@pytest.mark.parametrize("name", list(FRAMES))
def test_frames_read_alike(name):
    frame = FRAMES[name]
    before = frame.copy()
    assert_same_outcomes(frame_paths(frame))
    assert len({tuple(labels_of(source)) for _, source in frame_paths(frame)}) == 1
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("name", ["numeric", "float64-blocks"])
def test_numeric_frame_reads_like_its_numbers(name):
    frame = FRAMES[name]
    (_, _, grid, columns, _), calls = outcome(frame)
    expected = np.column_stack([frame[c].to_numpy().astype(np.float64) for c in frame.columns])
    assert columns == [] and calls == []
    assert grid == bits(expected)


def test_frame_object_columns_call_user_code_like_values():
    _, calls = outcome(FRAMES["mixed"])
    assert calls == [("o1", "float"), (2.0, "str"), (7, "str")]


# --- random tables ------------------------------------------------------------------------

CELLS = {
    "int": lambda tag: 3,
    "big-int": lambda tag: 2**60 + 1,
    "huge-int": lambda tag: -10**400,
    "float": lambda tag: 0.5,
    "negative-zero": lambda tag: -0.0,
    "nan-payload": lambda tag: float_from_bits(0x7FF8000000000042),
    "inf": lambda tag: np.inf,
    "bool": lambda tag: True,
    "none": lambda tag: None,
    "text": lambda tag: "b",
    "empty": lambda tag: "",
    "marker": lambda tag: "nan",
    "surrogate": lambda tag: "\udc80",
    "float32": lambda tag: np.float32(0.1),
    "uint64": lambda tag: np.uint64(2**63 + 1),
    "loud-float": lambda tag: LoudFloat(1.25),
    "loud-int": lambda tag: LoudInt(2),
    "indexed": lambda tag: Indexed(4),
    "cell-number": lambda tag: Cell(tag, number=1.0),
    "cell-text": lambda tag: Cell(tag, number=ValueError("no")),
    "text-cell": lambda tag: TextCell(tag),
    "str-raises": lambda tag: Cell(tag, number=2.0, text=ValueError(f"no text for {tag}")),
}


@st.composite
def tables(draw):
    rows = draw(st.integers(0, 4))
    cols = draw(st.integers(0, 3))
    kinds = draw(st.lists(st.sampled_from(list(CELLS)), min_size=rows * cols, max_size=rows * cols))
    return object_table(*[[CELLS[kinds[r * cols + c]](f"{r},{c}") for r in range(rows)]
                          for c in range(cols)]) if cols else np.empty((rows, 0), dtype=object)


@settings(max_examples=60, deadline=None)
@given(tables())
def test_random_tables_read_alike(table):
    assert_same_outcomes(object_paths(table))


# --- user code that changes the table while it is read ------------------------------------

def write_below(table):
    table[1, 0] = "late"
    table[1, 2] = "zz"


def swap_shape(table):
    try:
        with warnings.catch_warnings():  # NumPy 2.5 deprecates setting the shape; users still do
            warnings.simplefilter("ignore", DeprecationWarning)
            table.shape = table.shape[::-1]
    except AttributeError:  # a layout that cannot be reshaped in place
        table[:] = None


def clear_column(table):
    table[:, 1] = None


@pytest.mark.parametrize("change", [write_below, swap_shape, clear_column])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_changes_made_by_cells_are_seen_alike(layout, change):
    outcomes = []
    for wrap in (lambda a: a, ndarray):
        held = {}
        hook = Cell("p", number=1.0, hook=lambda: change(held["table"]), hook_in="float")
        held["table"] = LAYOUTS[layout](object_table([hook, 2.0], ["c", "d"], [1.0, 2.0]))
        outcomes.append(outcome(wrap(held["table"])))
    assert outcomes[0] == outcomes[1]
    if change is write_below:
        assert outcomes[0][0][3] == [0, 1, 2]


@pytest.mark.parametrize("shape, values", [
    ((1, 1), np.arange(4.0).reshape(2, 2)),
    ((1, 2), np.array([["a", 1]], dtype=object).repeat(3, axis=0)),
    ((2, 2), np.array([[1, 2]], dtype=np.int32)),
    ((2, 2), np.arange(4.0)),
    ((2, 2), np.zeros((2, 2, 2))),
    ((2, 2), np.array(5.0)),
    ((0, 3), np.zeros((2, 1))),
], ids=["more-cells", "more-rows", "fewer-rows", "one-dim", "three-dims", "no-dims", "no-rows"])
def test_values_that_do_not_match_the_shape_read_alike(shape, values):
    columns = [f"c{c}" for c in range(shape[1])]
    assert_same_outcomes([
        ("values", DataFrame(columns=columns, shape=shape, values=values)),
        ("items", DataFrame(columns=columns, shape=shape, values=ndarray(values))),
    ])
