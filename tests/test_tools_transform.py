"""kodara_tools.transform: codes for new tables with the maps an encoder has learned."""

import contextlib
import math
import tracemalloc
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kodara
import kodara_tools
from kodara_tools import _transform
from kodara_tools._layout import LayoutError
from encode_support import (
    CALLS, LONG_ROWS, Cell, TextCell, bits, changing_table, expect_fault, long_columns, object_table, pack_state,
)
from tools_tables import TEXTS, frames, object_array, object_tables, rows_of, tables, text_arrays

MARKERS = ("nan", "NaN", "<NA>")


def same_result(result, expected):
    """Same kind, labels and index as encode's result, and the same bits."""
    assert type(result) is type(expected)
    if isinstance(expected, pd.DataFrame):
        assert list(result.columns) == list(expected.columns)
        assert result.index.equals(expected.index)
        assert (result.dtypes == np.float64).all()
    assert result.shape == expected.shape
    assert bits(result) == bits(expected)


@pytest.fixture(params=["from the encoder", "from its texts"])
def coding(request):
    """How the learned codes are made: by transform, from the encoder's state, or from the
    learned texts as plain data."""
    if request.param == "from the encoder":
        return lambda encoder, table, unknown=math.nan: kodara_tools.transform(encoder, table, unknown=unknown)
    return lambda encoder, table, unknown=math.nan: _transform.LearnedCodes(
        kodara_tools.learned_maps(encoder)).apply(table, unknown)


# The way of coding holds for every example alike.
per_example_fixture = settings(suppress_health_check=[HealthCheck.function_scoped_fixture])


@per_example_fixture
@given(table=tables())
def test_the_learned_table_codes_as_its_encode(coding, table):
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(table)
    state = encoder.__getstate__()
    same_result(coding(encoder, table), codes)
    assert encoder.__getstate__() == state


def only_texts_or_numbers(rows):
    """Tables whose every column holds only numbers or only texts, markers included."""
    column = st.one_of(st.lists(TEXTS, min_size=rows, max_size=rows),
                       st.lists(st.floats(allow_nan=True) | st.integers(-3, 3), min_size=rows, max_size=rows))
    return st.lists(column, max_size=4).map(lambda columns: object_array(columns, rows))


@given(st.integers(0, 8).flatmap(lambda rows: st.tuples(
    only_texts_or_numbers(rows), st.lists(st.integers(0, max(rows - 1, 0)), max_size=12) if rows else st.just([])))
)
def test_any_rows_code_as_the_same_rows_of_the_whole(case):
    table, picked = case
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(table)
    same_result(kodara_tools.transform(encoder, table[picked]), codes[picked])


def is_number(cell):
    return isinstance(cell, (int, float)) and cell is not None


def text_above_first_text(number):
    number = float(number)
    if math.isnan(number):
        return "NaN"
    if math.isinf(number):
        return "inf" if number > 0 else "-inf"
    return np.format_float_positional(number, unique=True, trim="-")


def cell_texts(cells):
    """The text encode reads from each cell of an object column, or None for a numbers-only column."""
    first = next((r for r, cell in enumerate(cells) if not is_number(cell)), None)
    return [text_above_first_text(cell) if first is None or r < first else str(cell)
            for r, cell in enumerate(cells)]


@per_example_fixture
@given(table=st.one_of(object_tables(), text_arrays(), frames()), data=st.data())
def test_decode_gives_back_the_learned_texts_and_no_text_for_new_ones(coding, table, data):
    learned_rows = data.draw(st.lists(st.integers(0, max(len(table) - 1, 0)), max_size=len(table)))
    encoder = kodara.Encoder()
    encoder.encode(rows_of(table, learned_rows))
    maps = kodara_tools.learned_maps(encoder)
    new_text_columns = set(kodara.Encoder().encode(table)[1] or ()) - maps.keys()
    if new_text_columns:
        with pytest.raises(ValueError, match=f"column {min(new_text_columns)} holds text"):
            coding(encoder, table)
        return
    decoded = encoder.decode(coding(encoder, table))
    no_text = None if isinstance(table, pd.DataFrame) else "NaN"
    for position, texts in maps.items():
        cells = table.iloc[:, position].tolist() if isinstance(table, pd.DataFrame) else table[:, position].tolist()
        cells = [str(cell) if cell is pd.NA else cell for cell in cells]
        expected = [text if text in texts and text not in MARKERS else no_text for text in cell_texts(cells)]
        column = decoded.iloc[:, position] if isinstance(decoded, pd.DataFrame) else decoded[:, position]
        assert list(column) == expected


