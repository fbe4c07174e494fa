"""The tables kodara_tools takes, turned into what ``kodara.Encoder`` reads, and codes
handed back in the caller's kind.

kodara reads 2-D NumPy arrays and pandas DataFrames. A pandas Series is a frame of one
column. A pyarrow Table or RecordBatch is read as its ``to_pandas()`` with pandas'
defaults: under pandas 3 a text column stays in its Arrow buffers, which kodara reads
where they are, without a str made for each cell. A polars DataFrame is read as its
Arrow table is. Anything else is refused here, with an error a caller can catch,
before kodara sees it: kodara itself would report it on standard output or as an
internal fault.
"""

from __future__ import annotations

import operator
import sys
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from enum import Enum
from typing import Any

import numpy as np
import pandas as pd

import kodara

ACCEPTED = ("a 2-D numpy.ndarray, a pandas DataFrame or Series, a polars DataFrame, "
            "or a pyarrow Table or RecordBatch")
_INT64 = range(-(2**63), 2**63)


class Kind(Enum):
    """What a caller gave, and so what the codes go back as."""

    ARRAY = "numpy.ndarray"
    FRAME = "pandas.DataFrame"
    SERIES = "pandas.Series"
    POLARS = "polars.DataFrame"
    ARROW_TABLE = "pyarrow.Table"
    ARROW_BATCH = "pyarrow.RecordBatch"


@dataclass(frozen=True)
class Table:
    """A caller's table as kodara reads it (``cells``: an ndarray or a DataFrame) and what
    it came as."""

    cells: Any
    kind: Kind
    series_name: Hashable = None

    @property
    def width(self) -> int:
        return int(self.cells.shape[1])

    @property
    def labels(self) -> list[Hashable] | None:
        """The labels of the codes: as encode writes them where it can, the caller's own
        where it cannot (tuples of a MultiIndex, floats, mixed kinds); None for an array."""
        return labels_of(self.cells) if isinstance(self.cells, pd.DataFrame) else None

    def codes_as_given(self, codes: np.ndarray, index: pd.Index | None = None) -> Any:
        """``codes`` (float64, one column per column of the table) in the caller's kind;
        ``index`` for the pandas kinds, the default one when None."""
        if self.kind is Kind.ARRAY:
            return codes
        if self.kind is Kind.SERIES:
            return pd.Series(codes[:, 0], name=self.series_name, index=index, copy=False)
        if self.kind is Kind.FRAME:
            return pd.DataFrame(codes, columns=self.frame_columns(), index=index, copy=False)
        names = [str(name) for name in self.cells.columns]  # Arrow and polars names are str
        columns = [np.ascontiguousarray(codes[:, j]) for j in range(codes.shape[1])]
        if self.kind is Kind.POLARS:
            polars = sys.modules["polars"]
            return polars.DataFrame([polars.Series(name, column) for name, column in zip(names, columns)])
        arrow = sys.modules["pyarrow"]
        arrays = [arrow.array(column, type=arrow.float64()) for column in columns]
        built = arrow.Table if self.kind is Kind.ARROW_TABLE else arrow.RecordBatch
        return built.from_arrays(arrays, names=names)

    def frame_columns(self) -> Any:
        """The columns of a DataFrame of codes: the labels encode writes, or the caller's
        own index of labels (a MultiIndex stays one)."""
        frame = self.cells
        return labels_of(frame) if encode_reads_labels(frame) else frame.columns


def read_table(table: Any, name: str = "table") -> Table:
    """``table`` as kodara reads it, or a TypeError or ValueError that says what it is and
    what is taken; ``name`` is what the caller calls it in those errors."""
    if isinstance(table, np.ndarray):
        return Table(_checked_array(table, name), Kind.ARRAY)
    if isinstance(table, pd.DataFrame):
        # A subclass is still a frame; kodara takes only the class itself.
        return Table(table if type(table) is pd.DataFrame else pd.DataFrame(table, copy=False), Kind.FRAME)
    if isinstance(table, pd.Series):
        return Table(pd.DataFrame(table.to_frame(), copy=False), Kind.SERIES, table.name)
    arrow = _loaded("pyarrow")
    if arrow is not None and isinstance(table, (arrow.Table, arrow.RecordBatch)):
        kind = Kind.ARROW_TABLE if isinstance(table, arrow.Table) else Kind.ARROW_BATCH
        return Table(table.to_pandas(), kind)
    polars = _loaded("polars")
    if polars is not None and isinstance(table, polars.DataFrame):
        return Table(table.to_arrow().to_pandas(), Kind.POLARS)
    raise _refusal(table, name)


