"""Signal handlers that change the table while encode or decode reads it.

A Python signal handler runs wherever CPython looks for pending signals: at kodara's own
checks (between columns, and every few thousand cells) and inside calls that kodara makes,
such as str() of a cell. Here SIGALRM comes every few milliseconds and its handler
reshapes, resizes or retypes the array being read, or drops its cells. Whatever it does,
the call must not touch memory that the table no longer owns or cells that it no longer
holds (the sanitized build, `./dev test --sanitize`, reports such a read; the release build
may crash or learn texts that no cell ever had). The call completes with a table of the
shape it started from (the table's, or one the handler gave it before the call read it, as
a signal may come first), or raises an ordinary exception, or InternalFault; either way the
encoder works afterwards, and decode leaves what the encoder learned alone.

Each case runs in a process of its own (this file, run as a script), so that a crash is
that case's failure rather than the end of the test run."""

import collections
import signal
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import fault_type, object_table, state_of, summary

INTERVAL = 0.002     # seconds between signals
ROUNDS = 3           # calls per table size, each on a new table
SCALES = (1, 4, 16)  # table sizes tried, in turn, until the handler runs during a call
HANG = 900           # seconds after which a case's process counts as hung


class Alarm:
    """While open, SIGALRM's handler does `action` when `during` runs a call, and counts
    in `fired` how often it did; closing stops the timer and restores the handler. An
    action that fails is the case's own fault, not the call's: `broken` keeps its error."""

    def __init__(self):
        self.action = None
        self.fired = 0
        self.broken = None

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self.handle)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)

    def handle(self, signum, frame):
        if self.action is not None:
            self.fired += 1
            try:
                self.action()
            except Exception as error:
                self.broken = error
                raise

    def during(self, action, call):
        """(what call() returned, None) or (None, what it raised)."""
        self.fired = 0
        try:
            self.action = action
            signal.setitimer(signal.ITIMER_REAL, INTERVAL, INTERVAL)
            return call(), None
        except BaseException as error:  # noqa: B036 - faults are no Exception
            return None, error
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.action = None


# --- tables ---------------------------------------------------------------------------
# Ints from 2**30 on have more than one digit and floats are kept on no free list, so the
# array's reference is their last one: a handler that drops or resizes them frees them.
CELLS = {
    "ints": lambda i: 2**40 + i,
    "big ints": lambda i: 2**70 + i if i % 2 else 10**400 + i,  # beyond 64 bits; beyond float
    "floats": lambda i: i + 0.5,
}


def text_then(cells, rows, cols=1):
    """An object array whose first cell is a text, so that every cell after it goes
    through str(), and whose other cells are cells(0), cells(1), ... row by row."""
    table = np.empty((rows, cols), dtype=object)
    flat = table.reshape(-1)
    for i in range(flat.size):
        flat[i] = cells(i)
    table[0, 0] = "text"
    return table


def letters(rows, cols):
    """A 'U1' array of eight letters, owning its memory (so that it can be resized)."""
    return np.array(list("abcdefgh"), dtype="U1")[np.arange(rows * cols) % 8].reshape(rows, cols).copy()


def texts_of(cells):
    """The texts that a reading of these cells, or of None put in their place, can learn."""
    return {str(cell) for cell in cells} | {"None"}


