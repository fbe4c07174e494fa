"""Errors that reading expects and ignores: a faster way of reaching the cells that refuses
falls back to the plain one, and gives the same result. An interrupt is never one of them:
KeyboardInterrupt or SystemExit raised at any of those places ends the call as it is, and
leaves the encoder as it was."""

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import bits, summary


class Refusal(Exception):
    """An ordinary error of a patched method: reading must fall back."""


RAISED = [Refusal, KeyboardInterrupt, SystemExit]


def raising(kind):
    def raise_it(*args, **kwargs):
        raise kind("refused")
    return raise_it


class RaisingInstanceCheck(type):
    def __instancecheck__(cls, instance):
        raise cls.kind("refused")


def refusing_string_dtype_class(kind):
    return RaisingInstanceCheck("StringDtype", (), {"kind": kind})


# Every place where reading a DataFrame or a memory-mapped array asks Python something whose
# refusal only means "read the cells another way", patched to raise.
SITES = {
    "frame-iloc": lambda mp, kind: mp.setattr(pd.DataFrame, "iloc", property(raising(kind))),
    "iloc-item": lambda mp, kind: mp.setattr(type(pd.DataFrame().iloc), "__getitem__", raising(kind)),
    "series-dtype": lambda mp, kind: mp.setattr(pd.Series, "dtype", property(raising(kind))),
    "string-dtype-check": lambda mp, kind: mp.setattr(pd, "StringDtype", refusing_string_dtype_class(kind)),
    "series-to-numpy": lambda mp, kind: mp.setattr(pd.Series, "to_numpy", raising(kind)),
    # The class of the frame's labels: pandas 3 gives these labels a RangeIndex of their own.
    "labels-as-texts": lambda mp, kind: mp.setattr(type(mixed_frame().columns), "__iter__", raising(kind)),
}


def mixed_frame():
    """Numbers, texts and a column of pandas' string dtype (the string-dtype check is asked
    only about a dtype that is not NumPy's); integer labels, which are read twice."""
    return pd.DataFrame({
        0: [1.5, 2.5, np.nan],
        1: ["b", "a", "b"],
        2: pd.array(["x", None, "y"], dtype="string"),
    })


def fitted():
    encoder = kodara.Encoder()
    encoder.encode(np.array([["kk"], ["jj"]], dtype=object))
    return encoder


def shown(result):
    codes, columns = result
    return bits(codes), codes.columns.tolist(), columns


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
@pytest.mark.parametrize("site", SITES)
def test_a_refused_way_of_reading_falls_back_and_an_interrupt_ends_the_call(monkeypatch, site, kind):
    expected = shown(kodara.Encoder().encode(mixed_frame()))
    encoder = fitted()
    learned = summary(encoder.__getstate__())
    frame = mixed_frame()
    with monkeypatch.context() as patch:
        SITES[site](patch, kind)
        if kind is Refusal:
            assert shown(encoder.encode(frame)) == expected
            return
        with pytest.raises(kind, match="refused"):
            encoder.encode(frame)
    assert summary(encoder.__getstate__()) == learned
    assert shown(encoder.encode(frame)) == expected


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
def test_a_refused_memmap_lookup_falls_back_and_an_interrupt_ends_the_call(monkeypatch, tmp_path, kind):
    table = np.memmap(tmp_path / "table", dtype="U2", mode="w+", shape=(3, 2))
    table[:] = [["b", "1"], ["a", "2"], ["b", "3"]]
    expected = bits(kodara.Encoder().encode(np.array(table))[0])
    encoder = fitted()
    with monkeypatch.context() as patch:
        # numpy.memmap found through the module's __getattr__, which raises.
        patch.delattr(np, "memmap")
        patch.setattr(np, "__getattr__", raising(kind), raising=False)
        if kind is Refusal:
            assert bits(encoder.encode(table)[0]) == expected
            return
        with pytest.raises(kind, match="refused"):
            encoder.encode(table)
    assert bits(encoder.encode(table)[0]) == expected


class InterruptedFloat:
    """A cell whose float() is interrupted: that is no sign that the cell is text."""

    def __init__(self, kind):
        self.kind = kind

    def __float__(self):
        raise self.kind("refused")

    def __str__(self):
        return "cell"


@pytest.mark.parametrize("kind", RAISED, ids=lambda k: k.__name__)
def test_a_cell_whose_float_is_interrupted_ends_the_call(kind):
    table = np.array([[1.0], [InterruptedFloat(kind)], ["a"]], dtype=object)
    encoder = fitted()
    if kind is Refusal:
        assert encoder.encode(table)[0].tolist() == [[0.0], [2.0], [1.0]]
        return
    with pytest.raises(kind, match="refused"):
        encoder.encode(table)
    assert encoder.decode(np.zeros((1, 1))).tolist() == [["jj"]]
