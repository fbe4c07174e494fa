"""kodara_tools.learned_maps and encoder_from_maps: an encoder's maps as plain data and back."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

import kodara
import kodara_tools
from kodara_tools._texts import learned_texts
from tools_tables import object_array, tables

MARKERS = {"nan", "NaN", "<NA>"}


def test_maps_in_code_order_without_markers():
    encoder = kodara.Encoder()
    encoder.encode(object_array([[2.0, "b", 1.0, "a"], ["nan", "é", "z", ""], [1.0, 2.0, 3.0, 4.0]], 4))
    assert kodara_tools.learned_maps(encoder) == {0: ["1.0", "2", "a", "b"], 1: ["", "z", "é"]}


def test_the_worked_example_of_the_layout():
    # docs/layout.md's 116-byte state: column 1 learned "a" (code 0) and the marker "nan"
    state = bytes.fromhex(
        "01" "0100000000000000" "0100000000000000" "0100000000000000" "0100000000000000" "0200000000000000"
        "0100000000000000" "61" "01" "0000000000000000" "0300000000000000" "6e616e" "00"
        "0100000000000000" "0100000000000000" "0100000000000000" "0000000000000000" "0100000000000000" "61"
        "00000000")
    encoder = kodara.Encoder()
    encoder.__setstate__(state)
    assert kodara_tools.learned_maps(encoder) == {1: ["a"]}


@pytest.mark.parametrize("table", [None, np.zeros((2, 2)), np.zeros((2, 2), dtype=np.int8), pd.DataFrame({"x": [1.0]})],
                         ids=["new", "float64 array", "int8 array", "numbers frame"])
def test_no_text_columns_no_maps(table):
    encoder = kodara.Encoder()
    if table is not None:
        encoder.encode(table)
    assert kodara_tools.learned_maps(encoder) == {}


@given(tables())
def test_maps_round_trip_through_an_encoder(table):
    encoder = kodara.Encoder()
    codes, _ = encoder.encode(table)
    maps = kodara_tools.learned_maps(encoder)
    assert {position: texts.tolist() for position, texts in learned_texts(encoder).items()} == maps
    rebuilt = kodara_tools.encoder_from_maps(maps)
    assert kodara_tools.learned_maps(rebuilt) == maps
    decoded, expected = rebuilt.decode(codes), encoder.decode(codes)
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(decoded, expected)
    else:
        # an encoder that learned nothing hands back float64 arrays, one that learned no
        # text column object arrays of floats: the cells are the same
        assert [repr(plain(cell)) for cell in decoded.flat] == [repr(plain(cell)) for cell in expected.flat]


def plain(cell):
    return float(cell) if isinstance(cell, np.floating) else cell


def decoded_texts(encoder, counts):
    """What decode gives for codes 0 .. count - 1 in each column: C++'s own reading of the maps."""
    grid = np.full((max(counts.values(), default=0), max(counts, default=-1) + 1), np.nan)
    for position, count in counts.items():
        grid[:count, position] = np.arange(count)
    decoded = encoder.decode(pd.DataFrame(grid))
    return {position: decoded.iloc[:count, position].tolist() for position, count in counts.items()}


@given(tables())
def test_the_texts_read_from_the_state_are_those_decode_gives(table):
    encoder = kodara.Encoder()
    encoder.encode(table)
    found = learned_texts(encoder)
    assert all(texts.dtype == object for texts in found.values())
    found = {position: texts.tolist() for position, texts in found.items()}
    assert found == decoded_texts(encoder, {position: len(texts) for position, texts in found.items()})


@pytest.mark.parametrize("text", [
    lambda n: f"t{n}",
    lambda n: f"é\x00{n}" if n % 7 else "",  # NUL and non-ASCII texts are read another way
], ids=["short ASCII", "NUL and non-ASCII"])
def test_large_maps_read_from_the_state(text):
    rng = np.random.default_rng(5)
    texts = [text(n) for n in rng.integers(0, 10**9, size=60_000).tolist()]
    table = object_array([texts, ["x", "nan"] * 30_000, [1.0] * 60_000], 60_000)
    encoder = kodara.Encoder()
    encoder.encode(table)
    maps = kodara_tools.learned_maps(encoder)
    assert maps[0] == sorted(set(texts), key=lambda t: t.encode()) and maps[1] == ["x"]
    assert {position: found.tolist() for position, found in learned_texts(encoder).items()} == maps
    assert maps == decoded_texts(encoder, {0: len(maps[0]), 1: 1})


