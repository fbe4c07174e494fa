"""Python threads: calls on one encoder from several threads get results or the access
refusals and never anything else, calls on different encoders do not disturb each other,
and the access flag is free again once the calls are over."""

import pickle
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import object_table, summary

TIMEOUT = 30
REFUSED_SHARED = "Already mutably borrowed"
REFUSED_EXCLUSIVE = "Already borrowed"


class Gate:
    """A cell whose __str__ tells that the reader reached it, then waits to be let through
    (without the interpreter lock, so other threads run meanwhile)."""

    def __init__(self, text):
        self.text = text
        self.reached = threading.Event()
        self.opened = threading.Event()

    def __str__(self):
        self.reached.set()
        self.opened.wait(TIMEOUT)
        return self.text


class Yielding:
    """A cell whose __str__ gives other threads a turn before it answers."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0.0001)
        return self.text


def outcome_of(call):
    """("result", summary) or ("error", type name, text) of one call."""
    try:
        return ("result", summary(call()))
    except BaseException as error:  # noqa: B036 - a fault must show up here, not end a thread
        return ("error", type(error).__name__, str(error))


def run_threads(work, count):
    """Runs work(i) on `count` threads started together; their return values in order."""
    start = threading.Barrier(count, timeout=TIMEOUT)
    results = [None] * count

    def body(i):
        start.wait()
        results[i] = outcome_of(lambda: work(i))

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
        assert not thread.is_alive(), "a thread did not finish"
    for result in results:
        assert result[0] == "result", result
    return [result[1] for result in results]


@pytest.fixture
def busy_switching():
    """Hands the interpreter lock over often, so that threads interleave finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


FIT = object_table(["pp", "qq", "pp"], ["xx", "yy", "nan"])


def fitted():
    encoder = kodara.Encoder()
    encoder.encode(FIT)
    return encoder


def wait_inside(gate, thread):
    """Whether the thread's call reached the gate (False as soon as the thread ended without)."""
    deadline = time.monotonic() + TIMEOUT
    while not gate.reached.wait(0.01):
        if not thread.is_alive() or time.monotonic() > deadline:
            return False
    return True


def flag_is_free(encoder):
    """Both kinds of access are granted again: an encode, then a decode, succeed."""
    codes, columns = encoder.encode(object_table(["bb", "aa"]))
    assert columns == [0] and codes.tolist() == [[1.0], [0.0]]
    assert encoder.decode(np.array([[0.0]])).tolist() == [["aa"]]


# --- one call holds the encoder while another thread calls ---------------------------------

def holder_table(cell):
    return object_table(["ss", cell, "tt"], ["uu", "vv", "ww"])


HOLDERS = {
    "encode": lambda encoder, table: encoder.encode(table),
    "decode": lambda encoder, table: encoder.decode(table),
}


def other_state():
    encoder = kodara.Encoder()
    encoder.encode(object_table(["mm", "kk"], ["ll", "ll"]))
    return encoder.__getstate__()


INTRUDERS = {
    "encode": lambda encoder: encoder.encode(object_table(["dd", "cc"])),
    "decode": lambda encoder: encoder.decode(np.array([[1.0, 0.0], [0.0, np.nan]])),
    "getstate": lambda encoder: encoder.__getstate__(),
    "setstate": lambda encoder: encoder.__setstate__(other_state()),
}


@pytest.mark.parametrize("holder, intruder, refusal", [
    ("encode", "encode", REFUSED_EXCLUSIVE),
    ("encode", "setstate", REFUSED_EXCLUSIVE),
    ("encode", "decode", REFUSED_SHARED),
    ("encode", "getstate", REFUSED_SHARED),
    ("decode", "encode", REFUSED_EXCLUSIVE),
    ("decode", "setstate", REFUSED_EXCLUSIVE),
    ("decode", "decode", None),
    ("decode", "getstate", None),
])
def test_call_from_another_thread_during_a_call(holder, intruder, refusal):
    encoder = fitted()
    # What each call gives when it runs alone, on an equal encoder.
    alone = pickle.loads(pickle.dumps(encoder))
    expected_holder = summary(HOLDERS[holder](alone, holder_table("mm")))
    state_after_holder = alone.__getstate__()
    expected_intruder = summary(INTRUDERS[intruder](pickle.loads(pickle.dumps(encoder))))

    gate = Gate("mm")
    held = []
    thread = threading.Thread(
        target=lambda: held.append(outcome_of(lambda: HOLDERS[holder](encoder, holder_table(gate)))))
    thread.start()
    try:
        assert wait_inside(gate, thread), f"the holding call never reached its cell: {held}"
        intruded = outcome_of(lambda: INTRUDERS[intruder](encoder))
    finally:
        gate.opened.set()
        thread.join(TIMEOUT)
    assert not thread.is_alive()

    if refusal is None:
        assert intruded == ("result", expected_intruder)
    else:
        assert intruded == ("error", "RuntimeError", refusal)
    assert held == [("result", expected_holder)]
    assert summary(encoder.__getstate__()) == summary(state_after_holder)
    flag_is_free(encoder)


