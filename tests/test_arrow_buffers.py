"""Arrow-held texts are read safely whatever Python code or a file does to their buffers.

pyarrow's buffers are writable from Python (through NumPy), and Python code runs while encode
reads a frame: a cell's str() in an earlier column, a signal handler every few thousand rows.
A file read without checks may hold offsets that point past its data. None of it may make
encode read outside a column's own buffers (the sanitized build reports such a read; the
release build crashes or learns bytes of another column): a text that lies outside its
buffers ends the call with a ValueError that names the column, and pyarrow's own validation
error passes through unchanged.

Each case runs in a process of its own (this file, run as a script with the case's name), so
that a crash is that case's failure rather than the end of the test run."""

import resource
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import kodara
import kodara_tools

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pyarrow.feather")

HANG = 600  # seconds after which a case's process counts as hung
SECRET = "password=hunter2"


def arrow_column(texts, arrow_type):
    return pd.Series(texts, dtype=pd.ArrowDtype(arrow_type))


def chunk_of(series):
    return series.array.__arrow_array__().chunk(0)


def writable(buffer, dtype):
    """A NumPy view of a pyarrow buffer through which it is rewritten in place."""
    view = np.frombuffer(buffer, dtype=dtype)
    assert view.flags.writeable, "the buffer is not writable: the case would test nothing"
    return view


class Hook:
    """A cell whose str() runs `action` first: Python code between the check and the read."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "hooked"


LONG = ["a text of more than twelve bytes", "another text longer than the inline twelve"]


# Each maker gives a column and the rewrite of the buffers that a frame holding it keeps
# (a frame need not keep the column's own arrays).


def offsets_rewritten(arrow_type, offset_type, value, at=-1, texts=("Rome", "Oslo", "Lima")):
    def make():
        def rewrite(held):
            offsets = writable(chunk_of(held).buffers()[1], offset_type)
            return lambda: offsets.__setitem__(at, value)
        return arrow_column(list(texts), arrow_type), rewrite
    return make


def views_rewritten(field, value):
    """Field 0 (length), 2 (buffer index) or 3 (offset) of the first view, a long text's."""
    def make():
        def rewrite(held):
            views = writable(chunk_of(held).buffers()[1], np.int32)
            return lambda: views.__setitem__(field, value)
        return arrow_column(LONG, pa.string_view()), rewrite
    return make


def dictionary_rewritten(part, value):
    def make():
        def rewrite(held):
            chunk = chunk_of(held)
            target = writable(chunk.buffers()[1] if part == "indices" else chunk.dictionary.buffers()[1], np.int32)
            return lambda: target.__setitem__(-1, value)
        return arrow_column(["Rome", "Oslo", "Rome", "Lima"], pa.dictionary(pa.int32(), pa.string())), rewrite
    return make


def str_dtype_rewritten(value):
    def make():
        column = pd.Series(["Rome", "Oslo", "Lima"], dtype="str")
        if not isinstance(column.dtype, pd.StringDtype) or column.dtype.storage != "pyarrow":
            column = pd.Series(["Rome", "Oslo", "Lima"], dtype="string[pyarrow]")

        def rewrite(held):
            chunk = chunk_of(held)
            offsets = writable(chunk.buffers()[1], np.int64 if chunk.type == pa.large_string() else np.int32)
            return lambda: offsets.__setitem__(-1, value)
        return column, rewrite
    return make


VIEW_BUFFER = "an Arrow text view names a data buffer the array does not have"
VIEW_OUTSIDE = "an Arrow text view points outside its data buffer"

# What an earlier column's cell does to the Arrow column (column 1) before it is read, and the
# words of the ValueError that ends the call.
REWRITES = {
    "string: last offset 2**28 past the data": (offsets_rewritten(pa.string(), np.int32, 1 << 28),
                                                "Arrow text offsets point outside their data"),
    "string: an offset before its start": (offsets_rewritten(pa.string(), np.int32, 9, at=1),
                                           "Arrow text offsets point outside their data"),
    "string: a negative offset": (offsets_rewritten(pa.string(), np.int32, -1 << 30, at=0),
                                  "Arrow text offsets point outside their data"),
    "large_string: offset near 2**63": (offsets_rewritten(pa.large_string(), np.int64, 2**63 - 2, at=2),
                                        "Arrow text offsets point outside their data"),
    "str dtype: last offset past the data": (str_dtype_rewritten(1 << 28),
                                             "Arrow text offsets point outside their data"),
    "string_view: buffer index": (views_rewritten(2, 7), VIEW_BUFFER),
    "string_view: negative buffer index": (views_rewritten(2, -1), VIEW_BUFFER),
    "string_view: offset past its buffer": (views_rewritten(3, 1 << 30), VIEW_OUTSIDE),
    "string_view: length past its buffer": (views_rewritten(0, 1 << 30), VIEW_OUTSIDE),
    "string_view: negative length": (views_rewritten(0, -5), "an Arrow text view has a negative length"),
    "dictionary: its texts' offsets": (dictionary_rewritten("dictionary", 1 << 28),
                                       "Arrow text offsets point outside their data"),
    "dictionary: an index": (dictionary_rewritten("indices", 1 << 20),
                             "an Arrow dictionary index names no text of its dictionary"),
}


