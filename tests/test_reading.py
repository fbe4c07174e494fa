"""How cells are read: numbers or texts, the texts they give, and the codes of texts."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
from encode_support import (
    CALLS, Cell, Indexed, LoudFloat, LoudInt, MARKERS, NAN_BITS, TextCell, bits, float_from_bits,
    object_table,
)

NAN = float(float_from_bits(NAN_BITS))

CONTAINERS = {
    "array": lambda table: table,
    # dtype=object keeps pandas from looking into the cells
    "frame": lambda table: pd.DataFrame(table, columns=[f"c{c}" for c in range(table.shape[1])],
                                        dtype=object),
}


@pytest.fixture(params=CONTAINERS, ids=CONTAINERS.keys())
def container(request):
    return CONTAINERS[request.param]


def encode_table(container, *columns):
    """Encode an object table built from the given columns; the grid and the text columns."""
    table = object_table(*columns)
    frame_or_array = container(table)
    if isinstance(frame_or_array, pd.DataFrame):
        assert all(dtype == object for dtype in frame_or_array.dtypes)
    CALLS.clear()
    result, text_columns = kodara.Encoder().encode(frame_or_array)
    return np.asarray(result), text_columns


def readable(text):
    """The text the reader keeps for a Python str: lone surrogates become U+FFFD each byte."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def reference_codes(texts):
    """Codes by ascending UTF-8 bytes of the distinct texts, markers missing."""
    ordered = sorted({t for t in texts if t not in MARKERS}, key=lambda t: t.encode("utf-8"))
    code = {text: float(position) for position, text in enumerate(ordered)}
    return [code.get(text, NAN) for text in texts]