LEARNED = object_array([["b", "a", 1.0, "nan"], [1.0, 2.0, 3.0, 4.0]], 4)  # column 0: "a" 0, "b" 1, "nan"


@pytest.mark.parametrize("new, unknown, expected", [
    ([["a", "b", "zz", "nan"]], math.nan, [0.0, 1.0, math.nan, math.nan]),
    ([["a", "b", "zz", "nan"]], -1, [0.0, 1.0, -1.0, math.nan]),
    # learned above the first text, 1.0 is "1": numbers alone in a new column read the same way
    ([[1.0, 2.0, math.nan, -0.0]], -1, [-1.0, -1.0, math.nan, -1.0]),
    ([["x", 1.0, None, "a"]], -1, [-1.0, -1.0, -1.0, 0.0]),  # below a text, 1.0 is "1.0"
])
def test_unknown_texts_and_missing_markers(new, unknown, expected):
    encoder = kodara.Encoder()
    encoder.encode(object_array([["b", "a", "nan"]], 3))
    table = object_array(new + [[7.0] * len(new[0])], len(new[0]))
    result = kodara_tools.transform(encoder, table, unknown=unknown)
    np.testing.assert_array_equal(result[:, 0], expected)
    np.testing.assert_array_equal(result[:, 1], [7.0] * len(new[0]))


def test_numbers_coded_as_texts_written_above_the_first_text():
    encoder = kodara.Encoder()
    encoder.encode(object_array([[1.0, 1e20, 1e-7, -0.0, 2.5, "x"]], 6))
    assert kodara_tools.learned_maps(encoder) == {0: ["-0", "0.0000001", "1", "100000000000000000000", "2.5", "x"]}
    result = kodara_tools.transform(encoder, np.array([[2.5], [1.0], [0.0], [-0.0], [1e-7], [1e20]]))
    np.testing.assert_array_equal(result[:, 0], [4.0, 2.0, math.nan, 0.0, 1.0, 3.0])


@pytest.mark.parametrize("table, message", [
    (object_array([["a"], ["b"]], 1), "column 1 holds text, but the encoder did not learn it"),
    (object_array([["a"]], 1)[:, :0], "the table has 0 columns, but the encoder learned column 0"),
    (pd.DataFrame({"x": [1.0], "y": ["new"]}), "column 1 holds text"),
])
def test_tables_that_do_not_fit_the_learned_columns(table, message):
    encoder = kodara.Encoder()
    encoder.encode(object_array([["a"], [1.0]], 1))
    with pytest.raises(ValueError, match=message):
        kodara_tools.transform(encoder, table)


@pytest.mark.parametrize("unknown, error, message", [
    ("x", TypeError, "unknown must be a number, not str"),
    (None, TypeError, "unknown must be a number, not NoneType"),
    ([1], TypeError, "unknown must be a number, not list"),
    (-(10**400), ValueError, "unknown is too large for a float64: an int of 1329 bits"),
])
def test_unknown_must_be_a_number(unknown, error, message):
    encoder = kodara.Encoder()
    encoder.encode(object_array([["a"]], 1))
    with pytest.raises(error, match=message):
        kodara_tools.transform(encoder, object_array([["a"]], 1), unknown=unknown)


@pytest.mark.parametrize("table", [
    np.array([[1.5, 2.0]]),
    np.array([[1, 2]], dtype=np.int8),
    pd.DataFrame({0: [1.0], 1: [2]}),
])
def test_an_encoder_that_learned_nothing_passes_numbers(table):
    encoder = kodara.Encoder()
    assert kodara_tools.learned_maps(encoder) == {}
    same_result(kodara_tools.transform(encoder, table), kodara.Encoder().encode(table)[0])


