"""Fits in pieces: the merge of pieces' partial fits, and a fit over a stream of batches,
learn exactly what one encode of the concatenated pieces learns, and transform_batches
gives that encode's codes bit for bit, however the table is cut.

Property tests draw frames and object arrays whose columns mix numbers above and below
the first text, markers, non-ASCII and NUL texts, cut into pieces with empty and
all-missing ones; the fixed cases say what goes wrong when a piece is read as if it
stood alone. Arrow batches and parquet files run where pyarrow is installed.
"""

import gc
import math
import pickle
import weakref

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kodara
import kodara_tools
from encode_support import expect_fault

MARKERS = ["nan", "NaN", "<NA>"]
TEXTS = st.one_of(
    st.text(alphabet=st.sampled_from("ab Zé中😀\x00"), max_size=3),
    st.sampled_from(MARKERS + ["", "None", "1", "1.0", "-0", "NaN ", "True"]),
)
NUMBERS = st.one_of(
    st.sampled_from([1.0, 2.5, 1e-7, 1e20, -0.0, 0.0, math.nan, math.inf, np.float64(1.0), np.int64(2),
                     np.float32(0.1)]),
    st.integers(-2, 2),
    st.booleans(),
)
CELLS = st.one_of(TEXTS, NUMBERS, st.none())
STR_DTYPE = pd.StringDtype("python", na_value=np.nan)  # pandas 3's default for text


@st.composite
def object_column(draw, rows):
    kind = draw(st.sampled_from(["mixed", "numbers first", "numbers first", "texts", "markers", "numbers"]))
    if kind == "mixed":
        return draw(st.lists(CELLS, min_size=rows, max_size=rows))
    if kind == "numbers first":
        head = draw(st.integers(0, rows))
        return draw(st.lists(NUMBERS, min_size=head, max_size=head)) + \
            draw(st.lists(CELLS, min_size=rows - head, max_size=rows - head))
    if kind == "texts":
        return draw(st.lists(TEXTS | st.none(), min_size=rows, max_size=rows))
    if kind == "markers":
        return draw(st.lists(st.sampled_from([*MARKERS, math.nan]), min_size=rows, max_size=rows))
    return draw(st.lists(NUMBERS, min_size=rows, max_size=rows))


def obj(*cells):
    column = np.empty(len(cells), dtype=object)
    column[:] = list(cells)
    return pd.Series(column, dtype=object)


@st.composite
def tables_in_pieces(draw, max_rows=10):
    """A frame (object, string, str, float, int and bool columns) or an object array, and
    the pieces it is cut into (empty ones included)."""
    rows = draw(st.integers(0, max_rows))
    width = draw(st.integers(1, 4))
    as_array = draw(st.booleans())
    columns = []
    for _ in range(width):
        kind = "object" if as_array else draw(st.sampled_from(
            ["object", "object", "object", "string", "str", "float", "int", "bool"]))
        if kind == "object":
            column = obj(*draw(object_column(rows)))
        elif kind in ("string", "str"):
            column = pd.Series(draw(st.lists(TEXTS | st.none(), min_size=rows, max_size=rows)),
                               dtype="string" if kind == "string" else STR_DTYPE)
        elif kind == "float":
            column = pd.Series(draw(st.lists(st.floats(), min_size=rows, max_size=rows)), dtype=np.float64)
        elif kind == "int":
            column = pd.Series(draw(st.lists(st.integers(-3, 3), min_size=rows, max_size=rows)), dtype=np.int64)
        else:
            column = pd.Series(draw(st.lists(st.booleans(), min_size=rows, max_size=rows)), dtype=bool)
        columns.append(column)
    labels = list(range(width)) if draw(st.booleans()) else [f"c{j}" for j in range(width)]
    frame = pd.concat(columns, axis=1, keys=labels) if rows else \
        pd.DataFrame({label: column for label, column in zip(labels, columns)})
    table = frame.to_numpy(dtype=object) if as_array else frame
    cuts = sorted(draw(st.lists(st.integers(0, rows), max_size=5)))
    return cut(table, cuts)


def cut(table, cuts):
    bounds = [0, *cuts, len(table)]
    if isinstance(table, pd.DataFrame):
        return [table.iloc[start:stop] for start, stop in zip(bounds, bounds[1:])]
    return [table[start:stop] for start, stop in zip(bounds, bounds[1:])]


