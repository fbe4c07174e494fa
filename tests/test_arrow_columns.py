"""Text columns that pandas keeps in Arrow are read from their Arrow buffers, and read the same
as their cells through ``to_numpy()``: the same codes, text columns, learned maps and labels,
for every Arrow layout of text, chunked and sliced arrays, and missing cells anywhere."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
import kodara_tools

pa = pytest.importorskip("pyarrow")

DTYPES = {
    "str": "str",  # pandas 3's default: Arrow storage, NaN for a missing text
    "string[pyarrow]": "string[pyarrow]",  # pd.NA for a missing text
    "arrow string": pd.ArrowDtype(pa.string()),
    "arrow large_string": pd.ArrowDtype(pa.large_string()),
    "arrow string_view": pd.ArrowDtype(pa.string_view()),
    "arrow dictionary": pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string())),
    "arrow dictionary int8 large_string": pd.ArrowDtype(pa.dictionary(pa.int8(), pa.large_string())),
    "arrow dictionary uint64": pd.ArrowDtype(pa.dictionary(pa.uint64(), pa.string())),
}


def object_cells(series):
    """The column's cells as to_numpy() gives them, in an object column; pandas cannot turn
    string_view into NumPy, so its cells are those of the same texts as large_string."""
    if isinstance(series.dtype, pd.ArrowDtype) and series.dtype.pyarrow_dtype == pa.string_view():
        chunked = series.array.__arrow_array__().cast(pa.large_string())
        series = pd.Series(pd.arrays.ArrowExtensionArray(chunked), index=series.index)
    return pd.Series(series.to_numpy(), dtype=object, index=series.index)


def as_objects(frame):
    out = frame.copy()
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if not isinstance(column.dtype, np.dtype):
            out.isetitem(position, object_cells(column))
    return out


def outcome(frame):
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(frame)
    return (list(codes.columns), codes.to_numpy().view(np.uint64).tolist(), positions,
            kodara_tools.learned_maps(encoder))


def assert_reads_like_objects(frame):
    assert outcome(frame) == outcome(as_objects(frame))


def chunked_and_sliced(cells, dtype, cut, start):
    """The cells as a column of two Arrow chunks, split at ``cut``, after dropping ``start``
    cells from the front (so that the first chunk starts at an offset)."""
    head = pd.Series(["dropped"] * start + cells[:cut], dtype=dtype)
    tail = pd.Series(cells[cut:], dtype=dtype)
    return pd.concat([head, tail], ignore_index=True).iloc[start:].reset_index(drop=True)


CELLS = {
    "texts": ["b", "a", "é", "b", "中文", "😀"],
    "missing first": [None, "a", None, "b"],
    "missing last": ["a", "b", None],
    "missing only": [None, None, None],
    "empty texts": ["", "a", "", None],
    "markers as texts": ["nan", "NaN", "<NA>", "None", "a"],
    "long and short texts": ["x" * 12, "x" * 13, "é" * 40, "short", "x" * 13],
    "numbers as texts": ["1", "1.0", "-0", "inf"],
    "no rows": [],
}


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
@pytest.mark.parametrize("cells", CELLS.values(), ids=CELLS.keys())
def test_columns_read_like_their_cells(cells, dtype):
    column = pd.Series(cells, dtype=dtype)
    assert_reads_like_objects(pd.DataFrame({"s": column}))
    mixed = pd.Series([(1.0, "t")[row % 2] for row in range(len(cells))], dtype=object)
    assert_reads_like_objects(pd.DataFrame({"n": np.arange(len(cells), dtype=np.float64), "s": column, "o": mixed}))


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_chunks_and_offsets(dtype):
    cells = ["b", None, "a" * 20, "", "é", None, "b"]
    column = chunked_and_sliced(cells, dtype, cut=3, start=2)
    chunks = column.array.__arrow_array__().chunks
    assert len(chunks) == 2 and chunks[0].offset == 2
    assert column.tolist() == pd.Series(cells, dtype=dtype).tolist()
    assert_reads_like_objects(pd.DataFrame({"s": column, "n": np.arange(len(cells), dtype=np.int64)}))


def cells_across_the_entry_limit():
    """Missing cells above the first text, a few texts repeated with missing cells among them,
    then more distinct texts than a column is read as entries for (16,384), then the first
    texts again: the reading changes course in the middle of a run of cells."""
    rng = np.random.default_rng(7)
    few = [("city", "town", "é", "x" * 20, "y" * 40)[i] for i in rng.integers(0, 5, 30_000)]
    cells = [None] * 50 + [None if i % 97 == 0 else text for i, text in enumerate(few)]
    cells += [f"id{i:06d}" for i in rng.permutation(20_000)] + few[:5_000]
    return cells


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]", pd.ArrowDtype(pa.large_string())],
                         ids=["str", "string[pyarrow]", "large_string"])
def test_columns_past_the_entry_limit(dtype):
    cells = cells_across_the_entry_limit()
    column = chunked_and_sliced(cells, dtype, cut=40_000, start=3)
    assert_reads_like_objects(pd.DataFrame({"s": column, "n": np.arange(len(cells), dtype=np.float64)}))


def test_a_missing_cell_above_the_first_text():
    """With the str dtype a missing cell is NaN: a number above the first text and "nan" below
    it, missing either way, and a column of missing cells only stays numeric. A pd.NA is the
    text "<NA>", which makes a text column without codes."""
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(pd.DataFrame({"s": pd.Series([None, "a", None], dtype="str"),
                                                    "m": pd.Series([None, None, None], dtype="str"),
                                                    "na": pd.Series([None, None, None], dtype="string[pyarrow]")}))
    assert positions == [0, 2]
    assert kodara_tools.learned_maps(encoder) == {0: ["a"], 2: []}
    assert [None if math.isnan(v) else v for v in codes["s"]] == [None, 0.0, None]
    assert codes["m"].isna().all()


def test_a_frame_of_every_kind_of_column():
    rows = 6
    frame = pd.DataFrame({
        "str": pd.Series(["b", None, "a", "b", "é", None], dtype="str"),
        "float": np.linspace(0, 1, rows),
        "object": pd.Series([1.0, "x", None, 2.0, "y", 1.0], dtype=object),
        "view": pd.Series(["long text here!", "s", None, "s", "long text here!", "t"],
                          dtype=pd.ArrowDtype(pa.string_view())),
        "int": np.arange(rows),
        "python": pd.Series(["p", None, "q", "p", "q", "r"], dtype="string[python]"),
        "large": pd.Series(["l", "m", None, "l", "m", "n"], dtype=pd.ArrowDtype(pa.large_string())),
    })
    assert_reads_like_objects(frame)


def dictionary_column(*chunks):
    """A column of dictionary arrays, each given as (indices, dictionary texts)."""
    arrays = [pa.DictionaryArray.from_arrays(pa.array(indices, pa.int16()), pa.array(texts, pa.string()))
              for indices, texts in chunks]
    chunked = pa.chunked_array(arrays, type=arrays[0].type)
    return pd.Series(pd.arrays.ArrowExtensionArray(chunked))


def test_dictionaries_read_like_their_cells():
    """Dictionaries that hold texts no cell names, a text twice, or a null (whose cell pandas
    gives as None, not as missing); chunks with dictionaries of their own, and chunks that
    share one."""
    shared = pa.DictionaryArray.from_arrays(pa.array([2, None, 0, 3, 2, 1], pa.int8()),
                                            pa.array(["c", "a", "b", "a"]))
    columns = {
        "unused and repeated texts": dictionary_column(([1, 1, 3, None], ["z", "b", "a", "b", "nan"])),
        "a null in the dictionary": dictionary_column(([0, 1, 2, 1], ["a", None, "b"])),
        "a null in the dictionary first": dictionary_column(([1, 0, 1], ["a", None])),
        "chunks of their own": dictionary_column(([0, 1], ["x", "y"]), ([None, 1, 0], ["y", "é"]), ([], ["q"])),
        "chunks that share one": pd.Series(pd.arrays.ArrowExtensionArray(
            pa.chunked_array([shared.slice(0, 2), shared.slice(2, 1), shared.slice(3)]))),
    }
    for name, column in columns.items():
        frame = pd.DataFrame({"d": column, "n": np.arange(len(column), dtype=np.float64), "again": column})
        assert outcome(frame) == outcome(as_objects(frame)), name


def test_the_arrow_buffers_are_read(monkeypatch):
    """The Arrow-backed columns never go through NumPy: with their to_numpy() refused, the
    frame still reads as it did."""
    frame = pd.DataFrame({"s": pd.Series(["b", None, "a"], dtype="str"),
                          "t": pd.Series(["x", "y", None], dtype=pd.ArrowDtype(pa.string())),
                          "d": dictionary_column(([2, None, 0], ["a", "b", "c"])),
                          "n": [1.0, 2.0, 3.0]})
    want = outcome(as_objects(frame))

    def refused(self, *args, **kwargs):
        raise AssertionError("read through NumPy")

    for cls in {type(frame[name].array) for name in "std"}:
        monkeypatch.setattr(cls, "to_numpy", refused)
        monkeypatch.setattr(cls, "__array__", refused)
    assert outcome(frame) == want


@pytest.mark.parametrize("ends, data", [
    ([0, 2, 3], b"\xff\xfeA"),
    ([0, 1, 2], b"\xc3\xa9"),  # UTF-8 as a whole, but each text holds half a character
    ([0, 40, 41], "é".encode() * 20 + b"\x80"),
], ids=["bytes never in UTF-8", "a character split", "a stray continuation"])
def test_text_that_is_not_utf8_is_left_to_pandas(ends, data):
    """Arrow text must be UTF-8; an array whose bytes are not is read as before, through pandas,
    which refuses it."""
    offsets = pa.py_buffer(np.array(ends, dtype=np.int32).tobytes())
    bad = pa.Array.from_buffers(pa.string(), len(ends) - 1, [None, offsets, pa.py_buffer(data)])
    column = pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array([bad])))
    with pytest.raises(Exception) as through_pandas:
        column.to_numpy()
    with pytest.raises(BaseException) as encoding:
        kodara.Encoder().encode(pd.DataFrame({"s": column}))
    assert type(through_pandas.value).__name__ in str(encoding.value)


def two_byte_texts(rows, last_bytes=b"ab", last_end=None):
    """A large_string column of `rows` texts "ab", the last one's bytes and end offset given."""
    data = b"ab" * (rows - 1) + last_bytes
    ends = np.arange(0, 2 * rows + 1, 2, dtype=np.int64)
    ends[-1] = 2 * (rows - 1) + len(last_bytes)
    if last_end is not None:
        ends[-2] = last_end  # the last text but one ends after the last starts
    array = pa.Array.from_buffers(pa.large_string(), rows, [None, pa.py_buffer(ends), pa.py_buffer(data)])
    return pd.DataFrame({"s": pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array([array])))})


