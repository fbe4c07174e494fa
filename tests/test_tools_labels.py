"""Column labels in kodara_tools: any hashable label is taken, fitted objects that carry
labels (the estimator, a PartialFit) check them by name, and transform with a bare
encoder matches columns by position."""

import math

import numpy as np
import pandas as pd
import pytest

import kodara
import kodara_tools

CELLS = {"city": ["b", "a", "c"], "town": ["x", "y", "x"], "n": [1.0, 2.0, math.nan]}

LABELS = {
    "str": ["city", "town", "n"],
    "MultiIndex": pd.MultiIndex.from_tuples([("place", "city"), ("place", "town"), ("size", "n")]),
    "floats": [0.5, 1.5, 2.5],
    "mixed": ["city", 1, 2.5],
    "tuples and None": [("a", 1), None, ("b", 2)],
    "Timestamps": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]),
}


def _frame(labels, order=(0, 1, 2)):
    columns = list(CELLS.values())
    frame = pd.DataFrame({j: pd.Series(columns[j], dtype=object) for j in order})
    frame.columns = pd.Index(labels)[list(order)] if not isinstance(labels, list) else [labels[j] for j in order]
    return frame


def _plain():
    return pd.DataFrame({j: pd.Series(column, dtype=object) for j, column in enumerate(CELLS.values())})


def _bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("labels", LABELS.values(), ids=LABELS.keys())
def test_any_hashable_labels_are_taken_and_kept(labels):
    frame = _frame(labels)
    encoder = kodara.Encoder()
    encoder.encode(_plain())
    coded = kodara_tools.transform(encoder, frame)
    assert (_bits(coded) == _bits(kodara_tools.transform(encoder, _plain()))).all()
    if not isinstance(labels, list) or not all(isinstance(label, str) for label in labels):
        assert coded.columns.equals(frame.columns)  # the caller's labels, a MultiIndex as one
    fit = kodara_tools.fit_batches([frame, frame])
    assert kodara_tools.learned_maps(fit.encoder()) == kodara_tools.learned_maps(encoder)
    batches = list(kodara_tools.transform_batches(fit, [frame, frame]))
    assert batches[1].index.tolist() == [3, 4, 5]
    assert (_bits(pd.concat(batches)) == _bits(pd.concat([coded, coded]))).all()


# fitted on the "str" labels: (transform's columns in positions of CELLS, words the error says)
WRONG = {
    "swapped": ((1, 0, 2), ["same order"]),
    "one dropped": ((0, 2), ["missing", "{dropped!r}"]),
}


@pytest.mark.parametrize("labels", LABELS.values(), ids=LABELS.keys())
@pytest.mark.parametrize("order, says", WRONG.values(), ids=WRONG.keys())
def test_pieces_of_one_table_share_their_labels(labels, order, says):
    says = [word.format(dropped=list(labels)[1]) for word in says]
    with pytest.raises(ValueError) as raised:
        kodara_tools.fit_batches([_frame(labels), _frame(labels, order)])
    assert all(word in str(raised.value) for word in says)
    fit = kodara_tools.partial_fit(_frame(labels))
    with pytest.raises(ValueError) as raised:
        list(kodara_tools.transform_batches(fit, [_frame(labels, order)]))
    assert all(word in str(raised.value) for word in says)


def test_a_renamed_label_is_named_new_and_missing():
    renamed = _frame(LABELS["str"]).rename(columns={"town": "village"})
    with pytest.raises(ValueError, match="(?s)unseen at fit time: 'village'.*missing: 'town'"):
        kodara_tools.merge([kodara_tools.partial_fit(_frame(LABELS["str"])), kodara_tools.partial_fit(renamed)])


@pytest.fixture
def estimator():
    pytest.importorskip("sklearn")
    from kodara_tools.sklearn import KodaraEncoder
    return KodaraEncoder


ESTIMATOR_WRONG = {
    "swapped": ((1, 0, 2), "same order"),
    "renamed": (None, "unseen at fit time"),
}


@pytest.mark.parametrize("labels", LABELS.values(), ids=LABELS.keys())
@pytest.mark.parametrize("order, says", ESTIMATOR_WRONG.values(), ids=ESTIMATOR_WRONG.keys())
def test_the_estimator_checks_labels_by_name(estimator, labels, order, says):
    fitted = estimator().fit(_frame(labels))
    assert [list(c) for c in fitted.categories_][:2] == [["a", "b", "c"], ["x", "y"]]
    if order is None:
        other = _frame(labels)
        other.columns = ["other", *other.columns.tolist()[1:]] if not isinstance(labels, pd.MultiIndex) \
            else pd.MultiIndex.from_tuples([("other", "x"), *other.columns.tolist()[1:]])
    else:
        other = _frame(labels, order)
    with pytest.raises(ValueError, match=says):
        fitted.transform(other)
    assert (_bits(fitted.transform(_frame(labels))) == _bits(fitted.transform(_plain().to_numpy()))).all()


def test_transform_with_a_bare_encoder_matches_columns_by_position():
    encoder = kodara.Encoder()
    encoder.encode(_frame(LABELS["str"]))
    swapped = _frame(LABELS["str"], (1, 0, 2))
    coded = kodara_tools.transform(encoder, swapped)
    # column 0 now holds the towns, which were not learned in column 0
    assert np.isnan(coded.iloc[:, 0]).all() and coded.columns.tolist() == ["town", "city", "n"]
    assert "position" in kodara_tools.transform.__doc__


@pytest.mark.parametrize("key", ["city", ("place", "city")], ids=["str", "tuple"])
def test_maps_keyed_by_label_say_that_an_encoder_knows_positions(key):
    with pytest.raises(TypeError, match=r"(?s)must be an integer, not \w+; .*by position only.*get_loc"):
        kodara_tools.encoder_from_maps({key: ["Lima", "Oslo"]})
