"""kodara_tools.dask: encoders fitted on Dask DataFrames equal the single-machine encode of
the concatenated partitions, bit for bit, however the rows are split into partitions.

Property tests draw frames with mixed object columns (numbers above and below the first
text, markers, non-ASCII texts, None) and partitionings with empty and all-missing
partitions; most run on the synchronous scheduler, some on a real LocalCluster of two
worker processes, where the encoder travels pickled.
"""

import math
import os
import warnings

# The Debian dask has the legacy DataFrame only, and says so once, at import.
warnings.filterwarnings("ignore", category=FutureWarning, message="Dask dataframe query planning is disabled")

import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import kodara  # noqa: E402
import kodara_tools  # noqa: E402
from kodara_tools import dask as kd  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Dask dataframe query planning is disabled:FutureWarning")

MARKERS = ["nan", "NaN", "<NA>"]


@pytest.fixture(scope="module", autouse=True)
def object_columns_stay_objects():
    """Newer Dask turns object columns of str into pyarrow strings, which would hide the
    mixed columns; the conversion has a test of its own."""
    with dask.config.set({"dataframe.convert-string": False}):
        yield


@pytest.fixture(scope="module")
def client():
    """Two worker processes; ``with client.as_current()`` sends dask's computations there."""
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster, set_as_default=False) as client:
        with client.as_current():
            assert dask.delayed(os.getpid)().compute() != os.getpid()
        yield client


# --- frames, partitions and the single-machine reference ----------------------------------

def split(frame, cuts):
    """The frame as consecutive partitions ending at the rows ``cuts`` (empty ones included)."""
    bounds = [0, *sorted(cuts), len(frame)]
    return [frame.iloc[start:stop] for start, stop in zip(bounds, bounds[1:])]


def dask_frame(parts):
    return dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)


def bits(frame):
    return np.ascontiguousarray(frame.to_numpy(dtype=np.float64)).view(np.uint64)


def assert_exact(ddf, split_every=None, whole=None):
    """fit and encode of ``ddf`` against encode of ``whole``, its partitions' cells one after
    another (by default ``ddf.compute()``)."""
    whole = ddf.compute() if whole is None else whole
    reference = kodara.Encoder()
    want, want_positions = reference.encode(whole)
    want_maps = kodara_tools.learned_maps(reference)

    fitted = kd.fit(ddf, split_every=split_every)
    assert kodara_tools.learned_maps(fitted) == want_maps  # a map per text column, empty ones too

    codes, positions, encoder = kd.encode(ddf, split_every=split_every)
    assert positions == want_positions
    assert kodara_tools.learned_maps(encoder) == want_maps
    got = codes.compute()
    assert list(got.columns) == list(want.columns)
    assert (got.dtypes == np.float64).all()
    assert got.index.equals(whole.index)
    assert bits(got).tolist() == bits(want).tolist()
    return encoder, want_maps


TEXTS = st.one_of(
    st.text(alphabet=st.sampled_from("ab Zé中😀"), max_size=3),
    st.sampled_from(MARKERS + ["", "None", "1", "1.0", "True", "nan "]),
)
NUMBERS = st.one_of(
    st.sampled_from([1.0, 2.5, 1e-7, 1e20, -0.0, 0.0, math.nan, math.inf, np.float64(1.0), np.int64(2), np.float32(0.1)]),
    st.integers(-2, 2),
    st.booleans(),
)
CELLS = st.one_of(TEXTS, NUMBERS, st.none())