def test_unsupported_tables_are_refused_with_what_is_taken(capfd):
    with pytest.raises(TypeError, match="a pandas DataFrame or Series.* not list"):
        kodara_tools.transform(kodara.Encoder(), [[1.0]])
    assert capfd.readouterr().out == ""  # encode would write the type's name there


# Columns whose cells pandas changes in the frame's values (dates, categories, nullable
# numbers) make the table be read whole; the result is that of the column-by-column reading.
@pytest.mark.parametrize("extra", [
    pd.Series(pd.to_datetime(["2020-01-01", "2021-06-30", "2020-01-01"])),
    pd.Series(["q", "p", "q"], dtype="category"),
    pd.Series([1, None, 3], dtype="Int64"),
])
def test_frames_read_whole_code_as_their_encode(extra):
    table = pd.DataFrame({"text": ["b", "a", "c"], "n": [1.0, 2.0, 3.0], "extra": extra})
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(table)
    same_result(kodara_tools.transform(encoder, table), codes)
    same_result(kodara_tools.transform(encoder, table.iloc[::-1]), codes.iloc[::-1].reset_index(drop=True))
    new = table.assign(text=["b", "zz", "nan"])
    assert kodara_tools.transform(encoder, new, unknown=-1)["text"].tolist()[:2] == [1.0, -1.0]


def test_labels_come_out_as_encode_writes_them():
    encoder = kodara.Encoder()
    table = pd.DataFrame({3: ["a"], True: [1.0]}, index=[10])
    codes, _ = encoder.encode(table)
    assert list(kodara_tools.transform(encoder, table).columns) == ["3", "1"] == list(codes.columns)


@contextlib.contextmanager
def traced_memory():
    """The most memory that Python and NumPy held at once inside the block, above what they
    held before it: ``.peak`` once the block is left."""
    measured = types.SimpleNamespace(peak=None)
    tracemalloc.start()
    try:
        yield measured
    finally:
        measured.peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()


def test_learned_texts_of_a_column_far_right_cost_memory_in_proportion_to_the_state():
    # Gathering the texts must not grow with the column's position: a grid of codes as wide as
    # the table would take 8 bytes x 200,000 texts x 2,001 columns here, some 3 GB.
    texts = sorted(f"t{n}" for n in range(200_000))
    position = 2_000
    encoder = kodara_tools.encoder_from_maps({position: texts})
    state_size = len(encoder.__getstate__())
    table = np.zeros((10, position + 1), dtype=object)
    table[:, position] = texts[:9] + ["new"]
    with traced_memory() as memory:
        result = kodara_tools.transform(encoder, table, unknown=-1)
    np.testing.assert_array_equal(result[:, position], [*range(9), -1])
    assert memory.peak < 10 * state_size


@pytest.mark.parametrize("table", [
    np.zeros((2, 3)),
    pd.DataFrame({"a": ["x", "y"], "b": [1.0, 2.0], "c": [3, 4]}),
    pd.DataFrame({"a": pd.Categorical(["x", "y"]), "b": [1.0, 2.0], "c": [3, 4]}),
], ids=["array", "frame read by column", "frame read whole"])
def test_a_table_too_narrow_is_refused_before_any_text_is_read(table):
    # the texts, however they were gathered, would take more memory than the state itself
    encoder = kodara_tools.encoder_from_maps({10**6: [f"t{n:05}" for n in range(50_000)]})
    state_size = len(encoder.__getstate__())
    with traced_memory() as memory, pytest.raises(
            ValueError, match="the table has 3 columns, but the encoder learned column 1000000 as text"):
        kodara_tools.transform(encoder, table)
    assert memory.peak < 2 * state_size


# Code in cells runs in the order of the reading that looking texts up replaced: where
# each column was read on its own, the columns not learned as text first (and none of the
# learned ones when one of them holds text), then the learned ones, those of more than
# twice as many learned texts as rows first; a table read whole, in ascending order.
ORDER_MAPS = {0: [f"t{n}" for n in range(10)], 2: ["a"]}


def logged_cells(tag, column):
    return [Cell(f"{tag}{r}", number=cell) if isinstance(cell, float) else TextCell(f"{tag}{r}", cell)
            for r, cell in enumerate(column)]


