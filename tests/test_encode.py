"""What encode returns, what it leaves in the encoder, and how it fails."""

import ctypes
import time

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import (
    Cell, DataFrame, Lazy, TextCell, bits, expect_fault, fault_type, float_from_bits,
    frame_like, ndarray, object_table,
)

UNSUPPORTED = "Unsupported type: '{}'. Supported types are: numpy.ndarray, pandas.DataFrame"


@pytest.fixture
def encoder():
    return kodara.Encoder()


PROBE_WIDTH = 6


def learned(encoder):
    """What the encoder has learned, seen through decode of one row of zeros: None while it is
    unfitted (decode then gives the numbers back), else the decoded row: the text of code 0 in
    each learned text column and the number 0.0 in every other column."""
    decoded = encoder.decode(np.zeros((1, PROBE_WIDTH)))
    assert type(decoded) is np.ndarray
    if decoded.dtype == np.float64:
        assert decoded.tolist() == [[0.0] * PROBE_WIDTH]
        return None
    assert decoded.dtype == object
    return decoded[0].tolist()


def is_fitted(encoder):
    return learned(encoder) is not None


def odd_floats():
    """A 2 x 3 float64 table whose cells must survive bit for bit."""
    return np.array([[1.5, -0.0, np.inf],
                     [float_from_bits(0x7FF8000000000123), float_from_bits(0xFFF8000000000000), -np.inf]])


# --- results ------------------------------------------------------------------------------

@pytest.mark.parametrize("order", ["C", "F"])
def test_float64_array_gives_a_copy_in_its_own_layout(encoder, order):
    source = np.array(odd_floats(), order=order)
    before = bits(source)
    result, columns = encoder.encode(source)
    assert columns is None
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == (2, 3)
    assert not np.shares_memory(result, source)
    assert bits(result) == before == bits(source)
    assert result.flags.c_contiguous == (order == "C")
    assert result.flags.f_contiguous == (order == "F")
    assert not is_fitted(encoder)


@pytest.mark.parametrize("view", [
    lambda a: a[:, ::2], lambda a: a[::-1, ::-1], lambda a: a.T[1:], lambda a: a[np.newaxis, 1, :],
], ids=["stepped", "reversed", "transposed-slice", "one-row"])
def test_float64_views_give_their_values(encoder, view):
    source = view(odd_floats())
    result, columns = encoder.encode(source)
    assert columns is None
    assert result.shape == source.shape and bits(result) == bits(source)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
@pytest.mark.parametrize("dtype, expected_columns", [(np.float64, None), (object, []), (np.int32, [])])
def test_empty_tables(encoder, shape, dtype, expected_columns):
    result, columns = encoder.encode(np.empty(shape, dtype=dtype))
    assert type(result) is np.ndarray and result.dtype == np.float64 and result.shape == shape
    assert columns == expected_columns


@pytest.mark.parametrize("dtype, expected_columns", [(np.float64, None), (np.int16, []), (np.bool_, [])])
@pytest.mark.parametrize("mode", ["r+", "r"])
def test_memory_mapped_array_gives_plain_array(encoder, tmp_path, dtype, expected_columns, mode):
    path = tmp_path / "table.bin"
    np.memmap(path, dtype=dtype, mode="w+", shape=(2, 3))[:] = [[1, 0, 1], [0, 1, 1]]
    mapped = np.memmap(path, dtype=dtype, mode=mode, shape=(2, 3))
    result, columns = encoder.encode(mapped)
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.tolist() == [[1, 0, 1], [0, 1, 1]]
    assert columns == expected_columns
    assert is_fitted(encoder) == (expected_columns is not None)


