"""KodaraEncoder, kodara's codes as a scikit-learn transformer: scikit-learn's own estimator
checks, a Pipeline with a real model, and agreement with kodara's codes."""

import copy
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.pipeline import Pipeline
from sklearn.utils import check_array
from sklearn.utils.estimator_checks import parametrize_with_checks

import kodara
import kodara_tools
from kodara_tools import sklearn as kodara_sklearn
from kodara_tools.sklearn import KodaraEncoder
from encode_support import bits
from tools_tables import frames, rows_of

MINUS_ONE = {"handle_unknown": "use_encoded_value", "unknown_value": -1}

# Every check scikit-learn yields for these two applies, and all pass: the checks feed
# numeric arrays, object arrays and DataFrames, whose numbers the encoder passes through.
# The tags decide the rest: allow_nan leaves out the check that NaN is refused, and
# string has check_dtype_object expect a dict cell to be taken (as its str()).
EXPECTED_FAILED_CHECKS: dict[str, str] = {}


# Given category lists are left out: a list per column fixes the number of columns, which the
# checks vary, as they do for OrdinalEncoder.
@parametrize_with_checks([KodaraEncoder(), KodaraEncoder(**MINUS_ONE), KodaraEncoder(dtype=np.float32),
                          KodaraEncoder(min_frequency=2), KodaraEncoder(max_categories=2, **MINUS_ONE),
                          KodaraEncoder(min_frequency=0.3, max_categories=3)],
                         expected_failed_checks=lambda estimator: EXPECTED_FAILED_CHECKS)
def test_scikit_learn_estimator_checks(estimator, check, monkeypatch):
    # check_array_api_input skips itself unless this is set. It runs on NumPy arrays
    # only, which is all the encoder takes, and only scikit-learn reads the variable then.
    monkeypatch.setenv("SCIPY_ARRAY_API", "1")
    check(estimator)


@pytest.fixture
def frame():
    """Text with each kind of missing cell, a numeric column, and a "string" column."""
    return pd.DataFrame({
        "city": ["Oslo", "Lima", "nan", "Oslo", np.nan],
        "n": [1.0, np.nan, 3.0, 4.0, 5.0],
        "code": pd.Series(["b", pd.NA, "a", "b", "a"], dtype="string"),
    })


def kodara_encoder(table):
    encoder = kodara.Encoder()
    encoder.encode(table)
    return encoder


def as_array(table):
    return table.to_numpy(dtype=np.float64) if isinstance(table, pd.DataFrame) else table


# (fit table, new table): each new table holds learned texts, markers, unseen texts and
# numbers in learned columns, which kodara reads as texts in the shortest form above a
# column's first text ("1") and as str() below it ("1.0").
AGREEMENT_TABLES = {
    "object array": (
        np.array([["b", 1.0, 1.0], ["a", 2.0, "x"], ["nan", 3.0, 1.0], [None, 4.0, 2]], dtype=object),
        np.array([["a", -1.0, 1.0], ["nan", np.nan, "x"], ["c", 7.0, 1.0], ["b", 0.5, "1"]], dtype=object),
    ),
    "U array": (
        np.array([["b", "10"], ["a", "9"], ["NaN", "<NA>"]]),
        np.array([["a", "9"], ["zz", "10"], ["<NA>", "1"]]),
    ),
    "mixed DataFrame": (
        pd.DataFrame({"t": ["q", "p", None], "f": [0.5, np.nan, 2.0], "i": [1, 2, 3],
                      "s": pd.Series(["x", pd.NA, "y"], dtype="string"),
                      "c": pd.Series(["m", "l", "m"], dtype="category")}),
        pd.DataFrame({"t": ["p", "r", "None"], "f": [1.5, 2.0, np.nan], "i": [4, 5, 6],
                      "s": pd.Series(["y", "w", pd.NA], dtype="string"),
                      "c": pd.Series(["l", "k", "m"], dtype="category")}),
    ),
    "a column of markers only": (
        np.array([["nan", "a"], ["NaN", "b"]], dtype=object),
        np.array([["x", "a"], ["<NA>", "c"]], dtype=object),
    ),
    "numbers in a learned column": (
        np.array([[1.0, "a"], [2.5, "b"], ["t", "c"]], dtype=object),
        np.array([[1.0, "a"], [2.5, "b"], [3.0, "c"]], dtype=object),
    ),
}


