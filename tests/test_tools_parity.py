"""KodaraEncoder's parameters from scikit-learn's OrdinalEncoder (categories, dtype,
min_frequency, max_categories), checked against OrdinalEncoder itself where both apply,
and kodara's own rules where they differ."""

import pickle
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st
from sklearn.base import clone
from sklearn.preprocessing import OrdinalEncoder

import kodara_tools
from kodara_tools.sklearn import KodaraEncoder

nan = np.nan

# Column 0: b 4 times, a twice, c and d once. Column 1: x 3 times, y twice, z once, one missing.
TRAIN = np.array([["b", "x"], ["a", "y"], ["b", "x"], ["c", nan], ["d", "y"], ["b", "z"], ["a", "x"],
                  ["b", "z"]], dtype=object)
# Known texts only, missing values only where fit saw them: both encoders take it under "error".
KNOWN = np.array([["d", "z"], ["a", nan], ["c", "x"], ["b", "y"]], dtype=object)
# Texts neither fit saw, for handle_unknown="use_encoded_value".
UNSEEN = np.array([["e", "x"], ["a", "w"], ["c", nan], ["é", "z"]], dtype=object)
UNKNOWN = {"handle_unknown": "use_encoded_value", "unknown_value": -1}
# OrdinalEncoder takes NaN for a category, as the last one, and needs it where fit holds it.
GIVEN_ORDER = [["d", "c", "b", "a"], ["z", "y", "x", nan]]
WIDER = [["a", "b", "c", "d", "e"], ["x", "y", "z", "w", nan]]

PARITY_CASES = {
    "auto": ({}, KNOWN),
    "auto, unseen texts": (UNKNOWN, UNSEEN),
    "given order": ({"categories": GIVEN_ORDER}, KNOWN),
    "given as NumPy arrays": ({"categories": [np.array(["d", "c", "b", "a"]),
                                              np.array(["z", "y", "x", nan], dtype=object)]}, KNOWN),
    "given texts fit did not see": ({"categories": WIDER, **UNKNOWN}, UNSEEN),
    "given lists missing fit's texts": ({"categories": [["b", "a"], ["y", "x", nan]], **UNKNOWN}, UNSEEN),
    "min_frequency count": ({"min_frequency": 2}, KNOWN),
    "min_frequency share": ({"min_frequency": 0.2}, KNOWN),
    "max_categories": ({"max_categories": 3}, KNOWN),
    "max_categories 1": ({"max_categories": 1}, KNOWN),
    "both limits": ({"min_frequency": 2, "max_categories": 2, **UNKNOWN}, UNSEEN),
    "given order and infrequent": ({"categories": GIVEN_ORDER, "min_frequency": 2}, KNOWN),
    "given, absent text infrequent": ({"categories": WIDER, "max_categories": 3, **UNKNOWN}, UNSEEN),
    "codes for unseen and missing": ({"handle_unknown": "use_encoded_value", "unknown_value": 10,
                                      "encoded_missing_value": -2, "min_frequency": 2}, UNSEEN),
    "unseen as NaN": ({"handle_unknown": "use_encoded_value", "unknown_value": nan}, UNSEEN),
    "float32": ({"dtype": np.float32}, KNOWN),
    "int64": ({"dtype": np.int64, "encoded_missing_value": -1}, KNOWN),
    "int8, unseen texts": ({"dtype": "int8", "encoded_missing_value": -1, **UNKNOWN}, UNSEEN),
}


def categories_without_nan(categories):
    """OrdinalEncoder's categories_ end in NaN where fit saw missing values; kodara's leave markers out."""
    return [[text for text in column if not (isinstance(text, float) and np.isnan(text))] for column in categories]


def fitted_pair(params):
    return OrdinalEncoder(**params).fit(TRAIN), KodaraEncoder(**params).fit(TRAIN)


def assert_same_codes(kodara_codes, sklearn_codes):
    assert kodara_codes.dtype == sklearn_codes.dtype
    np.testing.assert_array_equal(kodara_codes, sklearn_codes)


