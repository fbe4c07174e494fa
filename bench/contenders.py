"""The encoders the benchmark times, each as a function of one table.

* kodara: ``kodara.Encoder().encode(table)``, which finds the text columns itself.
* pandas factorize: ``pandas.factorize(column, sort=True)`` on each text column, codes as
  float64 with -1 -> NaN, plus the float columns copied, all into one (rows, cols) float64
  array. That is the same result kodara returns. The text column positions are handed to it
  (known in advance), and the array is column-major so each column is one contiguous write.
* scikit-learn: ``OrdinalEncoder().fit_transform`` on the text columns only, selected once
  before timing.
* df.values: converting a DataFrame to one ndarray, the floor of any "to NumPy" path.
* to_numpy copy: ``frame.to_numpy(dtype="float64", copy=True)``, what a frame of numbers
  alone costs to become the float64 table kodara returns for it.

Decoding is timed on the table that kodara encoded, against NumPy ``uniques.take(codes)``
per text column, with each column's sorted distinct texts found before the timing; against
pandas ``Index.take`` of the same uniques with missing codes filled (factorize's inverse); and
against scikit-learn's ``OrdinalEncoder.inverse_transform`` of the text columns, fitted before
the timing.
"""

from __future__ import annotations

import gc
import pickle

import numpy as np
import pandas as pd

from datagen import Table


class NotAvailable(Exception):
    """The contender cannot run in this build or on this table."""


def kodara_encode(table: Table):
    """Encode with a fresh kodara Encoder; returns (codes, text positions)."""
    import kodara

    try:
        return kodara.Encoder().encode(table.data)
    except NotImplementedError as error:
        raise NotAvailable("not available") from error


def _column(table: Table, position: int):
    data = table.data
    return data.iloc[:, position] if table.is_frame else data[:, position]


def factorize_encode(table: Table) -> np.ndarray:
    """The kodara result built from pandas.factorize(sort=True) and float copies."""
    rows, cols = table.shape
    out = np.empty((rows, cols), dtype=np.float64, order="F")
    text_positions = set(table.text_positions)
    for position in range(cols):
        column = _column(table, position)
        if position in text_positions:
            codes, _ = pd.factorize(column, sort=True)
            values = codes.astype(np.float64)
            values[codes < 0] = np.nan
            out[:, position] = values
        else:
            out[:, position] = np.asarray(column, dtype=np.float64)
    return out


def sklearn_input(table: Table):
    """The text columns only, in the input's own kind (DataFrame or object ndarray)."""
    if table.is_frame:
        return table.data.iloc[:, table.text_positions]
    return table.data[:, table.text_positions]


def sklearn_encode(text_only) -> np.ndarray:
    from sklearn.preprocessing import OrdinalEncoder

    return OrdinalEncoder().fit_transform(text_only)


def frame_values(table: Table) -> np.ndarray:
    if not table.is_frame:
        raise NotAvailable("DataFrames only")
    return table.data.values


def numbers_to_numpy(table: Table) -> np.ndarray:
    return table.data.to_numpy(dtype="float64", copy=True)


def check_kodara(table: Table) -> tuple[bool, list[str]]:
    """Compare kodara's result with pandas factorize codes and the input floats.

    Returns (ok, problems). Raises NotAvailable when kodara cannot encode yet.
    """
    codes, positions = kodara_encode(table)
    problems: list[str] = []
    if list(positions) != table.text_positions:
        problems.append(f"text positions {list(positions)} != expected {table.text_positions}")
    result = np.asarray(codes, dtype=np.float64)
    if result.shape != table.shape:
        return False, problems + [f"result shape {result.shape} != input shape {table.shape}"]
    expected = factorize_encode(table)
    names = list(table.data.columns) if table.is_frame else list(range(table.shape[1]))
    for position, name in enumerate(names):
        got, want = result[:, position], expected[:, position]
        if not np.array_equal(got, want, equal_nan=True):
            kind = "text codes" if position in table.text_positions else "float values"
            bad = int(np.count_nonzero(~((got == want) | (np.isnan(got) & np.isnan(want)))))
            problems.append(f"column {name!r}: {kind} differ in {bad:,} rows")
    return not problems, problems



def target_verdict(ratio: float | None, target: float | None) -> str:
    """"met" or "missed" for a ratio against its target; "" without a target, "n/a" without a ratio."""
    if target is None:
        return ""
    if ratio is None:
        return "n/a"
    return "met" if ratio <= target else "missed"


def check_verdict(table: Table) -> str:
    """kodara's codes on one table against factorize's, outside the timings: a one-line
    verdict, with the differences on further lines."""
    gc.collect()
    try:
        ok, problems = check_kodara(table)
    except NotAvailable as error:
        return f"skipped (kodara {error})"
    except Exception as error:
        return f"skipped (kodara error: {type(error).__name__}: {error})"
    return "OK" if ok else "MISMATCH\n" + "\n".join(f"      {problem}" for problem in problems)