@pytest.mark.parametrize("fit_table, new_table", AGREEMENT_TABLES.values(), ids=AGREEMENT_TABLES.keys())
def test_codes_agree_with_kodara(fit_table, new_table):
    encoder = KodaraEncoder(**MINUS_ONE).fit(fit_table)
    expected = kodara_tools.transform(kodara_encoder(fit_table), new_table, unknown=-1)
    np.testing.assert_array_equal(encoder.transform(new_table), as_array(expected))
    fitted_codes = as_array(kodara.Encoder().encode(fit_table)[0])
    np.testing.assert_array_equal(clone(encoder).fit_transform(fit_table), fitted_codes)
    np.testing.assert_array_equal(encoder.transform(fit_table), fitted_codes)


def test_categories_and_feature_names(frame):
    encoder = KodaraEncoder().fit(frame)
    assert len(encoder.categories_) == encoder.n_features_in_ == 3
    city, n, code = encoder.categories_
    assert city.dtype == object and city.tolist() == ["Lima", "Oslo"]
    assert n.dtype == np.float64 and n.size == 0
    assert code.dtype == object and code.tolist() == ["a", "b"]
    assert encoder.feature_names_in_.tolist() == ["city", "n", "code"]
    assert encoder.get_feature_names_out().tolist() == ["city", "n", "code"]


@pytest.mark.parametrize("table", [
    np.array([["b", 1.0]], dtype=object),
    pd.DataFrame({0: ["b"], 1: [1.0]}),
], ids=["ndarray", "int labels"])
def test_feature_names_only_for_str_labels(table):
    encoder = KodaraEncoder().fit(table)
    assert not hasattr(encoder, "feature_names_in_")
    assert encoder.get_feature_names_out().tolist() == ["x0", "x1"]


def test_texts_stay_texts():
    """Digits in an object column are texts, coded in byte order, never numbers."""
    table = np.array([["9", 9], ["10", 10], ["1", 1]], dtype=object)
    encoder = KodaraEncoder().fit(table)
    assert encoder.categories_[0].tolist() == ["1", "10", "9"]
    np.testing.assert_array_equal(encoder.transform(table), [[2.0, 9.0], [1.0, 10.0], [0.0, 1.0]])


@pytest.mark.parametrize("dtype", [
    "string",
    pd.StringDtype("python", na_value=np.nan),
    None,  # pandas' default for text: object in pandas 2, str in pandas 3
], ids=["string", "str", "default"])
def test_pandas_text_dtypes(dtype):
    train = pd.DataFrame({"s": pd.Series(["b", None, "a", "b"], dtype=dtype), "n": [1.0, 2.0, 3.0, 4.0]})
    encoder = KodaraEncoder(**MINUS_ONE, encoded_missing_value=-2).fit(train)
    if train["s"].dtype == object:  # None is the text "None", which has a code
        texts, codes = ["None", "a", "b"], [2.0, 0.0, 1.0, 2.0]
    else:
        texts, codes = ["a", "b"], [1.0, -2.0, 0.0, 1.0]
    assert encoder.categories_[0].tolist() == texts
    np.testing.assert_array_equal(encoder.transform(train)[:, 0], codes)
    new = pd.DataFrame({"s": pd.Series(["a", "c"], dtype=dtype), "n": [5.0, 6.0]})
    np.testing.assert_array_equal(encoder.transform(new), [[texts.index("a"), 5.0], [-1.0, 6.0]])