@pytest.mark.parametrize("source, expected, expected_columns", [
    (np.array([[1, -2], [3, 2**40]], dtype=np.int64), [[1, -2], [3, 2.0**40]], []),
    (np.array([[2**64 - 1], [2**53 + 1]], dtype=np.uint64), [[2.0**64], [2.0**53]], []),
    (np.array([[0, 255], [85, 2]], dtype=np.uint8), [[0, 255], [85, 2]], []),
    (np.array([[True, False]]), [[1, 0]], []),
    (np.array([[0.1, -np.inf]], dtype=np.float32), [[float(np.float32(0.1)), -np.inf]], []),
    (np.array([[0.5, 2.0]], dtype=">f8"), [[0.5, 2.0]], []),
    (np.array([[1, 2.5], [True, -1]], dtype=object), [[1, 2.5], [1, -1]], []),
    (np.array([["b", "x"], ["a", "x"]]), [[1, 0], [0, 0]], [0, 1]),
    # texts that look like numbers stay texts, ordered by their bytes
    (np.array([["10"], ["9"]]), [[0], [1]], [0]),
    (np.array([[b"b"], [b"a"]]), [[1], [0]], [0]),
    (object_table([1.0, "b"], ["a", 2], [3, 4]), [[0, 1, 3], [1, 0, 4]], [0, 1]),
    (object_table(["x"], [1], ["y"], [2.5]), [[0, 1, 0, 2.5]], [0, 2]),
], ids=["int64", "uint64-rounded", "uint8", "bool", "float32", "big-endian-float64", "object-numbers",
        "unicode", "numeric-looking-unicode", "bytes", "object-mixed", "text-columns-0-and-2"])
def test_other_dtypes_are_read_cell_by_cell(encoder, source, expected, expected_columns):
    result, columns = encoder.encode(source)
    assert type(result) is np.ndarray and result.dtype == np.float64
    assert result.tolist() == expected
    assert columns == expected_columns
    assert is_fitted(encoder)


def test_input_is_left_untouched(encoder):
    source = object_table(["b", "a"], [1, 2.5])
    snapshot = source.copy()
    encoder.encode(source)
    assert source.dtype == object and source.tolist() == snapshot.tolist()
    assert all(type(a) is type(b) for a, b in zip(source.flat, snapshot.flat))


def test_frame_result_is_float64_with_default_index(encoder):
    frame = pd.DataFrame({"city": ["b", "a", "b"], "n": [1, 2, 3], "x": [0.5, -0.0, np.nan]},
                         index=["p", "q", "r"])
    result, columns = encoder.encode(frame)
    assert type(result) is pd.DataFrame
    assert columns == [0]
    assert list(result.columns) == ["city", "n", "x"]
    assert type(result.index) is pd.RangeIndex and list(result.index) == [0, 1, 2]
    assert list(result.dtypes) == [np.float64] * 3
    assert bits(result) == bits(np.array([[1, 1, 0.5], [0, 2, -0.0], [1, 3, np.nan]]))
    assert list(frame.index) == ["p", "q", "r"] and frame["city"].tolist() == ["b", "a", "b"]



def float64_frame(blocks):
    frame = pd.DataFrame({"a": [1.0, -0.0], "b": [np.nan, 4.5], "c": [np.inf, 2.0]})
    if blocks == "a block per column":
        for name in ("b", "c"):
            frame[name] = frame[name] + 0.0  # each assignment leaves a block of its own
    return frame


@pytest.mark.parametrize("blocks", ["one block", "a block per column"])
def test_float64_frame_result_has_memory_of_its_own(encoder, blocks):
    frame = float64_frame(blocks)
    before = frame.copy()
    result, columns = encoder.encode(frame)
    assert columns == [] and list(result.columns) == ["a", "b", "c"]
    assert bits(result) == bits(before.to_numpy())
    assert not any(np.shares_memory(result[name].to_numpy(), frame[name].to_numpy()) for name in frame.columns)
    result.iloc[:, :] = 7.0
    pd.testing.assert_frame_equal(frame, before)


NAN = float("nan")


