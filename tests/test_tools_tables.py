"""The tables every kodara_tools entry takes (NumPy, pandas, polars, pyarrow), the kind
its codes come back as, and the errors a wrong input gets: catchable, with nothing
written to standard output."""

import math

import numpy as np
import pandas as pd
import pytest

import kodara
import kodara_tools

# One text column with a missing cell and a text unseen by the fit, one number column.
FIT_TEXTS = ["b", "a", "c", "b"]
TEXTS = ["b", "a", "zz", None]
NUMBERS = [1.0, 2.0, math.nan, -4.5]


def _frame():
    return pd.DataFrame({"city": pd.Series(TEXTS, dtype=object), "n": NUMBERS})


def _fitted():
    encoder = kodara.Encoder()
    encoder.encode(pd.DataFrame({"city": pd.Series(FIT_TEXTS, dtype=object), "n": [0.0] * 4}))
    return encoder


def _pyarrow():
    return pytest.importorskip("pyarrow")


def _polars():
    return pytest.importorskip("polars")


def _arrow_table():
    pa = _pyarrow()
    return pa.table({"city": pa.array(TEXTS, pa.string()), "n": pa.array(NUMBERS, pa.float64())})


# name -> (table of that kind, the pandas frame kodara reads for it, the result's type)
def _kind(name):
    if name == "ndarray":
        array = _frame().to_numpy(dtype=object)
        return array, pd.DataFrame(array, dtype=object), np.ndarray
    if name == "DataFrame":
        return _frame(), _frame(), pd.DataFrame
    if name == "Series":
        return _frame()["city"], _frame()[["city"]], pd.Series
    if name == "pyarrow.Table":
        table = _arrow_table()
        return table, table.to_pandas(), type(table)
    if name == "pyarrow.RecordBatch":
        batch = _arrow_table().to_batches()[0]
        return batch, batch.to_pandas(), type(batch)
    if name == "polars":
        pl = _polars()
        frame = pl.DataFrame({"city": TEXTS, "n": NUMBERS})
        return frame, frame.to_arrow().to_pandas(), pl.DataFrame
    raise AssertionError(name)


KINDS = ["ndarray", "DataFrame", "Series", "pyarrow.Table", "pyarrow.RecordBatch", "polars"]


def _grid(result):
    """The codes of any result kind as a float64 array."""
    if isinstance(result, np.ndarray):
        return result
    if isinstance(result, pd.Series):
        return result.to_numpy(dtype=np.float64)[:, None]
    if isinstance(result, pd.DataFrame):
        return result.to_numpy(dtype=np.float64)
    return _columns(result)


def _columns(result):
    if hasattr(result, "num_columns"):  # pyarrow
        return np.column_stack([result.column(j).to_numpy(zero_copy_only=False) for j in range(result.num_columns)])
    return result.to_numpy()  # polars


def _bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("kind", KINDS)
def test_transform_codes_each_kind_as_its_pandas_frame_and_returns_that_kind(kind):
    table, frame, result_type = _kind(kind)
    encoder = _fitted()
    result = kodara_tools.transform(encoder, table, unknown=-1.0)
    assert type(result) is result_type
    expected = kodara_tools.transform(encoder, frame, unknown=-1.0).to_numpy()
    assert (_bits(_grid(result)) == _bits(expected)).all()


@pytest.mark.parametrize("kind", ["pyarrow.Table", "pyarrow.RecordBatch", "polars"])
def test_arrow_kinds_keep_the_column_names(kind):
    table, _, _ = _kind(kind)
    result = kodara_tools.transform(_fitted(), table)
    names = result.column_names if hasattr(result, "column_names") else result.columns
    assert list(names) == ["city", "n"]
    assert _grid(result)[3, 1] == -4.5 and math.isnan(_grid(result)[2, 1])  # NaN stays a float, not a null


def test_a_series_keeps_its_name():
    result = kodara_tools.transform(_fitted(), pd.Series(["a", "c"], name="city"))
    assert result.name == "city"
    assert result.tolist() == [0.0, 2.0]


@pytest.mark.parametrize("kind", KINDS)
def test_fits_in_pieces_take_each_kind(kind):
    table, frame, result_type = _kind(kind)
    fit = kodara_tools.fit_batches([table, table])
    whole = kodara.Encoder()
    whole.encode(pd.concat([frame, frame], ignore_index=True))
    assert kodara_tools.learned_maps(fit.encoder()) == kodara_tools.learned_maps(whole)
    assert kodara_tools.learned_maps(kodara_tools.partial_fit(table).encoder()) == \
        kodara_tools.learned_maps(kodara_tools.partial_fit(frame).encoder())
    coded = list(kodara_tools.transform_batches(fit, [table, table]))
    assert [type(batch) for batch in coded] == [result_type, result_type]
    expected = whole.encode(pd.concat([frame, frame], ignore_index=True))[0]
    assert (_bits(np.vstack([_grid(batch) for batch in coded])) == _bits(np.asarray(expected, dtype=np.float64))).all()