class TestUnknown:
    @pytest.fixture
    def new(self):
        return pd.DataFrame({"city": ["Lima", "Rome", "Oslo", "Baku"], "n": [1.0, 2.0, 3.0, 4.0],
                             "code": pd.Series(["a", "b", "a", "c"], dtype="string")})

    def test_error_names_columns_and_texts(self, frame, new):
        encoder = KodaraEncoder().fit(frame)
        with pytest.raises(kodara_tools.UnknownCategoryError,
                           match=r"during transform in column 0 \('city'\): 2 cells, such as \['Rome', 'Baku'\]; "
                                 r"column 2 \('code'\): 1 cell, such as \['c'\]; set handle_unknown="):
            encoder.transform(new)
        with pytest.raises(ValueError, match=r"during transform in column 2: 1 cell, such as \['c'\];"):
            encoder.fit(frame.to_numpy()).transform(new.assign(city="Oslo").to_numpy())

    @pytest.mark.parametrize("unknown_value", [-1, 7, np.nan])
    def test_encoded(self, frame, new, unknown_value):
        codes = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=unknown_value).fit(frame).transform(new)
        np.testing.assert_array_equal(codes[:, 0], [0.0, unknown_value, 1.0, unknown_value])
        np.testing.assert_array_equal(codes[:, 2], [0.0, 1.0, 0.0, unknown_value])

    def test_text_in_a_numeric_column(self, frame):
        encoder = KodaraEncoder(**MINUS_ONE).fit(frame)
        with pytest.raises(ValueError, match="column 1 holds text"):
            encoder.transform(frame.assign(n=["1", "x", "2", "3", "4"]))

    @pytest.mark.parametrize("params, error, message", [
        ({"handle_unknown": "ignore"}, ValueError, "handle_unknown"),
        ({"unknown_value": -1}, TypeError, "only be set when handle_unknown"),
        ({"handle_unknown": "use_encoded_value"}, TypeError, "integer or np.nan"),
        ({"handle_unknown": "use_encoded_value", "unknown_value": 1.5}, TypeError, "integer or np.nan"),
        ({"handle_unknown": "use_encoded_value", "unknown_value": "x"}, ValueError, "unknown_value"),
        ({"handle_unknown": "use_encoded_value", "unknown_value": 1}, ValueError,
         r"unknown_value \(1\) is already the code .* column 0 \('city'\)"),
        ({"encoded_missing_value": "x"}, ValueError, "encoded_missing_value"),
        ({"encoded_missing_value": 0}, ValueError, r"encoded_missing_value \(0\) is already the code"),
    ])
    def test_parameters_refused_in_fit(self, frame, params, error, message):
        encoder = KodaraEncoder(**params)
        with pytest.raises(error, match=message):
            encoder.fit(frame)
        assert not hasattr(encoder, "encoder_")

    def test_codes_beyond_the_learned_ones_are_free(self, frame):
        """2 is no code of either text column, each of which has two texts."""
        encoder = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=2, encoded_missing_value=3)
        codes = encoder.fit(frame).transform(frame.assign(city=["Rome", "Lima", "NaN", "Oslo", "Oslo"]))
        np.testing.assert_array_equal(codes[:, 0], [2.0, 0.0, 3.0, 1.0, 1.0])


@pytest.mark.parametrize("encoded_missing_value", [-2, np.nan])
def test_markers_become_encoded_missing_value(frame, encoded_missing_value):
    """Markers met in fit and first seen in transform alike; a numeric column's NaN stays NaN."""
    codes = KodaraEncoder(encoded_missing_value=encoded_missing_value).fit_transform(frame)
    m = encoded_missing_value
    np.testing.assert_array_equal(codes, [[1.0, 1.0, 1.0], [0.0, np.nan, m], [m, 3.0, 0.0],
                                          [1.0, 4.0, 1.0], [m, 5.0, 0.0]])
    encoder = KodaraEncoder(encoded_missing_value=encoded_missing_value).fit(frame.iloc[[0, 1]])
    new = pd.DataFrame({"city": ["<NA>", "Lima"], "n": [np.nan, 1.0], "code": ["b", "NaN"]})
    np.testing.assert_array_equal(encoder.transform(new), [[m, np.nan, 0.0], [0.0, 1.0, m]])