@pytest.mark.parametrize("params, new", PARITY_CASES.values(), ids=PARITY_CASES.keys())
def test_same_as_ordinal_encoder(params, new):
    sklearn_encoder, encoder = fitted_pair(params)
    assert categories_without_nan(encoder.categories_) == categories_without_nan(sklearn_encoder.categories_)
    if "min_frequency" in params or "max_categories" in params:
        assert [None if column is None else column.tolist() for column in encoder.infrequent_categories_] == \
            [None if column is None else column.tolist() for column in sklearn_encoder.infrequent_categories_]
    else:
        assert not hasattr(encoder, "infrequent_categories_")
    assert_same_codes(clone(encoder).fit_transform(TRAIN), clone(sklearn_encoder).fit_transform(TRAIN))
    assert_same_codes(encoder.transform(new), sklearn_encoder.transform(new))
    # OrdinalEncoder's inverse_transform counts NaN among the categories where fit saw missing
    # values (column 1), which takes infrequent texts there for missing ones, or fails
    columns = [0] if getattr(encoder, "infrequent_categories_", [None, None])[1] is not None else [0, 1]
    codes = encoder.transform(new)[:, columns]
    texts = encoder.inverse_transform(encoder.transform(new))[:, columns]
    narrow = clone(sklearn_encoder)
    if "categories" in params:
        narrow.set_params(categories=[params["categories"][column] for column in columns])
    expected = narrow.fit(TRAIN[:, columns]).inverse_transform(codes)
    # OrdinalEncoder gives NaN for a missing value and for an unknown_value equal to
    # encoded_missing_value in such a column, kodara None
    moot = pd.isna(expected) & ~np.equal(expected, None)
    assert texts[~moot].tolist() == expected[~moot].tolist()
    assert set(texts[moot].tolist()) == ({None} if moot.any() else set())


FIT_ERRORS = {
    "lists for too few columns": ({"categories": [["a", "b", "c", "d"]]}, ValueError, "Shape mismatch"),
    "a text given twice": ({"categories": [["a", "b", "a", "c", "d"], ["x", "y", "z"]]}, ValueError,
                           "In column 0, the predefined categories contain duplicate elements"),
    "NaN before the end": ({"categories": [["a", nan, "b", "c", "d"], ["x", "y", "z"]]}, ValueError,
                           "Nan should be the last element"),
    "fit's text outside the list": ({"categories": [["a", "b"], ["x", "y", "z"]]}, ValueError,
                                    r"Found unknown categories .*fit"),
    "categories neither auto nor lists": ({"categories": "given"}, ValueError, "categories"),
    "min_frequency 0": ({"min_frequency": 0}, ValueError, "min_frequency"),
    "min_frequency 1.0": ({"min_frequency": 1.0}, ValueError, "min_frequency"),
    "max_categories 0": ({"max_categories": 0}, ValueError, "max_categories"),
    "unknown NaN in an integer dtype": ({"dtype": np.int64, "handle_unknown": "use_encoded_value",
                                         "unknown_value": nan, "encoded_missing_value": -1}, ValueError,
                                        "When unknown_value is np.nan, the dtype parameter should be a float dtype"),
    "missing NaN in an integer dtype": ({"dtype": np.int64}, ValueError,
                                        r"There are missing values in features \[1\]"),
    "unknown_value a learned code": ({"handle_unknown": "use_encoded_value", "unknown_value": 3}, ValueError,
                                     "unknown_value"),
    "encoded_missing_value a learned code": ({"encoded_missing_value": 1}, ValueError,
                                             r"encoded_missing_value \(1\) is already"),
}


@pytest.mark.parametrize("params, error, message", FIT_ERRORS.values(), ids=FIT_ERRORS.keys())
def test_fit_refused_as_ordinal_encoder_refuses(params, error, message):
    with pytest.raises(error, match=message):
        OrdinalEncoder(**params).fit(TRAIN)
    encoder = KodaraEncoder(**params)
    with pytest.raises(error, match=message):
        encoder.fit(TRAIN)
    assert not hasattr(encoder, "categories_")


def test_text_outside_given_lists_in_fit_is_an_unknown_category_error():
    with pytest.raises(kodara_tools.UnknownCategoryError) as raised:
        KodaraEncoder(categories=[["a", "b"], ["x", "y", "z"]]).fit(TRAIN)
    assert raised.value.during == "fit"
    assert raised.value.unknown == {0: kodara_tools.UnknownTexts(2, ["c", "d"])}