# pandas' text columns: object (pandas 2's default, None is the text "None"), the str dtype
# (pandas 3's default, missing cells are NaN) and the "string" dtype (missing cells are pd.NA,
# whose text "<NA>" marks a missing value). Codes in byte order: "None" < "a" < "b".
@pytest.mark.parametrize("dtype, codes, decoded", [
    (object, [2, 0, 1, 2, 0], ["b", "None", "a", "b", "None"]),
    (pd.StringDtype("python", na_value=np.nan), [1, NAN, 0, 1, NAN], ["b", None, "a", "b", None]),
    (pd.StringDtype("python"), [1, NAN, 0, 1, NAN], ["b", None, "a", "b", None]),
], ids=["object", "str", "string"])
def test_pandas_text_columns(encoder, dtype, codes, decoded):
    cells = ["b", None, "a", "b", None]
    frame = pd.DataFrame({"s": pd.Series(cells, dtype=dtype), "n": [1.0, 2.0, 3.0, 4.0, 5.0]})
    result, columns = encoder.encode(frame)
    assert columns == [0]
    assert list(result.dtypes) == [np.float64] * 2
    assert bits(result["s"].to_numpy()) == bits(np.array(codes, dtype=np.float64))
    column = encoder.decode(result)["s"]
    assert column.dtype == object
    assert column.tolist() == decoded


def test_float_frame_is_read_cell_by_cell(encoder):
    result, columns = encoder.encode(pd.DataFrame(odd_floats(), columns=["a", "b", "c"]))
    assert columns == []
    assert bits(result) == bits(odd_floats())
    assert is_fitted(encoder)


class Label(str):
    pass


class Position:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("labels, expected", [
    (["b", "a", ""], ["b", "a", ""]),
    (["a", "a", "é"], ["a", "a", "é"]),
    ([Label("s"), "t", "u"], ["s", "t", "u"]),
    ([0, 1, 2], ["0", "1", "2"]),
    (pd.RangeIndex(5, 8), ["5", "6", "7"]),
    ([-3, 12, 2**63 - 1], ["-3", "12", str(2**63 - 1)]),
    ([True, False, True], ["1", "0", "1"]),
])
def test_frame_labels(encoder, labels, expected):
    result, _ = encoder.encode(pd.DataFrame(np.zeros((1, 3)), columns=labels))
    assert list(result.columns) == expected
    assert all(type(label) is str for label in result.columns)


def integer_conversion_error(labels):
    """The error CPython's 64-bit integer conversion raises for the first label it refuses."""
    convert = ctypes.pythonapi.PyLong_AsLongLong
    convert.argtypes, convert.restype = [ctypes.py_object], ctypes.c_longlong
    for label in labels:
        try:
            convert(label)
        except (TypeError, OverflowError) as error:
            return type(error), str(error)
    raise AssertionError("every label converts")


@pytest.mark.parametrize("labels", [
    ["a", 1], [1, "a"], [1.5, 2.5], [1, 2.0], [0, 2**63], [0, -2**63 - 1],
    pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
], ids=["str-int", "int-str", "floats", "int-float", "too-big", "too-small", "tuples"])
def test_frame_labels_refused_by_the_integer_conversion(encoder, labels):
    frame = pd.DataFrame(np.zeros((1, 2)), columns=labels)
    error_type, message = integer_conversion_error(frame.columns.tolist())
    with pytest.raises(error_type) as raised:
        encoder.encode(frame)
    assert str(raised.value) == message


class Columns:
    """Column labels that are not a sequence and offer `tolist`."""

    def __init__(self, listed):
        self.listed = listed

    def tolist(self):
        if isinstance(self.listed, BaseException):
            raise self.listed
        return self.listed


@pytest.mark.parametrize("columns, expected", [
    (["a", "b"], ["a", "b"]),
    (("a", Label("b")), ["a", "b"]),
    (Columns([0, 1]), ["0", "1"]),
    (Columns((True, Position(-7))), ["1", "-7"]),
    (np.array([4, 5]), ["4", "5"]),
    (np.array(["p", "q"], dtype=object), ["p", "q"]),
], ids=["list", "tuple", "ints-after-tolist", "index-after-tolist",
        "int-array", "object-array"])
def test_look_alike_frame_labels(encoder, columns, expected):
    table = DataFrame(columns=columns, shape=(1, 2), values=np.array([["u", 1.5]], dtype=object))
    result, text_columns = encoder.encode(table)
    assert type(result) is pd.DataFrame
    assert list(result.columns) == expected
    assert result.to_numpy().tolist() == [[0.0, 1.5]]
    assert text_columns == [0]