def test_readers_hold_the_encoder_until_the_last_one_leaves():
    encoder = fitted()
    gates = [Gate("mm"), Gate("nn")]
    held = [[], []]
    threads = [threading.Thread(target=lambda i=i: held[i].append(
        outcome_of(lambda: encoder.decode(holder_table(gates[i]))))) for i in range(2)]
    try:
        for thread, gate in zip(threads, gates):
            thread.start()
            assert wait_inside(gate, thread), held
        assert outcome_of(lambda: encoder.encode(FIT))[1:] == ("RuntimeError", REFUSED_EXCLUSIVE)
        gates[0].opened.set()
        threads[0].join(TIMEOUT)
        # one reader is still inside
        assert outcome_of(lambda: encoder.encode(FIT))[1:] == ("RuntimeError", REFUSED_EXCLUSIVE)
        assert outcome_of(encoder.__getstate__)[0] == "result"
    finally:
        for gate in gates:
            gate.opened.set()
        for thread in threads:
            thread.join(TIMEOUT)
    assert [h[0][0] for h in held] == ["result", "result"]
    flag_is_free(encoder)


# --- many threads at once --------------------------------------------------------------------

def yielding_tables():
    first = object_table([Yielding(t) for t in ["bb", "aa", "cc", "aa"]],
                         [1.0, 2.0, 3.0, 4.0],
                         [Yielding(t) for t in ["zz", "nan", "yy", "zz"]])
    second = object_table([Yielding(t) for t in ["qq", "pp", "pp", "rr"]],
                          [Yielding(t) for t in ["ee", "ee", "dd", "ff"]],
                          [5.0, 6.0, 7.0, 8.0])
    return first, second


def test_threads_sharing_one_encoder_get_results_or_refusals(busy_switching):
    first, second = yielding_tables()
    codes = object_table([0.0, 1.0, Yielding("2.0"), 1.0], [1.0, 0.0, 1.0, 0.0],
                         [Yielding("1.0"), 0.0, np.nan, 1.0])
    # What every call may give, worked out one call at a time: the state (and so a decode)
    # is whichever of the two tables was learned last.
    alone = kodara.Encoder()
    expected_encode = {"first": summary(alone.encode(first)), "second": summary(alone.encode(second))}
    states = {}
    decoded = []
    for name, table in (("first", first), ("second", second)):
        alone.encode(table)
        states[name] = alone.__getstate__()
        decoded.append(summary(alone.decode(codes)))
    learned = [summary(s) for s in states.values()]

    encoder = kodara.Encoder()
    encoder.encode(first)
    operations = {
        "encode-first": (lambda: encoder.encode(first), REFUSED_EXCLUSIVE,
                         lambda r: r == expected_encode["first"]),
        "encode-second": (lambda: encoder.encode(second), REFUSED_EXCLUSIVE,
                          lambda r: r == expected_encode["second"]),
        "decode": (lambda: encoder.decode(codes), REFUSED_SHARED, lambda r: r in decoded),
        "getstate": (encoder.__getstate__, REFUSED_SHARED, lambda r: r in learned),
        "setstate-first": (lambda: encoder.__setstate__(states["first"]), REFUSED_EXCLUSIVE,
                           lambda r: r is None),
        "setstate-second": (lambda: encoder.__setstate__(states["second"]), REFUSED_EXCLUSIVE,
                            lambda r: r is None),
    }
    names = list(operations)
    rounds = 40

    def work(i):
        seen = []
        for k in range(rounds):
            name = names[(i + k) % len(names)]
            call, refusal, good = operations[name]
            outcome = outcome_of(call)
            if outcome[0] == "result":
                ok = good(outcome[1])
            else:
                ok = outcome[1:] == ("RuntimeError", refusal)
            seen.append((name, ok, outcome))
        return seen

    # Which calls overlap is up to the scheduler, so each call is only held to what it may
    # give; the refusals themselves are pinned down by the gated tests above.
    seen = [s for thread in run_threads(work, 4) for s in thread]
    wrong = [(name, outcome) for name, ok, outcome in seen if not ok]
    assert not wrong, wrong
    assert summary(encoder.__getstate__()) in learned
    flag_is_free(encoder)


def test_threads_on_their_own_encoders_get_what_one_thread_gets(busy_switching):
    first, second = yielding_tables()
    rows = 20_000  # enough for the pool to split the columns
    words = np.array([f"w{i:04}" for i in range(500)], dtype=object)
    large = object_table(list(words[np.arange(rows) % 499]), list(np.arange(rows) * 0.5),
                         list(words[(np.arange(rows) * 7) % 500]))
    frame = pd.DataFrame({"city": ["oo", "ll", "nan", "oo"], "n": [1.0, 2.0, 3.0, 4.0]})

    def script(encoder, i):
        tables = [first, second, large, frame]
        out = []
        for k in range(6):
            table = tables[(i + k) % len(tables)]
            codes, columns = encoder.encode(table)
            out.append(summary((codes, columns)))
            out.append(summary(encoder.decode(codes)))
            state = encoder.__getstate__()
            out.append(summary(state))
            copy = kodara.Encoder()
            copy.__setstate__(state)
            out.append(summary(copy.decode(codes)))
        return out

    count = 4
    expected = [script(kodara.Encoder(), i) for i in range(count)]
    encoders = [kodara.Encoder() for _ in range(count)]
    assert run_threads(lambda i: script(encoders[i], i), count) == expected
    for encoder in encoders:
        flag_is_free(encoder)
