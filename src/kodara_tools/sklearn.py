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
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

import kodara

from . import _ordinal
from ._maps import encoder_from_maps
from ._tables import by_position, frame_of, label_difference
from ._texts import fitted_texts, object_array, text_positions
from ._transform import LearnedCodes
from ._unknown import UNSEEN, UnknownCategoryError, UnknownTexts, unseen_texts

__all__ = ["KodaraEncoder"]

# Learned codes are never negative and markers come out as NaN, so while the codes
# of a table are sorted out this value can only stand for a text that fit did not see.
_UNSEEN = UNSEEN
_ADVICE = "; set handle_unknown='use_encoded_value' to give them unknown_value"
# A DataFrame of at most this many cells is read from the array that checking it gives.
_FEW_CELLS = 256


class KodaraEncoder(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Codes for the text columns of a table, learned by ``kodara.Encoder``.

    Parameters
    ----------
    categories : "auto" or list of list of str, default="auto"
        The texts of each column and their codes. "auto" learns them from ``fit``'s
        table in byte order of their UTF-8 bytes. A list holds one list per input
        column: for a text column its texts, coded 0, 1, ... in the given order (a NaN
        may close the list and is ignored: missing values take ``encoded_missing_value``
        in any case); for a column that ``fit`` reads as numbers an empty list. With
        ``handle_unknown="error"``, a text of ``fit``'s table outside its column's list
        raises ``UnknownCategoryError``; otherwise it takes ``unknown_value``, in
        ``fit_transform`` as in ``transform``. The ``kodara.Encoder`` in ``encoder_``
        has learned the given texts, numbered in byte order as kodara numbers them.
    dtype : number type, default=np.float64
        The dtype of the codes. A numeric column passes through as this dtype too: a
        float dtype rounds its numbers as NumPy does, an integer dtype takes only whole
        numbers in its range and raises a ValueError for anything else, NaN included.
        Every code must be exact in it (a float16 holds whole numbers up to 2048).
    handle_unknown : {"error", "use_encoded_value"}, default="error"
        What ``transform`` does with a text that ``fit`` did not see in its column:
        raise ``kodara_tools.UnknownCategoryError`` (a ValueError naming each column,
        its count of unseen cells and up to ten of its unseen texts), or code it as
        ``unknown_value``.
    unknown_value : int or np.nan, default=None
        The code of an unseen text; required with ``handle_unknown="use_encoded_value"``
        and refused otherwise. It must not be one of a text column's codes, the
        infrequent texts' shared one included, and must fit in ``dtype``.
    encoded_missing_value : int or float, default=np.nan
        What a missing-value marker ("nan", "NaN", "<NA>", so also NaN, ``pd.NA`` and
        NaN cells among texts) in a text column becomes. An integer must not be one of
        a text column's learned codes: a marker in any text column, seen in fit or
        not, takes this value. NaN in a numeric column stays NaN.
    min_frequency : int or float, default=None
        Texts seen in fewer cells of a column than this (a float: this share of the
        rows) are infrequent: they share one code, the one after the frequent texts'
        codes. Counted over ``fit``'s table; markers are never infrequent.
    max_categories : int, default=None
        At most this many codes per text column, the infrequent texts' one included:
        the least frequent texts beyond it are infrequent too (of texts seen equally
        often, those earlier in ``categories_`` first, as ``OrdinalEncoder`` picks them).
        Codes for unseen texts and missing values come on top.

    Attributes
    ----------
    encoder_ : kodara.Encoder
        The encoder fitted on ``X``; it pickles through its own byte layout.
    categories_ : list of ndarray
        Per input feature: for a text column an object array of its texts in code
        order (code n is ``categories_[j][n]``, markers are left out; with infrequent
        texts, the order in which the frequent ones take their codes); for a numeric
        column an empty float64 array, so that ``len(categories_) == n_features_in_``
        and the dtype tells the two kinds apart.
    infrequent_categories_ : list of ndarray or None
        Only with ``min_frequency`` or ``max_categories``: per input feature the
        infrequent texts, or None where there are none (always for a numeric column).
        ``inverse_transform`` gives "infrequent_sklearn" for their shared code.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when fitted on a DataFrame whose column names are all str.

    Cells are read as kodara reads them: an object column stays numeric while its cells
    convert with ``float()`` and turns text at the first that does not. Texts are never
    converted to numbers, but a list of mixed numbers and texts becomes a NumPy ``U``
    array, all text, before kodara sees it; pass an object array or a DataFrame.

    See Also
    --------
    kodara_tools.unknown_texts : The unseen texts of a table, without coding it.
    sklearn.preprocessing.OrdinalEncoder : The estimator whose parameters these are.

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

    Given categories number the texts in their order; with ``min_frequency`` the rare ones
    share the code after the others:

    >>> train = pd.DataFrame({"size": ["S", "M", "L", "M", "XS"], "n": [1.0, 2.0, 3.0, 4.0, 5.0]})
    >>> encoder = KodaraEncoder(categories=[["XS", "S", "M", "L"], []], min_frequency=2,
    ...                         handle_unknown="use_encoded_value", unknown_value=-1).fit(train)
    >>> encoder.infrequent_categories_
    [array(['XS', 'S', 'L'], dtype=object), None]
    >>> encoder.transform(pd.DataFrame({"size": ["M", "XS", "XL", "nan"], "n": [6.0, 7.0, 8.0, 9.0]}))
    array([[ 0.,  6.],
           [ 1.,  7.],
           [-1.,  8.],
           [nan,  9.]])
    """

    _parameter_constraints: dict[str, Any] = {
        "categories": [StrOptions({"auto"}), list],
        "dtype": "no_validation",  # checked in fit, where NumPy resolves it
        "handle_unknown": [StrOptions({"error", "use_encoded_value"})],
        "unknown_value": [Integral, type(np.nan), None],
        "encoded_missing_value": [Integral, type(np.nan)],
        "min_frequency": [Interval(Integral, 1, None, closed="left"), Interval(RealNotInt, 0, 1, closed="neither"),
                          None],
        "max_categories": [Interval(Integral, 1, None, closed="left"), None],
    }

    def __init__(self, *, categories: str | list[Any] = "auto", dtype: Any = np.float64,
                 handle_unknown: str = "error", unknown_value: float | None = None,
                 encoded_missing_value: float = np.nan, min_frequency: float | None = None,
                 max_categories: int | None = None) -> None:
        self.categories = categories
        self.dtype = dtype
        self.handle_unknown = handle_unknown
        self.unknown_value = unknown_value
        self.encoded_missing_value = encoded_missing_value
        self.min_frequency = min_frequency
        self.max_categories = max_categories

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
        """The codes of ``X`` with the learned maps, as an array of ``dtype``.

        Numeric columns pass through unchanged; in a text column a learned text gets
        its code, a marker ``encoded_missing_value`` and an unseen text ``unknown_value``
        (or ``UnknownCategoryError``). A column that was numeric in fit but holds text
        now is a ValueError.

        Parameters
        ----------
        X : array-like, pandas.DataFrame or Series, polars.DataFrame, pyarrow.Table or RecordBatch
            A table of the fitted table's columns. A frame's labels must be those seen in
            fit, in the same order: any other is a ValueError that names the labels unseen
            in fit, missing or reordered.

        Returns
        -------
        numpy.ndarray
            The codes, of ``dtype`` (or what ``set_output`` asks for: "pandas", "polars").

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
        codes, X = self._coded(X)
        return self._finish(codes, X)

    def _coded(self, X: Any) -> tuple[np.ndarray, Any]:
        """kodara's codes of ``X`` (unseen texts ``_UNSEEN``), and the table they were read from."""
        X = _as_read(X)
        self._check_labels(X)
        X = _for_name_checks(X)
        if isinstance(X, pd.DataFrame):
            dtypes = X.dtypes.tolist()  # once: for one row, building them is a tenth of the call
            self._check_frame(X, dtypes, reset=False)
            # Where checking would give an array of the same cells, for a few of them, made at
            # once, that array is read sooner than the frame, column by column.
            cells = np.asarray(X) if X.size <= _FEW_CELLS and _checks_to_itself(X, dtypes) else X
            return self._learned.apply(cells, _UNSEEN, as_array=True), X
        X = validate_data(self, X, reset=False, dtype=None, ensure_all_finite="allow-nan")
        return self._learned.apply(X, _UNSEEN), X

    def _unknown_texts(self, X: Any) -> dict[Any, UnknownTexts]:
        """What ``kodara_tools.unknown_texts`` reports for this estimator."""
        check_is_fitted(self)
        codes, X = self._coded(X)
        return unseen_texts(X, codes, sorted(self._learned.texts), key=self._key)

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
            copied: np.ndarray = X.copy()  # check_array may hand back the caller's own array
            return copied
        result: np.ndarray = X.astype(object)
        for position in self._learned.texts:
            texts = self._texts_of_codes(position)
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

    @property
    def infrequent_categories_(self) -> list[np.ndarray | None]:
        """Per input feature its infrequent texts, or None; only with ``min_frequency`` or
        ``max_categories`` set at fit."""
        infrequent = getattr(self, "_infrequent", None)
        if infrequent is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute 'infrequent_categories_': "
                                 "it is fitted only with min_frequency or max_categories")
        return [None if indices is None else self.categories_[position][indices]
                for position, indices in enumerate(infrequent)]

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.input_tags.categorical = True
        if self.dtype is not np.float64:  # the default, kept without resolving it on every call
            tags.transformer_tags.preserves_dtype = _preserved_dtypes(self.dtype)
        return tags

    def __getstate__(self) -> dict[str, Any]:
        # The prepared codes are rebuilt from encoder_ and categories_ when loaded, so that a pickle
        # holds no object of kodara_tools' internals. The copy is needed: BaseEstimator
        # hands out the instance's own __dict__ for classes outside scikit-learn.
        state = dict(super().__getstate__())
        state.pop("_learned", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__({"_remaps": {}, "_places": {}, "_infrequent": None, **state})
        if hasattr(self, "encoder_"):
            self._learned = LearnedCodes.of(self.encoder_, texts={
                position: self._kodara_texts(position) for position in text_positions(self.encoder_)})

    def _kodara_texts(self, position: int) -> np.ndarray:
        """A text column's texts in the order of kodara's codes: byte order."""
        places = self._places.get(position)
        return self.categories_[position] if places is None else self.categories_[position][places]

    def _texts_of_codes(self, position: int) -> np.ndarray:
        """The text of each of the estimator's codes in a text column."""
        infrequent = None if self._infrequent is None else self._infrequent[position]
        return _ordinal.texts_of_codes(self.categories_[position], infrequent)

    def _fit(self, X: Any) -> np.ndarray:
        """Fit on ``X`` and return its codes as kodara gives them (markers NaN, texts outside
        given categories ``_UNSEEN``)."""
        self._validate_params()
        dtype = _ordinal.output_dtype(self.dtype)
        self._check_unknown_value(dtype)
        self._column_labels = _labels_to_check(X)
        X = _for_name_checks(X)
        if isinstance(X, pd.DataFrame):
            self._check_frame(X, X.dtypes.tolist(), reset=True)
        else:
            X = validate_data(self, X, reset=True, dtype=None, ensure_all_finite="allow-nan")
        encoder = kodara.Encoder()
        encoded, positions = encoder.encode(X)
        # a frame's codes are written in place by _finish, so taken as an array of their own
        codes: np.ndarray = (encoded.to_numpy(dtype=np.float64, copy=True) if isinstance(encoded, pd.DataFrame)
                             else encoded)
        texts = fitted_texts(encoder, codes, positions)
        categories, places = texts, dict[int, np.ndarray]()
        if not (isinstance(self.categories, str) and self.categories == "auto"):
            encoder, codes, texts, categories, places = self._given(X, encoder, codes, texts)
        infrequent = self._infrequent_of(codes, texts, places, X.shape[0])
        remaps = _remaps(texts, places, infrequent)
        counts = {position: _ordinal.code_count(len(column), None if infrequent is None else infrequent[position])
                  for position, column in texts.items()}
        self._check_codes_free(counts)
        _ordinal.check_exact(dtype, counts, self._feature)
        self._check_missing_fits(codes, sorted(texts), dtype)
        self.encoder_ = encoder
        self.categories_ = [categories[position] if position in categories else np.empty(0, dtype=np.float64)
                            for position in range(X.shape[1])]
        self._places, self._remaps, self._infrequent = places, remaps, infrequent
        self._learned = LearnedCodes.of(encoder, texts=texts)
        return codes

    def _given(self, X: Any, encoder: kodara.Encoder, codes: np.ndarray, texts: dict[int, np.ndarray]) -> tuple[
            kodara.Encoder, np.ndarray, dict[int, np.ndarray], dict[int, np.ndarray], dict[int, np.ndarray]]:
        """With given categories: the encoder that has learned them, the codes of ``X`` by it,
        its texts (byte order), the given texts (given order) and for each of kodara's codes
        the place of its text in the given order."""
        given = _ordinal.given_categories(self.categories, X.shape[1], sorted(texts), self._feature)
        if not given:
            return encoder, codes, texts, texts, {}
        in_byte_order = {position: _ordinal.byte_order(listed) for position, listed in given.items()}
        encoder = encoder_from_maps(in_byte_order)
        codes = LearnedCodes.of(encoder).apply(X, _UNSEEN, as_array=True)
        if self.handle_unknown == "error":
            self._raise_unseen(X, codes, sorted(given), "fit")
        places = {position: _ordinal.given_order(given[position], in_byte_order[position]) for position in given}
        return (encoder, codes, {position: object_array(listed) for position, listed in in_byte_order.items()},
                {position: object_array(listed) for position, listed in given.items()}, places)

    def _infrequent_of(self, codes: np.ndarray, texts: dict[int, np.ndarray], places: dict[int, np.ndarray],
                       rows: int) -> list[np.ndarray | None] | None:
        """Per input feature the infrequent texts' places in ``categories_``; None unless asked for."""
        if self.min_frequency is None and self.max_categories is None:
            return None
        infrequent: list[np.ndarray | None] = [None] * codes.shape[1]
        for position, column in texts.items():
            counts = _ordinal.counts_of(codes[:, position], len(column))
            if position in places:
                counts = _in_given_order(counts, places[position])
            infrequent[position] = _ordinal.infrequent_indices(counts, rows, self.min_frequency, self.max_categories)
        return infrequent

    def _check_missing_fits(self, codes: np.ndarray, positions: list[int], dtype: np.dtype) -> None:
        """Refuse, as scikit-learn does, an integer dtype for the NaN of missing values seen in fit."""
        if dtype.kind == "f" or not _is_nan(self.encoded_missing_value):
            return
        missing = [position for position in positions if np.isnan(codes[:, position]).any()]
        if missing:
            raise ValueError(f"There are missing values in features {missing}. For {type(self).__name__} to encode "
                             f"missing values with dtype: {dtype}, set encoded_missing_value to a non-nan value, "
                             "or set dtype to a float")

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

    def _check_unknown_value(self, dtype: np.dtype) -> None:
        if self.handle_unknown == "use_encoded_value":
            if not (_is_nan(self.unknown_value) or isinstance(self.unknown_value, Integral)):
                raise TypeError("unknown_value should be an integer or np.nan when handle_unknown is "
                                f"'use_encoded_value', got {self.unknown_value}.")
            _ordinal.check_value_fits("unknown_value", self.unknown_value, dtype)
        elif self.unknown_value is not None:
            raise TypeError("unknown_value should only be set when handle_unknown is "
                            f"'use_encoded_value', got {self.unknown_value}.")
        if not _is_nan(self.encoded_missing_value):
            _ordinal.check_value_fits("encoded_missing_value", self.encoded_missing_value, dtype)

    def _check_codes_free(self, counts: dict[int, int]) -> None:
        """Refuse an unknown_value or encoded_missing_value that is one of the codes in use,
        the infrequent texts' one included."""
        for name in ("unknown_value", "encoded_missing_value"):
            value = getattr(self, name)
            if name == "unknown_value" and self.handle_unknown != "use_encoded_value":
                continue
            taken = [position for position, count in sorted(counts.items())
                     if not _is_nan(value) and 0 <= value < count]
            if taken:
                raise ValueError(f"{name} ({value}) is already the code of a learned text in "
                                 f"{self._feature(taken[0])}")

    def _finish(self, codes: np.ndarray, X: Any) -> np.ndarray:
        """Codes as encode gives them, with unseen texts and markers put as the parameters say.

        Column by column, in place: a block of the learned columns would be copied out and
        back. Markers are NaN already, the one NaN that encoded_missing_value is by default.
        """
        fill_missing = not _same_bits(self.encoded_missing_value, math.nan)
        positions = sorted(self._learned.texts)
        for index, position in enumerate(positions):
            column = codes[:, position]
            unseen = column == _UNSEEN
            any_unseen = bool(unseen.any())
            if any_unseen and self.handle_unknown == "error":
                # the columns before this one hold no unseen text, and may hold
                # encoded_missing_value already, which can equal the stand-in
                self._raise_unseen(X, codes, positions[index:], "transform")
            if self._remaps:
                self._remap(column, position)
            missing = np.isnan(column) if fill_missing else None
            if any_unseen:
                column[unseen] = self.unknown_value
            if missing is not None:
                column[missing] = self.encoded_missing_value
        return self._as_dtype(codes)

    def _remap(self, column: np.ndarray, position: int) -> None:
        codes = self._remaps.get(position)
        if codes is not None:
            _ordinal.remap(column, codes)

    def _as_dtype(self, codes: np.ndarray) -> np.ndarray:
        if self.dtype is np.float64:
            return codes
        dtype = _ordinal.output_dtype(self.dtype)
        return codes if dtype == np.float64 else _ordinal.as_dtype(codes, dtype, self._feature)

    def _raise_unseen(self, X: Any, codes: np.ndarray, positions: list[int], during: str) -> None:
        """Raise UnknownCategoryError for the unseen texts in ``positions`` of ``codes``, if any."""
        if not any((codes[:, position] == _UNSEEN).any() for position in positions):
            return
        found = unseen_texts(X, codes, positions, key=self._key)
        names = {self._key(position): self._feature(position) for position in positions}
        raise UnknownCategoryError(found, during, names, _ADVICE)

    def _key(self, position: int) -> Any:
        """How the unseen texts of a column are keyed: by its label, where fit had labels."""
        labels = getattr(self, "_column_labels", None)
        if labels is not None:
            return labels[position]
        names = getattr(self, "feature_names_in_", None)
        return position if names is None else str(names[position])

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
    labels: list[Hashable] = list(X.columns)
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


def _remaps(texts: dict[int, np.ndarray], places: dict[int, np.ndarray],
            infrequent: list[np.ndarray | None] | None) -> dict[int, np.ndarray]:
    """For each text column whose codes are not kodara's, the code of each of kodara's codes."""
    remaps = {}
    for position, column in texts.items():
        indices = None if infrequent is None else infrequent[position]
        if indices is None and position not in places:
            continue
        codes = _ordinal.grouped_codes(len(column), indices)
        if position in places:
            codes = codes[places[position]]
        remaps[position] = codes.astype(np.float64)
    return remaps


def _in_given_order(counts: np.ndarray, places: np.ndarray) -> np.ndarray:
    ordered = np.empty_like(counts)
    ordered[places] = counts
    return ordered


def _preserved_dtypes(dtype: Any) -> list[str]:
    """The input dtype that comes out as it goes in: the float dtype of the codes, if it is one."""
    try:
        resolved = _ordinal.output_dtype(dtype)
    except ValueError:
        return []
    return [resolved.name] if resolved.kind == "f" else []


def _same_bits(value: Any, number: float) -> bool:
    """Whether ``value`` is a float of the very bits of ``number``: writing it changes nothing."""
    return isinstance(value, float) and np.float64(value).view(np.uint64) == np.float64(number).view(np.uint64)


def _is_nan(value: Any) -> bool:
    return isinstance(value, float) and math.isnan(value)


def _equal(codes: np.ndarray, value: Any) -> np.ndarray:
    equal: np.ndarray = np.isnan(codes) if _is_nan(value) else codes == value
    return equal
