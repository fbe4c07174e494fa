"""Text columns of pandas Categoricals are read through their codes and categories, and read
the same as their cells through ``to_numpy()``: the same codes, text columns, learned maps and
labels, whatever the categories' dtype, order and use, with missing cells anywhere."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
import kodara_tools


def category_dtypes():
    dtypes = {"object": object, "string[python]": "string[python]"}
    try:
        pd.Series(["a"], dtype="string[pyarrow]")
    except ImportError:
        return dtypes
    return dtypes | {"str": "str", "string[pyarrow]": "string[pyarrow]"}


CATEGORY_DTYPES = category_dtypes()


def as_objects(frame):
    out = frame.copy()
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if isinstance(column.dtype, pd.CategoricalDtype):
            out.isetitem(position, pd.Series(column.to_numpy(), dtype=object, index=column.index))
    return out


def outcome(frame):
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(frame)
    decoded = encoder.decode(codes)
    return (list(codes.columns), codes.to_numpy().view(np.uint64).tolist(), positions,
            kodara_tools.learned_maps(encoder), [list(map(repr, row)) for row in decoded.astype(object).to_numpy()])


def assert_reads_like_objects(frame):
    assert outcome(frame) == outcome(as_objects(frame))


def categorical(cells, dtype, categories=None):
    if categories is None:
        categories = sorted({cell for cell in cells if cell is not None}, reverse=True)
    return pd.Series(pd.Categorical(cells, categories=pd.Index(categories, dtype=dtype)))


CELLS = {
    "texts": (["b", "a", "é", "b", "中文", "😀"], None),
    "missing first": ([None, "a", None, "b"], None),
    "missing last": (["a", "b", None], None),
    "missing only": ([None, None, None], ["a"]),
    "unused categories": (["m", None, "m"], ["z", "m", "a", "nan"]),
    "empty text": (["", "a", ""], None),
    "markers as categories": (["nan", "NaN", "<NA>", "None", "a"], None),
    "long texts": (["x" * 40, "x" * 41, "é" * 40, "short"], None),
    "numbers as texts": (["1", "1.0", "-0", "inf"], None),
    "lone surrogates": (["a\ud800", "b", "a\ufffd\ufffd\ufffd"], None),
    "no rows": ([], ["a"]),
}


@pytest.mark.parametrize("dtype", CATEGORY_DTYPES.values(), ids=CATEGORY_DTYPES.keys())
@pytest.mark.parametrize("cells, categories", CELLS.values(), ids=CELLS.keys())
def test_columns_read_like_their_cells(cells, categories, dtype):
    try:
        column = categorical(cells, dtype, categories)
    except UnicodeEncodeError:
        pytest.skip("Arrow text cannot hold lone surrogates")
    assert_reads_like_objects(pd.DataFrame({"c": column}))
    mixed = pd.Series([(1.0, "t")[row % 2] for row in range(len(cells))], dtype=object)
    assert_reads_like_objects(pd.DataFrame({"n": np.arange(len(cells), dtype=np.float64), "c": column,
                                            "o": mixed, "again": column}))


def test_what_missing_cells_read_as():
    """A missing cell is NaN with categories of object dtype: a number above the first text,
    "nan" below it, and a column of missing cells only stays numeric. With categories of a
    dtype whose missing value is pd.NA, it is the text "<NA>"."""
    encoder = kodara.Encoder()
    frame = pd.DataFrame({"c": categorical([None, "a", None], object),
                          "m": categorical([None, None], object, ["a"]).repeat(1).iloc[:3].reindex(range(3)),
                          "na": categorical([None, None, None], "string[python]", ["a"])})
    codes, positions = encoder.encode(frame)
    assert positions == [0, 2]
    assert kodara_tools.learned_maps(encoder) == {0: ["a"], 2: []}
    assert codes["c"].isna().tolist() == [True, False, True] and codes["c"][1] == 0.0
    assert codes["m"].isna().all()
    state = encoder.__getstate__()
    assert b"nan" in state and b"NaN" in state and b"<NA>" in state


@pytest.mark.parametrize("categories", [
    [3, 1, 2],
    ["a", 1, 2.5],
    [np.str_("a"), np.str_("b")],
], ids=["numbers", "mixed", "str subclass"])
def test_categories_that_are_not_plain_texts_read_by_their_values(categories):
    cells = [categories[1], None, categories[0], categories[1]]
    frame = pd.DataFrame({"c": pd.Series(pd.Categorical(cells, categories=pd.Index(categories, dtype=object))),
                          "n": [1.0, 2.0, 3.0, 4.0]})
    assert_reads_like_objects(frame)


def test_the_codes_are_read(monkeypatch):
    """A Categorical column never goes through its cells: with its to_numpy() refused beyond
    the one missing cell it looks at, the frame still reads as it did."""
    frame = pd.DataFrame({"c": categorical(["b", None, "a", "b"] * 3, object), "n": np.arange(12.0)})
    want = outcome(as_objects(frame))
    real_to_numpy = pd.Categorical.to_numpy

    def one_cell_only(self, *args, **kwargs):
        assert len(self) <= 1, "read through its cells"
        return real_to_numpy(self, *args, **kwargs)

    def refused(self, *args, **kwargs):
        raise AssertionError("read through its cells")

    monkeypatch.setattr(pd.Categorical, "to_numpy", one_cell_only)
    monkeypatch.setattr(pd.Categorical, "__array__", refused)
    monkeypatch.setattr(pd.Categorical, "__iter__", refused)
    assert outcome(frame) == want


TEXTS = st.text(alphabet=st.sampled_from("ab é中😀"), max_size=6)


@settings(max_examples=60, deadline=None)
@given(st.lists(TEXTS, min_size=1, max_size=300, unique=True), st.data())
def test_random_columns_read_like_their_cells(categories, data):
    """Codes of every width (more than 127 categories take int16), categories in any order,
    some unused, missing cells anywhere."""
    rows = data.draw(st.integers(0, 40))
    codes = data.draw(st.lists(st.integers(-1, len(categories) - 1), min_size=rows, max_size=rows))
    column = pd.Series(pd.Categorical.from_codes(codes, categories=pd.Index(categories, dtype=object)))
    dtype = data.draw(st.sampled_from(list(CATEGORY_DTYPES.values())))
    column = column.cat.set_categories(pd.Index(categories, dtype=dtype))
    assert_reads_like_objects(pd.DataFrame({"c": column, "n": np.arange(rows, dtype=np.float64)}))
