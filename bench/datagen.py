"""Synthetic tables for the kodara benchmark.

Everything is generated with vectorised NumPy from one seeded generator, so a run is
reproducible and the full-size tables take a few seconds to build.

Texts are 8 to 15 ASCII letters and digits (random length, random characters). A text
column is built as a NumPy unicode array and then converted with ``.astype(object)``,
which creates a separate Python ``str`` object for every cell: no two cells share an
object, even when their texts are equal. That is the hard case for an encoder, which
cannot shortcut equal texts through object identity. (pandas' own ``read_csv`` reuses
one object per distinct text within a chunk; ``shared_texts=True`` builds that variant.)
"""

from __future__ import annotations

import string
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

ALPHABET = np.frombuffer((string.ascii_letters + string.digits).encode("ascii"), dtype=np.uint8)
MIN_LEN, MAX_LEN = 8, 15
FLOAT_NAN_FRACTION = 0.001


@dataclass
class Table:
    """A benchmark table and what the contenders need to know about it."""

    kind: str  # "DataFrame", "object ndarray", "wide DataFrame"
    data: pd.DataFrame | np.ndarray
    text_positions: list[int]
    distinct: dict[int, int] = field(default_factory=dict)  # text position -> distinct texts

    @property
    def shape(self) -> tuple[int, int]:
        return self.data.shape

    @property
    def name(self) -> str:
        rows, cols = self.shape
        return f"{self.kind} {rows:,} x {cols:,}"

    @property
    def is_frame(self) -> bool:
        return isinstance(self.data, pd.DataFrame)


def random_texts(rng: np.random.Generator, count: int) -> np.ndarray:
    """``count`` random texts of MIN_LEN..MAX_LEN letters and digits, as a ``<U15`` array."""
    chars = ALPHABET[rng.integers(0, ALPHABET.size, size=(count, MAX_LEN))]
    lengths = rng.integers(MIN_LEN, MAX_LEN + 1, size=count)
    chars[np.arange(MAX_LEN) >= lengths[:, None]] = 0  # trailing NULs end a NumPy bytes string
    return chars.view(f"S{MAX_LEN}").ravel().astype(f"U{MAX_LEN}")


def distinct_texts(rng: np.random.Generator, count: int) -> np.ndarray:
    """Exactly ``count`` pairwise different random texts, in random order."""
    pool = np.unique(random_texts(rng, count))
    while pool.size < count:  # collisions are rare; top up until there are enough
        pool = np.unique(np.concatenate([pool, random_texts(rng, count - pool.size)]))
    return rng.permutation(pool)


def text_column(rng: np.random.Generator, rows: int, cardinality: int,
                shared_texts: bool = False) -> tuple[np.ndarray, int]:
    """An object column of ``rows`` texts drawn from ``cardinality`` distinct texts.

    Returns the column and the number of distinct texts it actually holds. With
    ``cardinality >= rows`` every row gets its own freshly drawn text (collisions between
    random texts of 8+ characters are negligible, so essentially every row is distinct).
    """
    if cardinality >= rows:
        texts = random_texts(rng, rows)
        return texts.astype(object), int(np.unique(texts).size)
    pool = distinct_texts(rng, cardinality)
    picks = rng.integers(0, cardinality, size=rows)
    present = int(np.unique(picks).size)
    if shared_texts:
        return pool.astype(object)[picks], present  # one str object per distinct text
    return pool[picks].astype(object), present  # one str object per cell


def float_column(rng: np.random.Generator, rows: int) -> np.ndarray:
    """Standard normals with a few NaN."""
    values = rng.standard_normal(rows)
    values[rng.random(rows) < FLOAT_NAN_FRACTION] = np.nan
    return values


def mixed_frame(rng: np.random.Generator, kind: str, rows: int, cardinalities: list[int],
                floats_per_text: int = 1, shared_texts: bool = False) -> Table:
    """A DataFrame alternating text columns (one per cardinality) and float64 columns."""
    columns: dict[str, np.ndarray] = {}
    text_positions: list[int] = []
    distinct: dict[int, int] = {}
    for t, cardinality in enumerate(cardinalities):
        position = len(columns)
        values, present = text_column(rng, rows, cardinality, shared_texts)
        columns[f"text{t}"] = values
        text_positions.append(position)
        distinct[position] = present
        for f in range(floats_per_text):
            columns[f"num{t}_{f}" if floats_per_text > 1 else f"num{t}"] = float_column(rng, rows)
    frame = pd.DataFrame({key: pd.Series(value, dtype=value.dtype, copy=False)
                          for key, value in columns.items()})
    return Table(kind, frame, text_positions, distinct)


def object_array(table: Table, kind: str = "object ndarray") -> Table:
    """The same data as a 2-D object ndarray (float cells become Python floats)."""
    return Table(kind, table.data.to_numpy(dtype=object), table.text_positions, table.distinct)


