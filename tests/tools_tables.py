"""Hypothesis strategies for the kodara_tools tests: tables whose columns mix numbers and
texts the way encode reads them (numbers above and below a column's first text, missing
markers, non-ASCII and empty texts), as object arrays, DataFrames of several dtypes and
text arrays."""

import math

import numpy as np
import pandas as pd
from hypothesis import strategies as st

TEXTS = st.sampled_from(["a", "b", "B", "", "é", "z", "zz", "ab", "日本", "None", "NA", "1", "1.0",
                         "nan", "NaN", "<NA>", "\x00", "a\x00"]) | st.text(max_size=4)
NUMBERS = st.sampled_from([0.0, -0.0, 1.0, 2.5, -3.0, 1e20, 1e-7, math.inf, -math.inf, math.nan]) \
    | st.integers(-5, 5) | st.booleans() | st.floats(allow_nan=True, width=64)
CELLS = TEXTS | NUMBERS | st.none()


@st.composite
def object_columns(draw, rows, cells=CELLS):
    """One column's cells: numbers only, texts only, or a mix with numbers above the first text."""
    kind = draw(st.sampled_from(["numbers", "texts", "mixed"]))
    if kind == "numbers":
        return draw(st.lists(NUMBERS, min_size=rows, max_size=rows))
    if kind == "texts":
        return draw(st.lists(TEXTS, min_size=rows, max_size=rows))
    return draw(st.lists(cells, min_size=rows, max_size=rows))


def object_array(columns, rows):
    table = np.empty((rows, len(columns)), dtype=object)
    for c, column in enumerate(columns):
        for r, cell in enumerate(column):
            table[r, c] = cell
    return table


@st.composite
def object_tables(draw, max_rows=8, max_cols=4):
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    return object_array([draw(object_columns(rows)) for _ in range(cols)], rows)


@st.composite
def frames(draw, max_rows=8, max_cols=4):
    """DataFrames whose columns are object, float64, int64, bool or pandas string columns."""
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    data = {}
    for c in range(cols):
        kind = draw(st.sampled_from(["object", "object", "float64", "int64", "bool", "string"]))
        if kind == "object":
            values = pd.Series(object_array([draw(object_columns(rows))], rows)[:, 0], dtype=object)
        elif kind == "float64":
            values = pd.Series(draw(st.lists(st.floats(allow_nan=True), min_size=rows, max_size=rows)),
                               dtype=np.float64)
        elif kind == "int64":
            values = pd.Series(draw(st.lists(st.integers(-(2**63), 2**63 - 1), min_size=rows, max_size=rows)),
                               dtype=np.int64)
        elif kind == "bool":
            values = pd.Series(draw(st.lists(st.booleans(), min_size=rows, max_size=rows)), dtype=bool)
        else:
            texts = draw(st.lists(TEXTS.filter(_encodable) | st.none(), min_size=rows, max_size=rows))
            values = pd.Series(texts, dtype="string")
        data[f"c{c}"] = values
    return pd.DataFrame(data, index=range(rows))


def _encodable(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@st.composite
def text_arrays(draw, max_rows=8, max_cols=3):
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    texts = st.lists(TEXTS.filter(lambda t: _encodable(t) and not t.endswith("\x00")), min_size=rows * cols,
                     max_size=rows * cols)
    return np.array(draw(texts), dtype=str).reshape(rows, cols) if rows * cols else np.empty((rows, cols), dtype="<U1")


@st.composite
def number_arrays(draw, max_rows=8, max_cols=3):
    rows = draw(st.integers(0, max_rows))
    cols = draw(st.integers(0, max_cols))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int64, np.bool_]))
    values = draw(st.lists(NUMBERS.filter(lambda v: not isinstance(v, bool) or dtype == np.bool_),
                           min_size=rows * cols, max_size=rows * cols))
    with np.errstate(all="ignore"):
        array = np.array([_as(dtype, v) for v in values], dtype=dtype)
    return array.reshape(rows, cols)


def _as(dtype, value):
    if dtype in (np.int64,):
        return int(value) if isinstance(value, (int, bool)) or (isinstance(value, float) and math.isfinite(value)
                                                                 and abs(value) < 2**62) else 0
    if dtype is np.bool_:
        return bool(value) if not (isinstance(value, float) and math.isnan(value)) else False
    return value


def tables():
    """Any of the table kinds above."""
    return object_tables() | frames() | text_arrays() | number_arrays()


def rows_of(table, positions):
    """The rows at ``positions`` of a table, of the same kind."""
    if isinstance(table, pd.DataFrame):
        return table.iloc[positions].reset_index(drop=True)
    return table[positions]