def learned_or_refused(frame):
    """What encoding the frame learned (its text columns and maps), or the type of error
    that refused it."""
    try:
        _, _, columns, maps = outcome(frame)
    except BaseException as error:  # noqa: B036 - pandas' refusal ends in a fault
        return type(error).__name__
    return columns, maps


@pytest.mark.parametrize("last_bytes, last_end", [
    (b"\xff", None),  # bytes never in UTF-8
    ("é".encode(), None),  # beyond ASCII, but UTF-8
    (b"ab", 2 ** 20),  # an offset below the one before it
], ids=["not utf-8", "not ascii", "offsets out of order"])
def test_long_columns_are_checked_to_their_end(last_bytes, last_end):
    """The buffers of a long column, read in stretches before its cells, are checked to the
    last byte and offset: a column of millions of cells, odd in its last text alone, reads as
    a short one does."""
    rows = 3_000_000
    small = two_byte_texts(4, last_bytes, None if last_end is None else 2)
    large = two_byte_texts(rows, last_bytes, last_end)
    assert learned_or_refused(large) == learned_or_refused(small)


def test_decode_gives_the_texts_back():
    frame = pd.DataFrame({"s": pd.Series(["b", None, "é", "b"], dtype="str")})
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(frame)
    assert encoder.decode(codes)["s"].tolist() == ["b", None, "é", "b"]


TEXTS = st.one_of(st.none(), st.text(alphabet=st.sampled_from("ab é中😀\x00"), max_size=16),
                  st.sampled_from(["nan", "NaN", "<NA>", "1.0", ""]))


@settings(max_examples=80, deadline=None)
@given(st.lists(TEXTS, max_size=12), st.sampled_from(list(DTYPES.values())), st.data())
def test_random_columns_read_like_their_cells(cells, dtype, data):
    cut = data.draw(st.integers(0, len(cells)))
    start = data.draw(st.integers(0, 3))
    column = chunked_and_sliced(cells, dtype, cut, start)
    assert_reads_like_objects(pd.DataFrame({"s": column, "n": np.arange(len(cells), dtype=np.float64)}))