@pytest.mark.parametrize("columns, error_type", [
    ("ab", AttributeError),           # a text is not a list, and has no tolist
    ([0, 1], AttributeError),         # not all texts, and a list has no tolist
    ({"a", "b"}, AttributeError),     # not a sequence
    (Columns("ab"), TypeError),       # tolist gives a text
    (Columns(5), TypeError),          # tolist gives no sequence
    (Columns(["a", 1]), TypeError),
    (Columns(["x", "y"]), TypeError),  # texts count only before tolist
])
def test_look_alike_frame_labels_refused(encoder, columns, error_type):
    table = DataFrame(columns=columns, shape=(1, 2), values=np.zeros((1, 2)))
    with pytest.raises(error_type):
        encoder.encode(table)


COLUMNS_ERROR, TOLIST_ERROR = LookupError("columns"), LookupError("tolist")


@pytest.mark.parametrize("table, error", [
    (DataFrame(columns=COLUMNS_ERROR, shape=(1, 1), values=np.zeros((1, 1))), COLUMNS_ERROR),
    (DataFrame(columns=Columns(TOLIST_ERROR), shape=(1, 1), values=np.zeros((1, 1))), TOLIST_ERROR),
    # labels are read before the shape, which is a fault here
    (DataFrame(columns=Columns(TOLIST_ERROR), shape=[1, 1], values=np.zeros((1, 1))), TOLIST_ERROR),
], ids=["columns", "tolist", "before-shape"])
def test_label_errors_pass_through_unchanged(encoder, table, error):
    with pytest.raises(LookupError) as raised:
        encoder.encode(table)
    assert raised.value is error


def test_look_alike_frame_is_read_and_gives_a_frame(encoder):
    values = np.array([["b", 1], ["a", 2]], dtype=object)
    result, columns = encoder.encode(frame_like(values, columns=["t", "n"]))
    assert type(result) is pd.DataFrame and list(result.columns) == ["t", "n"]
    assert result.to_numpy().tolist() == [[1, 1], [0, 2]]
    assert columns == [0]


@pytest.mark.parametrize("name", ["ndarray", "memmap"])
def test_look_alike_array_is_read_through_item_access(encoder, name):
    source = np.array([[0.5, 1.0], [2.0, -3.0]])
    result, columns = encoder.encode(type(name, (ndarray,), {})(source))
    assert type(result) is np.ndarray and result.tolist() == source.tolist()
    # not a NumPy array, so never the float64 fast path
    assert columns == []


def test_array_subclass_named_ndarray_is_an_array(encoder):
    class ndarray(np.ndarray):  # noqa: N801
        pass

    source = odd_floats().view(ndarray)
    result, columns = encoder.encode(source)
    assert type(result) is np.ndarray and columns is None
    assert bits(result) == bits(odd_floats())
    result, columns = encoder.encode(object_table(["b", "a"]).view(ndarray))
    assert type(result) is np.ndarray and result.tolist() == [[1.0], [0.0]] and columns == [0]


# --- errors -------------------------------------------------------------------------------

class Grid(np.ndarray):
    pass


class Frame(pd.DataFrame):
    pass


class memmap_(np.memmap):  # noqa: N801 - close to an accepted name but not equal
    pass


@pytest.mark.parametrize("value, name", [
    ([[1.0, 2.0]], "list"),
    ({"a": [1]}, "dict"),
    ("ab", "str"),
    (None, "NoneType"),
    (1.5, "float"),
    (np.zeros((2, 2)).view(Grid), "Grid"),
    (np.zeros((2, 2)).view(np.matrix), "matrix"),
    (Frame({"a": [1.0]}), "Frame"),
    (pd.Series([1.0]), "Series"),
    (type("Ndarray", (ndarray,), {})(np.zeros((1, 1))), "Ndarray"),
    (type("DataFrame ", (DataFrame,), {})(), "DataFrame "),
])
def test_unsupported_types_are_named_on_stdout(encoder, capfd, value, name):
    capfd.readouterr()
    with pytest.raises(TypeError) as raised:
        encoder.encode(value)
    assert type(raised.value) is TypeError
    assert str(raised.value) == UNSUPPORTED.format(name)
    assert capfd.readouterr().out == name + "\n"