def test_infrequent_code_is_not_free_for_unknown_value():
    """OrdinalEncoder lets unknown_value be the infrequent texts' code, so that an unseen and
    an infrequent text come out alike; kodara refuses it as it refuses any code in use."""
    params = {"handle_unknown": "use_encoded_value", "unknown_value": 2, "min_frequency": 2}
    train = TRAIN[:, :1]  # a and b frequent, codes 0 and 1; c and d share 2
    sklearn_codes = OrdinalEncoder(**params).fit(train).transform(np.array([["c"], ["e"]], dtype=object))
    assert sklearn_codes[0, 0] == sklearn_codes[1, 0] == 2  # "c" infrequent, "e" unseen
    with pytest.raises(ValueError, match=r"unknown_value \(2\) is already the code .* column 0"):
        KodaraEncoder(**params).fit(train)
    KodaraEncoder(**{**params, "unknown_value": 3}).fit(train)


@pytest.fixture
def mixed():
    """A text column and a numeric one, as kodara reads them."""
    return pd.DataFrame({"size": ["M", "S", "L", "M", "M", "S"], "n": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})


@pytest.mark.parametrize("number_column", [[], [nan], np.array([])], ids=["empty", "NaN alone", "empty array"])
def test_given_order_over_byte_order(mixed, number_column):
    encoder = KodaraEncoder(categories=[["S", "M", "L", "XL"], number_column]).fit(mixed)
    assert encoder.categories_[0].tolist() == ["S", "M", "L", "XL"]
    assert encoder.categories_[1].dtype == np.float64 and encoder.categories_[1].size == 0
    # the encoder underneath has learned the given texts, in byte order
    assert kodara_tools.learned_maps(encoder.encoder_) == {0: ["L", "M", "S", "XL"]}
    new = pd.DataFrame({"size": ["XL", "S", "nan", "L"], "n": [0.5, nan, 2.0, 3.0]})
    np.testing.assert_array_equal(encoder.transform(new), [[3.0, 0.5], [0.0, nan], [nan, 2.0], [2.0, 3.0]])
    assert encoder.inverse_transform(encoder.transform(new))[:, 0].tolist() == ["XL", "S", None, "L"]


@pytest.mark.parametrize("categories, error, message", [
    ([["S", "M", "L"], [1.0, 2.0]], ValueError, r"column 1 \('n'\) holds numbers, which pass through"),
    ([["S", "M", "nan", "L"], []], ValueError, "'nan', a missing-value marker"),
    ([["S", "M", "<NA>", "L"], []], ValueError, "'<NA>', a missing-value marker"),
    ([["S", "M", 3, "L"], []], TypeError, r"column 0 \('size'\), a text column, must be str: 3 is int"),
    ([["S", "M", None, "L"], []], TypeError, "None is NoneType"),
    ([["S", "M", "L", "\ud800"], []], ValueError, "lone surrogate"),
    (["SML", []], TypeError, r"categories\[0\] must be a list of str, not str"),
], ids=["numbers for a numeric column", "nan", "<NA>", "an int", "None", "lone surrogate", "a str"])
def test_given_lists_refused(mixed, categories, error, message):
    encoder = KodaraEncoder(categories=categories)
    with pytest.raises(error, match=message):
        encoder.fit(mixed)
    assert not hasattr(encoder, "encoder_")


@pytest.mark.parametrize("marker", ["nan", "NaN", "<NA>", nan, pd.NA])
def test_markers_are_missing_not_unknown_with_given_lists(marker):
    """OrdinalEncoder calls a NaN outside the given list unknown; kodara never codes a missing-value
    marker, so it is encoded_missing_value under given lists as under "auto"."""
    table = np.array([["a"], [marker], ["b"]], dtype=object)
    encoder = KodaraEncoder(categories=[["b", "a"]], encoded_missing_value=-2)
    np.testing.assert_array_equal(encoder.fit_transform(table), [[1.0], [-2.0], [0.0]])