def case_rewritten(name):
    make, words = REWRITES[name]
    column, rewrite = make()
    actions = []
    hooked = np.full(len(column), "cell", dtype=object)
    hooked[-1] = Hook(lambda: actions[0]())
    frame = pd.DataFrame({"hook": hooked, "city": column})
    actions.append(rewrite(frame["city"]))
    encoder = kodara.Encoder()
    try:
        encoder.encode(frame)
    except ValueError as error:
        assert str(error) == f"column 1: {words}", str(error)
    else:
        raise AssertionError("encode read the rewritten column without a word")
    # the encoder still works
    codes, positions = encoder.encode(pd.DataFrame({"s": ["b", "a"]}))
    assert positions == [0] and codes["s"].tolist() == [1.0, 0.0]


def case_rewritten_by_signal_handler(_name):
    """SIGALRM's handler rewrites offsets of the column being read, every few milliseconds,
    until encode ends: each call completes or ends in the column's ValueError."""
    rows = 1 << 19
    texts = [f"t{i % 1000}" for i in range(rows)]
    seen = set()
    rng = np.random.default_rng(7)
    for _ in range(4):
        column = arrow_column(texts, pa.string())
        offsets = writable(chunk_of(column).buffers()[1], np.int32)

        def rewrite(signum, frame):
            offsets[rng.integers(1, rows)] = rng.choice([1 << 28, -7, 3])

        previous = signal.signal(signal.SIGALRM, rewrite)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            kodara.Encoder().encode(pd.DataFrame({"city": column}))
            seen.add("completed")
        except ValueError as error:
            assert str(error).startswith("column 0: Arrow text offsets"), str(error)
            seen.add("refused")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
    print(sorted(seen))


def feather_with_offsets(path, end):
    """A Feather file of a `city` and a `secret` column, whose `city` ends at byte `end` of
    its data (15 bytes long) instead: offsets that point past the data, as a file can hold."""
    frame = pd.DataFrame({"city": ["Rome", "Oslo!", "Lima__"], "secret": [SECRET, "token=abc123", "pin=0000"]})
    frame.to_feather(path, compression="uncompressed")
    data = bytearray(path.read_bytes())
    table = pa.feather.read_table(path)
    width = 8 if table.schema.field("city").type == pa.large_string() else 4
    offsets = np.array([0, 4, 9, 15], dtype=f"<i{width}").tobytes()
    assert data.count(offsets) == 1
    at = data.find(offsets)
    if end == "into the next column":
        end = data.find(SECRET.encode()) - data.find(b"RomeOslo!Lima__") + len(SECRET)
    if isinstance(end, tuple):  # (place, value): an offset inside the column
        place, value = end
    else:
        place, value = 3, end
    data[at + width * place:at + width * (place + 1)] = np.array([value], dtype=f"<i{width}").tobytes()
    path.write_bytes(data)
    return pd.read_feather(path)


FILES = {
    "last offset 3,000 past the data": (3015, "pyarrow"),
    "last offset 2**28 past the data": (15 + (1 << 28), "pyarrow"),
    "last offset inside the next column": ("into the next column", "pyarrow"),
    "an inner offset past the data": ((2, 1 << 20), "column 0: Arrow text offsets point outside their data"),
}


def case_file(name):
    import pathlib
    import tempfile
    end, refusal = FILES[name]
    with tempfile.TemporaryDirectory() as folder:
        frame = feather_with_offsets(pathlib.Path(folder) / "table.feather", end)
        encoder = kodara.Encoder()
        try:
            encoder.encode(frame)
        except ValueError as error:
            if refusal == "pyarrow":
                assert type(error).__module__.startswith("pyarrow"), repr(error)
            else:
                assert str(error) == refusal, str(error)
            assert "hunter2" not in str(error)
        else:
            raise AssertionError(f"encode learned {kodara_tools.learned_maps(encoder)}")
        assert "hunter2".encode() not in encoder.__getstate__()


def case_chunked_dictionaries(_name):
    """Many chunks, each with a dictionary of its own far larger than its rows: encode costs
    what the rows name, not what the dictionaries hold."""
    entries, chunks = 50_000, 200
    texts = pa.array([f"text {i:06d}" for i in range(entries + chunks)])
    pieces = [pa.DictionaryArray.from_arrays(pa.array([i % 3, 7, None], pa.int32()), texts.slice(i, entries))
              for i in range(chunks)]
    column = pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(pieces)))
    objects = pd.Series(column.to_numpy(), dtype=object)
    reference = kodara.Encoder()
    want = reference.encode(pd.DataFrame({"d": objects}))[0]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    encoder = kodara.Encoder()
    codes, positions = encoder.encode(pd.DataFrame({"d": column}))
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert positions == [0]
    assert codes.to_numpy().view(np.uint64).tolist() == want.to_numpy().view(np.uint64).tolist()
    assert kodara_tools.learned_maps(encoder) == kodara_tools.learned_maps(reference)
    # the dictionaries hold 10,000,000 texts; the rows name 600 of them
    assert grown < 64, f"peak memory grew by {grown:.0f} MB"


CASES = {
    **{f"rewritten: {name}": case_rewritten for name in REWRITES},
    "rewritten by a signal handler": case_rewritten_by_signal_handler,
    **{f"file: {name}": case_file for name in FILES},
    "chunked dictionaries": case_chunked_dictionaries,
}


@pytest.mark.parametrize("case", CASES)
def test_buffers_read_within_bounds(case):
    done = subprocess.run([sys.executable, __file__, case], capture_output=True, text=True, timeout=HANG)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"


if __name__ == "__main__":
    name = sys.argv[1]
    CASES[name](name.split(": ", 1)[-1])