def test_type_name_is_matched_exactly(encoder, capfd, tmp_path):
    mapped = np.memmap(tmp_path / "t.bin", dtype=np.float64, mode="w+", shape=(1, 1))
    capfd.readouterr()
    with pytest.raises(TypeError, match="'memmap_'"):
        encoder.encode(mapped.view(memmap_))
    assert capfd.readouterr().out == "memmap_\n"


def test_internal_fault_type():
    fault = fault_type()
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert not hasattr(kodara, fault.__name__)
    assert fault not in vars(kodara).values()
    assert fault.__doc__


@pytest.mark.parametrize("source", [
    np.zeros(3), np.zeros((2, 2, 2)), np.array(1.0), np.array(["a", "b"]),
    np.zeros((1, 1, 1), dtype=object), np.zeros(0, dtype=np.int64),
], ids=["1d-float64", "3d-float64", "0d", "1d-text", "3d-object", "1d-empty-int"])
def test_arrays_without_two_dimensions_fault(encoder, capfd, source):
    fault = expect_fault(encoder.encode, source)
    assert str(fault)
    assert str(fault) in capfd.readouterr().err


def failing_item(key):
    raise KeyError(f"no cell {key}")


@pytest.mark.parametrize("table, shown", [
    (DataFrame(columns=["a"], shape=[1, 1], values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(1, 1, 1), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(1,), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(-1, 1), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(1, -1), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(1.0, 1), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=(1, "1"), values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], values=np.zeros((1, 1))), None),
    (DataFrame(columns=["a"], shape=ValueError("shape is broken"), values=np.zeros((1, 1))),
     ("ValueError", "shape is broken")),
    (DataFrame(columns=["a"], shape=(1, 1)), None),
    (DataFrame(columns=["a"], shape=(1, 1), values=ndarray(np.zeros((1, 1)), on_item=failing_item)),
     ("KeyError", "no cell (0, 0)")),
    # a table claiming more rows than its values hold fails at the first missing cell
    (DataFrame(columns=["a"], shape=(2, 1), values=np.zeros((1, 1), dtype=object)), ("IndexError",)),
], ids=["list-shape", "three-dims", "one-dim", "negative-rows", "negative-cols", "float-rows",
        "text-cols", "no-shape", "shape-raises", "no-values", "item-raises", "too-few-rows"])
def test_look_alike_frame_faults(encoder, capfd, table, shown):
    fault = expect_fault(encoder.encode, table)
    for part in shown or ():
        assert part in str(fault)
    assert str(fault) in capfd.readouterr().err


class HugeArray:
    """Claims a shape and would answer every cell; no cell may be asked for."""

    def __init__(self, shape):
        self.shape = shape

    def __getitem__(self, key):
        raise AssertionError(f"cell {key} was read")


HugeArray.__name__ = "ndarray"


def test_table_beyond_the_address_space_faults(encoder, capfd):
    encoder.encode(FIT_TEXT_TABLE)
    fault = expect_fault(encoder.encode, HugeArray((2**40, 2**40)))
    assert str(fault) == "capacity overflow"
    assert "capacity overflow" in capfd.readouterr().err
    assert encoder.decode(np.zeros((1, 1)))[0, 0] == "a"  # the learned maps stay


def test_table_beyond_memory_is_a_memory_error(encoder):
    encoder.encode(FIT_TEXT_TABLE)
    with pytest.raises(MemoryError):
        encoder.encode(HugeArray((2**40, 2**10)))
    assert encoder.decode(np.zeros((1, 1)))[0, 0] == "a"  # the learned maps stay


FIT_TEXT_TABLE = object_table(["a", "b"])