class TestDtype:
    @pytest.mark.parametrize("dtype", [np.float32, "float16", np.int64, np.int32, "uint8"])
    def test_codes_and_whole_numbers_as_dtype(self, dtype):
        table = pd.DataFrame({"t": ["b", "a", "c"], "n": [7, 0, 3]})
        codes = KodaraEncoder(dtype=dtype, encoded_missing_value=9).fit(table).transform(table)
        assert codes.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(codes, [[1, 7], [0, 0], [2, 3]])

    @pytest.mark.parametrize("column, row, held", [
        ([1.0, 2.5, 3.0], 1, "2.5"),
        ([1.0, 2.0, nan], 2, "nan"),
        ([1.0, 2.0, 1e40], 2, re.escape("1e+40")),
    ], ids=["fraction", "NaN", "beyond the dtype"])
    def test_numbers_an_integer_dtype_cannot_hold(self, column, row, held):
        table = pd.DataFrame({"t": ["b", "a", "c"], "n": column})
        encoder = KodaraEncoder(dtype=np.int64, encoded_missing_value=-1).fit(table)
        with pytest.raises(ValueError, match=rf"column 1 \('n'\) holds {held} in row {row}, which dtype int64"):
            encoder.transform(table)

    def test_marker_first_seen_in_transform_under_an_integer_dtype(self):
        encoder = KodaraEncoder(dtype=np.int64).fit(np.array([["a"], ["b"]], dtype=object))
        with pytest.raises(ValueError, match="column 0 holds nan in row 1"):
            encoder.transform(np.array([["a"], ["nan"]], dtype=object))

    def test_float16_holds_codes_up_to_2048(self):
        texts = np.array([[f"{n:05}"] for n in range(2050)], dtype=object)
        assert KodaraEncoder(dtype=np.float16).fit(texts[:2049]).transform(texts[2048:2049])[0, 0] == 2048
        with pytest.raises(ValueError, match="dtype float16 cannot hold the 2050 codes of column 0"):
            KodaraEncoder(dtype=np.float16).fit(texts)

    @pytest.mark.parametrize("params, message", [
        ({"dtype": object}, "dtype must be a float or integer dtype, got object"),
        ({"dtype": "text"}, "dtype must be a float or integer dtype"),
        ({"dtype": np.complex128}, "got complex128"),
        ({"dtype": np.uint8, **UNKNOWN}, r"unknown_value \(-1\) is outside the range of dtype uint8"),
        ({"dtype": np.int8, "encoded_missing_value": 300}, "encoded_missing_value .* outside the range"),
    ], ids=["object", "a name NumPy does not know", "complex", "negative in unsigned", "beyond int8"])
    def test_dtypes_refused(self, mixed, params, message):
        with pytest.raises(ValueError, match=message):
            KodaraEncoder(**params).fit(mixed)


def test_pickle_and_clone_keep_given_order_and_groups(mixed):
    encoder = KodaraEncoder(categories=[["S", "M", "L", "XL"], []], max_categories=2, dtype=np.float32,
                            handle_unknown="use_encoded_value", unknown_value=-1).fit(mixed)
    new = pd.DataFrame({"size": ["XL", "M", "S", "XXL"], "n": [1.0, 2.0, 3.0, 4.0]})
    expected = encoder.transform(new)
    np.testing.assert_array_equal(expected[:, 0], [1.0, 0.0, 1.0, -1.0])  # M frequent; S, L and XL share 1
    for copied in (pickle.loads(pickle.dumps(encoder)), clone(encoder).fit(mixed)):
        assert copied.transform(new).dtype == np.float32
        np.testing.assert_array_equal(copied.transform(new), expected)
        assert [None if c is None else c.tolist() for c in copied.infrequent_categories_] == [["S", "L", "XL"], None]
        assert copied.inverse_transform(expected)[:, 0].tolist() == ["infrequent_sklearn", "M", "infrequent_sklearn",
                                                                     None]


def test_refit_without_limits_drops_infrequent(mixed):
    encoder = KodaraEncoder(min_frequency=2).fit(mixed)
    assert encoder.infrequent_categories_[0].tolist() == ["L"]
    encoder.set_params(min_frequency=None).fit(mixed)
    assert not hasattr(encoder, "infrequent_categories_")
    np.testing.assert_array_equal(encoder.transform(mixed)[:, 0], [1.0, 2.0, 0.0, 1.0, 1.0, 2.0])