class TestInverse:
    def test_round_trip(self, frame):
        encoder = KodaraEncoder().fit(frame)
        texts = encoder.inverse_transform(encoder.transform(frame))
        assert texts.dtype == object
        assert texts[:, 0].tolist() == ["Oslo", "Lima", None, "Oslo", None]
        assert texts[:, 2].tolist() == ["b", None, "a", "b", "a"]
        np.testing.assert_array_equal(texts[:, 1].astype(np.float64), frame["n"])

    @pytest.mark.parametrize("unknown_value, encoded_missing_value", [(-1, -2), (np.nan, -2), (5, np.nan), (-1, -1)])
    def test_unknown_and_missing_become_none(self, frame, unknown_value, encoded_missing_value):
        encoder = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=unknown_value,
                                encoded_missing_value=encoded_missing_value).fit(frame)
        new = frame.assign(city=["Rome", "Lima", "nan", "Oslo", "Lima"])
        codes = encoder.transform(new)
        assert encoder.inverse_transform(codes)[:, 0].tolist() == [None, "Lima", None, "Oslo", "Lima"]
        codes[:, 0] = np.nan
        assert encoder.inverse_transform(codes)[:, 0].tolist() == [None] * 5

    @pytest.mark.parametrize("code", [2.0, -1.0, 0.5])
    def test_value_that_is_no_code(self, frame, code):
        encoder = KodaraEncoder().fit(frame)
        codes = encoder.transform(frame)
        codes[3, 0] = code
        with pytest.raises(ValueError, match="column 0 .* no code of its 2 learned texts"):
            encoder.inverse_transform(codes)

    def test_numbers_only(self):
        table = np.array([[1.5, 2.0], [np.nan, 4.0]])
        encoder = KodaraEncoder().fit(table)
        result = encoder.inverse_transform(encoder.transform(table))
        assert result.dtype == np.float64
        np.testing.assert_array_equal(result, table)


@pytest.mark.parametrize("as_frame", [False, True], ids=["ndarray", "DataFrame"])
def test_feature_count_must_match_fit(frame, as_frame):
    table = frame if as_frame else frame.to_numpy()
    encoder = KodaraEncoder().fit(table)
    narrow = frame.iloc[:, :2] if as_frame else table[:, :2]
    message = "Feature names seen at fit time, yet now missing:\n- code" if as_frame else "X has 2 features, but"
    with pytest.raises(ValueError, match=message):
        encoder.transform(narrow)
    with pytest.raises(ValueError, match="X has 2 features, but KodaraEncoder is expecting 3 features"):
        encoder.inverse_transform(encoder.transform(table)[:, :2])


def test_clone_and_pickle(frame):
    encoder = KodaraEncoder(**MINUS_ONE, encoded_missing_value=-2).fit(frame)
    new = frame.assign(city=["Rome", "Lima", "nan", "Oslo", "Oslo"])
    expected = encoder.transform(new)
    data = pickle.dumps(encoder)
    assert b"LearnedCodes" not in data  # the prepared codes are rebuilt on loading
    for copied in (pickle.loads(data), copy.deepcopy(encoder)):
        np.testing.assert_array_equal(copied.transform(new), expected)
        assert pd.DataFrame(copied.inverse_transform(expected)).equals(pd.DataFrame(encoder.inverse_transform(expected)))
        assert kodara_tools.learned_maps(copied.encoder_) == {0: ["Lima", "Oslo"], 2: ["a", "b"]}
    fresh = clone(encoder)
    assert fresh.get_params() == encoder.get_params() and not hasattr(fresh, "encoder_")
    np.testing.assert_array_equal(fresh.fit(frame).transform(new), expected)


@pytest.mark.parametrize("as_frame", [True, False], ids=["DataFrame", "ndarray"])
def test_set_output_pandas(frame, as_frame):
    table = frame.set_axis([10, 11, 12, 13, 14]) if as_frame else frame.to_numpy()
    encoder = KodaraEncoder().set_output(transform="pandas")
    result = encoder.fit_transform(table)
    assert isinstance(result, pd.DataFrame)
    assert result.columns.tolist() == encoder.get_feature_names_out().tolist()
    assert result.columns.tolist() == (["city", "n", "code"] if as_frame else ["x0", "x1", "x2"])
    assert result.index.tolist() == (list(range(10, 15)) if as_frame else list(range(5)))
    np.testing.assert_array_equal(encoder.transform(table), result)
    np.testing.assert_array_equal(result, KodaraEncoder().fit_transform(table))