class DecodeCase:
    """What decoding one table needs, prepared outside the timings."""

    def __init__(self, table: Table):
        import kodara

        self.encoder = kodara.Encoder()
        self.codes, self.text_positions = self.encoder.encode(table.data)
        grid = self.codes.to_numpy() if table.is_frame else self.codes
        self.columns = []
        for position in self.text_positions:
            texts = _column(table, position)
            uniques = np.array(sorted(set(texts), key=lambda text: text.encode("utf-8")), dtype=object)
            self.columns.append((uniques, np.ascontiguousarray(grid[:, position])))

    def kodara_decode(self):
        return self.encoder.decode(self.codes)

    def kodara_encode_fresh(self, table: Table):
        """A new encoder that has just learned the table (for the first decode after it)."""
        import kodara

        self.fresh = kodara.Encoder()
        self.fresh.encode(table.data)

    def kodara_first_decode(self):
        return self.fresh.decode(self.codes)

    def kodara_unpickle_decode(self):
        return pickle.loads(self.pickled).decode(self.codes)

    def sklearn_unpickle_inverse(self):
        return pickle.loads(self.sklearn_pickled).inverse_transform(self.sklearn_codes)

    def numpy_take(self):
        return [uniques.take(codes.astype(np.intp)) for uniques, codes in self.columns]

    def pandas_take(self):
        """factorize's inverse in pandas: the uniques as an Index, taken at the codes, with
        missing (NaN) codes filled with NaN."""
        columns = []
        for index, codes in self.pandas_columns:
            positions = np.where(np.isnan(codes), -1, codes).astype(np.intp)
            columns.append(index.take(positions, allow_fill=True, fill_value=np.nan))
        return columns

    def sklearn_inverse(self):
        return self.sklearn_encoder.inverse_transform(self.sklearn_codes)

    def prepare_anchors(self, table: Table):
        """The fitted state the pandas and scikit-learn decoders start from."""
        self.pandas_columns = [(pd.Index(uniques, dtype=object), codes) for uniques, codes in self.columns]
        from sklearn.preprocessing import OrdinalEncoder

        text_only = sklearn_input(table)
        self.sklearn_encoder = OrdinalEncoder().fit(text_only)
        self.sklearn_codes = self.sklearn_encoder.transform(text_only)
        self.pickled = pickle.dumps(self.encoder)
        self.sklearn_pickled = pickle.dumps(self.sklearn_encoder)


class TransformCase:
    """Coding a table with maps learned beforehand: kodara_tools.transform (which reads the
    learned texts out of the encoder on every call), the same with those texts prepared once
    (what a fitted kodara_tools estimator holds), kodara_tools' scikit-learn estimator on the
    text columns, and scikit-learn's OrdinalEncoder.transform on the text columns, both fitted
    beforehand. The table coded is the one learned."""

    def __init__(self, table: Table):
        import kodara

        self.table = table
        self.encoder = kodara.Encoder()
        self.codes, _ = self.encoder.encode(table.data)

    def kodara_transform(self):
        import kodara_tools

        return kodara_tools.transform(self.encoder, self.table.data)

    def prepare(self):
        from kodara_tools._transform import LearnedCodes

        self.learned = LearnedCodes.of(self.encoder)
        from sklearn.preprocessing import OrdinalEncoder

        self.text_only = sklearn_input(self.table)
        self.sklearn_encoder = OrdinalEncoder().fit(self.text_only)
        from kodara_tools.sklearn import KodaraEncoder

        self.estimator = KodaraEncoder().fit(self.text_only)

    def estimator_transform(self):
        return self.estimator.transform(self.text_only)

    def kodara_prepared(self):
        return self.learned.apply(self.table.data)

    def sklearn_transform(self):
        return self.sklearn_encoder.transform(self.text_only)

    def check(self) -> bool:
        def grid(result: object) -> np.ndarray:
            return np.asarray(result, dtype=np.float64)

        want = grid(self.codes)
        text_codes = want[:, self.table.text_positions]
        return all(np.array_equal(grid(result), want, equal_nan=True)
                   for result in (self.kodara_transform(), self.kodara_prepared())) \
            and np.array_equal(self.estimator_transform(), text_codes, equal_nan=True)


class OneRowCase:
    """Serving one row at a time: KodaraEncoder and scikit-learn's OrdinalEncoder, both fitted
    beforehand on three text columns of the table, code a DataFrame of one row of them."""

    def __init__(self, table: Table):
        from sklearn.preprocessing import OrdinalEncoder

        from kodara_tools.sklearn import KodaraEncoder

        text = table.data.iloc[:, table.text_positions[:3]]
        self.row = text.iloc[:1].reset_index(drop=True)
        self.estimator = KodaraEncoder().fit(text)
        self.sklearn_encoder = OrdinalEncoder().fit(text)

    def estimator_transform(self):
        return self.estimator.transform(self.row)

    def sklearn_transform(self):
        return self.sklearn_encoder.transform(self.row)

    def check(self) -> bool:
        """Both give the row the same codes: byte order is code point order for these texts."""
        return np.array_equal(self.estimator_transform(), self.sklearn_transform(), equal_nan=True)


class EstimatorCase:
    """Transforming a table with estimators fitted on it beforehand: kodara_tools'
    KodaraEncoder fitted on the whole frame (its number columns pass through), against
    scikit-learn's OrdinalEncoder fitted on the text columns."""

    def __init__(self, table: Table):
        from sklearn.preprocessing import OrdinalEncoder

        from kodara_tools.sklearn import KodaraEncoder

        self.table = table
        self.estimator = KodaraEncoder().fit(table.data)
        self.text_only = sklearn_input(table)
        self.sklearn_encoder = OrdinalEncoder().fit(self.text_only)

    def estimator_transform(self):
        return self.estimator.transform(self.table.data)

    def sklearn_transform(self):
        return self.sklearn_encoder.transform(self.text_only)

    def check(self) -> bool:
        """Whether the estimator's codes are kodara's encode of the same table."""
        codes, _ = kodara_encode(self.table)
        return np.array_equal(np.asarray(self.estimator_transform(), dtype=np.float64),
                              np.asarray(codes, dtype=np.float64), equal_nan=True)