# --- what the handler does --------------------------------------------------------------
def halve_rows(array):
    array.resize((max(array.shape[0] // 2, 1),) + array.shape[1:], refcheck=False)


def into_pairs(array):
    if array.size % 2 == 0:
        array.shape = (array.size // 2, 2)


def into_one_row(array):
    array.shape = (1, array.size)


def drop_cells(array):
    array[...] = None


def shrink_and_retype(array):
    """A quarter of the rows, then the 'U1' cells' memory taken as float64 (half as many
    columns): the rows left are read as numbers."""
    array.resize((max(array.shape[0] // 4, 1), array.shape[1]), refcheck=False)
    if array.dtype.kind == "U" and array.shape[1] % 2 == 0:
        array.dtype = np.float64


def drop_through_frame(frame):
    frame.iloc[1:, 0] = None
    frame.iloc[:, 1] = None


OBJECT_ACTIONS = {
    "rows halved": halve_rows,
    "reshaped to pairs": into_pairs,
    "reshaped to one row": into_one_row,
    "cells dropped": drop_cells,
}

# A case makes, for a scale, the table passed to the call, the array whose cells it holds,
# and what the handler changes (that array, or the table); `act` changes it. When the
# handler retypes the array, its numbers are the old cells' bytes: any text may be learned.
Case = collections.namedtuple("Case", "make act retypes", defaults=[False])


def itself(table):
    return table, table, table


def frame_over(array):
    """A DataFrame whose column arrays are views of `array`."""
    frame = pd.DataFrame(array, copy=False)
    assert np.shares_memory(frame.iloc[:, 0].to_numpy(), array), "the frame copied the array"
    return frame


def frame_and_its_array(scale):
    array = text_then(CELLS["ints"], 100_000 * scale, 2)
    return frame_over(array), array, array


def frame_and_itself(scale):
    array = text_then(CELLS["ints"], 100_000 * scale, 2)
    frame = frame_over(array)
    return frame, array, frame


def object_case(cells, action):
    return Case(lambda scale: itself(text_then(CELLS[cells], 200_000 * scale)), OBJECT_ACTIONS[action])


# Resizing an array that views share breaks NumPy itself (refcheck=False says so); a
# DataFrame's arrays are views, so a frame's cells are only dropped here.
OTHER_CASES = {
    # 4000 rows leave kodara no check within a column: the handler runs between columns,
    # and the next column finds fewer rows, of numbers, where its texts were.
    "U, retyped between columns": Case(lambda scale: itself(letters(4000, 600 * scale)),
                                       shrink_and_retype, retypes=True),
    "U, retyped within a column": Case(lambda scale: itself(letters(100_000 * scale, 4)),
                                       shrink_and_retype, retypes=True),
    "U, rows halved": Case(lambda scale: itself(letters(100_000 * scale, 4)), halve_rows),
    "U, reshaped to pairs": Case(lambda scale: itself(letters(100_000 * scale, 4)), into_pairs),
    "DataFrame, cells of its array dropped": Case(frame_and_its_array, drop_cells),
    "DataFrame, cells dropped through it": Case(frame_and_itself, drop_through_frame),
}

FIT = object_table(["kk", "jj"])


def call_under_alarm(alarm, method, case, scale):
    """One call on a new table while the handler changes it; checks the outcome and the
    encoder after it, and returns how often the handler ran."""
    encoder = kodara.Encoder()
    if method == "decode":
        encoder.encode(FIT)
    learned = summary(encoder.__getstate__())
    table, array, target = case.make(scale)
    shape = table.shape
    texts = None if case.retypes else texts_of(array.flat)
    call = encoder.encode if method == "encode" else encoder.decode
    # The shapes the call may start from: a signal can come before the call reads the table.
    shapes = {shape}

    def act():
        case.act(target)
        shapes.add(table.shape)

    result, error = alarm.during(act, lambda: call(table))

    assert alarm.broken is None, f"the handler's action failed: {alarm.broken!r}"
    if error is not None:
        assert isinstance(error, Exception) or type(error) is fault_type(), repr(error)
    else:
        output = result[0] if method == "encode" else result
        assert output.shape in shapes, (output.shape, shapes)
    if method == "decode" or error is not None:
        assert summary(encoder.__getstate__()) == learned, "the encoder's maps changed"
    elif texts is not None:
        learned_texts = {t for maps in state_of(encoder).encode_maps.values() for t in maps}
        assert learned_texts <= texts, f"texts no cell had: {sorted(learned_texts - texts)[:5]}"
    assert encoder.encode(object_table(["bb", "aa"]))[0].tolist() == [[1.0], [0.0]]
    return alarm.fired


def run_case(method, case):
    """The calls of a case, on ever larger tables until the handler runs during one."""
    with Alarm() as alarm:
        for scale in SCALES:
            fired = sum(call_under_alarm(alarm, method, case, scale) for _ in range(ROUNDS))
            if fired:
                print(f"the handler ran {fired} times during {ROUNDS} calls at scale {scale}")
                return
    raise AssertionError("the handler never ran during a call, even on the largest table")


def in_own_process(*args):
    done = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True, timeout=HANG)
    ended = f"with status {done.returncode}" if done.returncode >= 0 else f"by signal {-done.returncode}"
    assert done.returncode == 0, f"the case's process ended {ended}:\n{done.stdout}{done.stderr[-6000:]}"


@pytest.mark.parametrize("method", ["encode", "decode"])
@pytest.mark.parametrize("action", OBJECT_ACTIONS)
@pytest.mark.parametrize("cells", CELLS)
def test_object_array_changed_while_read(method, action, cells):
    in_own_process("object", cells, action, method)


@pytest.mark.parametrize("method", ["encode", "decode"])
@pytest.mark.parametrize("case", OTHER_CASES)
def test_other_tables_changed_while_read(method, case):
    in_own_process("other", case, method)


if __name__ == "__main__":
    # Setting an array's shape and resizing it in place are what the handlers are here
    # to do, whether or not NumPy still approves of them.
    warnings.simplefilter("ignore", DeprecationWarning)
    kind, *names, method = sys.argv[1:]
    run_case(method, object_case(*names) if kind == "object" else OTHER_CASES[names[0]])