@pytest.mark.parametrize("table, calls", [
    (lambda: object_array([logged_cells("a", ["t1", "zz"]), logged_cells("b", [1.0, 2.0]),
                           logged_cells("c", ["a", "b"])], 2),
     ["b0", "b1", "a0", "a1", "c0", "c1"]),
    (lambda: pd.DataFrame({"a": logged_cells("a", ["t1", "zz"]), "b": logged_cells("b", [1.0, 2.0]),
                           "c": logged_cells("c", ["a", "b"]), "d": pd.Categorical(["x", "y"])}),
     ["a0", "a1", "b0", "b1", "c0", "c1"]),
], ids=["read by column", "read whole"])
def test_cells_run_their_code_in_the_order_read_before(table, calls):
    table = table()
    # the frame's categorical column, learned too, makes it be read whole
    encoder = kodara_tools.encoder_from_maps({**ORDER_MAPS, 3: ["x"]} if isinstance(table, pd.DataFrame) else ORDER_MAPS)
    CALLS.clear()
    codes = kodara_tools.transform(encoder, table, unknown=-1)
    assert [tag for tag, _ in CALLS] == calls
    np.testing.assert_array_equal(np.asarray(codes, dtype=np.float64)[:, :3], [[1.0, 1.0, 0.0], [-1.0, 2.0, -1.0]])


def test_text_outside_the_learned_columns_stops_before_they_are_read():
    encoder = kodara_tools.encoder_from_maps({0: ["a"]})
    table = object_array([logged_cells("a", ["a"]), logged_cells("b", ["new"])], 1)
    CALLS.clear()
    with pytest.raises(ValueError, match="column 1 holds text, but the encoder did not learn it"):
        kodara_tools.transform(encoder, table)
    assert CALLS == [("b0", "str")]


@pytest.mark.parametrize("make", [
    lambda: object_table(*long_columns()),
    lambda: pd.DataFrame({f"c{c}": pd.Series(column, dtype=object) for c, column in enumerate(long_columns())}
                         | {"n": np.arange(LONG_ROWS, dtype=np.float64)}),
], ids=["object array", "frame"])
def test_long_tables_code_as_their_encode(coding, make):
    """Columns of thousands of rows, read by the pool up to the cells that need the
    interpreter, code as encode writes them."""
    encoder = kodara.Encoder()
    expected, _ = encoder.encode(make())
    same_result(coding(encoder, make()), expected)


@pytest.mark.parametrize("row", [0, 4096, LONG_ROWS - 1])
def test_cell_code_in_a_long_table_changes_later_columns_as_in_encode(row):
    """The cells after a cell's code, in its column and the next ones, are read after it
    runs, as encode reads them."""
    encoder = kodara.Encoder()
    expected, _ = encoder.encode(changing_table(row))
    same_result(kodara_tools.transform(encoder, changing_table(row)), expected)


def test_prepared_codes_keep_the_maps_they_were_made_with():
    encoder = kodara_tools.encoder_from_maps({0: ["a", "b"]})
    prepared = _transform.LearnedCodes.of(encoder)
    encoder.encode(object_array([["b", "c"]], 2))  # learns anew: "b" 0, "c" 1
    table = object_array([["a", "b", "c"]], 3)
    for _ in range(2):
        np.testing.assert_array_equal(prepared.apply(table, -1)[:, 0], [0.0, 1.0, -1.0])
    np.testing.assert_array_equal(kodara_tools.transform(encoder, table, unknown=-1)[:, 0], [-1.0, 0.0, 1.0])


@pytest.mark.parametrize("texts", [
    ["b", "zz", "a", "é中", "", "a\x00b"],
    ("b\x00zz\x00a\x00é中\x00", 5),  # joined by NUL, the last one empty
    [],
    ("", 0),
], ids=["list", "joined", "no texts", "none joined"])
def test_the_index_gives_the_codes_of_texts(texts):
    encoder = kodara_tools.encoder_from_maps({1: ["", "a", "a\x00b", "b", "é中"]})
    index = _transform.LearnedCodes.of(encoder)._learned_index()
    listed = texts if isinstance(texts, list) else texts[0].split("\x00")[:texts[1]] if texts[1] else []
    expected = {"": 0.0, "a": 1.0, "a\x00b": 2.0, "b": 3.0, "é中": 4.0}
    codes = index.codes_of(1, texts)
    assert codes.dtype == np.float64
    np.testing.assert_array_equal(codes, [expected.get(text, math.nan) for text in listed])


