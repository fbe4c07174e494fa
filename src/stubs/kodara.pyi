"""Label encoding of the text columns of NumPy arrays and pandas DataFrames."""

from typing import Literal, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

__all__ = ["Encoder"]

class Encoder:
    """Learns, per text column, a map from its distinct texts to the codes 0, 1, 2, ...
    in byte order of the texts, and turns tables into codes and back.

    A column is a number column as long as its cells convert with ``float()``; from its
    first cell that does not, it is a text column, every cell then taken with ``str()``
    and the numbers above it in their shortest form (1.0 as "1"). The texts "nan", "NaN"
    and "<NA>" mark missing cells: they get no code and come out as NaN.

    Parameters
    ----------
    encoding : {"label"} or None, default None
        The strategy for text; label coding is the only one.

    Examples
    --------
    >>> import pandas as pd, kodara
    >>> encoder = kodara.Encoder()
    >>> codes, text_columns = encoder.encode(pd.DataFrame({"city": ["Oslo", "Lima", "nan"], "n": [1.0, 2.0, 3.0]}))
    >>> codes["city"].tolist(), text_columns
    ([1.0, 0.0, nan], [0])
    >>> encoder.decode(codes)["city"].tolist()
    ['Oslo', 'Lima', None]
    """

    def __new__(cls, encoding: Literal["label"] | None = None) -> Encoder:
        """An encoder that has learned nothing; ``encoding`` other than "label" or None is
        a ValueError ("<text> is not a supported encoding strategy for strings!")."""
        ...
    @overload
    def encode(self, obj: pd.DataFrame) -> tuple[pd.DataFrame, list[int]]:
        """Learn the maps of ``obj``'s text columns, replacing what was learned, and code it.

        Parameters
        ----------
        obj : numpy.ndarray or pandas.DataFrame
            A 2-D table. Any other input is a TypeError whose type name is also written
            to standard output; for Series, polars and Arrow tables, and errors that can
            be caught, use ``kodara_tools``.

        Returns
        -------
        tuple
            The table as float64 codes (a new ndarray, or a DataFrame with the labels as
            texts and a default index) and the list of the text columns' positions. For a
            native float64 ndarray: a copy and None, and the encoder keeps nothing learned.

        Examples
        --------
        >>> import numpy as np, kodara
        >>> codes, text_columns = kodara.Encoder().encode(np.array([["b", 1.0], ["a", 2.0]], dtype=object))
        >>> codes.tolist(), text_columns
        ([[1.0, 1.0], [0.0, 2.0]], [0])
        """
        ...
    @overload
    def encode(self, obj: npt.NDArray[np.generic]) -> tuple[npt.NDArray[np.float64], list[int] | None]:
        """Learn the maps of ``obj``'s text columns and code it; see the DataFrame form."""
        ...
    @overload
    def decode(self, obj: pd.DataFrame) -> pd.DataFrame:
        """Codes back to texts in the columns learned as text; the encoder is not changed.

        Parameters
        ----------
        obj : numpy.ndarray or pandas.DataFrame
            A table of codes, read as ``encode`` reads a table. A code is the cell's value
            truncated towards zero; NaN, or a code without a text, has no text.

        Returns
        -------
        numpy.ndarray or pandas.DataFrame
            A new object ndarray (str in the learned columns, "NaN" where there is no text,
            Python floats elsewhere), or a DataFrame (str and None in the learned columns,
            float64 elsewhere); for an encoder that has learned nothing, what ``encode``
            would return first.

        Examples
        --------
        >>> import numpy as np, kodara
        >>> encoder = kodara.Encoder()
        >>> codes, _ = encoder.encode(np.array([["b"], ["a"]], dtype=object))
        >>> encoder.decode(codes).tolist()
        [['b'], ['a']]
        """
        ...
    @overload
    def decode(self, obj: npt.NDArray[np.generic]) -> npt.NDArray[np.float64] | npt.NDArray[np.object_]:
        """Codes back to texts in the columns learned as text; see the DataFrame form."""
        ...
    def __getstate__(self) -> bytes:
        """The learned maps as bytes in kodara's compact little-endian layout, for pickle."""
        ...
    def __setstate__(self, state: bytes) -> None:
        """Restore the maps ``__getstate__`` gave; damaged bytes are a ValueError
        ("failed to unpickle Encoder: ...") and leave the encoder as it was."""
        ...