@pytest.mark.parametrize("column", [
    ["a", TextCell("bad", text=ValueError("str is broken"))],
    [TextCell("bad", text=ValueError("str is broken")), "a"],
    [1.0, TextCell("bad", text=ValueError("str is broken"))],
], ids=["below-text", "first-cell", "turns-text"])
def test_failing_str_in_a_text_column_faults(encoder, capfd, column):
    fault = expect_fault(encoder.encode, object_table(column))
    assert str(fault).startswith("cant convert to str")
    assert "ValueError" in str(fault) and "str is broken" in str(fault)
    assert str(fault) in capfd.readouterr().err


# --- state --------------------------------------------------------------------------------

FIT_TEXT = object_table(["a", "b"])
FIT_NUMBERS = pd.DataFrame({"n": [1.0, 2.0]})
UNFIT = np.array([[1.0]])
FIT_WIDE = object_table(["q", "p"], [1, 2], ["y", "x"])
NOTHING_LEARNED = [0.0] * PROBE_WIDTH


@pytest.mark.parametrize("first, second, expected", [
    (None, UNFIT, None),
    (None, FIT_NUMBERS, NOTHING_LEARNED),
    (FIT_TEXT, UNFIT, None),
    (UNFIT, FIT_NUMBERS, NOTHING_LEARNED),
    (UNFIT, FIT_TEXT, ["a", 0, 0, 0, 0, 0]),
    (FIT_TEXT, FIT_NUMBERS, NOTHING_LEARNED),
    (FIT_WIDE, FIT_TEXT, ["a", 0, 0, 0, 0, 0]),
    (FIT_TEXT, FIT_WIDE, ["p", 0, "x", 0, 0, 0]),
])
def test_each_encode_replaces_the_state(encoder, first, second, expected):
    if first is not None:
        encoder.encode(first)
    _, columns = encoder.encode(second)
    assert (columns is None) == (expected is None)
    assert learned(encoder) == expected


def test_new_encoder_is_unfitted(encoder):
    assert not is_fitted(encoder)


def test_columns_list_is_new_each_time(encoder):
    _, first = encoder.encode(FIT_TEXT)
    first.append(99)
    _, second = encoder.encode(FIT_TEXT)
    assert second == [0]


FAILING = {
    "unsupported": [[1.0]],
    "one-dim": np.zeros(2),
    "str-fault": object_table(["a", TextCell("bad", text=ValueError("no"))]),
    "labels": pd.DataFrame(np.zeros((1, 2)), columns=["a", 1]),
    "item-fault": DataFrame(columns=["a"], shape=(1, 1),
                            values=ndarray(np.zeros((1, 1)), on_item=failing_item)),
}


@pytest.mark.parametrize("before", [None, UNFIT, FIT_WIDE], ids=["new", "unfitted", "fitted"])
@pytest.mark.parametrize("failing", FAILING.values(), ids=FAILING.keys())
def test_failed_encode_keeps_the_previous_state(encoder, before, failing):
    if before is not None:
        encoder.encode(before)
    before_failing = learned(encoder)
    try:
        encoder.encode(failing)
    except BaseException as error:  # noqa: B036 - faults included
        assert isinstance(error, (TypeError, fault_type()))
    else:
        pytest.fail("the encode succeeded")
    assert learned(encoder) == before_failing
    # and the encoder is free again
    assert encoder.encode(FIT_TEXT)[1] == [0]


def test_a_cell_failing_while_the_columns_before_it_are_fitted(encoder):
    """The pool fits the columns read so far while the next ones are read. A cell that fails
    ends the call wherever that fitting is: its moment is spread over the time the columns
    before it take, which they spend mostly in sorting their texts (all in one bucket, as
    they share their first bytes)."""
    rows = 300_000
    texts = [f"{'shared beginning ' * 3}{i * 7919 % rows:06d}" for i in range(rows)]  # distinct, unordered
    before = [texts, texts[::-1]]
    start = time.monotonic()
    encoder.encode(object_table(*before))
    fitting = time.monotonic() - start
    learned_before = learned(encoder)
    moments = 12
    for moment in range(moments):
        def wait_then_fail(delay=fitting * moment / moments):
            time.sleep(delay)
        failing = [TextCell("late", text=ValueError("no"), hook=wait_then_fail)] + ["a"] * (rows - 1)
        expect_fault(encoder.encode, object_table(*before, failing))
        assert learned(encoder) == learned_before
    assert encoder.encode(FIT_TEXT)[1] == [0]