@pytest.mark.parametrize("position, texts, error, message", [
    (0, ["a"], ValueError, "column 0 was not learned as text"),
    (1, ("a\x00b", 3), ValueError, "the joined texts are 2, not 3"),
    (1, ["a", 1.0], TypeError, "str"),
    (1, ("a", "b"), TypeError, "a list of str or a \\(str, int\\) pair"),
    ("1", ["a"], TypeError, "int"),
])
def test_the_index_refuses_texts_it_cannot_read(position, texts, error, message):
    index = _transform.LearnedCodes.of(kodara_tools.encoder_from_maps({1: ["a"]}))._learned_index()
    with pytest.raises(error, match=message):
        index.codes_of(position, texts)


# States that __setstate__ takes but encode never writes: a map's last code of a repeated
# text wins, and a decode map that does not hold the codes 0 .. k-1 is the layout's error.
@pytest.mark.parametrize("decode_map, expected", [
    ([(0, "a"), (1, "a")], [1.0, -1.0]),
    ([(1, "a"), (0, "b")], [1.0, 0.0]),
    ([(5, "a")], LayoutError("a decode map of 1 texts holds the code 5")),
])
def test_restored_states_that_encode_never_writes(decode_map, expected):
    encoder = kodara.Encoder()
    encoder.__setstate__(pack_state([0], {0: {text: code for code, text in decode_map}}, {0: decode_map}))
    table = object_array([["a", "b"]], 2)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            kodara_tools.transform(encoder, table, unknown=-1)
    else:
        np.testing.assert_array_equal(kodara_tools.transform(encoder, table, unknown=-1)[:, 0], expected)


# A cell's code ends the call as it ends encode: an interrupt passes, a str() that fails
# is kodara's one InternalFault.
def test_a_cell_that_interrupts_ends_the_call():
    encoder = kodara_tools.encoder_from_maps({0: ["a"]})
    with pytest.raises(KeyboardInterrupt):
        kodara_tools.transform(encoder, object_array([[Cell("x", number=KeyboardInterrupt())]], 1))


def test_a_cell_whose_text_fails_is_kodaras_internal_fault():
    encoder = kodara_tools.encoder_from_maps({0: ["a"]})
    fault = expect_fault(kodara_tools.transform, encoder, object_array([[TextCell("x", RuntimeError("no"))]], 1))
    assert "no" in str(fault)


# A column of more distinct texts than the reader finds as entries (16,384) is coded from
# the rows read as entries, then from each text after them, in row order: numbers above
# and below its first text, markers and unseen texts included.
@pytest.mark.parametrize("kind", ["object array", "U array", "DataFrame", "Arrow DataFrame"])
def test_a_column_of_many_distinct_texts(kind):
    texts = [f"t{n:06}" for n in range(40_000)]
    if kind == "U array":
        cells = texts[:20_000] + ["nan"] + texts[::-1]
        table = np.array(cells, dtype=str)[:, None]
    elif kind == "Arrow DataFrame":
        pytest.importorskip("pyarrow")
        cells = texts[:20_000] + [math.nan] + texts[::-1]  # a null reads as the str dtype's NaN
        table = pd.DataFrame({"t": pd.Series(cells, dtype=pd.StringDtype("pyarrow", na_value=math.nan)), "n": 1.0})
    else:
        cells = [1.0, math.nan] + texts[:20_000] + ["nan", 2.0, None] + texts[::-1]
        table = object_array([cells], len(cells))
        if kind == "DataFrame":
            table = pd.DataFrame({"t": table[:, 0]})
    learned = sorted(texts[::2] + ["1", "2.0"])
    encoder = kodara_tools.encoder_from_maps({0: learned})
    codes = {text: float(code) for code, text in enumerate(learned)}
    expected = [math.nan if text in MARKERS else codes.get(text, -1.0) for text in cell_texts(cells)]
    np.testing.assert_array_equal(np.asarray(kodara_tools.transform(encoder, table, unknown=-1))[:, 0], expected)
