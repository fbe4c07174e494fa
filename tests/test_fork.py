"""fork: once encode has started the worker pool, a forked child (made directly, by cell
code in the middle of an encode, or by a multiprocessing pool) encodes and decodes with
the right results, in bounded time."""

import multiprocessing
import os
import signal
import threading
import time
import traceback
import warnings

import numpy as np
import pandas as pd
import pytest

import kodara
from encode_support import summary

TIMEOUT = 30


def thread_count():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count in /proc/self/status")


def text_table(rows, seed):
    words = np.array([f"w{i:05}" for i in range(3000)], dtype=object)
    picks = np.random.default_rng(seed).integers(0, len(words), size=(rows, 3))
    table = np.empty((rows, 4), dtype=object)
    table[:, :3] = words[picks]
    table[:, 3] = np.arange(rows) * 0.25
    return table


TABLES = [
    text_table(40_000, 1),
    text_table(5_000, 2),
    pd.DataFrame({"city": ["oo", "ll", "nan", "oo"], "n": [1.0, 2.0, 3.0, 4.0]}),
    np.arange(6.0).reshape(2, 3),
]


def encoded_and_decoded(table):
    """encode, then decode of its codes, with a new encoder."""
    encoder = kodara.Encoder()
    codes, columns = encoder.encode(table)
    return summary((codes, columns, encoder.decode(codes)))


@pytest.fixture(scope="module")
def expected():
    return [encoded_and_decoded(t) for t in TABLES]


@pytest.fixture
def started_pool():
    """The worker pool running: a large text table has been encoded on it."""
    kodara.Encoder().encode(TABLES[0])
    if len(os.sched_getaffinity(0)) > 1:
        assert thread_count() > 1, "no worker thread after an encode"


def forked(child):
    """Forks; the child runs child() and reports through a pipe."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # Threads of the pool at work, or of other libraries, may exist.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        report_from_child(child, read_end, write_end)
    os.close(write_end)
    return pid, read_end


def report_from_child(child, read_end, write_end):
    """Runs in the child and never returns: writes "ok" or what went wrong, then exits."""
    code = 1
    try:
        os.close(read_end)
        message = "ok"
        try:
            child()
        except BaseException:  # noqa: B036 - everything is reported to the parent
            message = traceback.format_exc()
        os.write(write_end, message.encode())
        code = 0
    finally:
        os._exit(code)


def child_report(pid, read_end):
    """What the child reported; a child still running after TIMEOUT is killed and fails."""
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail(f"the forked child did not finish within {TIMEOUT} s")
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0
        with os.fdopen(read_end, "rb") as pipe:
            return pipe.read().decode()
    finally:
        try:
            os.close(read_end)
        except OSError:
            pass


def check_every_table(expected, encoder=None, learned=None):
    for table, want in zip(TABLES, expected):
        assert encoded_and_decoded(table) == want
    if encoder is not None:
        assert summary(encoder.__getstate__()) == learned


def test_forked_child_encodes(started_pool, expected):
    encoder = kodara.Encoder()
    encoder.encode(TABLES[1])
    learned = summary(encoder.__getstate__())
    threads = thread_count()
    pid, pipe = forked(lambda: check_every_table(expected, encoder, learned))
    assert child_report(pid, pipe) == "ok"
    if len(os.sched_getaffinity(0)) > 1:
        # With no pass running, the pool's workers end before the fork, so that the
        # child has no record of threads it does not have (threads of other libraries,
        # such as OpenMP's, may remain).
        assert thread_count() < threads, "the pool's workers were still there at the fork"
    check_every_table(expected)  # and the parent still does


class ForksWhenRead:
    """A cell whose __str__ forks: the child checks the tables while its copy of the
    encode that read this cell never finishes; the parent's encode goes on."""

    def __init__(self, expected, forks):
        self.expected = expected
        self.forks = forks

    def __str__(self):
        self.forks.append(forked(lambda: check_every_table(self.expected)))
        return "zz"


def test_child_forked_during_an_encode_encodes(started_pool, expected):
    # The cell sits in the last column, so the pool is fitting the earlier ones meanwhile.
    table = text_table(40_000, 3)
    forks = []
    table[20_000, 3] = ForksWhenRead(expected, forks)
    codes, columns = kodara.Encoder().encode(table)
    assert columns == [0, 1, 2, 3]
    assert len(forks) == 1
    assert child_report(*forks[0]) == "ok"


def test_children_forked_while_another_thread_encodes(started_pool, expected):
    # The pool is kept as it is for these forks: each child must still encode.
    table = text_table(100_000, 4)
    stop = threading.Event()

    def encode_until_stopped():
        while not stop.is_set():
            kodara.Encoder().encode(table)

    encoding = threading.Thread(target=encode_until_stopped)
    encoding.start()
    try:
        reports = []
        for _ in range(8):
            time.sleep(0.02)
            reports.append(child_report(*forked(lambda: check_every_table(expected))))
    finally:
        stop.set()
        encoding.join()
    assert reports == ["ok"] * 8


def encode_in_worker(table):
    return encoded_and_decoded(table)


LEARNED = kodara.Encoder()


def decode_with_inherited(codes):
    return summary(LEARNED.decode(codes))


def test_fork_pool_maps_encode(started_pool, expected):
    learned_codes = LEARNED.encode(TABLES[1])[0]
    codes = [learned_codes[i:i + 100] for i in range(0, 500, 100)]
    context = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        # Starting the pool's processes forks a process that has the worker threads.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pool = context.Pool(2)
        try:
            encoded = pool.map_async(encode_in_worker, TABLES).get(TIMEOUT)
            decoded = pool.map_async(decode_with_inherited, codes).get(TIMEOUT)
        except multiprocessing.TimeoutError:
            pytest.fail(f"the pool did not answer within {TIMEOUT} s")
        finally:
            pool.terminate()
            pool.join()
    assert encoded == expected
    assert decoded == [summary(LEARNED.decode(c)) for c in codes]