# --- calling back into the encoder while it reads ----------------------------------------

def source_running(trigger, action):
    """A one-cell table that runs `action` at the named point of reading it."""
    if trigger == "str":
        return object_table([TextCell("x", hook=action)])
    if trigger == "float":
        return object_table([Cell("x", number=1.0, hook=action, hook_in="float")])
    if trigger == "frame":
        return pd.DataFrame(object_table([TextCell("x", hook=action)]), dtype=object)
    if trigger == "item":
        return ndarray(object_table(["x"]), on_item=lambda key: action())
    if trigger == "shape":
        def shape():
            action()
            return (1, 1)
        return DataFrame(columns=["a"], shape=Lazy(shape), values=object_table(["x"]))
    raise ValueError(trigger)


TRIGGERS = ["str", "float", "frame", "item", "shape"]


@pytest.mark.parametrize("trigger", TRIGGERS)
@pytest.mark.parametrize("call, message", [
    (lambda e: e.decode(np.zeros((1, 1))), "Already mutably borrowed"),
    (lambda e: e.decode(obj=[1]), "Already mutably borrowed"),
    (lambda e: e.__getstate__(), "Already mutably borrowed"),
    (lambda e: e.encode(np.zeros((1, 1))), "Already borrowed"),
    (lambda e: e.encode([1]), "Already borrowed"),
    (lambda e: e.__setstate__(b""), "Already borrowed"),
], ids=["decode", "decode-keyword", "getstate", "encode", "encode-unsupported", "setstate"])
def test_calls_back_into_the_encoding_encoder_are_refused(encoder, capfd, trigger, call, message):
    seen = []

    def action():
        try:
            call(encoder)
        except Exception as error:
            seen.append((type(error), str(error)))

    encoder.encode(FIT_TEXT)
    capfd.readouterr()
    encoder.encode(source_running(trigger, action))
    assert seen == [(RuntimeError, message)]
    # a refused call writes nothing (an unsupported type is not even looked at)
    assert capfd.readouterr().out == ""
    assert encoder.encode(UNFIT)[1] is None
    assert not is_fitted(encoder)


def test_calls_back_into_a_decoding_encoder(encoder):
    seen = []

    def action():
        for call in (lambda: encoder.decode(np.zeros((1, 1))),
                     lambda: encoder.__getstate__(),
                     lambda: encoder.encode(np.zeros((1, 1)))):
            try:
                call()
                seen.append(None)
            except Exception as error:
                seen.append((type(error), str(error)))

    result = encoder.decode(source_running("str", action))
    assert result.tolist() == [[0.0]]
    # shared access admits further readers; pickling may fail, but not for want of access
    assert seen[0] is None
    assert seen[1] is None or seen[1][0] is not RuntimeError
    assert seen[2] == (RuntimeError, "Already borrowed")
    assert not is_fitted(encoder)


@pytest.mark.parametrize("call, message", [
    (lambda e: e.encode(), "Encoder.encode() missing 1 required positional argument: 'obj'"),
    (lambda e: e.encode(1, obj=1), "Encoder.encode() got multiple values for argument 'obj'"),
    (lambda e: e.decode(1, 2), "Encoder.decode() takes 1 positional arguments but 2 were given"),
    (lambda e: e.decode(other=1), "Encoder.decode() got an unexpected keyword argument 'other'"),
    (lambda e: e.__setstate__(), "Encoder.__setstate__() missing 1 required positional argument: 'state'"),
])
def test_argument_errors_come_before_access_errors(encoder, call, message):
    seen = []

    def action():
        try:
            call(encoder)
        except Exception as error:
            seen.append((type(error), str(error)))

    encoder.encode(source_running("str", action))
    assert seen == [(TypeError, message)]


def test_other_encoders_work_inside_a_call(encoder):
    results = []

    def action():
        other = kodara.Encoder()
        results.append(other.decode(np.array([[2.0]])).tolist())
        results.append(other.encode(object_table(["q", "p"]))[0].tolist())

    encoder.encode(source_running("str", action))
    assert results == [[[2.0]], [[1.0], [0.0]]]