def concatenated(pieces):
    """The pieces' cells one after another. pandas' concatenation writes None for the NaN of
    a piece whose object cells are all missing: object columns are joined as they are."""
    if not isinstance(pieces[0], pd.DataFrame):
        return np.concatenate(pieces)
    whole = pd.concat(pieces, ignore_index=True)
    for j in range(whole.shape[1]):
        if all(piece.dtypes.iloc[j] == object for piece in pieces):
            cells = np.concatenate([piece.iloc[:, j].to_numpy(dtype=object) for piece in pieces])
            whole.isetitem(j, pd.Series(cells, dtype=object))  # not inferred as str: None stays None
    return whole


def bits(codes):
    grid = codes.to_numpy(dtype=np.float64) if isinstance(codes, pd.DataFrame) else codes
    return np.ascontiguousarray(grid).view(np.uint64).tolist()


def reference(whole):
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(whole)
    return codes, positions or [], kodara_tools.learned_maps(encoder)


def assert_exact(pieces, whole=None):
    """Merge, fit_batches and transform_batches of ``pieces`` against encode of ``whole``
    (the concatenated pieces)."""
    whole = concatenated(pieces) if whole is None else whole
    want, want_positions, want_maps = reference(whole)

    merged = kodara_tools.merge([kodara_tools.partial_fit(piece) for piece in pieces])
    # pieces that arrive pickled merge by their columns, not in C++
    sent = kodara_tools.merge([pickle.loads(pickle.dumps(kodara_tools.partial_fit(piece))) for piece in pieces])
    streamed = kodara_tools.fit_batches(iter(pieces))
    # Streams of the pieces before and after each cut, merged: what the later stream keeps
    # of the numbers above its first text must serve where a text came before it.
    split = [kodara_tools.merge([kodara_tools.fit_batches(pieces[:at]), kodara_tools.fit_batches(pieces[at:])])
             for at in range(1, len(pieces))]
    for fit in (merged, sent, streamed, *split):
        assert fit.rows == len(whole)
        assert fit.text_columns == want_positions
        assert kodara_tools.learned_maps(fit.encoder()) == want_maps
    assert content(streamed) == content(merged) == content(sent)
    assert content(pickle.loads(pickle.dumps(streamed))) == content(merged)

    batches = list(kodara_tools.transform_batches(streamed, pieces))
    assert len(batches) == len(pieces)
    assert [type(batch) for batch in batches] == [type(piece) for piece in pieces]  # Arrow in, Arrow out
    starts = np.cumsum([0, *(len(piece) for piece in pieces)])
    batches = [_in_pandas(batch, start) for batch, start in zip(batches, starts)]
    got = pd.concat(batches) if isinstance(want, pd.DataFrame) else np.concatenate(batches)
    if isinstance(want, pd.DataFrame):
        assert all(isinstance(batch, pd.DataFrame) for batch in batches)
        assert list(got.columns) == list(want.columns)
        assert (got.dtypes == np.float64).all()
        assert got.index.equals(want.index)
    assert bits(got) == bits(want)
    return merged


def _in_pandas(batch, start):
    """Codes of Arrow batches as pandas gives them for the batches' frames: indexed by row
    in the whole table from ``start`` on."""
    if isinstance(batch, (pd.DataFrame, np.ndarray)):
        return batch
    assert all(str(field.type) == "double" for field in batch.schema)
    return batch.to_pandas().set_axis(pd.RangeIndex(start, start + batch.num_rows))


# --- exactness ----------------------------------------------------------------------------

@settings(max_examples=200)
@given(tables_in_pieces())
def test_pieces_learn_and_code_as_the_whole_table(pieces):
    assert_exact(pieces)


# Each case is a column and its pieces' lengths; comments say what goes wrong when a
# piece is read as if it stood alone.
CASES = {
    # above the first text 1.0 is "1", below it "1.0": the text is in a later piece
    "numbers before a later piece's text": (obj(1.0, 2.0, "a", 1.0), [2, 2]),
    # ... and in an earlier one: the second piece's numbers are str()'d
    "numbers after an earlier piece's text": (obj("a", 1.0, 1.0, 2.5), [1, 3]),
    "piece starting with numbers after text": (obj(1.0, "a", 1.0, "b", 1e-7), [2, 3]),
    "a piece of numbers only between texts": (obj("a", 1.0, True, np.int64(3), "b"), [1, 3, 1]),
    "the first text deep in a piece": (obj(*([1.0] * 37 + ["x"] + [1.0] * 5)), [20, 23]),
    "NaN above and below the first text": (obj(math.nan, "a", math.nan, 1.0), [1, 1, 2]),
    "bools and ints stay apart from floats": (obj(True, 1, 1.0, "x", True, 1, 1.0), [3, 4]),
    "-0.0 is not 0.0": (obj(-0.0, 0.0, "x", -0.0, 0.0), [1, 1, 1, 2]),
    "empty pieces everywhere": (obj(1.0, "a", 2.0), [0, 0, 1, 0, 2, 0]),
    "an all-missing piece": (obj("a", None, math.nan, "nan", "b"), [1, 3, 1]),
    "text in one middle piece only": (obj(1.0, 2.0, 3.0, "t", 4.0, 5.0), [3, 1, 2]),
    "a marker is the first text": (obj(1.0, "nan", 1.0), [1, 2]),
    "markers only": (obj("nan", "NaN", "<NA>", math.nan), [2, 2]),
    "numbers only in an object column": (obj(1.0, 2, True, math.nan), [1, 3]),
    "non-ASCII, empty and NUL texts": (obj("é", "", "😀", "a\x00b", "中", "Z"), [2, 2, 2]),
    "None is a text": (obj(None, 1.0, None), [1, 2]),
}


