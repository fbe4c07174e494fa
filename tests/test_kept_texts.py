"""The encoder keeps the str of each learned text, and decode places those strs: the very
objects of the cells encode read where they were exact strs, otherwise strs made once, on
first use, and shared by every later decode. The references they gain come back when the
results and the encoder go, and encode and __setstate__ let go of the texts learned before."""

import sys
import threading

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import Cell, object_table


def fresh_texts(count, prefix="t"):
    """Strs made at run time, one object each (never interned, never immortal)."""
    return ["".join([prefix, str(i), "é" * (i % 2)]) for i in range(count)]


def column_of(texts, rows, rng):
    """`rows` cells drawn from `texts`, each cell its own str object."""
    return ["".join(list(texts[i])) for i in rng.integers(0, len(texts), rows)]


def references(objects):
    return [sys.getrefcount(o) for o in objects]


@pytest.fixture
def rng():
    return np.random.default_rng(5)


SOURCES = {
    "object array": lambda columns: object_table(*columns),
    "frame of object columns": lambda columns: pd.DataFrame(
        {f"c{i}": pd.Series(column, dtype=object) for i, column in enumerate(columns)}),
}


@pytest.mark.parametrize("make", SOURCES.values(), ids=SOURCES.keys())
def test_decode_places_the_cells_own_strs(make, rng):
    """Each decoded text is one of the cells that held it; every decode places the same one.
    The second column has enough distinct texts to be fitted by hash shards."""
    columns = [column_of(fresh_texts(5, "a"), 30000, rng), column_of(fresh_texts(20000, "b"), 30000, rng)]
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(make(columns))
    first, second = encoder.decode(codes), encoder.decode(codes)
    for position, column in zip(positions, columns):
        objects = {}
        for cell in column:
            objects.setdefault(cell, set()).add(id(cell))
        got = np.asarray(first)[:, position] if isinstance(first, np.ndarray) else first.iloc[:, position]
        again = np.asarray(second)[:, position] if isinstance(second, np.ndarray) else second.iloc[:, position]
        assert list(got) == column
        assert all(id(cell) in objects[cell] for cell in got)
        assert [id(c) for c in got] == [id(c) for c in again]
        assert len({id(c) for c in got}) == len(objects), "one str per distinct text"


KINDS_WITHOUT_STR_CELLS = {
    "'U' array": lambda texts: np.array([texts, texts[::-1]], dtype=str).T,
    "categorical column": lambda texts: pd.DataFrame({"c": pd.Categorical(texts)}),
}


@pytest.mark.parametrize("make", KINDS_WITHOUT_STR_CELLS.values(), ids=KINDS_WITHOUT_STR_CELLS.keys())
def test_texts_without_str_cells_are_made_once(make, rng):
    texts = column_of(fresh_texts(50), 400, rng)
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(make(texts))
    first, second = encoder.decode(codes), encoder.decode(codes)
    for first_column, second_column in zip(np.asarray(first, dtype=object).T, np.asarray(second, dtype=object).T):
        assert first_column.tolist() == second_column.tolist()
        assert [id(c) for c in first_column] == [id(c) for c in second_column]
        assert len({id(c) for c in first_column}) == len(set(texts)), "one str per text and column"


def test_references_come_back(rng):
    """encode takes one reference to one cell of each distinct text; decode one per cell it
    fills; all of them go with the result and the encoder."""
    texts = fresh_texts(40)
    column = column_of(texts, 300, rng)
    table = object_table(column, [float(i) for i in range(300)])
    start = references(column)
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(table)
    gained = [now - before for now, before in zip(references(column), start)]
    assert sorted(set(gained)) == [0, 1] and sum(gained) == len(set(column))
    decoded = encoder.decode(codes)
    assert sum(now - before for now, before in zip(references(column), start)) == len(set(column)) + len(column)
    del decoded
    assert [now - before for now, before in zip(references(column), start)] == gained
    del encoder
    assert references(column) == start


@pytest.mark.parametrize("replace", ["encode", "__setstate__"])
def test_encode_and_setstate_let_go_of_the_texts_learned_before(replace, rng):
    column = column_of(fresh_texts(30), 100, rng)
    start = references(column)
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(object_table(column))
    encoder.decode(codes)  # fills nothing new: every text was taken from a cell
    assert references(column) != start
    other = kodara.Encoder()
    other.encode(object_table(fresh_texts(3, "other")))
    if replace == "encode":
        encoder.encode(object_table(fresh_texts(3, "other")))
    else:
        encoder.__setstate__(other.__getstate__())
    assert references(column) == start


def in_code_order(texts):
    return sorted(set(texts), key=lambda text: text.encode())


def restored(columns):
    """An encoder restored from a pickle: it keeps no str yet."""
    encoder = kodara.Encoder()
    encoder.encode(object_table(*columns))
    again = kodara.Encoder()
    again.__setstate__(encoder.__getstate__())
    return again


def test_decodes_on_several_threads_share_the_strs_they_make(rng):
    """Every worker is inside its own decode of a restored encoder before any of them makes a
    str; all of them end up placing the same objects."""
    texts = fresh_texts(500)
    encoder = restored([texts])
    workers = 4
    inside = threading.Barrier(workers, timeout=30)
    codes = [float(c) for c in rng.integers(0, len(texts), 2000)]
    outcomes = [None] * workers

    def work(i):
        try:
            cells = [Cell("meet", number=codes[0], hook=inside.wait, hook_in="float")] + codes[1:]
            outcomes[i] = encoder.decode(object_table(cells))[:, 0].tolist()
        except BaseException as error:  # noqa: B036 - reported below
            outcomes[i] = error

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for outcome in outcomes:
        assert not isinstance(outcome, BaseException), repr(outcome)
    expected = [in_code_order(texts)[int(c)] for c in codes]
    assert all(outcome == expected for outcome in outcomes)
    for cells in zip(*outcomes):
        assert len({id(cell) for cell in cells}) == 1


def test_a_decode_inside_a_decode_shares_the_strs(rng):
    """A cell's own code decodes with the same encoder while the outer decode reads its table:
    the inner decode makes the strs, and the outer one places the same objects."""
    texts = fresh_texts(50)
    encoder = restored([texts])
    codes = [float(c) for c in rng.integers(0, len(texts), 300)]
    inner = []

    def decode_inside():
        inner.append(encoder.decode(object_table(codes))[:, 0].tolist())

    outer = encoder.decode(object_table([Cell("inside", number=codes[0], hook=decode_inside,
                                              hook_in="float")] + codes[1:]))[:, 0].tolist()
    assert outer == inner[0] == [in_code_order(texts)[int(c)] for c in codes]
    assert [id(c) for c in outer] == [id(c) for c in inner[0]]
