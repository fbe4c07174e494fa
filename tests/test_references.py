"""References and memory: every way through every method, repeated, gives back each
reference it took and leaves its inputs as they were, and a long run over a large table
keeps the process's memory bounded.

The interpreter here is a release build, so there is no interpreter-wide reference total
(sys.gettotalrefcount) to compare. The checks instead take sys.getrefcount of everything a
call is handed or reaches (the table, each cell and the text it gives, each column label,
the encoder, its type, the pickled bytes), count the interpreter's allocated blocks
(sys.getallocatedblocks, which a leaked object of any kind raises), and run a loop whose
resident memory must stop growing. Blocks and memory are compared with a control loop run
in the same process, the same work done with plain NumPy and pandas."""

import gc
import os
import pickle
import statistics
import sys

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import DataFrame, fault_type, ndarray, object_table, pack_state

WARM_UP = 20
WINDOWS = 3
REPEATS = 50


def fresh(text):
    """An equal str that is a new object, neither interned nor shared with a constant (so
    longer than one character: those are immortal singletons)."""
    assert len(text) > 1
    return "".join(list(text))


class Tag:
    """A cell without a number: its text is one str object, handed out on every __str__."""

    def __init__(self, text):
        self.text = fresh(text)

    def __str__(self):
        return self.text


class Number:
    """A cell whose __float__ gives one float object every time."""

    def __init__(self, value):
        self.value = float(value) + 0.0

    def __float__(self):
        return self.value


class NoNumber(Tag):
    """A cell whose __float__ raises, so its column becomes text."""

    def __float__(self):
        raise ValueError("no number here")


class BrokenText:
    """A cell whose __str__ raises: the call faults."""

    def __str__(self):
        raise ValueError("no text here")


class Interrupting(Tag):
    """A cell whose conversion raises `stop` (a KeyboardInterrupt or SystemExit), which ends
    the call as it is."""

    def __init__(self, text, stop, where):
        super().__init__(text)
        self.stop = stop
        self.where = where

    def __str__(self):
        if self.where == "str":
            raise self.stop()
        return self.text

    def __float__(self):
        if self.where == "float":
            raise self.stop()
        raise TypeError("no number")


class Calls(Tag):
    """A cell whose __str__ first runs `action`."""

    def __init__(self, text, action):
        super().__init__(text)
        self.action = action

    def __str__(self):
        self.action()
        return self.text


class Label(str):
    """A column label that is its own object."""


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def assert_mortal(objects):
    # An immortal object's count never moves, so it would prove nothing.
    for o in objects:
        assert sys.getrefcount(o) < 1 << 30, f"{o!r} is immortal"


def snapshot(table):
    """What must stay the same in an input: its type, shape, dtype and which object every
    cell is (for a DataFrame also its labels and a deep copy of its values). Labels count by
    their Index object and values: an Index of pandas' Arrow-backed str dtype makes a new str
    for every label it hands out."""
    if isinstance(table, pd.DataFrame):
        # cells by identity in object columns; other columns (an Arrow-backed str column makes
        # a new str for every cell it hands out) by the deep copy's values
        objects = table.loc[:, [dtype == object for dtype in table.dtypes]]
        return ("frame", (id(table.columns), table.columns.tolist()), table.copy(deep=True),
                [id(v) for v in objects.to_numpy(dtype=object).flat if not isinstance(v, float)])
    if isinstance(table, np.ndarray):
        cells = [id(v) for v in table.flat] if table.dtype == object else table.tobytes()
        return ("array", table.shape, table.dtype, table.flags.writeable, cells)
    return ("rows", [[id(v) for v in row] for row in table])


def same_snapshot(before, after):
    if before[0] != "frame":
        return before == after
    return before[1] == after[1] and before[2].equals(after[2]) and before[3] == after[3]


def run(call, outcome):
    """One call; `outcome` is the exception type it must raise, or None for a result."""
    if outcome is None:
        call()
        return
    expected = fault_type() if outcome == "fault" else outcome
    try:
        call()
    except BaseException as error:  # noqa: B036 - InternalFault is a BaseException
        assert type(error) is expected, repr(error)
    else:
        pytest.fail("the call did not fail")