def number_text(value):
    """A number above a column's first text, as text: shortest round-trip digits, positional."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return format(Decimal(repr(value)).normalize(), "f")


def column_bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def assert_text_column(container, cells, texts):
    """The column of `cells` encodes as the text column of `texts` would."""
    grid, text_columns = encode_table(container, cells)
    assert text_columns == [0]
    assert column_bits(grid[:, 0]) == column_bits(reference_codes(texts))


# --- ordering of texts --------------------------------------------------------------------

@pytest.mark.parametrize("texts, codes", [
    (["b", "a", "b", ""], [2, 1, 2, 0]),
    (["a", "Z", "A"], [2, 1, 0]),
    (["9", "10", "a"], [1, 0, 2]),
    (["abc", "ab", "a", "abd"], [2, 1, 0, 3]),
    (["ā", "é", "z", "\uffff", "😀"], [2, 1, 0, 3, 4]),
    (["same", "same"], [0, 0]),
    (["b", "nan", "a"], [1, NAN, 0]),
    (["x", "nan", "<NA>", "NaN", "y"], [0, NAN, NAN, NAN, 1]),
    (["NA", "None", "NAN", "nan ", " nan", "<na>", "Nan", "nan"], [2, 5, 3, 6, 0, 1, 4, NAN]),
    (["\ud800", "\ufffd\ufffd\ufffd", "\ufffd", "a\udfffb", "a\ufffd\ufffd\ufffdb"], [2, 2, 1, 0, 0]),
], ids=["duplicates-and-empty", "case", "digits", "prefixes", "utf8-bytes", "one-text",
        "marker-takes-no-code", "all-markers-between", "near-markers", "lone-surrogates"])
def test_codes_follow_byte_order(container, texts, codes):
    grid, text_columns = encode_table(container, texts)
    assert text_columns == [0]
    assert column_bits(grid[:, 0]) == column_bits(codes)


def test_all_marker_column_is_all_missing_and_listed(container):
    grid, text_columns = encode_table(container, ["nan", "<NA>", "NaN"], [1, 2, 3], ["NaN"] * 3)
    assert text_columns == [0, 2]
    assert column_bits(grid[:, 0]) == column_bits(grid[:, 2]) == [NAN_BITS] * 3
    assert grid[:, 1].tolist() == [1, 2, 3]


def test_columns_are_coded_independently(container):
    grid, text_columns = encode_table(container, ["b", "c"], [2.0, 3.0], ["c", "a"], ["b", "b"])
    assert text_columns == [0, 2, 3]
    assert grid.tolist() == [[0, 2, 1, 0], [1, 3, 0, 0]]


# --- numbers and texts --------------------------------------------------------------------

@pytest.mark.parametrize("number, text", [
    (1.0, "1"), (0.5, "0.5"), (1e20, "100000000000000000000"), (1e-7, "0.0000001"),
    (-0.0, "-0"), (0.0, "0"), (-2.5, "-2.5"), (0.1, "0.1"), (123456789.125, "123456789.125"),
    (1e16, "10000000000000000"), (2.0**-1074, "0." + "0" * 323 + "5"),
    (np.inf, "inf"), (-np.inf, "-inf"),
    (float("nan"), "NaN"), (float_from_bits(0xFFF8000000000001), "NaN"),
    (7, "7"), (True, "1"), (2**53 + 1, "9007199254740992"), (np.float32(0.1), "0.10000000149011612"),
    (np.int8(-3), "-3"), (Decimal("0.25"), "0.25"), (Fraction(1, 3), "0.3333333333333333"),
    (LoudFloat(4.0), "4"), (Indexed(12), "12"),
])
def test_numbers_above_the_first_text_follow_the_number_rule(container, number, text):
    # the same text written out below the first text of the column must get the same code
    grid, _ = encode_table(container, [number, "|", text])
    assert column_bits(grid[[0], 0]) == column_bits(grid[[2], 0])


@pytest.mark.parametrize("number, text", [
    (1e23, "100000000000000000000000"), (2.0**60, "1152921504606847000"),
    (2**64, "18446744073709552000"), (44244604610947068, "44244604610947070"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292),
], ids=["1e23", "2**60", "2**64", "int-above-2**55", "largest-double"])
def test_large_numbers_above_the_first_text_use_their_shortest_digits(container, number, text):
    grid, _ = encode_table(container, [number, "|", text])
    assert column_bits(grid[[0], 0]) == column_bits(grid[[2], 0])


@pytest.mark.parametrize("column, texts", [
    ([1.0, "a", 1.0], ["1", "a", "1.0"]),
    ([2.5, None], ["2.5", "None"]),
    ([float("nan"), "x", float("nan")], ["NaN", "x", "nan"]),
    ([None, 3.0, 3], ["None", "3.0", "3"]),
    (["a", True, -0.0, np.float64(1e20), 10**400], ["a", "True", "-0.0", "1e+20", str(10**400)]),
    ([1, 10**400, 1], ["1", str(10**400), "1"]),
    ([-10**400], [str(-10**400)]),
    ([2.0, 1j], ["2", "1j"]),
    ([None], ["None"]),
    ([pd.NA, 1.0], ["<NA>", "1.0"]),
    ([0.5, "a", LoudFloat(0.5), LoudInt(3), Indexed(4)], ["0.5", "a", "loud 0.5", "int 3", "indexed 4"]),
], ids=["float-around-text", "none", "nan-around-text", "none-first", "str-below-text",
        "huge-int", "huge-negative-int", "complex", "none-only", "pandas-na", "subclasses-below"])
def test_texts_of_a_text_column(container, column, texts):
    assert_text_column(container, column, texts)


def test_one_text_makes_a_column_text_and_text_first_reads_numbers_with_str(container):
    assert_text_column(container, [3.0, 4.0, "x"], ["3", "4", "x"])
    assert_text_column(container, ["x", 3.0, 4.0], ["x", "3.0", "4.0"])


@pytest.mark.parametrize("column", [
    [float_from_bits(0x7FF8000000000123), float_from_bits(0xFFF8000000000000), float("nan")],
    [float_from_bits(0x7FF0000000000001), -0.0, np.inf, -np.inf],
    [float(float_from_bits(0x7FF4000000000abc)), 2.0**1023, 5e-324, -0.0],
], ids=["nan-payloads", "signalling-nan-and-signs", "python-floats"])
def test_numeric_columns_keep_their_bits(container, column):
    grid, text_columns = encode_table(container, column)
    assert text_columns == []
    assert column_bits(grid[:, 0]) == column_bits(column)


def test_float64_frame_columns_keep_their_bits():
    numbers = np.array([float_from_bits(p) for p in
                        (0x7FF8000000000123, 0xFFF8000000000001, 0x7FF0000000000001, 0x8000000000000000)])
    for frame in (pd.DataFrame({"n": numbers}), pd.DataFrame({"n": numbers, "t": list("abcd")})):
        result, _ = kodara.Encoder().encode(frame)
        assert bits(result)[0][0] == 0x7FF8000000000123
        assert [row[0] for row in bits(result)] == column_bits(numbers)


@pytest.mark.parametrize("cell, value", [
    (1, 1.0), (True, 1.0), (2**1023, 2.0**1023), (2**64 + 1, 2.0**64), (-1, -1.0),
    (np.uint64(2**64 - 1), 2.0**64), (np.float32(-0.0), -0.0), (Decimal("0.1"), 0.1),
    (Indexed(-5), -5.0), (Cell("minus one", number=-1.0), -1.0),
    (LoudInt(9), 9.0), (LoudFloat(2.5), 2.5),
])
def test_cells_that_convert_are_numbers(container, cell, value):
    grid, text_columns = encode_table(container, [cell, 0.0])
    assert text_columns == []
    assert column_bits(grid[:, 0]) == column_bits([value, 0.0])


# --- user code around conversions ---------------------------------------------------------

def read_calls(container, *columns):
    encode_table(container, *columns)
    return list(CALLS)


def test_number_cells_are_never_turned_to_text(container):
    quiet = Cell("q", number=2.0, text=ValueError("str must not be called"))
    assert read_calls(container, [quiet, 1.0]) == [("q", "float")]
    # numbers above the first text are written by the number rule, not by str()
    assert read_calls(container, [quiet, "x"]) == [("q", "float")]


def test_conversion_order_within_a_column(container):
    column = [Cell("p", number=2.0), Cell("q", number=ValueError("no")), Cell("r", number=3.0),
              LoudFloat(1.5), LoudInt(4), Indexed(6)]
    assert read_calls(container, column) == [
        ("p", "float"), ("q", "float"), ("q", "str"), ("r", "str"),
        (1.5, "str"), (4, "str"), (6, "str"),
    ]


def test_columns_are_read_one_after_another(container):
    first = [Cell("a0", number=1.0), Cell("a1", number=1.0)]
    second = [TextCell("b0"), Cell("b1", number=1.0)]
    assert read_calls(container, first, second) == [
        ("a0", "float"), ("a1", "float"), ("b0", "str"), ("b1", "str")]


def test_float_subclass_is_taken_without_its_float_method(container):
    assert read_calls(container, [LoudFloat(1.0), LoudInt(2), Indexed(3)]) == [
        (2, "float"), (3, "index")]


@pytest.mark.parametrize("failure", [
    ValueError("no"), TypeError("no"), OverflowError("no"), ArithmeticError("no"),
])
def test_a_failing_float_conversion_makes_the_column_text(container, failure):
    column = [1.0, Cell("odd", number=failure, text="odd")]
    assert_text_column(container, column, ["1", "odd"])


def test_float_method_returning_no_float_makes_the_column_text(container):
    assert_text_column(container, [Cell("z", number="3.5", text="z")], ["z"])


# --- against a model of the reading -------------------------------------------------------

TEXTS = st.one_of(
    st.sampled_from(["", "a", "ab", "abc", "A", "b", "z", "é", "ā", "😀", "\ud800", "None", "NA",
                     "NAN", "nan ", "1", "1.0", *MARKERS]),
    st.text(alphabet="aAb é\u0101\ufffd\udc80-.0", max_size=4),
)
# Whole numbers from 2**53 up are left to the explicit cases above.
NUMBERS = st.one_of(
    st.floats(allow_nan=True).filter(lambda x: not abs(x) >= 2.0**53) | st.floats(-1e6, 1e6),
    st.integers(-2**53, 2**53), st.sampled_from([10**400, -10**400, True, -0.0, np.inf, -np.inf]),
)


def model_column(cells):
    """What the reader makes of one column: its numbers, or its texts."""
    numbers = []
    for position, cell in enumerate(cells):
        try:
            if cell is None or isinstance(cell, str):
                raise TypeError(cell)
            numbers.append(float(cell))
        except (TypeError, OverflowError):
            texts = [number_text(n) for n in numbers]
            return None, texts + [readable(str(c)) for c in cells[position:]]
    return numbers, None


@settings(max_examples=60, deadline=None)
@given(st.lists(st.lists(TEXTS, min_size=1, max_size=12), min_size=1, max_size=3),
       st.sampled_from(list(CONTAINERS)))
def test_text_codes_match_the_model(columns, kind):
    rows = min(len(column) for column in columns)
    columns = [column[:rows] for column in columns]
    grid, text_columns = encode_table(CONTAINERS[kind], *columns)
    assert text_columns == list(range(len(columns)))
    for c, column in enumerate(columns):
        assert column_bits(grid[:, c]) == column_bits(reference_codes([readable(t) for t in column]))


@settings(max_examples=80, deadline=None)
@given(st.lists(st.one_of(NUMBERS, NUMBERS, TEXTS, st.none()), min_size=1, max_size=10),
       st.sampled_from(list(CONTAINERS)))
def test_mixed_columns_match_the_model(cells, kind):
    grid, text_columns = encode_table(CONTAINERS[kind], cells)
    numbers, texts = model_column(cells)
    if texts is None:
        assert text_columns == []
        assert column_bits(grid[:, 0]) == column_bits(numbers)
    else:
        assert text_columns == [0]
        assert column_bits(grid[:, 0]) == column_bits(reference_codes(texts))