def make_table(rng, rows, colours, cities):
    """A label that follows the colour and size; the city is noise."""
    colour = rng.choice(colours, rows)
    size = rng.normal(size=rows)
    effect = np.select([colour == "red", colour == "green"], [2.0, -2.0], 0.0)
    label = (effect + size + rng.normal(scale=0.3, size=rows) > 0).astype(int)
    return pd.DataFrame({"colour": colour, "size": size, "city": rng.choice(cities, rows)}), label


def test_pipeline_with_a_model_and_unseen_categories():
    rng = np.random.default_rng(7)
    colours, cities = ["blue", "green", "red", "yellow"], ["Lima", "Oslo", "Rome"]
    X_train, y_train = make_table(rng, 800, colours, cities)
    X_test, y_test = make_table(rng, 300, colours + ["mauve"], cities + ["Zürich", "Åre"])
    text_columns = ["colour", "city"]
    model = Pipeline([
        ("columns", ColumnTransformer([("codes", KodaraEncoder(**MINUS_ONE), text_columns)], remainder="passthrough")),
        # the codes come first in the ColumnTransformer's output; a negative code is missing to the model
        ("model", HistGradientBoostingClassifier(categorical_features=[True, True, False], random_state=0)),
    ])
    model.fit(X_train, y_train)
    assert model["columns"].named_transformers_["codes"].categories_[0].tolist() == colours
    codes = model["columns"].transform(X_test)
    unseen = X_test["colour"].eq("mauve").to_numpy()
    assert unseen.any() and (codes[unseen, 0] == -1).all() and (codes[~unseen, 0] >= 0).all()
    assert (codes[X_test["city"].isin(["Zürich", "Åre"]).to_numpy(), 1] == -1).all()
    predicted = model.predict(X_test)
    assert predicted.shape == y_test.shape
    assert (predicted == y_test).mean() > 0.85


def outcome(call):
    """What a call gives: its result's bits, or its error's type and message."""
    try:
        return bits(call())
    except ValueError as error:
        return type(error), str(error)


@pytest.fixture(params=["in place", "as checked"])
def frames_read(request):
    """Where transform reads a DataFrame of text: the frame itself, or, as for a frame of few
    cells, the array that checking it gives."""
    few_cells = kodara_sklearn._FEW_CELLS
    kodara_sklearn._FEW_CELLS = -1 if request.param == "in place" else 10**9
    yield
    kodara_sklearn._FEW_CELLS = few_cells


# transform reads a DataFrame of number, object, pandas string and categorical columns
# without checking it into an object array first; the codes, and the unseen text an error
# names, are those of that array.
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(table=frames(max_cols=3), data=st.data())
def test_frames_read_unchecked_code_as_their_checked_arrays(frames_read, table, data):
    assume(table.shape[0] > 0 and table.shape[1] > 0)
    for position in data.draw(st.sets(st.integers(0, table.shape[1] - 1), max_size=2)):
        table.isetitem(position, table.iloc[:, position].astype("category"))
    new = rows_of(table, data.draw(st.lists(st.integers(0, len(table) - 1), min_size=1, max_size=8)))
    learned = rows_of(table, data.draw(st.lists(st.integers(0, len(table) - 1), min_size=1, max_size=8)))
    try:
        checked = check_array(new, dtype=None, ensure_all_finite="allow-nan")  # what transform read before
    except ValueError:
        return
    for parameters in ({}, MINUS_ONE):
        try:
            encoder = KodaraEncoder(**parameters).fit(learned)
        except ValueError:
            return  # a table whose fit is refused has nothing to transform
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the array has no feature names
            assert outcome(lambda: encoder.transform(new)) == outcome(lambda: encoder.transform(checked))
