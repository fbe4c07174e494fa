"""What decode returns for arrays and DataFrames, how damaged stored maps make it fault, and
that it leaves the encoder as it was, also with several readers at once."""

import math
import struct
import threading

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
from encode_support import (
    CALLS, MARKERS, UNFITTED_STATE, Cell, LoudFloat, LoudInt, TextCell, bits, expect_fault,
    float_from_bits, object_table, pack_state, summary,
)


def fitted(*columns):
    """An encoder that has learned the object table made of the given columns."""
    encoder = kodara.Encoder()
    encoder.encode(object_table(*columns))
    return encoder


def crafted(string_columns, decode_maps):
    """An encoder holding exactly the given text columns and decode maps."""
    encoder = kodara.Encoder()
    encoder.__setstate__(pack_state(string_columns, {}, decode_maps))
    return encoder


class ArrayKind:
    no_text = "NaN"

    @staticmethod
    def make(grid):
        return np.array(grid, dtype=np.float64)

    @staticmethod
    def column(result, c):
        assert type(result) is np.ndarray and result.dtype == object
        return result[:, c].tolist()


class FrameKind:
    no_text = None

    @staticmethod
    def make(grid):
        grid = np.array(grid, dtype=np.float64)
        return pd.DataFrame(grid, columns=[f"c{c}" for c in range(grid.shape[1])])

    @staticmethod
    def column(result, c):
        assert type(result) is pd.DataFrame
        return result.iloc[:, c].tolist()


@pytest.fixture(params=[ArrayKind, FrameKind], ids=["array", "frame"])
def kind(request):
    return request.param


def rendered(kind, texts):
    return [kind.no_text if text is None else text for text in texts]


def number_bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def same_number(a, b):
    return (math.isnan(a) and math.isnan(b)) or number_bits(a) == number_bits(b)


# --- without stored maps -------------------------------------------------------------------

UNFITTED_INPUTS = {
    "float64": np.array([[1.5, -0.0], [np.nan, np.inf]]),
    "float64-fortran": np.asfortranarray([[1.5, -0.0, 3.0], [np.nan, np.inf, 4.0]]),
    "int": np.array([[3, -1], [7, 2]]),
    "text": object_table(["b", "a", "b"], [1.0, 2.0, None]),
    "frame": pd.DataFrame({"t": ["y", "x"], "n": [0.5, np.nan]}, index=[7, 8]),
    "zero-rows": np.empty((0, 3), dtype=object),
}


@pytest.mark.parametrize("source", UNFITTED_INPUTS.values(), ids=UNFITTED_INPUTS.keys())
def test_unfitted_decode_gives_what_encode_gives_first(source):
    encoder = kodara.Encoder()
    decoded = encoder.decode(source)
    expected, _ = kodara.Encoder().encode(source)
    assert type(decoded) is type(expected)
    assert decoded.shape == expected.shape
    assert bits(decoded) == bits(expected)
    if isinstance(expected, pd.DataFrame):
        assert list(decoded.columns) == list(expected.columns)
        assert type(decoded.index) is pd.RangeIndex and decoded.index.equals(expected.index)
    else:
        assert decoded.flags.f_contiguous == expected.flags.f_contiguous
    assert encoder.__getstate__() == UNFITTED_STATE


# --- the rule for one cell ------------------------------------------------------------------

LEARNED_CELLS = [
    (0.0, "a"), (1.0, "b"), (1.9, "b"), (np.nan, None), (2.0, None), (-1.0, "a"), (np.inf, None),
    (-0.0, "a"), (0.5, "a"), (-np.inf, "a"), (2.0**63, None), (2.0**64, None), (1e300, None),
    (float_from_bits(0xFFF8000000000001), None), (float_from_bits(0x7FF0000000000001), None),
]


def test_cells_of_a_learned_column(kind):
    encoder = fitted(["a", "b"])
    cells, texts = zip(*LEARNED_CELLS)
    result = encoder.decode(kind.make([[cell] for cell in cells]))
    assert kind.column(result, 0) == rendered(kind, texts)