def frame_of(table: Any, name: str = "X") -> pd.DataFrame | None:
    """The pandas frame kodara reads for a table of a frame kind (a DataFrame, Series,
    polars or Arrow table); None for anything else (arrays, lists), which a caller with
    checks of its own makes of it what it will. A Dask collection or a polars LazyFrame,
    which such checks would turn into something else or refuse obscurely, is a TypeError."""
    if isinstance(table, np.ndarray):
        return None
    try:
        frame: pd.DataFrame = read_table(table, name).cells
    except TypeError:
        if _is_dask(table) or _is_lazy(table):
            raise
        return None
    return frame


def _checked_array(array: np.ndarray, name: str) -> np.ndarray:
    if type(array) is not np.ndarray and not isinstance(array, np.memmap):
        # A subclass may hold more than its cells (a mask): taking its base array would drop that.
        raise TypeError(f"{name} is a {_type_name(array)}, a subclass of numpy.ndarray; expected {ACCEPTED} "
                        "(numpy.asarray(table) gives its plain array, if that is what is meant)")
    if array.ndim == 1:
        raise ValueError(f"expected a 2-D table, but {name} is a 1-D array; reshape your data either "
                         "using array.reshape(-1, 1) if it is one column or array.reshape(1, -1) if it is one row")
    if array.ndim != 2:
        raise ValueError(f"expected a 2-D table, but {name} is an array of {array.ndim} dimensions")
    return array


def _refusal(table: Any, name: str) -> TypeError:
    if _is_dask(table):
        return TypeError(f"{name} is a Dask collection ({_type_name(table)}); the functions of kodara_tools.dask "
                         "(fit, encode, transform, decode) code it partition by partition, where this function "
                         "needs the whole table in memory")
    if _is_lazy(table):
        return TypeError(f"{name} is a polars LazyFrame; expected {ACCEPTED}: call its collect() first")
    return TypeError(f"expected {ACCEPTED} as {name}, not {_type_name(table)}")


def _is_lazy(table: Any) -> bool:
    return (type(table).__module__ or "").split(".")[0] == "polars" and type(table).__name__ == "LazyFrame"


def _is_dask(table: Any) -> bool:
    return (type(table).__module__ or "").split(".")[0] in ("dask", "dask_expr")


def _type_name(table: Any) -> str:
    kind = type(table)
    module = (kind.__module__ or "").split(".")[0]
    return kind.__qualname__ if module in ("builtins", "") else f"{module}.{kind.__qualname__}"


def _loaded(module: str) -> Any:
    """The module, where it is loaded: a table of its kind can only come from it then."""
    return sys.modules.get(module)


def label_difference(fitted: Sequence[Hashable], given: Sequence[Hashable]) -> str | None:
    """What sets the labels ``given`` apart from the labels ``fitted``, line by line: those
    not in the fit, those of the fit not given, or else the order; None for the same labels."""
    fitted, given = list(fitted), list(given)
    if given == fitted:
        return None
    unseen = [label for label in given if label not in fitted]
    missing = [label for label in fitted if label not in given]
    lines = []
    if unseen:
        lines.append(f"Labels unseen at fit time: {_listed(unseen)}")
    if missing:
        lines.append(f"Labels seen at fit time, yet now missing: {_listed(missing)}")
    if not lines:
        lines.append(f"Labels must be in the same order as they were in fit: {_listed(fitted)}, "
                     f"not {_listed(given)}")
    return "\n".join(lines)


def _listed(labels: list[Hashable], most: int = 10) -> str:
    shown = ", ".join(repr(label) for label in labels[:most])
    return shown + (f", ... ({len(labels) - most} more)" if len(labels) > most else "")


def encode_reads_labels(frame: pd.DataFrame) -> bool:
    """Whether encode reads the labels of ``frame``: all of them str, or all of them
    integers of 64 bits (written in decimal)."""
    labels = frame.columns.tolist()
    if all(isinstance(label, str) for label in labels):
        return True
    return all(not isinstance(label, str) and hasattr(type(label), "__index__")
               and operator.index(label) in _INT64 for label in labels)


def by_position(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame``, or where encode cannot read its labels a view of it labelled 0, 1, 2, ...:
    its cells, for readings that use encode and leave labels to the caller."""
    if encode_reads_labels(frame):
        return frame
    view = frame.copy(deep=False)
    view.columns = pd.RangeIndex(frame.shape[1])
    return view


def labels_of(frame: pd.DataFrame) -> list[Hashable]:
    """The labels of ``frame`` as encode writes them (str labels as they are, integers in
    decimal); where encode cannot read them, the frame's own."""
    labels: list[Hashable] = list(frame.columns)
    if all(type(label) is str for label in labels) or not encode_reads_labels(frame):
        return labels
    return list(kodara.Encoder().encode(frame.iloc[:0])[0].columns)