@st.composite
def frames(draw, max_rows=10):
    """A frame of object columns (mixed, numbers then mixed, texts only), pandas string
    columns and number columns, and where to cut it into partitions."""
    rows = draw(st.integers(0, max_rows))
    width = draw(st.integers(1, 4))
    columns = []
    for _ in range(width):
        kind = draw(st.sampled_from(["mixed", "numbers first", "numbers first", "texts", "string", "float", "int"]))
        if kind == "mixed":
            column = pd.Series(draw(st.lists(CELLS, min_size=rows, max_size=rows)), dtype=object)
        elif kind == "numbers first":
            head = draw(st.integers(0, rows))
            cells = draw(st.lists(NUMBERS, min_size=head, max_size=head))
            cells += draw(st.lists(CELLS, min_size=rows - head, max_size=rows - head))
            column = pd.Series(cells, dtype=object)
        elif kind == "texts":
            column = pd.Series(draw(st.lists(TEXTS | st.none(), min_size=rows, max_size=rows)), dtype=object)
        elif kind == "string":
            column = pd.Series(draw(st.lists(TEXTS | st.none(), min_size=rows, max_size=rows)), dtype="string")
        elif kind == "float":
            column = pd.Series(draw(st.lists(st.floats(), min_size=rows, max_size=rows)), dtype=np.float64)
        else:
            column = pd.Series(draw(st.lists(st.integers(-5, 5), min_size=rows, max_size=rows)), dtype=np.int64)
        columns.append(column)
    labels = list(range(width)) if draw(st.booleans()) else [f"c{j}" for j in range(width)]
    frame = pd.concat(columns, axis=1, keys=labels)
    cuts = draw(st.lists(st.integers(0, rows), max_size=5))
    return frame, cuts


# --- exactness ----------------------------------------------------------------------------

@settings(max_examples=150)
@given(frames(), st.sampled_from([2, 3, 8]))
def test_fit_and_encode_equal_the_single_machine_encode(case, split_every):
    frame, cuts = case
    with dask.config.set(scheduler="synchronous"):
        # the frame cut, not ddf.compute(): pandas' concatenation of the partitions writes None
        # for the NaN of a partition whose object cells are all missing
        assert_exact(dask_frame(split(frame, cuts)), split_every=split_every, whole=frame)


@settings(max_examples=12)
@given(frames())
def test_fit_and_encode_equal_the_single_machine_encode_on_a_cluster(client, case):
    frame, cuts = case
    with client.as_current():
        assert_exact(dask_frame(split(frame, cuts)), whole=frame)


def obj(*cells):
    return pd.Series(cells, dtype=object)


def test_a_partition_of_missing_cells_reads_as_its_cells():
    """The partitions' cells count, not what pandas' concatenation makes of them: it turns
    the NaN of a partition whose object cells are all missing into None (the text "None")."""
    frame = pd.DataFrame({"x": obj(None, None), "y": obj("", math.nan)})
    ddf = dask_frame(split(frame, [1]))
    with dask.config.set(scheduler="synchronous"):
        encoder, maps = assert_exact(ddf, whole=frame)
    assert maps == {0: ["None"], 1: [""]}


# Each case is a column (or frame) and its partitions' lengths; comments say what goes wrong
# when a partition is read as if it stood alone.
CASES = {
    # above the first text 1.0 is "1", below it "1.0": the text is in a later partition
    "numbers before a later partition's text": (obj(1.0, 2.0, "a", 1.0), [2, 2]),
    # ... and in an earlier one: the second partition's numbers are str()'d
    "numbers after an earlier partition's text": (obj("a", 1.0, 1.0, 2.5), [1, 3]),
    "partition starting with numbers after text": (obj(1.0, "a", 1.0, "b", 1e-7), [2, 3]),
    "a partition of numbers only between texts": (obj("a", 1.0, True, np.int64(3), "b"), [1, 3, 1]),
    "NaN above and below the first text": (obj(math.nan, "a", math.nan, 1.0), [1, 1, 2]),
    "bools and ints stay apart from floats": (obj(True, 1, 1.0, "x", True, 1, 1.0), [3, 4]),
    "empty partitions everywhere": (obj(1.0, "a", 2.0), [0, 0, 1, 0, 2, 0]),
    "an all-missing partition": (obj("a", None, math.nan, "nan", "b"), [1, 3, 1]),
    "text in one middle partition only": (obj(1.0, 2.0, 3.0, "t", 4.0, 5.0), [3, 1, 2]),
    "markers only": (obj("nan", "NaN", "<NA>", math.nan), [2, 2]),
    "numbers only in an object column": (obj(1.0, 2, True, math.nan), [1, 3]),
    "non-ASCII, empty and NUL texts": (obj("é", "", "😀", "a\x00b", "中", "Z"), [2, 2, 2]),
    "None is a text": (obj(None, 1.0, None), [1, 2]),
}