@pytest.mark.parametrize("column, sizes", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("as_array", [False, True], ids=["frame", "array"])
def test_pieces_that_depend_on_earlier_ones(column, sizes, as_array):
    frame = pd.DataFrame({"x": column, "n": np.arange(len(column), dtype=np.float64)})
    table = frame.to_numpy(dtype=object) if as_array else frame
    assert_exact(cut(table, np.cumsum(sizes)[:-1].tolist()))


def test_a_piece_of_missing_cells_reads_as_its_cells():
    """The whole is the pieces' cells, not what pd.concat makes of them: it writes None (the
    text "None") for the NaN of a piece whose object cells are all missing."""
    frame = pd.DataFrame({"x": obj(None, None), "y": obj("", math.nan)})
    pieces = cut(frame, [1])
    assert_exact(pieces, frame)
    assert kodara_tools.learned_maps(kodara_tools.merge(map(kodara_tools.partial_fit, pieces)).encoder()) == \
        {0: ["None"], 1: [""]}


# Pieces whose dtypes differ: the concatenation is pandas' (an object column then), whose
# cells are each piece's cells; a number column keeps its numbers until a text comes.
MIXED_DTYPES = {
    "float numbers, then text": [pd.DataFrame({"x": [1.0, -0.0, 0.0]}), pd.DataFrame({"x": obj("a", 1.0)})],
    "text, then float numbers": [pd.DataFrame({"x": obj("a")}), pd.DataFrame({"x": [1.0, 2.5]})],
    "ints, then text": [pd.DataFrame({"x": [1, 2]}), pd.DataFrame({"x": obj(2.0, "b")})],
    "text, then bools": [pd.DataFrame({"x": obj("b", True)}), pd.DataFrame({"x": [True, False]})],
    "floats across pieces, then text": [pd.DataFrame({"x": [1.0, 2.0]}), pd.DataFrame({"x": [2.0, 3.0]}),
                                        pd.DataFrame({"x": obj("c")}), pd.DataFrame({"x": [3.0, 4.0]})],
    "text, then floats that str() writes with exponents": [
        pd.DataFrame({"x": obj("a")}), pd.DataFrame({"x": [1e16, 1e-05, 1e15, -0.0, np.inf, np.nan, 5e-324]})],
    "text, then float32, wide and narrow ints": [
        pd.DataFrame({"x": obj("a"), "y": obj("b"), "z": obj("c")}),
        pd.DataFrame({"x": np.array([0.1, 1.5], dtype=np.float32), "y": np.array([2**62 + 1, -5], dtype=np.int64),
                      "z": np.array([7, 255], dtype=np.uint8)})],
    "text, then a float64 array": [np.array([["a", "b"]], dtype=object), np.array([[1.0, 1e16], [2.5, -0.0]])],
    "text pieces of str dtype, then all missing": [pd.DataFrame({"x": pd.Series(["b", "a"], dtype=STR_DTYPE)}),
                                                   pd.DataFrame({"x": pd.Series([None], dtype=STR_DTYPE)})],
}


@pytest.mark.parametrize("pieces", MIXED_DTYPES.values(), ids=MIXED_DTYPES.keys())
def test_pieces_of_different_dtypes(pieces):
    assert_exact(pieces)


# Frames that encode reads through ``values``, whose cells pandas makes into other objects:
# a piece's cells, and the first cell of a batch after a column's first text, must be those.
READ_THROUGH_VALUES = {
    "dates beside text": pd.DataFrame({"when": pd.to_datetime(["2024-01-01", None, "2024-03-01", "2024-01-01"]),
                                       "x": obj(1.0, "a", 2.0, 1.0)}),
    "nullable integers": pd.DataFrame({"i": pd.array([1, None, 3, 1], dtype="Int64"), "x": obj("a", 1.0, "b", 2.0)}),
    "categorical": pd.DataFrame({"c": pd.Categorical(["b", "a", "b", "c"]), "x": obj(1.0, "a", 2.0, "b")}),
    "float16": pd.DataFrame({"h": np.array([1.0, 2.0, 1.5, 2.0], dtype=np.float16), "x": obj("a", 1.0, 1.0, "a")}),
}


@pytest.mark.parametrize("frame", READ_THROUGH_VALUES.values(), ids=READ_THROUGH_VALUES.keys())
@pytest.mark.parametrize("sizes", [[1, 3], [2, 2], [1, 1, 2]], ids=str)
def test_frames_read_through_values(frame, sizes):
    assert_exact(cut(frame, np.cumsum(sizes)[:-1].tolist()))


# Where each column's first text stands, in pieces whose first text is not in their
# first row: coding later batches depends on it, and no missing cell above it counts.
FIRST_TEXTS = {
    "numbers above the text": (pd.DataFrame({"x": obj(1.0, 2.0, "a", 1.0)}), [1, 3], {0: 2}),
    "missing categories above the text": (pd.DataFrame({"c": pd.Categorical([None, None, "b", "a"])}), [1, 3],
                                          {0: 2}),
    "missing str cells above the text": (pd.DataFrame({"s": pd.Series([None, None, None, "b"], dtype=STR_DTYPE)}),
                                         [2, 2], {0: 3}),
    "a column without text": (pd.DataFrame({"x": obj(1.0, math.nan), "y": obj(math.nan, "z")}), [1, 1], {1: 1}),
}


@pytest.mark.parametrize("frame, sizes, firsts", FIRST_TEXTS.values(), ids=FIRST_TEXTS.keys())
def test_the_row_of_the_first_text(frame, sizes, firsts):
    pieces = cut(frame, np.cumsum(sizes)[:-1].tolist())
    fits = [kodara_tools.fit_batches(pieces), kodara_tools.merge([kodara_tools.partial_fit(p) for p in pieces]),
            kodara_tools.partial_fit(frame)]
    assert [fit.first_texts() for fit in fits] == [firsts] * 3
    assert_exact(pieces)


def test_numbers_then_text_in_an_array():
    pieces = [np.array([[1.0, 1], [2.0, 2]]).astype(object), np.array([["a", 1.0]], dtype=object)]
    assert_exact(pieces)


def test_unicode_arrays_read_from_their_memory():
    pieces = [np.array([["b", "1.0"], ["é", "nan"]]), np.array([["", "日本語"]]), np.array([["a", "1.0"]], dtype="<U1")]
    fit = assert_exact(pieces)
    assert fit.first_texts() == {0: 0, 1: 0}


def test_a_float64_array_alone_learns_nothing():
    pieces = [np.array([[1.0], [2.0]]), np.array([[3.0]])]
    fit = assert_exact(pieces)
    assert fit.text_columns == [] and kodara_tools.learned_maps(fit.encoder()) == {}


# --- the monoid ---------------------------------------------------------------------------

def content(fit):
    """Everything a fit decides: comparing encoders alone would miss the row of a first
    text, which coding later batches needs."""
    return (fit.rows, fit.width, fit.labels, fit.text_columns, fit.first_texts(),
            {position: sorted(texts) for position, texts in fit.texts().items()})


@settings(max_examples=100)
@given(tables_in_pieces())
def test_merge_is_associative_and_survives_pickling(pieces):
    fits = [kodara_tools.partial_fit(piece) for piece in pieces]
    flat = kodara_tools.merge(fits)
    for split in range(len(fits) + 1):
        left, right = fits[:split], fits[split:]
        grouped = [kodara_tools.merge(part) for part in (left, right) if part]
        assert content(kodara_tools.merge(grouped)) == content(flat)
    travelled = [pickle.loads(pickle.dumps(fit)) for fit in fits]
    assert content(kodara_tools.merge(travelled)) == content(flat)
    assert content(pickle.loads(pickle.dumps(flat))) == content(flat)


def test_merge_leaves_its_pieces_as_they_were():
    pieces = cut(pd.DataFrame({"x": obj(1.0, "a", "b", 2.0, "c")}), [2, 3])
    fits = [kodara_tools.partial_fit(piece) for piece in pieces]
    before = [content(fit) for fit in fits]
    kodara_tools.merge(fits)
    kodara_tools.merge(fits[::-1])
    assert [content(fit) for fit in fits] == before


def test_a_fit_pickles_as_blocks_of_text():
    texts = [f"text-{n:06d}" for n in range(20_000)]
    fit = kodara_tools.partial_fit(pd.DataFrame({"x": obj(*texts, *texts), "n": np.arange(40_000.0)}))
    size = len(pickle.dumps(fit))
    assert size < 1.2 * sum(len(text) + 1 for text in texts) + 8 * 40_000  # texts once, numbers once
    assert content(pickle.loads(pickle.dumps(fit))) == content(fit)


def test_fit_batches_holds_one_batch_at_a_time():
    alive = []

    def batches():
        for number in range(6):
            gc.collect()
            assert all(ref() is None for ref in alive[:-1]), "an earlier batch is still held"
            batch = pd.DataFrame({"x": obj(*[f"t{(number * 7 + k) % 11}" for k in range(50)]),
                                  "n": np.arange(50.0) % 5})
            alive.append(weakref.ref(batch))
            yield batch

    fit = kodara_tools.fit_batches(batches())
    assert fit.rows == 300 and sorted(fit.texts()[0]) == sorted(f"t{k}" for k in range(11))


def test_kept_numbers_stay_within_twice_their_distinct_count():
    batches = (pd.DataFrame({"n": (np.arange(1_000.0) + 100 * number) % 1_500}) for number in range(40))
    fit = kodara_tools.fit_batches(batches)
    kept = sum(len(array) for arrays in fit.columns[0].numbers.values() for array in arrays)
    assert kept <= 2 * 1_500
    assert fit.text_columns == []


# --- coding batches -----------------------------------------------------------------------

def test_transform_batches_codes_unseen_texts_as_unknown():
    pieces = cut(pd.DataFrame({"x": obj("a", "b", 1.0, "a")}), [2])
    fit = kodara_tools.fit_batches(pieces)
    changed = [pieces[0], pieces[1].replace({"a": "zz"})]
    codes = list(kodara_tools.transform_batches(fit, changed, unknown=-1))
    assert codes[0]["x"].tolist() == [1.0, 2.0]
    assert codes[1]["x"].tolist() == [0.0, -1.0]  # 1.0 after the first text is "1.0", code 0
    assert codes[1].index.tolist() == [2, 3]


def test_transform_batches_recuts_the_fitted_table():
    frame = pd.DataFrame({"x": obj(1.0, 2.0, "a", 1.0, 2.0, "b")})
    fit = kodara_tools.fit_batches(cut(frame, [1, 4]))
    want = kodara.Encoder().encode(frame)[0]
    got = pd.concat(kodara_tools.transform_batches(fit, cut(frame, [3, 3, 5])))
    assert bits(got) == bits(want)


# --- errors -------------------------------------------------------------------------------

def frame_of(**columns):
    return pd.DataFrame({label: obj(*cells) for label, cells in columns.items()})


ERRORS = {
    "a batch of another width": ([frame_of(a=["x"]), frame_of(a=["y"], b=["z"])], ValueError,
                                 "batch 1 has 2 columns, but batch 0 has 1"),
    "a batch of other labels": ([frame_of(a=["x"], b=["y"]), frame_of(a=["x"], c=["y"])], ValueError,
                                "batch 1 labels column 1 'c', but batch 0 labels it 'b'"),
    "an array after a frame": ([frame_of(a=["x"]), np.array([["y"]], dtype=object)], ValueError,
                               "batch 0 has column labels, but batch 1 is an array without any"),
    "no batches": ([], ValueError, "at least one batch"),
    "a list is no table": ([[["x"]]], TypeError, "a pandas DataFrame or Series.* as batch 0, not list"),
    "a 1-D array": ([np.array(["x"], dtype=object)], ValueError, "batch 0 is a 1-D array; .*reshape"),
}


@pytest.mark.parametrize("batches, error, message", ERRORS.values(), ids=ERRORS.keys())
def test_fit_batches_refuses(batches, error, message):
    with pytest.raises(error, match=message):
        kodara_tools.fit_batches(batches)


def test_merge_refuses():
    a = kodara_tools.partial_fit(frame_of(a=["x"]))
    b = kodara_tools.partial_fit(frame_of(b=["x"]))
    with pytest.raises(ValueError, match="piece 1 labels column 0 'b', but piece 0 labels it 'a'"):
        kodara_tools.merge([a, b])
    with pytest.raises(ValueError, match="at least one piece"):
        kodara_tools.merge([])
    with pytest.raises(TypeError, match="expected PartialFit pieces, not Encoder"):
        kodara_tools.merge([a, kodara.Encoder()])


def test_transform_batches_refuses():
    frame = frame_of(a=["x", "y"])
    fit = kodara_tools.fit_batches([frame])
    with pytest.raises(TypeError, match="unknown must be a number"):
        kodara_tools.transform_batches(fit, [frame], unknown="x")  # at the call, not at the first batch
    with pytest.raises(TypeError, match="expected a PartialFit, not Encoder"):
        kodara_tools.transform_batches(kodara.Encoder(), [frame])
    with pytest.raises(ValueError, match="batch 0 labels column 0 'b', but the fitted table labels it 'a'"):
        next(kodara_tools.transform_batches(fit, [frame_of(b=["x"])]))
    coded = kodara_tools.transform_batches(fit, [frame, frame])
    next(coded)
    with pytest.raises(ValueError, match="batch 1 ends at row 4, but the fitted table has 2 rows"):
        next(coded)


# --- Arrow --------------------------------------------------------------------------------

def arrow_batches(pa):
    """Batches whose columns pandas reads differently batch by batch: an int column with
    nulls in one batch only (float64 there, int64 elsewhere), a bool column likewise
    (object there, with None), strings with nulls, and a batch of null strings only."""
    frames = [
        {"s": ["b", None, "é"], "i": [1, 2, 3], "f": [1.0, None, 2.5], "t": [True, False, True]},
        {"s": [None, None], "i": [None, 5], "f": [None, None], "t": [None, True]},
        {"s": ["a", "日本", "nan"], "i": [7, 8, 9], "f": [0.5, -0.0, 0.0], "t": [False, False, True]},
        {"s": [], "i": [], "f": [], "t": []},
    ]
    schema = pa.schema([("s", pa.string()), ("i", pa.int64()), ("f", pa.float64()), ("t", pa.bool_())])
    return [pa.RecordBatch.from_pydict(frame, schema=schema) for frame in frames]


@pytest.mark.parametrize("kind", ["RecordBatch", "Table"])
def test_arrow_batches_code_as_their_table_in_pandas(kind):
    pa = pytest.importorskip("pyarrow")
    batches = arrow_batches(pa)
    whole = pa.Table.from_batches(batches).to_pandas()
    if kind == "Table":
        batches = [pa.Table.from_batches([batch]) for batch in batches]
    assert_exact(batches, whole)


def test_a_parquet_dataset_streams(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    ds = pytest.importorskip("pyarrow.dataset")
    rng = np.random.default_rng(5)
    for number in range(3):
        table = pa.table({"city": rng.choice(["Oslo", "Lima", "Köln"], size=100 + number),
                          "n": rng.standard_normal(100 + number)})
        pq.write_table(table, tmp_path / f"part-{number}.parquet")
    dataset = ds.dataset(tmp_path, format="parquet")
    batches = list(dataset.to_batches(batch_size=37))
    assert_exact(batches, dataset.to_table().to_pandas())


ARROW_TEXTS = TEXTS.filter(lambda text: "\x00" not in text) | st.none()


@st.composite
def arrow_columns(draw, rows):
    """(Arrow type, values) of a column that pandas reads per batch as its nulls decide."""
    kind = draw(st.sampled_from(["string", "string", "int", "float", "bool"]))
    if kind == "string":
        return "string", draw(st.lists(ARROW_TEXTS, min_size=rows, max_size=rows))
    cells = {"int": st.integers(-3, 3), "float": st.floats(), "bool": st.booleans()}[kind]
    return {"int": "int64", "float": "float64", "bool": "bool"}[kind], \
        draw(st.lists(cells | st.none(), min_size=rows, max_size=rows))


@settings(max_examples=60)
@given(st.data())
def test_arrow_batches_of_any_cut(data):
    pa = pytest.importorskip("pyarrow")
    rows = data.draw(st.integers(0, 10))
    columns = [data.draw(arrow_columns(rows)) for _ in range(data.draw(st.integers(1, 3)))]
    whole = pa.RecordBatch.from_arrays([pa.array(values, type=kind) for kind, values in columns],
                                       names=[f"c{j}" for j in range(len(columns))])
    cuts = sorted(data.draw(st.lists(st.integers(0, rows), max_size=4)))
    bounds = [0, *cuts, rows]
    batches = [whole.slice(start, stop - start) for start, stop in zip(bounds, bounds[1:])]
    assert_exact(batches, pa.Table.from_batches(batches).to_pandas())


# --- the running union in C++ ---------------------------------------------------------------

class CallsBack:
    """A number whose float() calls ``back`` first: code that runs while a piece is read."""

    def __init__(self, back):
        self.back = back

    def __float__(self):
        self.back()
        return 1.0


def test_the_union_refuses_use_while_a_piece_is_read():
    from kodara_tools import _native

    union = _native.RunningUnion(1)
    refused = []

    def use_union():
        with pytest.raises(RuntimeError, match="is being added to") as error:
            union.columns()
        refused.append(error.value)
        with pytest.raises(RuntimeError, match="is being added to"):
            union.add(np.array([["b"]], dtype=object))

    union.add(np.array([[CallsBack(use_union)], ["a"]], dtype=object))
    assert len(refused) == 1  # read as a number once; the second reading takes its str()
    assert union.rows == 2 and union.first_texts == {0: 1}
    first, head_positional, head_str, tail, _, _ = union.columns()[0]
    assert (first, head_positional, tail) == (1, ["1"], ["a"]) and head_str[0].startswith("<")


def test_a_piece_that_fails_to_read_leaves_the_union_unusable():
    from kodara_tools import _native

    def interrupt():
        raise KeyboardInterrupt

    table = np.array([["a"], [1.0]], dtype=object)
    union = _native.RunningUnion(1)
    union.add(table)
    with pytest.raises(KeyboardInterrupt):
        union.add(np.array([[CallsBack(interrupt)]], dtype=object))
    for use in (lambda: union.add(table), union.columns, union.state, lambda: union.rows):
        with pytest.raises(RuntimeError, match="holds part of a piece that failed to read"):
            use()
    with pytest.raises(KeyboardInterrupt):
        kodara_tools.fit_batches([table, np.array([[CallsBack(interrupt)]], dtype=object)])


def _own_codes_cases():
    many = [f"t{i}" for i in range(20_000)]  # past the entries found while reading
    return {
        "object texts and markers": pd.DataFrame({"x": pd.Series(["b", None, "nan", "a", math.nan, "b"], dtype=object)}),
        "numbers below the first text": pd.DataFrame({"x": pd.Series(["b", 1.0, 2, "a", 1.0], dtype=object)}),
        "category": pd.DataFrame({"x": pd.Categorical(["q", "p", None, "q"])}),
        "str": pd.DataFrame({"x": pd.Series(["é", None, "a", "é"], dtype=STR_DTYPE)}),
        "many texts": pd.DataFrame({"x": pd.Series(["z", *many, "nan", *many[::-1]], dtype=object)}),
        "beside numbers": pd.DataFrame({"n": [1.0, 2.0, 3.0], "x": pd.Series(["b", "a", "b"], dtype=object)}),
        "object array": np.array([["b", "a"], ["c", None], ["b", "a"]], dtype=object),
    }


@pytest.mark.parametrize("table", _own_codes_cases().values(), ids=_own_codes_cases().keys())
def test_the_union_codes_a_piece_as_its_own_encode(table):
    """add_and_code: row r of a column that is text from its first row holds tail[codes[r]],
    the text encode learns for it, and a missing cell the count of those texts."""
    from kodara_tools import _native

    width = table.shape[1]
    union = _native.RunningUnion(width)
    coded = union.add_and_code(table)
    encoder = kodara.Encoder()
    expected, positions = encoder.encode(table)
    expected = np.asarray(expected, dtype=np.float64)
    maps = kodara_tools.learned_maps(encoder)
    assert sorted(coded) == positions
    columns = union.columns()
    for position, (codes, count) in coded.items():
        tail = columns[position][3]
        assert codes.dtype == np.uint32 and len(codes) == table.shape[0] and count == len(tail)
        missing = np.isnan(expected[:, position])
        assert np.array_equal(codes == count, missing)
        learned = np.array(maps[position], dtype=object)[expected[~missing, position].astype(np.intp)]
        assert np.array_equal(np.array(tail, dtype=object)[codes[~missing]], learned)


@pytest.mark.parametrize("table", [
    pd.DataFrame({"x": pd.Series([1.0, "a", "b"], dtype=object)}),  # a number above the first text
    pd.DataFrame({"x": pd.Series([1.0, 2.0], dtype=object)}),  # no text
    pd.DataFrame({"n": [1.0, 2.0]}),  # numbers read from memory
], ids=["number first", "no text", "number column"])
def test_the_union_does_not_code_a_column_whose_first_cell_is_no_text(table):
    from kodara_tools import _native

    union = _native.RunningUnion(1)
    assert union.add_and_code(table) == {}
    reference = _native.RunningUnion(1)
    reference.add(table)
    assert union.columns() == reference.columns()


def union_content(union):
    """What a running union holds, its sets as sets."""
    return {position: (first, set(positional), set(written), set(tail), sorted(head), sorted(below))
            for position, (first, positional, written, tail, head, below) in union.columns().items()}


def union_of(piece):
    from kodara_tools import _native

    union = _native.RunningUnion(piece.shape[1])
    union.add(kodara_tools._partial.by_position(piece) if isinstance(piece, pd.DataFrame) else piece)
    return union


@settings(max_examples=80)
@given(tables_in_pieces(), st.data())
def test_unions_of_pieces_merge_as_one_reading_of_them(pieces, data):
    """merge(): the pieces' unions, merged in order in any grouping (and sent as bytes on
    the way), hold what one union of every piece in turn holds, and learn encode's maps."""
    from kodara_tools import _native

    whole = union_of(pieces[0])
    for piece in pieces[1:]:
        whole.add(kodara_tools._partial.by_position(piece) if isinstance(piece, pd.DataFrame) else piece)
    width = pieces[0].shape[1]
    level = [union_of(piece) for piece in pieces]
    while len(level) > 1:
        group = data.draw(st.integers(2, 3))
        merged = []
        for start in range(0, len(level), group):
            union = _native.RunningUnion(width)
            for part in level[start:start + group]:
                union.merge(part)
            merged.append(_native.RunningUnion.from_bytes(union.to_bytes()))
        level = merged
    (union,) = level
    assert union.rows == whole.rows and union_content(union) == union_content(whole)
    _, positions, maps = reference(concatenated(pieces))
    fit = kodara_tools.PartialFit._of_union(union, width, None)
    assert fit.text_columns == positions and kodara_tools.learned_maps(fit.encoder()) == maps


def test_union_bytes_that_are_not_a_unions_are_refused():
    from kodara_tools import _native

    union = union_of(np.array([["a", 1.0], [2.0, "b"]], dtype=object))
    data = union.to_bytes()
    again = _native.RunningUnion.from_bytes(data)
    assert union_content(again) == union_content(union) and again.to_bytes() == data
    for broken, message in [(data[:-1], "end within a word"), (data + bytes(8), "go on past the union"),
                            (bytes(8) + data[8:], "not those of a running union"),
                            (data[:8] + (2**40).to_bytes(8, "little") + data[16:], "count exceeds the bytes left")]:
        with pytest.raises(ValueError, match=message):
            _native.RunningUnion.from_bytes(broken)


def test_union_bytes_that_hold_a_text_twice_fail_when_the_set_is_used():
    from kodara_tools import _native

    data = union_of(np.array([["ab"], ["cd"]], dtype=object)).to_bytes()
    assert data.count(b"abcd") == 1
    twice = _native.RunningUnion.from_bytes(data.replace(b"abcd", b"abab"))
    merged = _native.RunningUnion(1)
    merged.merge(twice)  # read only: a merge takes each text once
    assert union_content(merged) == {0: (0, set(), set(), {"ab"}, [], [])}
    assert "is there twice" in str(expect_fault(twice.state))


def test_a_union_merges_only_a_later_union_of_its_width():
    from kodara_tools import _native

    union = union_of(np.array([["a"]], dtype=object))
    with pytest.raises(ValueError, match="cannot follow itself"):
        union.merge(union)
    with pytest.raises(ValueError, match="has 2 columns, but this one has 1"):
        union.merge(_native.RunningUnion(2))
    with pytest.raises(TypeError, match="RunningUnion"):
        union.merge(kodara_tools.partial_fit(np.array([["b"]], dtype=object)))
    assert union_content(union) == {0: (0, set(), set(), {"a"}, [], [])}


@pytest.mark.parametrize("column, expected", [
    (["b", "a", "b", None], ("b\x00a\x00None", 3)),
    (["a\x00b", "c"], ["a\x00b", "c"]),  # a text that holds NUL: one str each
    ([1.0, 2.0], ("", 0)),
], ids=["joined", "with NUL", "no text"])
def test_tail_texts_in_the_order_met(column, expected):
    union = union_of(np.array([[cell] for cell in column], dtype=object))
    assert union.tail_texts(0) == expected
    with pytest.raises(IndexError, match="column 1 of a union of 1 columns"):
        union.tail_texts(1)


def test_a_shrunk_union_holds_and_takes_texts_as_before():
    table = np.array([["b", 1.0], ["a", "x"]], dtype=object)
    union, reference = union_of(table), union_of(table)
    union.shrink()
    assert union_content(union) == union_content(reference)
    for each in (union, reference):
        each.add(np.array([["c", "x"], ["b", 2.0]], dtype=object))
    assert union_content(union) == union_content(reference)
    assert kodara_tools.learned_maps(kodara_tools.PartialFit._of_union(union, 2, None).encoder()) == \
        {0: ["a", "b", "c"], 1: ["1", "2.0", "x"]}


def test_forgotten_columns_hold_nothing():
    union = union_of(pd.DataFrame({"n": [1.0, 2.0], "x": obj("a", "b")}))
    union.forget([0])
    assert union_content(union) == {0: (None, set(), set(), set(), [], []), 1: (0, set(), set(), {"a", "b"}, [], [])}
