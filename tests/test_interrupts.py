"""Ctrl-C: SIGINT during a long encode or decode ends the call with KeyboardInterrupt,
wherever the signal finds it (in a cell's Python code, in a conversion made in C, or in
kodara's own reading loop), and leaves the encoder as it was and free for the next call.

That the call ended because of the signal, and not because it was done, is shown without
a fixed time limit: every table takes several seconds to read when nothing interrupts it,
estimated on this machine just before, and the interrupted call must end with
KeyboardInterrupt well within half of that. How quickly it ends is a benchmark figure
(`./dev bench --latency`), not something a test on a shared machine can hold it to."""

import functools
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kodara
from encode_support import object_table, summary

SIGNAL_AFTER = 0.05  # seconds after the call starts (plus the sender's own start-up)
LONG = 8.0           # seconds a long call should take when nothing interrupts it
SHORTEST = 1.0       # half of less than this is too close to what an interrupt may take
MAX_CELLS = 16_000_000
MAX_TABLE_BYTES = 256 * 2**20
TIMEOUT = 30


class SlowText:
    """A cell whose __str__ takes a millisecond."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0.001)
        return self.text


class SlowNumber:
    """A cell whose __float__ takes a millisecond."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.001)
        return self.value


def slow_table(make):
    """Cells of Python code that takes a millisecond each, LONG seconds of them at least,
    and that lower bound as the time the table takes uninterrupted."""
    rows = int(LONG / 0.001) // 3
    return object_table(*[[make(r % 50) for r in range(rows)] for _ in range(3)]), rows * 3 * 0.001


# Cells whose reading runs no Python code. str() of a complex is made in C, and CPython
# notices a pending signal there itself. Exact str cells are taken as they are, so only
# kodara's own checks can notice one; they are separate objects of a few texts of a
# thousand characters, met in random order, so that hashing each takes about a microsecond
# and reading them is slow enough to interrupt without the table taking much memory.
COMPLEX = np.array([complex(i + 0.5, -i - 0.25) for i in range(1000)], dtype=object)


@functools.cache
def scattered_words():
    """Twenty thousand separate str objects, each equal to one of four texts."""
    texts = ["tall" * 250, "wide" * 250, "héron" * 200, "nan"]
    return np.array([texts[i % 4][:1] + texts[i % 4][1:] for i in range(20_000)], dtype=object)