@pytest.mark.parametrize("column, sizes", CASES.values(), ids=CASES.keys())
def test_partitions_that_depend_on_earlier_ones(column, sizes):
    frame = pd.DataFrame({"x": column, "n": np.arange(len(column), dtype=np.float64)})
    cuts = np.cumsum(sizes)[:-1].tolist()
    with dask.config.set(scheduler="synchronous"):
        assert_exact(dask_frame(split(frame, cuts)))


# Partitions of a column of objects that come as NumPy numbers: below the column's first
# text they are written as the Python numbers of the whole frame's object column.
NUMBER_PARTITIONS = {
    "text, then floats": [obj("a", 1.0), np.array([1e16, 2.0, -0.0, 1e-05])],
    "text, then wide ints": [obj("b"), np.array([2**62 + 1, 3, -7], dtype=np.int64)],
    "numbers, text, then bools and float32": [obj(1.0, 2), obj("a"), np.array([True, False]),
                                              np.array([0.1, 2.0], dtype=np.float32)],
}


@pytest.mark.parametrize("parts", NUMBER_PARTITIONS.values(), ids=NUMBER_PARTITIONS.keys())
def test_partitions_of_numbers_after_the_first_text(parts):
    frames, start = [], 0
    for part in parts:
        frames.append(pd.DataFrame({"x": part}, index=range(start, start + len(part))))
        start += len(part)
    with dask.config.set(scheduler="synchronous"):
        assert_exact(dask_frame(frames))


def datetime_and_text():
    return pd.DataFrame({"when": pd.to_datetime(["2024-01-01", None, "2024-03-01", "2024-01-01"]),
                         "x": obj(1.0, "a", 2.0, 1.0), "n": [1, 2, 3, 4]})


# Frames that encode reads through ``values``, whose cells pandas makes into other objects.
READ_THROUGH_VALUES = {
    "dates beside text": datetime_and_text(),
    "dates alone": pd.DataFrame({"when": pd.to_datetime(["2024-01-01", None, "2024-03-01"])}),
    # values is complex: every cell a NumPy complex, which float() takes (warning) as its real part
    "complex beside numbers": pd.DataFrame({"z": [1 + 2j, 3j, 1.0], "n": [1.0, 2.0, 1.0]}),
    "nullable integers": pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64"), "x": obj("a", 1.0, "b")}),
    "categorical": pd.DataFrame({"c": pd.Categorical(["b", "a", "b"]), "x": obj(1.0, "a", 2.0)}),
    "float16": pd.DataFrame({"h": np.array([1.0, 2.0, 1.5], dtype=np.float16), "x": obj(1.0, "a", 1.0)}),
}


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("frame", READ_THROUGH_VALUES.values(), ids=READ_THROUGH_VALUES.keys())
@pytest.mark.parametrize("sizes", [[1, 2], [2, 1], [1, 1, 1]], ids=str)
def test_frames_read_through_values(frame, sizes):
    cuts = np.cumsum(sizes)[:-1].tolist()
    frame = frame.iloc[:sum(sizes)]
    with dask.config.set(scheduler="synchronous"):
        assert_exact(dask_frame(split(frame, cuts)))


def test_pandas_str_columns():
    # pandas 3's default for text: missing cells are NaN, read as "nan"
    column = pd.Series(["b", None, "a", "é"], dtype=pd.StringDtype("python", na_value=np.nan))
    frame = pd.DataFrame({"s": column, "n": [1.0, 2.0, 3.0, 4.0]})
    with dask.config.set(scheduler="synchronous"):
        assert_exact(dask_frame(split(frame, [1, 3])))


def test_pyarrow_strings_as_newer_dask_makes_them():
    pytest.importorskip("pyarrow")
    frame = pd.DataFrame({"s": ["b", "a", None, "c"], "n": [1.0, 2.0, 3.0, 4.0]})
    with dask.config.set({"dataframe.convert-string": True, "scheduler": "synchronous"}):
        ddf = dd.from_pandas(frame, npartitions=2)
        assert isinstance(ddf.dtypes["s"], pd.StringDtype)
        encoder, maps = assert_exact(ddf)
    assert maps == {0: ["a", "b", "c"]}


