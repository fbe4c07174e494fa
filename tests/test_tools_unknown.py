"""The unseen texts of a table: kodara_tools.unknown_texts and the UnknownCategoryError that
KodaraEncoder raises with them."""

import pickle

import numpy as np
import pandas as pd
import pytest

import kodara
import kodara_tools
from kodara_tools import UnknownCategoryError, UnknownTexts
from kodara_tools.sklearn import KodaraEncoder

nan = np.nan


def fitted(table):
    encoder = kodara.Encoder()
    encoder.encode(table)
    return encoder


@pytest.fixture
def train():
    return np.array([["Oslo", 1.0, "a"], ["Lima", 2.0, "b"]], dtype=object)


UNKNOWN_CASES = {
    "nothing unseen": ([["Lima", 5.0, "a"], ["Oslo", 6.0, "b"]], {}),
    "count and first distinct texts": ([["Rome", 1.0, "a"], ["Oslo", 2.0, "c"], ["Rome", 3.0, "d"],
                                        ["Baku", 4.0, "c"]],
                                       {0: UnknownTexts(3, ["Rome", "Baku"]), 2: UnknownTexts(3, ["c", "d"])}),
    "markers are never unseen": ([["nan", 1.0, "<NA>"], [nan, 2.0, nan], ["NaN", 3.0, pd.NA]], {}),
    "None is the text None": ([["Oslo", 1.0, None], [None, 2.0, "a"]],
                              {0: UnknownTexts(1, ["None"]), 2: UnknownTexts(1, ["None"])}),
    "a number read as encode reads it": ([["Oslo", 1.0, "a"], ["Lima", 2.0, 7.5]], {2: UnknownTexts(1, ["7.5"])}),
    "texts beside numbers in a number column are not reported": ([["Oslo", 1.0, "a"]], {}),
}


@pytest.mark.parametrize("new, expected", UNKNOWN_CASES.values(), ids=UNKNOWN_CASES.keys())
def test_unknown_texts_of_a_kodara_encoder(train, new, expected):
    table = np.array(new, dtype=object)
    before = table.copy()
    assert kodara_tools.unknown_texts(fitted(train), table) == expected
    np.testing.assert_array_equal(table.astype(str), before.astype(str))  # looked at, not changed


def test_examples_are_the_first_ten_distinct_texts():
    encoder = fitted(np.array([["known"]], dtype=object))
    texts = [f"t{n:02}" for n in range(25)]
    table = np.array([[text] for text in texts + texts[::-1]], dtype=object)
    found = kodara_tools.unknown_texts(encoder, table)[0]
    assert found == UnknownTexts(50, texts[:10])


def test_estimator_keys_by_feature_name_and_checks_names():
    train = pd.DataFrame({"city": ["Oslo", "Lima"], "n": [1.0, 2.0], "code": ["a", "b"]})
    encoder = KodaraEncoder().fit(train)
    new = pd.DataFrame({"city": ["Rome", "Lima", "Rome"], "n": [1.0, 2.0, 3.0], "code": ["a", "b", "z"]})
    found = kodara_tools.unknown_texts(encoder, new)
    assert found == {"city": UnknownTexts(2, ["Rome"]), "code": UnknownTexts(1, ["z"])}
    # the report is the error's
    with pytest.raises(UnknownCategoryError) as raised:
        encoder.transform(new)
    assert raised.value.unknown == found and raised.value.during == "transform"
    with pytest.raises(ValueError, match="feature names"):
        kodara_tools.unknown_texts(encoder, new[["code", "n", "city"]])


def test_estimator_with_given_categories_reports_texts_outside_them():
    encoder = KodaraEncoder(categories=[["S", "M", "L"]], handle_unknown="use_encoded_value",
                            unknown_value=-1).fit(np.array([["S"], ["XL"]], dtype=object))
    found = kodara_tools.unknown_texts(encoder, np.array([["XL"], ["M"], ["XS"]], dtype=object))
    assert found == {0: UnknownTexts(2, ["XL", "XS"])}


def test_estimator_not_fitted_and_other_objects_refused():
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError):
        kodara_tools.unknown_texts(KodaraEncoder(), np.array([["a"]], dtype=object))
    with pytest.raises(TypeError, match="expected a kodara.Encoder or a KodaraEncoder, not dict"):
        kodara_tools.unknown_texts({}, np.array([["a"]], dtype=object))


def test_error_is_a_value_error_that_pickles_with_its_report():
    encoder = KodaraEncoder().fit(np.array([["a"], ["b"]], dtype=object))
    with pytest.raises(ValueError) as raised:
        encoder.transform(np.array([["c"], ["a"]], dtype=object))
    error = raised.value
    assert type(error) is UnknownCategoryError
    copied = pickle.loads(pickle.dumps(error))
    assert type(copied) is UnknownCategoryError
    assert (str(copied), copied.unknown, copied.during) == (str(error), {0: UnknownTexts(1, ["c"])}, "transform")
    assert str(error) == ("Found unknown categories during transform in column 0: 1 cell, such as ['c']; "
                          "set handle_unknown='use_encoded_value' to give them unknown_value")


@pytest.mark.parametrize("labels", [[10, 20], [("a", 1), ("a", 2)], ["city", 2]], ids=["ints", "tuples", "mixed"])
def test_estimator_keys_by_any_label(labels):
    columns = pd.MultiIndex.from_tuples(labels) if isinstance(labels[0], tuple) else labels
    train = pd.DataFrame([["Oslo", "a"], ["Lima", "b"]], columns=columns)
    encoder = KodaraEncoder().fit(train)
    new = pd.DataFrame([["Rome", "a"]], columns=columns)
    assert kodara_tools.unknown_texts(encoder, new) == {labels[0]: UnknownTexts(1, ["Rome"])}


def test_error_counts_only_unseen_texts_when_missing_values_take_the_same_code():
    encoder = KodaraEncoder(encoded_missing_value=-1).fit(np.array([["a", "x"], ["b", "y"]], dtype=object))
    with pytest.raises(UnknownCategoryError) as raised:
        encoder.transform(np.array([["nan", "x"], ["a", "z"], ["nan", "z"]], dtype=object))
    assert raised.value.unknown == {1: UnknownTexts(2, ["z"])}


def tables_of_every_kind(frame):
    """``frame`` as each kind of table kodara_tools takes, where its library is installed."""
    tables = {"frame": frame, "array": frame.to_numpy()}
    try:
        import pyarrow
        tables.update({"Arrow table": pyarrow.Table.from_pandas(frame),
                       "Arrow batch": pyarrow.RecordBatch.from_pandas(frame)})
    except ImportError:
        pass
    try:
        import polars
        tables["polars"] = polars.from_pandas(frame)
    except ImportError:
        pass
    return tables


def test_tables_of_every_kind():
    encoder = fitted(np.array([["Oslo", "a"]], dtype=object))
    frame = pd.DataFrame({"city": ["Rome", "Oslo"], "code": ["a", "b"]})
    for kind, table in tables_of_every_kind(frame).items():
        assert kodara_tools.unknown_texts(encoder, table) == {0: UnknownTexts(1, ["Rome"]),
                                                             1: UnknownTexts(1, ["b"])}, kind
    one_column = fitted(np.array([["Oslo"]], dtype=object))
    assert kodara_tools.unknown_texts(one_column, frame["city"]) == {0: UnknownTexts(1, ["Rome"])}
    with pytest.raises(TypeError, match="list"):
        kodara_tools.unknown_texts(encoder, [["Rome", "a"]])