@pytest.fixture(scope="module")
def frames():
    """A real table's shape: few distinct texts over many rows, as str, object and category
    columns, with missing values; the test frame holds texts fit did not see."""
    rng = np.random.default_rng(7)

    def frame(rows, cities):
        weights = np.linspace(1, 0.1, len(cities))
        picked = rng.choice(cities, rows, p=weights / weights.sum())
        return pd.DataFrame({
            "city": pd.Series(picked, dtype="str"),
            "shop": pd.Series(rng.choice(np.array(["Ærø", "Zug", "ahu", "Bonn", nan], dtype=object), rows),
                              dtype=object),
            "grade": pd.Categorical(rng.choice(["C", "A", "B", "D", "E"], rows, p=[.4, .3, .2, .07, .03])),
        })

    return frame(3000, ["Oslo", "Lima", "Rome", "Köln", "Baku", "Kyiv", "Pune"]), \
        frame(500, ["Oslo", "Lima", "Rome", "Köln", "Baku", "Kyiv", "Pune", "Bern"])


FRAME_CASES = {
    "auto": {},
    "given order": {"categories": [["Pune", "Oslo", "Lima", "Rome", "Köln", "Kyiv", "Baku", "Bern"],
                                   ["Zug", "ahu", "Ærø", "Bonn", nan], ["E", "D", "C", "B", "A"]]},
    "min_frequency": {"min_frequency": 0.05},
    "max_categories": {"max_categories": 4},
    "float32": {"dtype": np.float32},
}


@pytest.mark.parametrize("params", FRAME_CASES.values(), ids=FRAME_CASES.keys())
def test_same_as_ordinal_encoder_on_frames(frames, params):
    train, test = frames
    params = {**params, **UNKNOWN}
    sklearn_encoder = OrdinalEncoder(**params).fit(train)
    encoder = KodaraEncoder(**params).fit(train)
    assert categories_without_nan(encoder.categories_) == categories_without_nan(sklearn_encoder.categories_)
    assert_same_codes(encoder.transform(test), sklearn_encoder.transform(test))
    assert_same_codes(clone(encoder).fit_transform(train), sklearn_encoder.transform(train))


TEXTS = ["a", "b", "ab", "B", "é", "ü", "z", "€"]


@st.composite
def tables_and_limits(draw):
    """Two text columns drawn from a few texts (NaN among them), given lists or "auto", and limits
    on infrequent texts."""
    rows = draw(st.integers(0, 40))
    text = st.sampled_from(TEXTS)
    cell = st.one_of(text, st.just(nan))
    # a text in the first row: a column of NaN alone is a numeric column to kodara
    first = draw(st.lists(text, min_size=2, max_size=2))
    table = np.array([first, *draw(st.lists(st.lists(cell, min_size=2, max_size=2), min_size=rows, max_size=rows))],
                     dtype=object)
    min_frequency = draw(st.one_of(st.none(), st.integers(1, 6), st.floats(0.01, 0.99)))
    max_categories = draw(st.one_of(st.none(), st.integers(1, 7)))
    # given lists end in NaN, which OrdinalEncoder otherwise takes for an unknown text
    given = st.lists(text, min_size=1, unique=True).map(lambda texts: [*texts, nan])
    categories = draw(st.one_of(st.just("auto"), st.lists(given, min_size=2, max_size=2)))
    return table, {"categories": categories, "min_frequency": min_frequency, "max_categories": max_categories}


@settings(max_examples=300)
@given(tables_and_limits())
def test_given_and_infrequent_texts_as_ordinal_encoder_codes_them(drawn):
    table, limits = drawn
    params = {**limits, **UNKNOWN, "encoded_missing_value": -2}
    sklearn_encoder = OrdinalEncoder(**params).fit(table)
    encoder = KodaraEncoder(**params).fit(table)
    assert categories_without_nan(encoder.categories_) == categories_without_nan(sklearn_encoder.categories_)
    limited = limits["min_frequency"] is not None or limits["max_categories"] is not None
    expected = sklearn_encoder.infrequent_categories_ if limited else [None, None]
    got = getattr(encoder, "infrequent_categories_", [None, None])
    assert [None if column is None else column.tolist() for column in got] == \
        [None if column is None else [text for text in column.tolist() if text == text] for column in expected]
    # no NaN: where fit saw none, OrdinalEncoder calls it unknown, kodara missing
    new = np.array([[text, text] for text in [*TEXTS, "new"]], dtype=object)
    assert_same_codes(encoder.transform(new), sklearn_encoder.transform(new))
    assert_same_codes(clone(encoder).fit_transform(table), sklearn_encoder.transform(table))