def cells_are_distinct_objects(table: Table) -> bool:
    """True when no two text cells of the table share a Python object."""
    data = table.data
    for position in table.text_positions:
        column = data.iloc[:, position] if table.is_frame else data[:, position]
        if len(set(map(id, column))) != len(column):
            return False
    return True


# Long texts: letters, digits and spaces, and in a fifth of the texts a few characters beyond
# ASCII, as in names, addresses and product descriptions.
LONG_MIN_LEN, LONG_MAX_LEN = 50, 200
WIDE_CHARACTERS = ["é", "ø", "ü", "ß", "ç", "中", "文", "—", "😀"]


def long_texts(rng: np.random.Generator, count: int) -> np.ndarray:
    """``count`` pairwise different texts of LONG_MIN_LEN..LONG_MAX_LEN characters, as str objects."""
    alphabet = np.frombuffer((string.ascii_letters + string.digits + "     ").encode("ascii"), dtype=np.uint8)
    texts: list[str] = []
    seen: set[str] = set()
    while len(texts) < count:
        lengths = rng.integers(LONG_MIN_LEN, LONG_MAX_LEN + 1, size=count - len(texts))
        chars = alphabet[rng.integers(0, alphabet.size, size=int(lengths.sum()))].tobytes().decode("ascii")
        ends = np.cumsum(lengths)
        for start, end in zip(ends - lengths, ends):
            text = chars[start:end]
            if rng.random() < 0.2:
                places = rng.integers(0, len(text), size=rng.integers(1, 4))
                letters = list(text)
                for place in places:
                    letters[place] = WIDE_CHARACTERS[rng.integers(0, len(WIDE_CHARACTERS))]
                text = "".join(letters)
            if text not in seen:
                seen.add(text)
                texts.append(text)
    return np.array(texts, dtype=object)


def long_text_frame(rng: np.random.Generator, rows: int, cardinality: int, columns: int) -> Table:
    """A DataFrame of text columns only, each of ``rows`` long texts from ``cardinality`` distinct."""
    data, distinct = {}, {}
    for position in range(columns):
        picks = rng.integers(0, cardinality, size=rows)
        data[f"long{position}"] = pd.Series(long_texts(rng, cardinality)[picks], dtype=object)
        distinct[position] = int(np.unique(picks).size)
    return Table("long texts", pd.DataFrame(data), list(range(columns)), distinct)


def arrow_strings_available() -> bool:
    """Whether pandas keeps its ``str`` dtype in Arrow here (pandas 3 with pyarrow installed)."""
    try:
        return pd.Series(["a"], dtype="str").dtype.storage == "pyarrow"
    except (TypeError, ValueError, ImportError, AttributeError):
        return False


def as_arrow_strings(table: Table) -> Table:
    """The same frame with its text columns in pandas' ``str`` dtype, kept in Arrow."""
    frame = table.data.copy()
    for position in table.text_positions:
        frame.isetitem(position, pd.Series(frame.iloc[:, position].to_numpy(), dtype="str"))
    return Table(f"{table.kind}, str", frame, table.text_positions, table.distinct)


def first_frame(rng: np.random.Generator, scale: float = 1.0, shared_texts: bool = False) -> Table:
    """The 1,000,000 x 8 DataFrame, the first table ``build_tables`` draws from its generator;
    a fresh generator of the same seed gives the same frame without the other tables."""
    rows = max(1, round(1_000_000 * scale))
    cardinalities = [min(k, rows) for k in (10, 1_000, max(1_000, round(100_000 * scale)))]
    cardinalities.append(rows)
    return mixed_frame(rng, "DataFrame", rows, cardinalities, shared_texts=shared_texts)


def build_tables(seed: int, scale: float = 1.0, shared_texts: bool = False) -> list[Table]:
    """The benchmark tables: a long mixed frame, the same as an object array, a wide frame, and
    a frame of long texts; where pandas keeps text in Arrow, the long frame and the long texts
    again with ``str`` columns.

    ``scale`` shrinks the row counts (``--quick`` uses 0.1) and the 100,000 cardinality with
    them; the last text column of the long frame always has one text per row.
    """
    rng = np.random.default_rng(seed)

    long_frame = first_frame(rng, scale, shared_texts)
    long_array = object_array(long_frame)

    wide_rows = max(1, round(20_000 * scale))
    wide_frame = mixed_frame(rng, "wide DataFrame", wide_rows, [min(20, wide_rows)] * 200,
                             shared_texts=shared_texts)
    long_rows = max(1, round(500_000 * scale))
    long_texts_table = long_text_frame(rng, long_rows, max(1, round(50_000 * scale)), 3)
    tables = [long_frame, long_array, wide_frame, long_texts_table]
    if arrow_strings_available():
        tables += [as_arrow_strings(long_frame), as_arrow_strings(long_texts_table)]
    return tables