def drawn(cells, count, shape):
    """`count` cells drawn at random from `cells`, in columns of 100,000 rows ("tall") or of
    100 rows ("wide"). Every column is drawn alike, so a call's work grows with the number
    of columns alone and a few columns tell how long many take."""
    rows = 100_000 if shape == "tall" else 100
    cols = max(count // rows, 1)
    picks = np.random.default_rng(7).integers(0, len(cells), size=rows * cols, dtype=np.int32)
    return cells[picks].reshape(rows, cols)


def long_table(cells, shape, call):
    """A table of `cells` that `call` takes about LONG seconds over, or as long as the size
    limits allow, sized from a timed sample in columns like its own; and the seconds the
    whole table would take by that sample."""
    sample = drawn(cells, 400_000, shape)
    start = time.monotonic()
    call(sample)
    per_cell = (time.monotonic() - start) / sample.size
    count = min(MAX_CELLS, MAX_TABLE_BYTES // cells.itemsize, int(LONG / per_cell))
    table = drawn(cells, count, shape)
    uninterrupted = table.size * per_cell
    if uninterrupted < SHORTEST:
        pytest.skip("this machine reads the largest table allowed too fast to interrupt it")
    return table, uninterrupted


TABLES = {
    "python-str": lambda call: slow_table(lambda i: SlowText(f"t{i}")),
    "python-float": lambda call: slow_table(lambda i: SlowNumber(float(i))),
    "c-str": lambda call: long_table(COMPLEX, "tall", call),
    "plain-str-tall": lambda call: long_table(scattered_words(), "tall", call),
    "plain-str-wide": lambda call: long_table(scattered_words(), "wide", call),
}

# Sends SIGINT to a process after a delay and prints when, on the system-wide monotonic
# clock. It is a process of its own: a thread of ours would not get to run, since the
# calling thread keeps the interpreter lock while kodara reads cells without Python code.
SENDER = """
import os, signal, sys, time
time.sleep(float(sys.argv[1]))
sent = time.monotonic()
os.kill(int(sys.argv[2]), signal.SIGINT)
print(sent)
"""


def interrupted(call):
    """Runs call() while another process sends SIGINT after SIGNAL_AFTER seconds. Returns
    what ended the call (the type and text of an exception, or None when it returned) and
    the seconds from the signal to the end of the call, negative when the call had ended
    before the signal came. No interrupt gets past this function, and no exception is kept
    (its traceback would hold the call's arguments)."""
    sender = subprocess.Popen([sys.executable, "-S", "-c", SENDER, str(SIGNAL_AFTER), str(os.getpid())],
                              stdout=subprocess.PIPE, text=True)
    ended = None
    call_ended = None
    try:
        try:
            call()
        finally:
            call_ended = time.monotonic()
            sender.wait(TIMEOUT)  # a signal that comes after the call lands here
        settle()
    except BaseException as error:  # noqa: B036 - KeyboardInterrupt and faults alike
        ended = (type(error), str(error))
    sent = float(sender.communicate(timeout=TIMEOUT)[0])
    return ended, call_ended - sent


def settle():
    """A Python call: a pending signal handler runs here at the latest."""


@pytest.fixture(autouse=True)
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt, as in an interactive session (a process started in
    the background may have inherited SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


FIT = object_table(["kk", "jj"])
METHODS = {"encode": lambda e, t: e.encode(t), "decode": lambda e, t: e.decode(t)}


def fitted():
    encoder = kodara.Encoder()
    encoder.encode(FIT)
    return encoder


def assert_interrupted(ended, after_signal, uninterrupted):
    """The call ended with KeyboardInterrupt, after the signal and well before it would
    have ended by itself: a call that finished its work, or noticed the signal only near
    the end, takes about `uninterrupted` seconds (and for an encode would have changed the
    encoder's maps, which assert_unchanged_and_free catches)."""
    assert after_signal > 0, "the call ended before the signal came"
    assert ended is not None and ended[0] is KeyboardInterrupt, f"the call ended with {ended}"
    assert after_signal < uninterrupted / 2, \
        f"the call ended {after_signal:.2f} s after the signal; uninterrupted it takes {uninterrupted:.2f} s"


def assert_unchanged_and_free(encoder, learned):
    assert summary(encoder.__getstate__()) == learned
    assert encoder.decode(np.zeros((1, 1))).tolist() == [["jj"]]
    assert encoder.encode(object_table(["bb", "aa"]))[0].tolist() == [[1.0], [0.0]]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cells", TABLES)
def test_sigint_ends_a_long_call(capfd, method, cells):
    call = METHODS[method]
    table, uninterrupted = TABLES[cells](lambda t: call(fitted(), t))
    encoder = fitted()
    learned = summary(encoder.__getstate__())
    references = sys.getrefcount(table)

    ended, after_signal = interrupted(lambda: call(encoder, table))
    capfd.readouterr()

    assert_interrupted(ended, after_signal, uninterrupted)
    assert sys.getrefcount(table) == references
    assert_unchanged_and_free(encoder, learned)


# NumPy's own item access on a 'U' array runs a pending SIGINT handler and drops the
# KeyboardInterrupt it raises, so these cells are read from the array's memory. Most cells
# of a column are new to its map, which makes them slow enough that the call is long
# within the table's size limit.
@pytest.mark.parametrize("texts", [[f"t{i:06d}" for i in range(300_000)] + ["nan"],
                                   [f"tå{i:06d}" for i in range(300_000)] + ["nan"]],
                         ids=["ascii", "accented"])
@pytest.mark.parametrize("method", METHODS)
def test_sigint_ends_a_long_call_over_a_unicode_array(method, texts):
    # The interrupt is tried several times and every one must end the call.
    call = METHODS[method]
    table, uninterrupted = long_table(np.array(texts), "tall", lambda t: call(fitted(), t))
    for _ in range(8):
        encoder = fitted()
        learned = summary(encoder.__getstate__())
        assert_interrupted(*interrupted(lambda: call(encoder, table)), uninterrupted)
        assert_unchanged_and_free(encoder, learned)