# --- the ways through the methods ---------------------------------------------------------
#
# Each scenario returns (call, outcome, inputs, watched): the call to repeat, what it must
# end with (None: a result; "fault": InternalFault; else the exception type), the tables it
# reads (checked unmodified) and every object whose count must come back.

def fitted_encoder():
    encoder = kodara.Encoder()
    encoder.encode(object_table([fresh("aa"), fresh("bb")], [fresh("xx"), fresh("yy")]))
    return encoder


def mixed_table():
    cells = [
        [Tag("pp"), fresh("qq"), Tag("pp"), None, fresh("nan")],
        [Number(1), 2.5 + 0.0, Number(-3), 7 + 10**20, float("nan")],
        [NoNumber("uu"), Number(4), NoNumber("vv"), fresh("ww"), 1.25 + 0.0],
    ]
    return object_table(*cells), [c for column in cells for c in column if c is not None]


def texts_of(cells):
    return [c.text for c in cells if isinstance(c, Tag)] + \
           [c.value for c in cells if isinstance(c, Number)]


def encode_object_array():
    encoder = kodara.Encoder()
    table, cells = mixed_table()
    return (lambda: encoder.encode(table)), None, [table], [encoder, table, *cells, *texts_of(cells)]


def encode_frame():
    encoder = kodara.Encoder()
    labels = [Label(fresh("city")), Label(fresh("nn")), Label(fresh("tag"))]
    texts = [fresh(t) for t in ("bb", "aa", "nan", "bb")]
    frame = pd.DataFrame({labels[0]: texts, labels[1]: [1.0, 2.0, 3.0, 4.0],
                          labels[2]: [Tag("xx"), Tag("yy"), NoNumber("zz"), Number(5)]})
    cells = list(frame[labels[2]])
    watched = [encoder, frame, *labels, *texts, *cells, *texts_of(cells)]
    return (lambda: encoder.encode(frame)), None, [frame], watched


def encode_look_alike_frame():
    encoder = kodara.Encoder()
    labels = [Label(fresh("aa")), Label(fresh("bb"))]
    values, cells = mixed_table()
    values = values[:, :2]
    frame = DataFrame(columns=labels, shape=values.shape, values=ndarray(values))
    watched = [encoder, frame, values, *labels, *cells[:10], *texts_of(cells[:10])]
    return (lambda: encoder.encode(frame)), None, [values], watched


def encode_float64():
    encoder = fitted_encoder()
    table = np.asfortranarray(np.arange(12.0).reshape(3, 4))
    return (lambda: encoder.encode(table)), None, [table], [encoder, table]


def decode_object_array():
    encoder = fitted_encoder()
    table, cells = mixed_table()
    return (lambda: encoder.decode(table)), None, [table], [encoder, table, *cells, *texts_of(cells)]


def decode_codes():
    encoder = fitted_encoder()
    codes = np.array([[0.0, 1.0], [1.0, np.nan], [5.0, 0.0]])
    return (lambda: encoder.decode(codes)), None, [codes], [encoder, codes]


def decode_frame():
    encoder = fitted_encoder()
    labels = [Label(fresh("ss")), Label(fresh("tt"))]
    frame = pd.DataFrame({labels[0]: [0.0, 1.0, 1.0], labels[1]: [1.0, np.nan, 0.0]})
    return (lambda: encoder.decode(frame)), None, [frame], [encoder, frame, *labels]


def getstate():
    encoder = fitted_encoder()
    return encoder.__getstate__, None, [], [encoder]


def setstate():
    encoder = kodara.Encoder()
    state = pack_state([0, 2], {0: {"aa": 0, "nan": None}, 2: {"bb": 0, "cc": 1}},
                       {0: {0: "aa"}, 2: {0: "bb", 1: "cc"}})
    return (lambda: encoder.__setstate__(state)), None, [], [encoder, state]