TOP = 2**64 - 2048   # the largest double below 2**64
WIDE_MAP = {0: "zero", 2**53: "2^53", 2**63: "2^63", TOP: "top", 2**64 - 1: "max"}
WIDE_CELLS = [
    (-np.inf, "zero"), (-1e300, "zero"), (-0.0, "zero"), (float_from_bits(1), "zero"), (0.999, "zero"),
    (2.0**53, "2^53"), (2.0**53 + 2.0, None), (2.0**63, "2^63"), (2.0**63 + 2048.0, None),
    (float(TOP), "top"), (2.0**64, "max"), (1e300, "max"), (np.inf, "max"), (np.nan, None),
]


def test_codes_saturate_at_both_ends(kind):
    encoder = crafted([0], {0: WIDE_MAP})
    cells, texts = zip(*WIDE_CELLS)
    result = encoder.decode(kind.make([[cell] for cell in cells]))
    assert kind.column(result, 0) == rendered(kind, texts)


def test_an_empty_decode_map_gives_no_text(kind):
    encoder = crafted([0], {0: {}})
    result = encoder.decode(kind.make([[0.0], [1.0], [np.nan]]))
    assert kind.column(result, 0) == rendered(kind, [None] * 3)


def test_decode_map_text_comes_back_whole(kind):
    texts = {0: "", 1: "日本\0語", 2: "nan", 3: "a" * 1000}
    encoder = crafted([0], {0: texts})
    result = encoder.decode(kind.make([[3.0], [2.0], [1.0], [0.0]]))
    assert kind.column(result, 0) == [texts[3], texts[2], texts[1], texts[0]]


# --- result containers ----------------------------------------------------------------------

GRID = np.array([[0.5, 1.0, np.nan], [-0.0, 0.0, np.inf], [2.5, np.nan, -7.0]])


def test_array_result_holds_python_floats_beside_texts():
    encoder = fitted([1.0, 2.0], ["a", "b"], [3.0, 4.0])
    result = encoder.decode(GRID)
    assert type(result) is np.ndarray and result.dtype == object and result.shape == (3, 3)
    assert result[:, 1].tolist() == ["b", "a", "NaN"]
    for c in (0, 2):
        cells = result[:, c].tolist()
        assert all(type(cell) is float for cell in cells)
        assert [number_bits(cell) for cell in cells] == [number_bits(v) for v in GRID[:, c]]


def test_frame_result_keeps_float64_beside_object_columns():
    encoder = fitted([1.0, 2.0], ["a", "b"], [3.0, 4.0])
    result = encoder.decode(pd.DataFrame(GRID, columns=["x", "t", "y"], index=[5, 6, 9]))
    assert type(result) is pd.DataFrame
    assert list(result.columns) == ["x", "t", "y"]
    assert type(result.index) is pd.RangeIndex and list(result.index) == [0, 1, 2]
    assert list(result.dtypes) == [np.float64, object, np.float64]
    assert result["t"].tolist() == ["b", "a", None]
    assert all(type(text) is str for text in result["t"][:2])
    assert bits(result[["x", "y"]]) == bits(GRID[:, [0, 2]])


def test_frame_text_column_without_any_text_is_object():
    result = fitted(["a"]).decode(pd.DataFrame({"t": [np.nan, 5.0]}))
    assert result["t"].dtype == object and result["t"].tolist() == [None, None]


def test_frame_with_duplicate_labels_changes_only_the_text_column():
    encoder = fitted(["a", "b"], [1.0, 2.0])
    result = encoder.decode(pd.DataFrame([[1.0, 8.0], [0.0, 9.0]], columns=["a", "a"]))
    assert list(result.columns) == ["a", "a"]
    assert list(result.dtypes) == [object, np.float64]
    assert result.iloc[:, 0].tolist() == ["b", "a"]
    assert result.iloc[:, 1].tolist() == [8.0, 9.0]


@pytest.mark.parametrize("source, expected", [
    (object_table(["c", "x"]), ["b", "c"]),
    (object_table(["x", "c", "nan"]), ["c", "b", None]),
    (object_table(["z", "y", "x"]), [None, "c", "b"]),
], ids=["c-x", "x-c-marker", "three-texts"])
def test_text_in_a_learned_column_is_fitted_afresh(kind, source, expected):
    encoder = fitted(["b", "c"])
    if kind is FrameKind:
        source = pd.DataFrame(source, columns=["t"])
    assert kind.column(encoder.decode(source), 0) == rendered(kind, expected)