@pytest.mark.parametrize("layout", ["texts first", "numbers between", "wide with few texts"])
def test_text_columns_anywhere(layout):
    """Where the text columns stand decides how the fitted maps are put together."""
    rng = np.random.default_rng(7)
    texts = obj(*[f"t{n}" for n in rng.integers(0, 50, size=60)])
    few = obj(*(["x", "y"] * 30))
    numbers = pd.Series(rng.standard_normal(60))
    columns = {"texts first": [texts, few, numbers],
               "numbers between": [numbers, texts, numbers, numbers, few],
               "wide with few texts": [numbers] * 12 + [few] + [numbers] * 3 + [texts]}[layout]
    frame = pd.DataFrame({f"c{j}": column for j, column in enumerate(columns)})
    with dask.config.set(scheduler="synchronous"):
        assert_exact(dask_frame(split(frame, [7, 30, 30, 59])))


def test_no_partition_has_rows():
    frame = pd.DataFrame({"x": obj(), "n": pd.Series([], dtype=np.float64)})
    with dask.config.set(scheduler="synchronous"):
        encoder, maps = assert_exact(dask_frame(split(frame, [0, 0])))
    assert maps == {}


# --- memory: the reduction holds distinct texts, never rows --------------------------------

def graph_of(collection):
    graph = dict(collection.__dask_graph__())
    return graph, {key: set(dask.core.get_dependencies(graph, key)) for key in graph}


def kind(key):
    """The function name that a delayed call's key starts with."""
    name = key[0] if isinstance(key, tuple) else key
    return name.rsplit("-", 1)[0]


def test_partitions_only_feed_their_own_summary():
    """Each partition goes to one summary task and to nothing else, and the merge steps
    take summaries only: no step keeps a partition waiting for a global result."""
    frame = pd.DataFrame({"x": obj(*[f"t{n % 3}" for n in range(200)]), "n": np.arange(200.0)})
    ddf = dask_frame(split(frame, list(range(20, 200, 20))))
    graph, dependencies = graph_of(kd._fit_graph(ddf, split_every=3))
    kinds = {key: kind(key) for key in graph}
    summaries = [key for key, kind in kinds.items() if kind == "_summarize"]
    combines = [key for key, kind in kinds.items() if kind == "_combine"]
    assert len(summaries) == ddf.npartitions and len(combines) >= 3
    partitions = set()
    for key in summaries:
        (partition,) = dependencies[key]
        partitions.add(partition)
    assert len(partitions) == ddf.npartitions
    for partition in partitions:
        assert [key for key, needs in dependencies.items() if partition in needs] == \
            [key for key in summaries if partition in dependencies[key]]
    for key in combines:
        assert dependencies[key] and all(kinds[need] in ("_summarize", "_combine") for need in dependencies[key])


class Results(dask.callbacks.Callback):
    def __init__(self):
        super().__init__()
        self.results = {}

    def _posttask(self, key, result, dsk, state, worker_id):
        self.results[key] = result


def test_summaries_hold_distinct_texts_of_text_columns_only():
    rows = 5_000
    frame = pd.DataFrame({"n": np.arange(float(rows)), "x": obj(*[("a", "b", 1.0)[n % 3] for n in range(rows)]),
                          "i": np.arange(rows), "b": np.arange(rows) % 2 == 0})
    ddf = dask_frame(split(frame, [1_000, 2_500, 4_000]))
    with dask.config.set(scheduler="synchronous"), Results() as seen:
        kd.fit(ddf, split_every=2)
    summaries = [result for key, result in seen.results.items()
                 if kind(key) in ("_summarize", "_combine")]
    assert len(summaries) == 4 + 3
    for summary in summaries:
        assert set(summary.columns) == {1}  # the number columns cost nothing
        has_text, a, b = summary.columns[1]
        assert has_text and set(a) <= {"a", "b", "1.0"} and set(b) <= {"a", "b", "1.0"}


# --- encode reads each partition once --------------------------------------------------------