def pickle_round_trip():
    encoder = fitted_encoder()
    return (lambda: pickle.loads(pickle.dumps(encoder))), None, [], [encoder]


def unsupported_type(method):
    def scenario():
        encoder = fitted_encoder()
        table = [[fresh("aa"), Tag("bb")]]
        watched = [encoder, table, *table[0], table[0][1].text]
        return (lambda: getattr(encoder, method)(table)), TypeError, [table], watched
    return scenario


def failing_str(method):
    def scenario():
        encoder = fitted_encoder()
        cells = [fresh("aa"), BrokenText(), Tag("cc")]
        table = object_table(cells)
        watched = [encoder, table, *cells]
        return (lambda: getattr(encoder, method)(table)), "fault", [table], watched
    return scenario


def interrupted_by_cell(method, stop, where):
    def scenario():
        encoder = fitted_encoder()
        stopping = Interrupting("bb", stop, where)
        # in a text column for __str__, in a number column for __float__
        texts = [fresh("aa"), stopping if where == "str" else Tag("bb"), Tag("cc")]
        numbers = [Number(1), stopping if where == "float" else Number(2), Number(3)]
        table = object_table(texts, numbers)
        cells = list(dict.fromkeys(texts + numbers))
        watched = [encoder, table, *cells, *texts_of(cells)]
        return (lambda: getattr(encoder, method)(table)), stop, [table], watched
    return scenario


def one_dimensional(method):
    def scenario():
        encoder = fitted_encoder()
        table = np.array([Tag("aa"), fresh("bb")], dtype=object)
        return (lambda: getattr(encoder, method)(table)), "fault", [table], [encoder, table, *table]
    return scenario


def fault_from_called_code():
    encoder = fitted_encoder()
    inner = np.zeros(3)

    def action():
        kodara.Encoder().encode(inner)  # faults inside the outer call

    cell = Calls("aa", action)
    table = object_table([cell, fresh("bb")])
    return (lambda: encoder.encode(table)), "fault", [table, inner], [encoder, table, cell, inner]


def failing_item_access():
    encoder = fitted_encoder()
    values = object_table([fresh("aa"), fresh("bb")])

    def refuse(key):
        raise KeyError(key)

    frame = DataFrame(columns=[Label(fresh("cc"))], shape=(2, 1), values=ndarray(values, on_item=refuse))
    return (lambda: encoder.encode(frame)), "fault", [values], [encoder, frame, values]


def bad_state():
    encoder = fitted_encoder()
    state = pack_state([0], {0: {"a": 0}}, {0: {0: "a"}})[:-9]
    return (lambda: encoder.__setstate__(state)), ValueError, [], [encoder, state]


def state_not_bytes():
    encoder = fitted_encoder()
    state = bytearray(5)
    return (lambda: encoder.__setstate__(state)), TypeError, [], [encoder, state]


def bad_arguments():
    encoder = fitted_encoder()
    table = object_table([fresh("aa")])
    return (lambda: encoder.encode(table, obj=table)), TypeError, [table], [encoder, table]


def refused_calls_inside_encode():
    encoder = fitted_encoder()
    inner_table = object_table([Tag("ii")])
    inner_state = pack_state([], {}, {})

    def action():
        refusals = []
        for call in (lambda: encoder.encode(inner_table), lambda: encoder.decode(inner_table),
                     encoder.__getstate__, lambda: encoder.__setstate__(inner_state)):
            try:
                call()
            except RuntimeError as error:
                refusals.append(str(error))
        assert refusals == ["Already borrowed", "Already mutably borrowed",
                            "Already mutably borrowed", "Already borrowed"]

    cell = Calls("aa", action)
    table = object_table([cell, fresh("bb")])
    watched = [encoder, table, cell, inner_table, inner_table[0, 0], inner_state]
    return (lambda: encoder.encode(table)), None, [table, inner_table], watched