def test_arrow_text_is_read_where_arrow_keeps_it():
    pa = _pyarrow()
    if int(pd.__version__.split(".")[0]) < 3:
        pytest.skip("pandas before 3 copies Arrow text into objects")
    from kodara_tools._tables import read_table

    table = pa.table({"city": pa.array(["a", "b"] * 50, pa.large_string())})
    column = read_table(table).cells["city"].array
    held = pa.chunked_array(column.__arrow_array__()).chunks[0]
    assert held.buffers()[2].address == table.column(0).chunks[0].buffers()[2].address


# --- refused inputs --------------------------------------------------------------------------

def _entries():
    """Every entry that takes a table: name -> call on one table."""
    fit = kodara_tools.partial_fit(_frame())
    array_fit = kodara_tools.partial_fit(_frame().to_numpy(dtype=object))
    return {
        "transform": lambda table: kodara_tools.transform(_fitted(), table),
        "partial_fit": kodara_tools.partial_fit,
        "fit_batches": lambda table: kodara_tools.fit_batches([table]),
        "transform_batches": lambda table: list(kodara_tools.transform_batches(fit, [table])),
        "transform_batches of an array fit": lambda table: list(kodara_tools.transform_batches(array_fit, [table])),
    }


def _estimator_entries():
    sklearn = pytest.importorskip("sklearn")
    del sklearn
    from kodara_tools.sklearn import KodaraEncoder

    fitted = KodaraEncoder().fit(_frame())
    return {
        "KodaraEncoder.fit": lambda table: KodaraEncoder().fit(table),
        "KodaraEncoder.fit_transform": lambda table: KodaraEncoder().fit_transform(table),
        "KodaraEncoder.transform": fitted.transform,
    }


def _dask_frame():
    dd = pytest.importorskip("dask.dataframe")
    return dd.from_pandas(_frame(), npartitions=2)


def _lazy():
    return _polars().DataFrame({"city": ["a"]}).lazy()


REFUSED = [
    # (input, error, words it says)
    pytest.param(lambda: np.array(["a", "b"], dtype=object), ValueError, "reshape(-1, 1)", id="1-D array"),
    pytest.param(lambda: np.zeros((2, 2, 2), dtype=object), ValueError, "3 dimensions", id="3-D array"),
    pytest.param(lambda: np.array("a", dtype=object), ValueError, "0 dimensions", id="0-D array"),
    pytest.param(lambda: [["a"], ["b"]], TypeError, "not list", id="list"),
    pytest.param(lambda: {"city": ["a"]}, TypeError, "not dict", id="dict"),
    pytest.param(lambda: np.ma.masked_array([["a"]], dtype=object), TypeError, "numpy.asarray", id="masked array"),
    pytest.param(_dask_frame, TypeError, "kodara_tools.dask", id="Dask DataFrame"),
    pytest.param(lambda: _dask_frame()["city"], TypeError, "kodara_tools.dask", id="Dask Series"),
    pytest.param(_lazy, TypeError, "collect()", id="polars LazyFrame"),
]


@pytest.mark.parametrize("entry", list(_entries()))
@pytest.mark.parametrize(("make", "error", "says"), REFUSED)
def test_wrong_tables_are_refused_with_catchable_errors(entry, make, error, says, capfd):
    table = make()
    with pytest.raises(error) as raised:
        _entries()[entry](table)
    assert says in str(raised.value)
    assert capfd.readouterr().out == ""


ESTIMATOR_REFUSED = [
    pytest.param(lambda: np.array(["a", "b"], dtype=object), ValueError, "reshape(-1, 1)", id="1-D array"),
    pytest.param(_dask_frame, TypeError, "kodara_tools.dask", id="Dask DataFrame"),
    pytest.param(_lazy, TypeError, "collect()", id="polars LazyFrame"),
]


@pytest.mark.parametrize("entry", ["KodaraEncoder.fit", "KodaraEncoder.fit_transform", "KodaraEncoder.transform"])
@pytest.mark.parametrize(("make", "error", "says"), ESTIMATOR_REFUSED)
def test_the_estimator_refuses_as_the_functions_do(entry, make, error, says, capfd):
    call = _estimator_entries()[entry]
    table = make()
    with pytest.raises(error, match=None) as raised:
        call(table)
    assert says in str(raised.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("kind", KINDS)
def test_the_estimator_takes_each_kind(kind):
    pytest.importorskip("sklearn")
    from kodara_tools.sklearn import KodaraEncoder

    table, frame, _ = _kind(kind)
    fitted = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(table)
    reference = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(frame)
    assert [list(c) for c in fitted.categories_] == [list(c) for c in reference.categories_]
    assert (_bits(fitted.transform(table)) == _bits(reference.transform(frame))).all()
    assert (_bits(fitted.fit_transform(table)) == _bits(reference.transform(frame))).all()


@pytest.mark.parametrize("output", ["pandas", "polars"])
def test_the_estimator_gives_what_set_output_asks_for_polars_input(output):
    pl = _polars()
    pytest.importorskip("sklearn")
    from kodara_tools.sklearn import KodaraEncoder

    table = pl.DataFrame({"city": ["b", "a"], "n": [1.0, 2.0]})
    coded = KodaraEncoder().set_output(transform=output).fit_transform(table)
    assert type(coded).__module__.split(".")[0] == output
    assert list(coded.columns) == ["city", "n"]
    assert np.asarray(coded, dtype=np.float64).tolist() == [[1.0, 1.0], [0.0, 2.0]]