def test_encode_reads_each_partition_once():
    """The fit keeps each partition's own codes, and the codes are made from those."""
    reads = []

    def read(number):
        reads.append(number)
        return pd.DataFrame({"x": obj(1.0, f"t{number}", "a"), "n": [1.0, 2.0, 3.0]}).set_axis(
            range(3 * number, 3 * number + 3))

    parts = [dask.delayed(read, pure=False)(number) for number in range(4)]
    ddf = dd.from_delayed(parts, meta=read(0).iloc[:0], verify_meta=False)
    reads.clear()
    with dask.config.set(scheduler="synchronous"):
        codes, _, _ = kd.encode(ddf)
        got = codes.compute()
    assert sorted(reads) == [0, 1, 2, 3]
    # "1" above the first text, "1.0" below it, then "a" and the t's
    assert got["x"].tolist() == [0.0, 3.0, 2.0, 1.0, 4.0, 2.0, 1.0, 5.0, 2.0, 1.0, 6.0, 2.0]
    assert got.index.tolist() == list(range(12))


def test_texts_cross_processes_packed(client):
    """Summaries, kept codes and learned texts pickle their texts packed into one str,
    split at NUL characters: a text that holds one must still arrive whole."""
    frame = pd.DataFrame({"x": obj("a\x00b", "", "a", 1.0, "\x00", "é", "a\x00b", "b")})
    with client.as_current():
        encoder, maps = assert_exact(dask_frame(split(frame, [2, 5])))
    assert maps == {0: ["", "\x00", "1.0", "a", "a\x00b", "b", "é"]}


# --- transform and decode, partition by partition, on the cluster --------------------------

@pytest.fixture(scope="module")
def fitted(client):
    """A frame of text columns in 5 partitions, its Dask frame, and an encoder fitted on it."""
    rng = np.random.default_rng(3)
    rows = 400
    frame = pd.DataFrame({
        "city": obj(*rng.choice(["Oslo", "Lima", "Köln", "nan"], size=rows)),
        "n": rng.standard_normal(rows),
        "tag": obj(*[f"t{k}" for k in rng.integers(0, 60, size=rows)]),
    }).set_axis(pd.RangeIndex(1000, 1000 + rows))
    ddf = dd.from_pandas(frame, npartitions=5)
    with client.as_current():
        encoder = kd.fit(ddf)
    return frame, ddf, encoder


def test_transform_codes_new_partitions_with_the_learned_maps(client, fitted):
    frame, _, encoder = fitted
    new = frame.copy()
    new.iloc[::7, 0] = "Bergen"  # not learned
    new_ddf = dd.from_pandas(new, npartitions=3)
    with client.as_current():
        codes = kd.transform(encoder, new_ddf, unknown=-1.0)
        got = codes.compute()
    want = kodara_tools.transform(encoder, new, unknown=-1.0)
    assert list(codes.columns) == list(got.columns) == list(want.columns)
    assert (codes.dtypes == got.dtypes).all()
    assert got.index.equals(new.index)
    assert bits(got).tolist() == bits(want).tolist()
    assert (got.iloc[::7, 0] == -1.0).all()


def test_decode_gives_the_texts_back(client, fitted):
    frame, ddf, encoder = fitted
    with client.as_current():
        codes, _, _ = kd.encode(ddf)
        texts = kd.decode(encoder, codes)
        got = texts.compute()
        want = encoder.decode(codes.compute())
    assert list(texts.columns) == list(got.columns) == list(want.columns)
    assert (texts.dtypes == got.dtypes).all() and (got.dtypes == want.dtypes).all()
    assert got.index.equals(frame.index)
    assert got.reset_index(drop=True).equals(want)
    assert got["tag"].tolist() == frame["tag"].tolist()
    assert got["city"].tolist() == [None if city == "nan" else city for city in frame["city"]]


def test_transform_of_a_table_with_unlearned_text_fails(client, fitted):
    frame, _, encoder = fitted
    new = frame.assign(n="x").astype({"n": object})
    with client.as_current(), pytest.raises(ValueError, match="column 1 holds text"):
        kd.transform(encoder, dd.from_pandas(new, npartitions=2)).compute()