def refused_calls_inside_decode():
    encoder = fitted_encoder()
    inner_table = object_table([Tag("ii")], [fresh("jj")])

    def action():
        try:
            encoder.encode(inner_table)
        except RuntimeError:
            pass
        encoder.decode(inner_table)
        encoder.__getstate__()

    cell = Calls("aa", action)
    table = object_table([cell, fresh("bb")], [fresh("cc"), fresh("dd")])
    watched = [encoder, table, cell, inner_table, *inner_table.flat]
    return (lambda: encoder.decode(table)), None, [table, inner_table], watched


SCENARIOS = {
    "encode-object-array": encode_object_array,
    "encode-frame": encode_frame,
    "encode-look-alike-frame": encode_look_alike_frame,
    "encode-float64": encode_float64,
    "decode-object-array": decode_object_array,
    "decode-codes": decode_codes,
    "decode-frame": decode_frame,
    "getstate": getstate,
    "setstate": setstate,
    "pickle-round-trip": pickle_round_trip,
    "encode-unsupported-type": unsupported_type("encode"),
    "decode-unsupported-type": unsupported_type("decode"),
    "encode-str-raises": failing_str("encode"),
    "decode-str-raises": failing_str("decode"),
    "encode-str-interrupted": interrupted_by_cell("encode", KeyboardInterrupt, "str"),
    "decode-float-interrupted": interrupted_by_cell("decode", KeyboardInterrupt, "float"),
    "encode-float-exits": interrupted_by_cell("encode", SystemExit, "float"),
    "encode-one-dimension": one_dimensional("encode"),
    "decode-one-dimension": one_dimensional("decode"),
    "fault-from-called-code": fault_from_called_code,
    "item-access-raises": failing_item_access,
    "setstate-damaged-bytes": bad_state,
    "setstate-not-bytes": state_not_bytes,
    "argument-error": bad_arguments,
    "refused-inside-encode": refused_calls_inside_encode,
    "refused-inside-decode": refused_calls_inside_decode,
}


def copies(inputs):
    """The control for a scenario: its inputs copied with plain NumPy and pandas, a new
    result of the same size on every call, nothing kept."""
    return lambda: [t.copy() if hasattr(t, "copy") else [list(row) for row in t] for t in inputs]


def blocks_added(call):
    """Blocks the interpreter has allocated after REPEATS calls, beyond those before."""
    blocks = sys.getallocatedblocks()
    for _ in range(REPEATS):
        call()
    gc.collect()
    return sys.getallocatedblocks() - blocks


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_repeated_calls_give_back_every_reference(capfd, scenario):
    call, outcome, inputs, watched = scenario()
    watched = [*watched, kodara.Encoder]
    assert_mortal(watched)
    before_inputs = [snapshot(t) for t in inputs]
    control = copies(inputs)
    for _ in range(WARM_UP):
        run(call, outcome)
        control()
    gc.collect()
    counts = refcounts(watched)
    growth, control_growth = [], []
    for _ in range(WINDOWS):
        growth.append(blocks_added(lambda: run(call, outcome)))
        control_growth.append(blocks_added(control))
    assert refcounts(watched) == counts
    for table, before in zip(inputs, before_inputs):
        assert same_snapshot(before, snapshot(table))
    # An object kept by every call adds REPEATS blocks to every window beyond what the
    # control's windows add in the same loop, so the window of kodara's calls that grew
    # least must stay below most of that. (CPython's own caches can add about half a block
    # a call for a few hundred calls, for example after the first errors with a note.) pandas keeps caches of its own that fill and empty
    # over hundreds of calls, so around pandas objects the counts above decide alone.
    if not any(isinstance(t, pd.DataFrame) for t in inputs):
        excess = min(growth) - statistics.median(control_growth)
        assert excess < REPEATS * 3 // 4, \
            f"blocks added per window of {REPEATS} calls: {growth}; by the control: {control_growth}"
    capfd.readouterr()


def test_the_interpreter_is_a_release_build():
    # So the reference checks above count per object; see the module's docstring.
    assert not hasattr(sys, "gettotalrefcount")