def raise_inner_fault():
    kodara.Encoder().encode(np.zeros(3))


@pytest.mark.parametrize("trigger", TRIGGERS)
def test_fault_raised_by_called_code_ends_the_call(encoder, capfd, trigger):
    inner = str(expect_fault(raise_inner_fault))
    encoder.encode(FIT_WIDE)
    capfd.readouterr()
    outer = expect_fault(encoder.encode, source_running(trigger, raise_inner_fault))
    err = capfd.readouterr().err
    assert str(outer) == inner
    # the inner fault's own report, then a notice with its traceback, and no second report
    assert err.count("internal fault:") == 1
    assert "Traceback (most recent call last)" in err
    assert "raise_inner_fault" in err
    assert err.count(inner) >= 2
    # the failed call leaves the state and frees the encoder
    assert learned(encoder) == ["p", 0, "x", 0, 0, 0]
    assert encoder.encode(UNFIT)[1] is None


def texts_then_many(first_texts, repeats, many):
    """Rows of a few texts repeated, then `many` texts met once each: distinct texts that
    pass, midway through the column, the count up to which rows are read as entries."""
    return [first_texts[i % len(first_texts)] for i in range(repeats)] + [f"u{i:05d}" for i in range(many)]


def expected_codes(cells):
    """Codes in byte order of the distinct texts; the markers are missing."""
    texts = [cell if isinstance(cell, str) else str(cell) for cell in cells]
    learned = sorted({t for t in texts if t not in ("nan", "NaN", "<NA>")}, key=lambda t: t.encode())
    code = {t: float(i) for i, t in enumerate(learned)}
    return np.array([code.get(t, np.nan) for t in texts])


COLUMN_KINDS = {
    "object array": lambda cells: np.array(cells, dtype=object).reshape(-1, 1),
    "object frame": lambda cells: pd.DataFrame({"c": pd.Series(cells, dtype=object)}),
    "U array": lambda cells: np.array([str(c) for c in cells]).reshape(-1, 1),
}
try:
    import pyarrow  # noqa: F401
except ImportError:
    pass
else:
    COLUMN_KINDS["Arrow str frame"] = lambda cells: pd.DataFrame(
        {"c": pd.Series([str(c) for c in cells], dtype=pd.StringDtype("pyarrow"))})


@pytest.mark.parametrize("kind", list(COLUMN_KINDS))
@pytest.mark.parametrize("cells", [
    pytest.param(["b", "a", "nan", "é", "a"] * 40, id="few texts"),
    pytest.param(texts_then_many(["zz", "nan", "a"], 5_000, 20_000), id="many texts after few"),
    pytest.param([f"v{i % 16_384:05d}" for i in range(40_000)], id="as many texts as entries hold"),
    pytest.param([f"v{i % 16_385:05d}" for i in range(40_000)], id="one text more"),
])
def test_texts_are_coded_in_byte_order_however_many(encoder, kind, cells):
    table = COLUMN_KINDS[kind](cells)
    result, columns = encoder.encode(table)
    assert columns == [0]
    assert bits(result) == bits(expected_codes(cells).reshape(-1, 1))
    decoded = encoder.decode(result)
    decoded_cells = decoded.iloc[:, 0].tolist() if isinstance(decoded, pd.DataFrame) else decoded[:, 0].tolist()
    coded = ~np.isnan(expected_codes(cells))
    assert [c for c, k in zip(decoded_cells, coded) if k] == [c for c, k in zip(cells, coded) if k]


@pytest.mark.parametrize("numbers_first", [1, 20_000])
def test_numbers_above_the_first_text_become_texts_among_many(encoder, numbers_first):
    cells = [float(i % 300) for i in range(numbers_first)] + texts_then_many(["x"], 10, 17_000)
    result, columns = encoder.encode(np.array(cells, dtype=object).reshape(-1, 1))
    assert columns == [0]
    assert bits(result) == bits(expected_codes(cells).reshape(-1, 1))