def test_transform_reads_each_partition_on_its_own():
    """Unlike encode, which knows from its fit where each column's first text lies,
    transform reads a partition's numbers before its first text positionally."""
    frame = pd.DataFrame({"x": obj("a", 1.0, "b")})
    ddf = dask_frame(split(frame, [1]))
    encoder = kodara_tools.encoder_from_maps({0: ["1", "1.0", "a", "b"]})
    with dask.config.set(scheduler="synchronous"):
        assert kd.transform(encoder, ddf).compute()["x"].tolist() == [2.0, 0.0, 3.0]
        assert kd.encode(ddf)[0].compute()["x"].tolist() == [1.0, 0.0, 2.0]  # "1.0", then "a", "b"


def test_unknown_must_be_a_number(fitted):
    _, ddf, encoder = fitted
    with pytest.raises(TypeError, match="unknown must be a number"):
        kd.transform(encoder, ddf, unknown="x")


def test_the_encoder_reaches_the_workers_once_as_its_bytes(fitted):
    """One graph key holds the encoder, and every partition's task needs it; it pickles
    to the encoder's state, and its learned texts are gathered once where it is unpickled."""
    _, ddf, encoder = fitted
    codes = kd.transform(encoder, ddf)
    graph, dependencies = graph_of(codes)
    shared = [key for key, task in graph.items() if isinstance(_literal(task), kd._Shared)]
    assert len(shared) == 1
    partition_tasks = [key for key in codes.__dask_keys__()]
    assert all(shared[0] in _all_dependencies(dependencies, key) for key in partition_tasks)

    import pickle

    pickled = pickle.dumps(_literal(graph[shared[0]]))
    assert len(pickled) < len(encoder.__getstate__()) + 200
    copy = pickle.loads(pickled)
    assert kodara_tools.learned_maps(copy.encoder()) == kodara_tools.learned_maps(encoder)
    assert copy.learned() is copy.learned()


def test_the_codes_use_the_maps_of_the_moment_they_were_asked_for():
    frame = pd.DataFrame({"x": obj("b", "a")})
    ddf = dask_frame(split(frame, [1]))
    encoder = kodara_tools.encoder_from_maps({0: ["a", "b"]})
    codes = kd.transform(encoder, ddf)
    encoder.encode(pd.DataFrame({"x": ["b", "c", "a"]}))
    with dask.config.set(scheduler="synchronous"):
        assert codes.compute()["x"].tolist() == [1.0, 0.0]


def _literal(task):
    """The value of a graph entry that is data, in the old graph format and the new."""
    return getattr(task, "value", task)


def _all_dependencies(dependencies, key):
    seen, todo = set(), [key]
    while todo:
        for need in dependencies.get(todo.pop(), ()):
            if need not in seen:
                seen.add(need)
                todo.append(need)
    return seen


# --- errors -------------------------------------------------------------------------------

def test_a_partition_with_text_where_the_meta_says_numbers():
    parts = [pd.DataFrame({"x": obj("a", "b"), "n": [1.0, 2.0]}),
             pd.DataFrame({"x": obj("c", "d"), "n": obj("a", 2.0)}, index=[2, 3])]
    ddf = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0], verify_meta=False)
    with dask.config.set(scheduler="synchronous"), pytest.raises(ValueError, match="column 1 has dtype object"):
        kd.fit(ddf)


def test_split_every_below_two(fitted):
    with pytest.raises(ValueError, match="split_every"):
        kd.fit(fitted[1], split_every=1)


@pytest.mark.parametrize("call", [kd.fit, lambda table: kd.transform(kodara.Encoder(), table),
                                  lambda table: kd.decode(kodara.Encoder(), table)],
                         ids=["fit", "transform", "decode"])
def test_a_pandas_frame_is_no_dask_frame(call):
    with pytest.raises(TypeError, match="expected a Dask DataFrame, not pandas.DataFrame; a table in memory is coded "
                                        "by kodara.Encoder and the functions of kodara_tools itself"):
        call(pd.DataFrame({"x": ["a"]}))


def test_transform_needs_an_encoder(fitted):
    with pytest.raises(TypeError, match="expected a kodara.Encoder, not dict"):
        kd.transform({0: ["a"]}, fitted[1])