@pytest.mark.parametrize("source, shape", [
    (np.array([[1.5, np.nan]]), (1, 2)),
    (np.empty((3, 0)), (3, 0)),
    (np.empty((0, 2)), (0, 2)),
])
def test_no_text_columns_still_give_an_object_array(source, shape):
    encoder = kodara.Encoder()
    encoder.encode(pd.DataFrame({"n": [1.0]}))
    result = encoder.decode(source)
    assert type(result) is np.ndarray and result.dtype == object and result.shape == shape
    assert all(type(cell) is float for cell in result.flat)
    assert [number_bits(cell) for cell in result.flat] == [number_bits(v) for v in source.flat]
    frame = encoder.decode(pd.DataFrame(source))
    assert frame.shape == shape and all(dtype == np.float64 for dtype in frame.dtypes)


def test_zero_rows_keep_the_column_kinds():
    encoder = fitted(["a", "b"], [1.0, 2.0])
    result = encoder.decode(np.empty((0, 2)))
    assert type(result) is np.ndarray and result.dtype == object and result.shape == (0, 2)
    frame = encoder.decode(pd.DataFrame(np.empty((0, 2)), columns=["t", "n"]))
    assert frame.shape == (0, 2) and list(frame.columns) == ["t", "n"]
    assert list(frame.dtypes) == [object, np.float64]


# --- decode reads a table as encode does ----------------------------------------------------
# decode keeps only the codes of what it reads, but it must read the same cells in the same
# way: the same Python code in the same order, the same errors, and for every text column the
# codes encode would give, whichever of the fit's paths (texts in row order, shards of many
# distinct texts, entries of a category) found them.

def many_texts(rows):
    return [f"t{(r * 7919) % rows:06d}" for r in range(rows)]


READ_TABLES = {
    "scripted cells": lambda: object_table(
        [Cell("p", number=2.0), Cell("q", number=ValueError("no")), LoudFloat(1.5), LoudInt(4)],
        [TextCell("b"), Cell("a", number=1.0), None, "nan"],
        [1.0, LoudInt(2), LoudFloat(3.5), 4.0]),
    "str raises": lambda: object_table(
        [TextCell("x"), Cell("y", number=1.0), TextCell("z", text=RuntimeError("no str"))],
        [TextCell("never read"), "b", "c"]),
    "float raises what is no conversion failure": lambda: object_table(
        [Cell("x", number=KeyError("odd")), "b"]),
    "frame of scripted cells": lambda: pd.DataFrame(
        {"t": [TextCell("b"), Cell("a", number=1.0), "c"],
         "n": [Cell("n0", number=1.0), LoudInt(2), 3.0]}, dtype=object),
    "many distinct texts": lambda: object_table(many_texts(40_000), [float(r) for r in range(40_000)]),
    "frame of categories": lambda: pd.DataFrame(
        {"c": pd.Categorical(["y", "x", None, "y", "w"], categories=["z", "y", "x", "w"]),
         "t": pd.Series(["b", "a", "b", None, "nan"], dtype=object),
         "n": [0.5, 1.5, np.nan, 2.5, 3.5]}),
    # Arrow columns alone are read on the pool; beside an object column, on the calling thread.
    "frame of Arrow texts": lambda: arrow_frame(40_000),
    "Arrow texts beside scripted cells": lambda: arrow_frame(
        5, o=[Cell("p", number=2.0), TextCell("q"), Cell("r", number=ValueError("no")), "s", "t"]),
}


def arrow_frame(rows, **more):
    """Arrow-held texts of few and of one distinct value a row, missing ones among the few."""
    pytest.importorskip("pyarrow")
    few = (["b", None, "a", "b", "nan"] * rows)[:rows]
    return pd.DataFrame(
        {"few": pd.Series(few, dtype="string[pyarrow]"),
         "many": pd.Series(many_texts(rows), dtype="string[pyarrow]"),
         "n": np.linspace(0.5, 3.5, rows), **more})
LEARNED_BEFORE = {
    "unfitted": lambda: kodara.Encoder(),
    "fitted": lambda: fitted(["q", "a", "c"]),
}