# --- bounded memory ------------------------------------------------------------------------

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def growth_by_round(round_trip, warm_up=6, rounds=24):
    """MB of resident memory grown since the warm-up, after each of the rounds."""
    for _ in range(warm_up):
        round_trip()
    settled = resident_bytes()
    grown = []
    for _ in range(rounds):
        round_trip()
        grown.append((resident_bytes() - settled) / 2**20)
    return grown


def rise_per_round(grown, lag=4):
    """MB by which memory rises per round, from the median rise over `lag` rounds: a leak
    raises every stretch of rounds alike, while a block the allocator keeps once (it may
    keep one of a round's size now and then) raises only the few stretches across it."""
    return statistics.median(later - earlier for earlier, later in zip(grown, grown[lag:])) / lag


def test_resident_memory_stops_growing():
    rows = 100_000
    words = np.array([fresh(f"word {i}") for i in range(5000)], dtype=object)
    table = np.empty((rows, 4), dtype=object)
    table[:, 0] = words[np.arange(rows) % 4999]
    table[:, 1] = words[(np.arange(rows) * 7) % 5000]
    table[:, 2] = np.arange(rows, dtype=np.float64)
    table[:, 3] = words[np.arange(rows) % 3]
    frame = pd.DataFrame(table[:, :2], columns=["a", "b"])
    encoder = kodara.Encoder()

    def round_trip():
        codes, _ = encoder.encode(table)
        decoded = encoder.decode(codes)
        assert decoded[rows - 1, 0] == table[rows - 1, 0]
        copy = pickle.loads(pickle.dumps(encoder))
        assert copy.decode(codes[:1])[0, 1] == table[0, 1]
        frame_codes, _ = copy.encode(frame)
        decoded_frame = copy.decode(frame_codes)
        assert decoded_frame.iloc[-1, 1] == frame.iloc[-1, 1]
        return [codes, decoded, frame_codes, decoded_frame]

    def plain_round_trip():
        """The same results without kodara: codes from pandas' factorize, texts taken from new
        copies of the distinct texts, which also go through pickle."""
        codes, decoded = np.empty(table.shape), np.empty(table.shape, dtype=object)
        distinct = {}
        for c in range(table.shape[1]):
            if c == 2:
                codes[:, c] = decoded[:, c] = table[:, c]
                continue
            codes[:, c], distinct[c] = pd.factorize(table[:, c], sort=True)
            texts = np.array([fresh(t) for t in distinct[c]], dtype=object)
            decoded[:, c] = texts[codes[:, c].astype(np.intp)]
        assert decoded[rows - 1, 0] == table[rows - 1, 0]
        copy = pickle.loads(pickle.dumps(distinct))
        assert copy[1][int(codes[0, 1])] == table[0, 1]
        found = {n: pd.factorize(frame[n], sort=True) for n in frame.columns}
        frame_codes = pd.DataFrame({n: positions.astype(np.float64) for n, (positions, _) in found.items()})  # noqa: F841 (made, as encode's are, to be dropped)
        decoded_frame = pd.DataFrame({n: np.array([fresh(t) for t in texts], dtype=object)[positions]
                                      for n, (positions, texts) in found.items()})
        assert decoded_frame.iloc[-1, 1] == frame.iloc[-1, 1]

    smallest_mb = min(np.asarray(result).nbytes for result in round_trip()) / 2**20
    plain = growth_by_round(plain_round_trip)
    grown = growth_by_round(round_trip)
    shown = (f"MB grown since the warm-up, round by round: {' '.join(f'{g:.1f}' for g in grown)}; "
             f"without kodara: {' '.join(f'{g:.1f}' for g in plain)}")
    # A round that kept any one of its results, or a text per cell, would rise by that much
    # in every round, beyond what the same loop without kodara rises. Memory that the loop
    # without kodara gives back to the system (it may, round after round, under the address
    # sanitizer's allocator) is no allowance kodara's loop must match.
    assert rise_per_round(grown) - max(rise_per_round(plain), 0.0) < smallest_mb / 2, shown