SORTED_TEXTS = st.lists(st.text(max_size=5).filter(lambda t: t not in MARKERS and "\ud800" > t[:1] or
                                                    not any("\ud800" <= ch <= "\udfff" for ch in t)),
                        unique=True, max_size=8).map(lambda texts: sorted(t for t in texts if t not in MARKERS))


@given(st.dictionaries(st.integers(0, 6), SORTED_TEXTS, max_size=4))
def test_an_encoder_from_maps_codes_and_decodes_by_them(maps):
    encoder = kodara_tools.encoder_from_maps(maps)
    assert kodara_tools.learned_maps(encoder) == maps
    width = max(maps, default=-1) + 1
    for position, texts in maps.items():
        column = object_array([texts + ["nan", "never learned"]], len(texts) + 2)
        table = np.zeros((len(texts) + 2, width), dtype=object)
        table[:, position] = column[:, 0]
        for other in set(maps) - {position}:
            table[:, other] = "nan"
        codes = kodara_tools.transform(encoder, table, unknown=-1)
        assert codes[:, position].tolist()[:len(texts)] == list(range(len(texts)))
        assert math.isnan(codes[len(texts), position]) and codes[-1, position] == -1


@pytest.mark.parametrize("maps, error, message", [
    ({0: ["a", "nan"]}, ValueError, r"column 0: 'nan' is a missing-value marker"),
    ({2: ["<NA>"]}, ValueError, r"column 2: '<NA>' is a missing-value marker"),
    ({1: ["a", "b", "a"]}, ValueError, r"column 1: 'a' comes after 'b'"),
    ({1: ["a", "a"]}, ValueError, r"column 1: 'a' is given twice"),
    ({0: ["é", "z"]}, ValueError, r"column 0: 'z' comes after 'é', but precedes it in byte order"),
    ({0: ["B", "a", "A"]}, ValueError, r"column 0: 'A' comes after 'a'"),
    ({0: ["\ud800"]}, ValueError, r"column 0: '\\ud800' holds a lone surrogate"),
    ({-1: ["a"]}, ValueError, r"column -1: a column position cannot be negative"),
    ({2**64: ["a"]}, ValueError, r"column 18446744073709551616: a column position must be below 2\*\*64"),
    ({0: "ab"}, TypeError, r"column 0: the texts must be a sequence of str, not one str"),
    ({0: 5}, TypeError, r"column 0: the texts must be a sequence of str, not int"),
    ({0: [b"a"]}, TypeError, r"column 0: b'a' is not a str"),
    ({"0": ["a"]}, TypeError, r"column '0': a column position must be an integer, not str"),
    ({1.0: ["a"]}, TypeError, r"column 1.0: a column position must be an integer, not float"),
    ([["a"]], TypeError, r"maps must be a mapping"),
])
def test_maps_that_encode_could_never_learn_are_refused(maps, error, message):
    with pytest.raises(error, match=message):
        kodara_tools.encoder_from_maps(maps)


def test_the_largest_position_is_the_largest_u64():
    encoder = kodara_tools.encoder_from_maps({2**64 - 1: ["a"]})
    assert kodara_tools.learned_maps(encoder) == {2**64 - 1: ["a"]}


class WithAttributes:
    def __init__(self):
        self.state = b"\x00\x00\x00\x00\x00"


# Every object has a __getstate__; what other objects give is no state to read.
@pytest.mark.parametrize("not_an_encoder", [None, b"\x00\x00\x00\x00\x00", WithAttributes()],
                         ids=["None", "bytes", "an object with attributes"])
@pytest.mark.parametrize("call", [
    kodara_tools.learned_maps,
    lambda encoder: kodara_tools.transform(encoder, np.zeros((1, 1))),
], ids=["learned_maps", "transform"])
def test_only_encoders_are_read(call, not_an_encoder):
    with pytest.raises(TypeError, match=f"expected a kodara.Encoder, not {type(not_an_encoder).__name__}"):
        call(not_an_encoder)


def test_a_column_of_no_texts_stays_a_text_column():
    encoder = kodara_tools.encoder_from_maps({0: []})
    assert kodara_tools.learned_maps(encoder) == {0: []}
    codes = kodara_tools.transform(encoder, object_array([[1.0, math.nan, "a", "nan"]], 4), unknown=-1)
    np.testing.assert_array_equal(codes[:, 0], [-1.0, math.nan, -1.0, math.nan])