def outcome(call, table):
    """What call(table) gave: its result's summary or its exception, and the Python calls made."""
    CALLS.clear()
    try:
        result = ("result", summary(call(table)))
    except BaseException as error:  # noqa: B036 - faults are no Exception
        result = ("error", type(error), str(error), getattr(error, "__notes__", None))
    return result, list(CALLS)


@pytest.mark.parametrize("learned", LEARNED_BEFORE.values(), ids=LEARNED_BEFORE.keys())
@pytest.mark.parametrize("make_table", READ_TABLES.values(), ids=READ_TABLES.keys())
def test_decode_reads_as_encode_reads(make_table, learned):
    (encoded, encode_calls) = outcome(lambda table: kodara.Encoder().encode(table), make_table())
    encoder = learned()
    state = encoder.__getstate__()
    (decoded, decode_calls) = outcome(encoder.decode, make_table())
    assert decode_calls == encode_calls
    assert encoder.__getstate__() == state
    if encoded[0] == "error":
        assert decoded == encoded
        return
    codes, _ = kodara.Encoder().encode(make_table())
    CALLS.clear()
    assert decoded == ("result", summary(encoder.decode(codes)))


# --- round trips ----------------------------------------------------------------------------

TEXT = st.one_of(
    st.sampled_from(["", "a", "b", "B", "é", "日本", "a b", "NA", "None", "nan ", *MARKERS]),
    st.text(max_size=3),
)
LATER_CELL = st.one_of(TEXT, st.floats(), st.integers(-3, 3), st.none())


@st.composite
def tables(draw):
    """Columns of equal length: numbers only, or text first and anything after it."""
    rows = draw(st.integers(0, 6))
    columns = []
    for _ in range(draw(st.integers(1, 4))):
        if rows and draw(st.booleans()):
            columns.append([draw(TEXT)] + draw(st.lists(LATER_CELL, min_size=rows - 1,
                                                         max_size=rows - 1)))
        else:
            columns.append(draw(st.lists(st.floats(), min_size=rows, max_size=rows)))
    return columns


def frame_of(columns):
    return pd.DataFrame({f"c{c}": pd.Series(column, dtype=object if column and isinstance(column[0], str)
                                            else np.float64)
                         for c, column in enumerate(columns)}, index=range(len(columns[0])))


@settings(max_examples=80, deadline=None)
@given(columns=tables(), as_frame=st.booleans())
def test_decode_of_encode_gives_the_texts_back(columns, as_frame):
    kind = FrameKind if as_frame else ArrayKind
    encoder = kodara.Encoder()
    codes, text_columns = encoder.encode(frame_of(columns) if as_frame else object_table(*columns))
    assert text_columns == [c for c, column in enumerate(columns) if column and isinstance(column[0], str)]
    decoded = encoder.decode(codes)
    code_grid = np.asarray(codes, dtype=np.float64)
    for c, column in enumerate(columns):
        got = kind.column(decoded, c)
        if c in text_columns:
            texts = [None if str(cell) in MARKERS else str(cell) for cell in column]
            assert got == rendered(kind, texts)
            assert [math.isnan(code) for code in code_grid[:, c]] == [t is None for t in texts]
        else:
            assert all(type(value) is float for value in got)
            assert all(same_number(a, b) for a, b in zip(got, column, strict=True))


# --- faults from a damaged stored state ----------------------------------------------------

MAP = {0: "a", 1: "b"}


def frame_shaped(rows, cols):
    return pd.DataFrame(np.zeros((rows, cols)), columns=[f"c{c}" for c in range(cols)])


