"""Memory that cannot be had, made to fail one allocation at a time with CPython's test hooks.
A basic object that CPython cannot create is reported to the unraisable hook and ends the
call in InternalFault; an array of the table's size that NumPy cannot make is a MemoryError;
Python calls on the input keep their own rules. Whatever fails, the encoder holds either what
it held or all of what it learned, and serves the next call."""

import sys

import numpy as np
import pytest

import kodara
from encode_support import bits, fault_type, summary

_testcapi = pytest.importorskip("_testcapi")

# A sweep ends once this many allocations in a row fail nowhere inside the call.
CLEAR_RUNS = 8
MOST_ALLOCATIONS = 3000


def with_failing_allocation(number, call):
    """Runs call() with its `number`th allocation failing. Returns ("ok", None) or the
    exception's type and text, and the unraisable errors reported meanwhile."""
    reported = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: reported.append(type(unraisable.exc_value))
    try:
        try:
            _testcapi.set_nomemory(number, number + 1)
            try:
                call()
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException as error:  # noqa: B036 - InternalFault is a BaseException
            return (type(error), str(error)), reported
        return ("ok", None), reported
    finally:
        sys.unraisablehook = previous


def sweep(make_encoder, call):
    """Yields (outcome, unraisable errors, encoder) for every allocation of the call failing."""
    clear = 0
    for number in range(1, MOST_ALLOCATIONS):
        encoder = make_encoder()
        outcome, reported = with_failing_allocation(number, lambda: call(encoder))
        yield outcome, reported, encoder
        clear = clear + 1 if outcome[0] == "ok" else 0
        if clear == CLEAR_RUNS:
            return
    pytest.fail("the call never stopped allocating")


def fitted(table):
    encoder = kodara.Encoder()
    encoder.encode(table)
    return encoder


OBJECTS = np.array([["b", 1.0], ["a", 2.5], ["é", None], ["a", 7]], dtype=object)
UNICODE = np.array([["pear", "x"], ["fig", "y"], ["pear", "nan"]])
CODES = np.array([[1.0, 0.0], [0.0, 1.0], [np.nan, 5.0]])


def allowed(outcome, reported):
    """True for the outcomes that memory exhaustion may give; the rest are faults of kodara."""
    kind, text = outcome
    if kind in ("ok", MemoryError):
        return True
    if kind is fault_type():
        # A basic object not created, reported first; or a Python call on the input that
        # had to succeed (an attribute, str() of a cell) and raised MemoryError.
        return (text == "could not create a Python object" and reported == [MemoryError]) or \
            text.endswith("MemoryError")
    return False


@pytest.mark.parametrize("learned", [OBJECTS, UNICODE], ids=["objects", "unicode"])
def test_decode_into_an_object_array(learned):
    """Every array that decode makes is of the table's size: NumPy's refusal is a
    MemoryError, never a fault."""
    expected = repr(fitted(learned).decode(CODES).tolist())
    for outcome, reported, encoder in sweep(lambda: fitted(learned), lambda e: e.decode(CODES)):
        assert allowed(outcome, reported), outcome
        assert not (outcome[0] is fault_type() and outcome[1].endswith("MemoryError")), outcome
        assert summary(encoder.__getstate__()) == summary(fitted(learned).__getstate__())
        assert repr(encoder.decode(CODES).tolist()) == expected


@pytest.mark.parametrize("table", [OBJECTS, UNICODE], ids=["objects", "unicode"])
def test_encode(table):
    before = summary(fitted(UNICODE[:, :1]).__getstate__())
    after = summary(fitted(table).__getstate__())
    expected = bits(fitted(table).encode(table)[0])
    seen = set()
    for outcome, reported, encoder in sweep(lambda: fitted(UNICODE[:, :1]), lambda e: e.encode(table)):
        assert allowed(outcome, reported), outcome
        state = summary(encoder.__getstate__())
        assert state in (before, after), outcome
        if outcome[0] == "ok":
            assert state == after
        seen.add(outcome[0])
        assert bits(encoder.encode(table)[0]) == expected
    assert MemoryError in seen or fault_type() in seen, "no allocation of the call failed"
