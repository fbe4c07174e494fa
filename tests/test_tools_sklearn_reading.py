"""KodaraEncoder reads a table as kodara.Encoder reads it: on generated frames of every
dtype pandas gives, nullable ones with pd.NA included, it learns the same texts for the
same columns and gives the same codes, or refuses the frame as scikit-learn's own check
of it does."""

import datetime
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

pytest.importorskip("sklearn")
from sklearn.utils.validation import check_array  # noqa: E402

import kodara  # noqa: E402
import kodara_tools  # noqa: E402
from kodara_tools.sklearn import KodaraEncoder  # noqa: E402

from tools_tables import TEXTS, object_array, object_columns  # noqa: E402

WORDS = TEXTS.filter(lambda text: text.isprintable() and text == text.encode("utf-8", "replace").decode("utf-8"))
INTEGERS = st.integers(-1000, 1000)
MOMENTS = st.datetimes(datetime.datetime(1970, 1, 1), datetime.datetime(2100, 1, 1))


def _arrow_strings():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return []
    return ["string[pyarrow]", "str[pyarrow]"]


def _or_missing(values, missing=None):
    return st.one_of(values, st.just(missing))


# dtype name -> a strategy of one column's cells for ``rows`` rows, as a Series
def _column(kind, rows):
    cells = lambda values: st.lists(values, min_size=rows, max_size=rows)  # noqa: E731
    if kind == "object":
        return object_columns(rows).map(lambda column: pd.Series(object_array([column], rows)[:, 0], dtype=object))
    if kind in ("float64", "float32"):
        return cells(st.floats(allow_nan=True, width=32)).map(lambda values: pd.Series(values, dtype=kind))
    if kind in ("int64", "int8", "uint64"):
        return cells(st.integers(0, 100)).map(lambda values: pd.Series(values, dtype=kind))
    if kind == "bool":
        return cells(st.booleans()).map(lambda values: pd.Series(values, dtype=bool))
    if kind == "boolean":
        return cells(_or_missing(st.booleans(), pd.NA)).map(lambda values: pd.Series(values, dtype="boolean"))
    if kind in ("Int64", "UInt16"):
        return cells(_or_missing(st.integers(0, 1000), pd.NA)).map(lambda values: pd.Series(values, dtype=kind))
    if kind == "Float64":
        return cells(_or_missing(st.floats(-1e6, 1e6), pd.NA)).map(lambda values: pd.Series(values, dtype=kind))
    if kind in ("string", "string[pyarrow]"):
        return cells(_or_missing(WORDS, pd.NA)).map(lambda values: pd.Series(values, dtype=kind))
    if kind in ("str", "str[pyarrow]"):  # pandas 3's default text dtype, NaN for missing
        storage = "pyarrow" if kind == "str[pyarrow]" else "python"
        dtype = pd.StringDtype(storage, na_value=np.nan)
        return cells(_or_missing(WORDS)).map(lambda values: pd.Series(values, dtype=dtype))
    if kind == "category":
        return cells(_or_missing(WORDS)).map(lambda values: pd.Series(values, dtype="category"))
    if kind == "category of integers":
        return cells(_or_missing(INTEGERS)).map(lambda values: pd.Series(pd.Categorical(values)))
    if kind == "datetime64[ns]":
        return cells(_or_missing(MOMENTS)).map(lambda values: pd.Series(pd.to_datetime(values), dtype=kind))
    if kind == "datetime64[ns, UTC]":
        return cells(_or_missing(MOMENTS)).map(lambda values: pd.Series(pd.to_datetime(values)).dt.tz_localize("UTC"))
    if kind == "timedelta64[ns]":
        return cells(_or_missing(INTEGERS)).map(lambda values: pd.Series(pd.to_timedelta(values, unit="s")))
    if kind == "period[D]":
        return cells(_or_missing(MOMENTS)).map(lambda values: pd.Series(pd.PeriodIndex(
            [pd.NaT if value is None else pd.Period(value, freq="D") for value in values], freq="D")))
    if kind == "interval":
        return cells(_or_missing(st.integers(0, 5))).map(lambda values: pd.Series(pd.arrays.IntervalArray.from_breaks(
            [0, 1]).take([-1 if value is None else 0 for value in values], allow_fill=True)))
    raise AssertionError(kind)


KINDS = ["object", "float64", "float32", "int64", "int8", "uint64", "bool", "boolean", "Int64", "UInt16", "Float64",
         "string", "str", "category", "category of integers", "datetime64[ns]", "datetime64[ns, UTC]",
         "timedelta64[ns]", "period[D]", "interval", *_arrow_strings()]


@st.composite
def frames_of_every_dtype(draw, max_rows=6, max_cols=3):
    rows = draw(st.integers(1, max_rows))
    kinds = draw(st.lists(st.sampled_from(KINDS), min_size=1, max_size=max_cols))
    return pd.DataFrame({f"c{j}": draw(_column(kind, rows)).reset_index(drop=True) for j, kind in enumerate(kinds)})


def _bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def _texts_learned(estimator):
    return {position: texts.tolist() for position, texts in enumerate(estimator.categories_) if texts.dtype == object}


@settings(max_examples=300, deadline=None)
@given(frame=frames_of_every_dtype())
def test_the_estimator_learns_what_the_encoder_learns(frame):
    encoder = kodara.Encoder()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's and pandas', for odd casts of the cells
        codes, _ = encoder.encode(frame)
        try:
            estimator = KodaraEncoder()
            fitted_codes = estimator.fit_transform(frame)
        except ValueError:
            # refused by scikit-learn's check of the input (infinity among numbers), not by reading it
            with pytest.raises(ValueError):
                check_array(frame, dtype=None, ensure_all_finite="allow-nan")
            return
        transformed = estimator.transform(frame)
        refitted = KodaraEncoder().fit(frame).transform(frame)
    assert _texts_learned(estimator) == kodara_tools.learned_maps(encoder)
    assert (_bits(fitted_codes) == _bits(codes)).all()
    assert (_bits(transformed) == _bits(codes)).all()
    assert (_bits(refitted) == _bits(codes)).all()


# The frames of the report: a nullable column whose pd.NA turns it to text.
NULLABLE = {
    "boolean, pd.NA second": (pd.array([True, pd.NA, False], dtype="boolean"), ["1", "False"]),
    "boolean, pd.NA first": (pd.array([pd.NA, False, True], dtype="boolean"), ["False", "True"]),
}


@pytest.mark.parametrize("column, texts", NULLABLE.values(), ids=NULLABLE.keys())
def test_a_nullable_boolean_column_is_text_for_both(column, texts):
    frame = pd.DataFrame({"flag": column, "n": [1.0, 2.0, 3.0]})
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(frame)
    estimator = KodaraEncoder().fit(frame)
    assert kodara_tools.learned_maps(encoder) == {0: texts}
    assert estimator.categories_[0].tolist() == texts
    assert (_bits(estimator.transform(frame)) == _bits(codes)).all()