@pytest.mark.parametrize("string_columns, decode_maps, source, text", [
    ([0], {}, np.zeros((2, 1)), "no entry found for key"),
    ([0], {}, np.zeros((0, 1)), "no entry found for key"),
    ([0], {}, frame_shaped(0, 1), "no entry found for key"),
    ([0], {1: MAP}, np.zeros((1, 2)), "no entry found for key"),
    ([1, 0], {1: MAP}, np.zeros((1, 2)), "no entry found for key"),
    ([0, 5], {5: MAP}, np.zeros((1, 2)), "no entry found for key"),
    ([5, 0], {5: MAP}, np.zeros((1, 2)), "ndarray: index out of bounds"),
    ([3], {3: MAP}, np.zeros((2, 3)), "ndarray: index out of bounds"),
    ([3], {3: MAP}, frame_shaped(2, 3), "ndarray: index out of bounds"),
    ([0, 3], {0: MAP, 3: MAP}, frame_shaped(1, 3), "ndarray: index out of bounds"),
    ([0], {0: MAP}, np.zeros((2, 0)), "ndarray: index out of bounds"),
    ([3], {3: MAP}, frame_shaped(0, 3), "index out of bounds: the len is 3 but the index is 3"),
    ([1, 7], {1: MAP, 7: MAP}, frame_shaped(0, 2), "index out of bounds: the len is 2 but the index is 7"),
], ids=["missing", "missing-zero-rows", "missing-frame-zero-rows", "other-column-mapped",
        "missing-second", "missing-before-beyond", "beyond-before-missing", "beyond",
        "beyond-frame", "beyond-frame-second", "no-columns", "beyond-frame-zero-rows",
        "beyond-frame-zero-rows-second"])
def test_damaged_maps_fault(capfd, string_columns, decode_maps, source, text):
    encoder = crafted(string_columns, decode_maps)
    state = encoder.__getstate__()
    capfd.readouterr()
    fault = expect_fault(encoder.decode, source)
    assert str(fault) == text
    assert text in capfd.readouterr().err
    # the encoder is unchanged and free: the same fault again, then a new state
    assert encoder.__getstate__() == state
    assert str(expect_fault(encoder.decode, source)) == text
    encoder.encode(object_table(["q"]))
    assert ArrayKind.column(encoder.decode(np.zeros((1, 1))), 0) == ["q"]


def test_column_beyond_the_grid_passes_without_rows():
    encoder = crafted([3], {3: MAP})
    result = encoder.decode(np.zeros((0, 3)))
    assert type(result) is np.ndarray and result.dtype == object and result.shape == (0, 3)


# --- decode leaves the state as it was ------------------------------------------------------

def test_decode_never_changes_the_state():
    encoder = fitted(["b", "a", "nan"], [1.0, 2.0, 3.0], ["x", "y", "<NA>"])
    state = encoder.__getstate__()
    assert encoder.__getstate__() == state   # an unchanged state gives the same bytes
    encoder.decode(np.zeros((2, 3)))
    encoder.decode(pd.DataFrame(object_table(["p", "q"], [1, 2], ["r", "s"])))
    encoder.decode(object_table([1.0], ["new"], ["x"]))
    with pytest.raises(TypeError):
        encoder.decode([[0.0]])
    expect_fault(encoder.decode, np.zeros(3))
    assert encoder.__getstate__() == state


# --- shared access ------------------------------------------------------------------------

def test_decode_inside_a_decode():
    encoder = fitted(["a", "b"])
    state = encoder.__getstate__()
    inner = []

    def action():
        inner.append(encoder.decode(np.array([[1.0], [0.0]]))[:, 0].tolist())
        inner.append(encoder.__getstate__())

    outer = encoder.decode(object_table(["p", TextCell("q", hook=action)]))
    assert outer[:, 0].tolist() == ["a", "b"]
    assert inner == [["b", "a"], state]


def test_readers_on_several_threads_at_once():
    encoder = fitted(["a", "b"], [1.0, 2.0])
    state = encoder.__getstate__()
    workers = 6
    start = threading.Barrier(workers, timeout=30)
    inside = threading.Barrier(workers, timeout=30)
    outcomes = [None] * workers

    def meet():
        inside.wait()   # passes only while every worker is inside its own decode

    def work(i):
        try:
            start.wait()
            results = [encoder.decode(object_table(["b", TextCell("a", hook=meet)], [5.0, 6.0]))]
            states = [encoder.__getstate__()]
            for _ in range(20):
                results.append(encoder.decode(np.array([[1.0, 5.0], [0.0, 6.0]])))
                states.append(encoder.__getstate__())
            outcomes[i] = ([r[:, 0].tolist() for r in results], states)
        except BaseException as error:  # noqa: B036 - reported below
            outcomes[i] = error

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for outcome in outcomes:
        assert not isinstance(outcome, BaseException), repr(outcome)
        texts, states = outcome
        assert texts == [["b", "a"]] * 21
        assert states == [state] * 21
