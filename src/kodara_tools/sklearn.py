"""``KodaraEncoder``: kodara's label coding as a scikit-learn transformer.

The parameters are those of scikit-learn's ``OrdinalEncoder`` that apply here; what
a column becomes is kodara's own reading: ``fit`` learns with ``kodara.Encoder().encode``,
so a column that holds text gets a map (codes in byte order of the UTF-8 texts,
"nan", "NaN" and "<NA>" are missing), and a numeric column passes through unchanged.

Importing this module needs scikit-learn; ``kodara_tools`` itself does not.
"""

from __future__ import annotations

import math
from collections.abc import Hashable
from numbers import Integral
from typing import Any

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin
from sklearn.utils._param_validation import StrOptions
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

import kodara

from ._tables import by_position, frame_of, label_difference
from ._texts import fitted_texts, text_positions
from ._transform import LearnedCodes

__all__ = ["KodaraEncoder"]

# Learned codes are never negative and markers come out as NaN, so while the codes
# of a table are sorted out this value can only stand for a text that fit did not see.
_UNSEEN = -1.0
# A DataFrame of at most this many cells is read from the array that checking it gives.
_FEW_CELLS = 256


class KodaraEncoder(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Codes for the text columns of a table, learned by ``kodara.Encoder``.

    Parameters
    ----------
    handle_unknown : {"error", "use_encoded_value"}, default="error"
        What ``transform`` does with a text that ``fit`` did not see in its column:
        raise a ValueError, or code it as ``unknown_value``.
    unknown_value : int or np.nan, default=None
        The code of an unseen text; required with ``handle_unknown="use_encoded_value"``
        and refused otherwise. It must not be one of a text column's learned codes.
    encoded_missing_value : int or float, default=np.nan
        What a missing-value marker ("nan", "NaN", "<NA>", so also NaN, ``pd.NA`` and
        NaN cells among texts) in a text column becomes. An integer must not be one of
        a text column's learned codes: a marker in any text column, seen in fit or
        not, takes this value. NaN in a numeric column stays NaN.

    Attributes
    ----------
    encoder_ : kodara.Encoder
        The encoder fitted on ``X``; it pickles through its own byte layout.
    categories_ : list of ndarray
        Per input feature: for a text column an object array of its texts in code
        order (code n is ``categories_[j][n]``, markers are left out); for a numeric
        column an empty float64 array, so that ``len(categories_) == n_features_in_``
        and the dtype tells the two kinds apart.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when fitted on a DataFrame whose column names are all str.

    Cells are read as kodara reads them: an object column stays numeric while its cells
    convert with ``float()`` and turns text at the first that does not. Texts are never
    converted to numbers, but a list of mixed numbers and texts becomes a NumPy ``U``
    array, all text, before kodara sees it; pass an object array or a DataFrame.

    Examples
    --------
    >>> import pandas as pd
    >>> from kodara_tools.sklearn import KodaraEncoder
    >>> train = pd.DataFrame({"city": ["Oslo", "Lima", "Oslo"], "n": [1.0, 2.0, 3.0]})
    >>> encoder = KodaraEncoder(handle_unknown="use_encoded_value", unknown_value=-1).fit(train)
    >>> encoder.categories_[0].tolist()
    ['Lima', 'Oslo']
    >>> encoder.transform(pd.DataFrame({"city": ["Lima", "Rome"], "n": [4.0, 5.0]})).tolist()
    [[0.0, 4.0], [-1.0, 5.0]]
    """

    _parameter_constraints: dict = {
        "handle_unknown": [StrOptions({"error", "use_encoded_value"})],
        "unknown_value": [Integral, type(np.nan), None],
        "encoded_missing_value": [Integral, type(np.nan)],
    }

    def __init__(self, *, handle_unknown: str = "error", unknown_value: float | None = None,
                 encoded_missing_value: float = np.nan) -> None:
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.encoded_missing_value = encoded_missing_value

    def fit(self, X: Any, y: Any = None) -> KodaraEncoder:
        """Learn the maps of the text columns of ``X``; ``y`` is ignored.

        Parameters
        ----------
        X : array-like, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
            The table, read as ``kodara.Encoder().encode`` reads it: a frame's own
            columns (nullable ones as kodara reads them), a Series as one column, Arrow
            and polars tables as their pandas frame. Its labels, of any hashable kind,
            are checked by ``transform``. A 1-D array is a ValueError, a Dask collection
            a TypeError.
        y : None
            Ignored.

        Returns
        -------
        KodaraEncoder
            This estimator, fitted.

        Examples
        --------
        >>> import numpy as np
        >>> from kodara_tools.sklearn import KodaraEncoder
        >>> KodaraEncoder().fit(np.array([["b"], ["a"], ["b"]], dtype=object)).categories_[0].tolist()
        ['a', 'b']
        """
        self._fit(_as_read(X))
        return self

    def fit_transform(self, X: Any, y: Any = None) -> np.ndarray:
        """``fit(X).transform(X)``, from the one encode that fitting makes.

        Parameters
        ----------
        X : array-like, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
            The table, as ``fit`` takes it.
        y : None
            Ignored.

        Returns
        -------
        numpy.ndarray
            The codes, float64 (or what ``set_output`` asks for).

        Examples
        --------
        >>> import pandas as pd
        >>> from kodara_tools.sklearn import KodaraEncoder
        >>> KodaraEncoder().fit_transform(pd.DataFrame({"city": ["Oslo", "Lima"]})).tolist()
        [[1.0], [0.0]]
        """
        X = _as_read(X)
        codes = self._fit(X)
        return self._finish(codes, X)

    def transform(self, X: Any) -> np.ndarray:
        """The codes of ``X`` with the learned maps, as a float64 array.

        Numeric columns pass through unchanged; in a text column a learned text gets
        its code, a marker ``encoded_missing_value`` and an unseen text ``unknown_value``
        (or a ValueError). A column that was numeric in fit but holds text now is a
        ValueError.

        Parameters
        ----------
        X : array-like, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
            A table of the fitted table's columns. A frame's labels must be those seen in
            fit, in the same order: any other is a ValueError that names the labels unseen
            in fit, missing or reordered.

        Returns
        -------
        numpy.ndarray
            The codes, float64 (or what ``set_output`` asks for: "pandas", "polars").

        Examples
        --------
        >>> import pandas as pd
        >>> from kodara_tools.sklearn import KodaraEncoder
        >>> encoder = KodaraEncoder().fit(pd.DataFrame({"city": ["Oslo", "Lima"], "n": [1.0, 2.0]}))
        >>> encoder.transform(pd.DataFrame({"city": ["Lima"], "n": [3.0]})).tolist()
        [[0.0, 3.0]]
        >>> encoder.transform(pd.DataFrame({"n": [3.0], "city": ["Lima"]}))
        Traceback (most recent call last):
        ...
        ValueError: The feature names should match those that were passed during fit...
        """
        check_is_fitted(self)
        X = _as_read(X)
        self._check_labels(X)
        X = _for_name_checks(X)
        if isinstance(X, pd.DataFrame):
            dtypes = X.dtypes.tolist()  # once: for one row, building them is a tenth of the call
            self._check_frame(X, dtypes, reset=False)
            # Where checking would give an array of the same cells, for a few of them, made at
            # once, that array is read sooner than the frame, column by column.
            cells = np.asarray(X) if X.size <= _FEW_CELLS and _checks_to_itself(X, dtypes) else X
            return self._finish(self._learned.apply(cells, _UNSEEN, as_array=True), X)
        X = validate_data(self, X, reset=False, dtype=None, ensure_all_finite="allow-nan")
        return self._finish(self._learned.apply(X, _UNSEEN), X)

    def inverse_transform(self, X: Any) -> np.ndarray:
        """Codes back to texts in the text columns, numbers elsewhere.

        ``unknown_value``, ``encoded_missing_value`` and NaN become None in a text
        column. The result is an object array when there are text columns (texts, None
        and Python floats), a float64 array otherwise. A value in a text column that is
        none of these and no learned code is a ValueError.

        Parameters
        ----------
        X : array-like of float
            Codes, as ``transform`` gives them.

        Returns
        -------
        numpy.ndarray
            The texts and numbers.

        Examples
        --------
        >>> from kodara_tools.sklearn import KodaraEncoder
        >>> encoder = KodaraEncoder().fit([["Oslo"], ["Lima"]])
        >>> encoder.inverse_transform([[1.0], [0.0]]).tolist()
        [['Oslo'], ['Lima']]
        """
        check_is_fitted(self)
        X = check_array(X, dtype=np.float64, ensure_all_finite="allow-nan")
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} "
                             f"is expecting {self.n_features_in_} features as input.")
        if not self._learned.texts:
            return X.copy()  # check_array may hand back the caller's own array
        result = X.astype(object)
        for position, texts in self._learned.texts.items():
            codes = X[:, position]
            absent = np.isnan(codes) | _equal(codes, self.encoded_missing_value)
            if self.handle_unknown == "use_encoded_value":
                absent |= _equal(codes, self.unknown_value)
            present = codes[~absent]
            wrong = (present < 0) | (present >= len(texts)) | (present != np.floor(present))
            if wrong.any():
                raise ValueError(f"{self._feature(position)} holds {present[wrong][0]!r}, which is no code of its "
                                 f"{len(texts)} learned texts, nor unknown_value or encoded_missing_value")
            column = np.full(len(codes), None, dtype=object)
            column[~absent] = texts[present.astype(np.intp)]
            result[:, position] = column
        return result

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        return tags

    def __getstate__(self):
        # The prepared codes are rebuilt from encoder_ and categories_ when loaded, so that a pickle
        # holds no object of kodara_tools' internals. The copy is needed: BaseEstimator
        # hands out the instance's own __dict__ for classes outside scikit-learn.
        state = dict(super().__getstate__())
        state.pop("_learned", None)
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        if hasattr(self, "encoder_"):
            self._learned = LearnedCodes.of(self.encoder_, texts={
                position: self.categories_[position] for position in text_positions(self.encoder_)})

    def _fit(self, X):
        """Fit on ``X`` and return its codes as encode gives them (markers NaN)."""
        self._validate_params()
        self._check_unknown_value()
        self._column_labels = _labels_to_check(X)
        X = _for_name_checks(X)
        if isinstance(X, pd.DataFrame):
            self._check_frame(X, X.dtypes.tolist(), reset=True)
        else:
            X = validate_data(self, X, reset=True, dtype=None, ensure_all_finite="allow-nan")
        encoder = kodara.Encoder()
        codes, positions = encoder.encode(X)
        if isinstance(codes, pd.DataFrame):
            codes = codes.to_numpy(dtype=np.float64, copy=True)  # written in place by _finish
        texts = fitted_texts(encoder, codes, positions)
        self._check_codes_free(texts)
        self.encoder_ = encoder
        self.categories_ = [texts[position] if position in texts else np.empty(0, dtype=np.float64)
                            for position in range(X.shape[1])]
        self._learned = LearnedCodes.of(encoder, texts=texts)
        return codes

    def _check_frame(self, X: pd.DataFrame, dtypes: list[Any], *, reset: bool) -> None:
        """scikit-learn's checks of a frame, which is then read as kodara reads it, not as
        the array that checking it gives: that array makes a nullable column's pd.NA a NaN
        (its texts numbers), and a frame of dates beside numbers no array at all."""
        validate_data(self, X, reset=reset, skip_check_array=True)
        if X.shape[0] < 1 or X.shape[1] < 1:  # scikit-learn's own error for an empty table
            check_array(np.empty(X.shape, dtype=object), dtype=None, estimator=self, input_name="X")
        if all(isinstance(dtype, np.dtype) and dtype.kind in "biufc" for dtype in dtypes):
            # a frame of NumPy numbers is checked as its array is: infinity and complex numbers refused
            check_array(X, dtype=None, ensure_all_finite="allow-nan", estimator=self, input_name="X")

    def _check_labels(self, X: Any) -> None:
        """Labels that scikit-learn leaves unchecked (they are not all str) checked as it
        checks str ones: a ValueError naming those unseen in fit, missing or reordered."""
        own = getattr(self, "_column_labels", None)
        names = getattr(self, "feature_names_in_", None)
        fitted = own if own is not None else None if names is None else names.tolist()
        if fitted is None or not isinstance(X, pd.DataFrame):
            return
        given = X.columns.tolist()
        if own is None and all(isinstance(label, str) for label in given):
            return  # str labels at both ends: scikit-learn's own check
        difference = label_difference(fitted, given)
        if difference is not None:
            raise ValueError(f"The column labels should match those that were passed during fit.\n{difference}")

    def _check_unknown_value(self):
        if self.handle_unknown == "use_encoded_value":
            if not (_is_nan(self.unknown_value) or isinstance(self.unknown_value, Integral)):
                raise TypeError("unknown_value should be an integer or np.nan when handle_unknown is "
                                f"'use_encoded_value', got {self.unknown_value}.")
        elif self.unknown_value is not None:
            raise TypeError("unknown_value should only be set when handle_unknown is "
                            f"'use_encoded_value', got {self.unknown_value}.")

    def _check_codes_free(self, texts: dict[int, np.ndarray]) -> None:
        """Refuse an unknown_value or encoded_missing_value that is one of the learned codes."""
        for name in ("unknown_value", "encoded_missing_value"):
            value = getattr(self, name)
            if name == "unknown_value" and self.handle_unknown != "use_encoded_value":
                continue
            taken = [position for position, column in sorted(texts.items())
                     if not _is_nan(value) and 0 <= value < len(column)]
            if taken:
                raise ValueError(f"{name} ({value}) is already the code of a learned text in "
                                 f"{self._feature(taken[0])}")

    def _finish(self, codes: np.ndarray, X) -> np.ndarray:
        """Codes as encode gives them, with unseen texts and markers put as the parameters say.

        Column by column, in place: a block of the learned columns would be copied out and
        back. Markers are NaN already, the one NaN that encoded_missing_value is by default.
        """
        fill_missing = not _same_bits(self.encoded_missing_value, math.nan)
        for position in sorted(self._learned.texts):
            column = codes[:, position]
            unseen = column == _UNSEEN
            any_unseen = bool(unseen.any())
            if any_unseen and self.handle_unknown == "error":
                raise self._unseen_error(X, position, np.flatnonzero(unseen))
            missing = np.isnan(column) if fill_missing else None
            if any_unseen:
                column[unseen] = self.unknown_value
            if missing is not None:
                column[missing] = self.encoded_missing_value
        return codes

    def _unseen_error(self, X, position: int, rows: np.ndarray) -> ValueError:
        example = str(X.iloc[rows[0], position] if isinstance(X, pd.DataFrame) else X[rows[0], position])
        return ValueError(f"Found unknown categories [{example!r}] in {self._feature(position)} during transform "
                          f"({len(rows)} cells hold texts not seen in fit); set handle_unknown='use_encoded_value' "
                          "to give them unknown_value")

    def _feature(self, position: int) -> str:
        names = getattr(self, "feature_names_in_", None)
        if names is not None:
            return f"column {position} ({names[position]!r})"
        return f"column {position}"


def _as_read(X: Any) -> Any:
    """``X`` as kodara reads it, for the tables kodara_tools takes: a Series, a polars or
    Arrow table become the pandas frame kodara reads of them, a Dask collection is a
    TypeError. Anything else goes to scikit-learn's checks as it is."""
    frame = frame_of(X)
    return X if frame is None else frame


def _labels_to_check(X: Any) -> list[Hashable] | None:
    """The labels of a frame that scikit-learn does not check (not all str) and that say
    more than positions do (not 0, 1, 2, ...); None for any other ``X``."""
    if not isinstance(X, pd.DataFrame):
        return None
    labels: list[Hashable] = X.columns.tolist()
    if all(isinstance(label, str) for label in labels) or labels == list(range(len(labels))):
        return None
    return labels


def _for_name_checks(X: Any) -> Any:
    """``X`` as scikit-learn's checks of feature names and kodara's reading take it: labels
    that mix str with others (scikit-learn refuses those; ``_check_labels`` checks them) or
    that kodara cannot read are shown to them as positions, in a view of the same cells."""
    if not isinstance(X, pd.DataFrame) or len({isinstance(label, str) for label in X.columns}) < 2:
        return by_position(X) if isinstance(X, pd.DataFrame) else X
    view = X.copy(deep=False)
    view.columns = pd.RangeIndex(X.shape[1])
    return view


def _checks_to_itself(X: Any, dtypes: list[Any]) -> bool:
    """Whether checking ``X`` (of the column dtypes ``dtypes``) as scikit-learn checks a table
    would give an object array of the very cells that kodara reads from ``X`` itself: a
    pandas DataFrame of at least one row and one column, its columns of NumPy's number
    dtypes, object, a pandas string dtype or categories, one of them at least of text.
    """
    if type(X) is not pd.DataFrame or X.shape[0] < 1 or X.shape[1] < 1:
        return False
    text = False
    for dtype in dtypes:
        if isinstance(dtype, pd.CategoricalDtype):
            dtype = dtype.categories.dtype
        if isinstance(dtype, pd.StringDtype) or dtype == object:
            text = True
        elif not (isinstance(dtype, np.dtype) and dtype.kind in "biufmM"):
            return False
    return text


def _same_bits(value, number: float) -> bool:
    """Whether ``value`` is a float of the very bits of ``number``: writing it changes nothing."""
    return isinstance(value, float) and np.float64(value).view(np.uint64) == np.float64(number).view(np.uint64)


def _is_nan(value) -> bool:
    return isinstance(value, float) and math.isnan(value)


def _equal(codes: np.ndarray, value) -> np.ndarray:
    if _is_nan(value):
        return np.isnan(codes)
    return codes == value
