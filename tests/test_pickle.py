"""The pickled state: its bytes, copies made through pickle and copy, and how __setstate__
refuses damaged or wrongly typed states."""

import copy
import pickle
import re
import resource
import time

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import kodara
from encode_support import (
    MARKERS, UNFITTED_STATE, State, TextCell, object_table, pack_state, parse_state, state_of,
    text_field, u64,
)

PREFIX = "failed to unpickle Encoder: "
EOF = "io error: unexpected end of file"
SHORT_TEXT = "io error: "

# The worked example of docs/layout.md: column 1 maps "a" to 0 and
# holds the marker "nan" without a code.
WORKED = bytes.fromhex(
    "01"
    "0100000000000000" "0100000000000000"
    "0100000000000000" "0100000000000000" "0200000000000000"
    "0100000000000000" "61" "01" "0000000000000000"
    "0300000000000000" "6e616e" "00"
    "0100000000000000" "0100000000000000" "0100000000000000"
    "0000000000000000" "0100000000000000" "61"
    "00000000"
)
# The same with the two texts of the encode map the other way round.
WORKED_SWAPPED = bytes.fromhex(
    "01"
    "0100000000000000" "0100000000000000"
    "0100000000000000" "0100000000000000" "0200000000000000"
    "0300000000000000" "6e616e" "00"
    "0100000000000000" "61" "01" "0000000000000000"
    "0100000000000000" "0100000000000000" "0100000000000000"
    "0000000000000000" "0100000000000000" "61"
    "00000000"
)
WORKED_STATE = State([1], {1: {"a": 0, "nan": None}}, {1: {0: "a"}})


def loaded(data):
    encoder = kodara.Encoder()
    encoder.__setstate__(data)
    return encoder


def fitted_encoder():
    encoder = kodara.Encoder()
    encoder.encode(pd.DataFrame({"city": ["b", "a", "nan", "b"], "n": [1.0, 2.0, 3.0, 4.0],
                                 "tag": ["x", "<NA>", "y", "é"]}))
    return encoder


def refusal(data):
    """The text of the ValueError with which a new encoder refuses the bytes."""
    with pytest.raises(ValueError) as raised:
        kodara.Encoder().__setstate__(data)
    assert type(raised.value) is ValueError
    assert str(raised.value).startswith(PREFIX)
    return str(raised.value).removeprefix(PREFIX)


def assert_reads_back(written):
    """Bytes that __setstate__ takes are written again with the same entries, perhaps in
    another order: the same contents in as many bytes."""
    again = loaded(written).__getstate__()
    assert parse_state(again) == parse_state(written)
    assert len(again) == len(written)


def info(*parts):
    """Bytes of a present state, from its pieces."""
    return b"\x01" + b"".join(parts)


# --- bytes written ----------------------------------------------------------------------

def test_unfitted_state_is_five_zero_bytes():
    assert kodara.Encoder().__getstate__() == UNFITTED_STATE == b"\x00" * 5
    encoder = fitted_encoder()
    encoder.encode(np.zeros((1, 1)))
    assert encoder.__getstate__() == UNFITTED_STATE


def test_worked_example_byte_for_byte():
    assert len(WORKED) == 116
    assert pack_state([1], {1: [("a", 0), ("nan", None)]}, {1: {0: "a"}}) == WORKED
    assert pack_state([1], {1: [("nan", None), ("a", 0)]}, {1: {0: "a"}}) == WORKED_SWAPPED
    for data in (WORKED, WORKED_SWAPPED):
        written = loaded(data).__getstate__()
        assert written in (WORKED, WORKED_SWAPPED)


# A table, the text columns encode reports, and the bytes of the state it leaves, in every
# order its map entries may come in, each written out by hand from the layout.
WORKED_EXAMPLES = {
    "readme": (object_table([1.0, 2.0], ["a", "nan"]), [1], [WORKED, WORKED_SWAPPED]),
    "accented-text": (object_table(["é", "é"], [3.0, 4.0]), [0], [bytes.fromhex(
        "01"
        "0100000000000000" "0000000000000000"
        "0100000000000000" "0000000000000000" "0100000000000000"
        "0200000000000000" "c3a9" "01" "0000000000000000"
        "0100000000000000" "0000000000000000" "0100000000000000"
        "0000000000000000" "0200000000000000" "c3a9"
        "00000000"
    )]),
    "empty-text-in-third-column": (object_table([1.0], [2.0], [""]), [2], [bytes.fromhex(
        "01"
        "0100000000000000" "0200000000000000"
        "0100000000000000" "0200000000000000" "0100000000000000"
        "0000000000000000" "01" "0000000000000000"
        "0100000000000000" "0200000000000000" "0100000000000000"
        "0000000000000000" "0000000000000000"
        "00000000"
    )]),
}


@pytest.mark.parametrize("table, text_columns, states", WORKED_EXAMPLES.values(), ids=WORKED_EXAMPLES.keys())
def test_worked_examples_from_encode(table, text_columns, states):
    encoder = kodara.Encoder()
    _, columns = encoder.encode(table)
    assert columns == text_columns
    assert encoder.__getstate__() in states
    for state in states:
        assert loaded(state).__getstate__() in states


def test_same_encoder_writes_the_same_bytes_each_time():
    encoder = fitted_encoder()
    assert len({encoder.__getstate__() for _ in range(5)}) == 1


CELL_TEXT = st.one_of(st.text(max_size=4), st.sampled_from([*MARKERS, "", "a", "é", "日本"]))


def learned_maps(columns):
    """The state that encode must learn from object columns of texts."""
    text_columns = [c for c, column in enumerate(columns) if column]
    encode_maps, decode_maps = {}, {}
    for c in text_columns:
        ordered = sorted({t for t in columns[c] if t not in MARKERS}, key=str.encode)
        encode_maps[c] = {t: ordered.index(t) if t not in MARKERS else None for t in columns[c]}
        decode_maps[c] = dict(enumerate(ordered))
    return State(text_columns, encode_maps, decode_maps)


@settings(max_examples=60, deadline=None)
@given(rows=st.integers(1, 8), data=st.data())
def test_fitted_state_size_and_contents(rows, data):
    columns = data.draw(st.lists(st.lists(CELL_TEXT, min_size=rows, max_size=rows), min_size=1,
                                 max_size=4))
    encoder = kodara.Encoder()
    encoder.encode(object_table(*columns))
    written = encoder.__getstate__()
    assert parse_state(written) == learned_maps(columns)
    assert_reads_back(written)


U64 = st.integers(0, 2**64 - 1)
STATES = st.builds(
    State,
    st.lists(U64, max_size=4),
    st.dictionaries(U64, st.dictionaries(CELL_TEXT, st.none() | U64, max_size=4), max_size=3),
    st.dictionaries(U64, st.dictionaries(U64, CELL_TEXT, max_size=4), max_size=3),
)


@settings(max_examples=100, deadline=None)
@given(state=STATES)
def test_any_state_survives_reading_and_writing(state):
    data = pack_state(*state)
    written = loaded(data).__getstate__()
    assert parse_state(written) == state
    assert len(written) == len(data)


def as_encode_would_learn(texts, markers):
    """One column's maps as encode learns them: codes in the byte order of the texts, the
    encode map their inverse plus the markers without a code."""
    ordered = sorted(set(texts), key=str.encode)
    encode_map = {**{text: code for code, text in enumerate(ordered)}, **dict.fromkeys(markers)}
    return encode_map, dict(enumerate(ordered))


# Ways a column's maps can be almost, but not quite, what encode learns.
def _swap_first_two(encode_map, decode_map):
    decode_map[0], decode_map[1] = decode_map[1], decode_map[0]


def _shift_codes(encode_map, decode_map):
    shifted = {code + 1: text for code, text in decode_map.items()}
    decode_map.clear()
    decode_map.update(shifted)


def _drop_an_encode_entry(encode_map, decode_map):
    del encode_map[decode_map[0]]


def _wrong_code(encode_map, decode_map):
    encode_map[decode_map[0]] = 1


def _extra_coded_entry(encode_map, decode_map):
    encode_map["not decoded"] = 0


def _text_without_code(encode_map, decode_map):
    encode_map[decode_map[0]] = None


NEAR_MISSES = [None, _swap_first_two, _shift_codes, _drop_an_encode_entry, _wrong_code, _extra_coded_entry,
               _text_without_code]


@settings(max_examples=100, deadline=None)
@given(texts=st.lists(CELL_TEXT.filter(lambda t: t not in MARKERS), min_size=2, max_size=6, unique=True),
       markers=st.lists(st.sampled_from(MARKERS), unique=True), near_miss=st.sampled_from(NEAR_MISSES))
def test_states_shaped_as_encode_learns_or_nearly(texts, markers, near_miss):
    """A restored column whose maps are exactly what encode learns is kept as encode keeps it;
    one that differs in any way is kept as read. Either way it writes back the same entries
    and decodes by its decode map alone."""
    encode_map, decode_map = as_encode_would_learn(texts, markers)
    if near_miss is not None:
        near_miss(encode_map, decode_map)
    state = State([0], {0: encode_map}, {0: decode_map})
    encoder = loaded(pack_state(*state))
    assert parse_state(encoder.__getstate__()) == state
    probe = np.arange(-1.0, len(texts) + 2).reshape(-1, 1)
    # a negative number decodes as code 0
    expected = [decode_map.get(max(code, 0), "NaN") for code in range(-1, len(texts) + 2)]
    assert encoder.decode(probe)[:, 0].tolist() == expected


@settings(max_examples=200, deadline=None)
@given(texts=st.lists(CELL_TEXT.filter(lambda t: t not in MARKERS), min_size=1, max_size=6, unique=True),
       markers=st.lists(st.sampled_from(MARKERS), unique=True), data=st.data())
def test_states_leaving_the_learned_shape_at_any_entry(texts, markers, data):
    """Entries written as encode learns them, up to one that is not: an entry of the encode
    map put anywhere (a coded text again, with any code or none, a marker with a code, a new
    text) or an entry of the decode map replaced. The entries read before it count as much
    as those after, and later entries win, as in any state."""
    encode_map, decode_map = as_encode_would_learn(texts, markers)
    encode_entries, decode_entries = list(encode_map.items()), list(decode_map.items())
    some_text = st.sampled_from([*texts, *MARKERS]) | CELL_TEXT
    some_code = st.integers(0, len(texts))
    if data.draw(st.booleans(), label="break the encode map"):
        entry = (data.draw(some_text, label="text"), data.draw(st.none() | some_code, label="code"))
        encode_entries.insert(data.draw(st.integers(0, len(encode_entries)), label="at"), entry)
    if data.draw(st.booleans(), label="break the decode map"):
        entry = (data.draw(some_code, label="code"), data.draw(some_text, label="text"))
        decode_entries[data.draw(st.integers(0, len(decode_entries) - 1), label="at")] = entry
    encoder = loaded(pack_state([0], {0: encode_entries}, {0: decode_entries}))
    expected_decode = dict(decode_entries)
    assert parse_state(encoder.__getstate__()) == State([0], {0: dict(encode_entries)}, {0: expected_decode})
    probe = np.arange(len(texts) + 1, dtype=np.float64).reshape(-1, 1)
    assert encoder.decode(probe)[:, 0].tolist() == [expected_decode.get(code, "NaN") for code in range(len(texts) + 1)]


# --- copies ------------------------------------------------------------------------------

COPIERS = {
    **{f"pickle-{p}": (lambda p: lambda e: pickle.loads(pickle.dumps(e, p)))(p)
       for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}
CODES = np.array([[0.0, 5.0, 0.0], [1.0, 6.0, 1.0], [np.nan, 7.0, 2.0], [9.0, 8.0, -1.0]])


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make", [
    kodara.Encoder,
    fitted_encoder,
    lambda: loaded(pack_state([2, 0], {0: {"p": 0}, 2: {"q": 1}}, {2: {1: "q"}, 0: {0: "p"}})),
], ids=["unfitted", "fitted", "columns-descending"])
def test_copies_carry_the_learned_maps(copier, make):
    original = make()
    restored = copier(original)
    assert type(restored) is kodara.Encoder and restored is not original
    assert state_of(restored) == state_of(original)
    mine, theirs = restored.decode(CODES), original.decode(CODES)
    assert mine.dtype == theirs.dtype and repr(mine.tolist()) == repr(theirs.tolist())   # NaN alike
    frame = pd.DataFrame(CODES, columns=["city", "n", "tag"])
    assert restored.decode(frame).equals(original.decode(frame))
    # the copy is independent of its original
    before = original.__getstate__()
    restored.encode(object_table(["other"]))
    assert original.__getstate__() == before


def test_copy_of_a_fitted_encoder_decodes_to_the_texts():
    decoded = pickle.loads(pickle.dumps(fitted_encoder())).decode(CODES)
    assert decoded[:, 0].tolist() == ["a", "b", "NaN", "NaN"]
    assert decoded[:, 2].tolist() == ["x", "y", "é", "x"]


# --- states taken as stored ------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (UNFITTED_STATE + b"more", None),
    (WORKED + b"\x01\x02", WORKED_STATE),
    (pack_state([0], {0: [("a", 0), ("a", 1)]}, {}), State([0], {0: {"a": 1}}, {})),
    (pack_state([0], [(0, {"x": 0}), (0, {"y": 1, "z": None})], {}),
     State([0], {0: {"y": 1, "z": None}}, {})),
    (pack_state([0], {}, {0: [(0, "a"), (0, "b")]}), State([0], {}, {0: {0: "b"}})),
    (pack_state([0], {}, [(0, {0: "a"}), (0, {1: "b"})]), State([0], {}, {0: {1: "b"}})),
    (pack_state([2, 0, 2], {}, {}), State([2, 0, 2], {}, {})),
    (pack_state([4], {}, {}), State([4], {}, {})),
    (pack_state([], {7: {"q": 3}}, {}), State([], {7: {"q": 3}}, {})),
], ids=["unfitted-trailing", "fitted-trailing", "repeated-text", "repeated-encode-column",
        "repeated-code", "repeated-decode-column", "repeated-position", "column-without-maps",
        "maps-without-column"])
def test_states_load_as_stored_later_entries_winning(data, expected):
    encoder = fitted_encoder()
    encoder.__setstate__(data)
    assert state_of(encoder) == expected


@pytest.mark.parametrize("decode_maps, expected", [
    ([(0, {0: "a"}), (0, {1: "b"})], ["NaN", "b"]),
    ({0: [(0, "a"), (0, "b"), (1, "c")]}, ["b", "c"]),
], ids=["outer", "inner"])
def test_repeated_decode_entries_decode_with_the_later_one(decode_maps, expected):
    encoder = loaded(pack_state([0], {}, decode_maps))
    assert encoder.decode(np.array([[0.0], [1.0]]))[:, 0].tolist() == expected


def test_bytes_subclass_and_keyword_are_accepted():
    class Raw(bytes):
        pass

    encoder = kodara.Encoder()
    assert encoder.__setstate__(Raw(WORKED)) is None
    assert state_of(encoder) == WORKED_STATE
    encoder.__setstate__(state=Raw(UNFITTED_STATE))
    assert encoder.__getstate__() == UNFITTED_STATE


# --- refused states --------------------------------------------------------------------------

def entries(count, entry):
    """A count, two whole entries, then three bytes: the data ends inside the third entry."""
    return u64(count) + entry * 2 + b"\x00" * 3


READER_ERRORS = {
    "empty": (b"", EOF),
    "presence-only": (b"\x00", EOF),
    "short-strategy": (b"\x00\x00\x00\x00", EOF),
    "present-only": (b"\x01", EOF),
    "presence-2": (b"\x02" + WORKED[1:], "tag for enum is not valid, found 2"),
    "presence-255": (b"\xff", "tag for enum is not valid, found 255"),
    "strategy-1": (b"\x00\x01\x00\x00\x00", "invalid value: integer `1`, expected variant index 0 <= i < 1"),
    "strategy-max": (b"\x00\xff\xff\xff\xff",
                     "invalid value: integer `4294967295`, expected variant index 0 <= i < 1"),
    "fitted-strategy-2": (WORKED[:-4] + b"\x02\x00\x00\x00",
                          "invalid value: integer `2`, expected variant index 0 <= i < 1"),
    "code-presence-7": (info(u64(1), u64(0), u64(1), u64(0), u64(1), text_field("a"), b"\x07"),
                        "tag for enum is not valid, found 7"),
    "code-presence-2-second": (info(u64(0), u64(1), u64(0), u64(2), text_field("a"), b"\x00",
                                    text_field("b"), b"\x02"), "tag for enum is not valid, found 2"),
    "code-missing": (info(u64(0), u64(1), u64(0), u64(1), text_field("a"), b"\x01\x00\x00"), EOF),
    "encode-text-too-long": (info(u64(0), u64(1), u64(0), u64(1), u64(5), b"abc"), SHORT_TEXT),
    "encode-text-huge": (info(u64(0), u64(1), u64(0), u64(1), u64(2**64 - 1), b"abc"), SHORT_TEXT),
    "decode-text-too-long": (info(u64(0), u64(0), u64(1), u64(0), u64(1), u64(0), u64(4), b"ab"),
                             SHORT_TEXT),
    "decode-text-missing": (info(u64(0), u64(0), u64(1), u64(0), u64(1), u64(0), u64(1)), SHORT_TEXT),
    "decode-length-short": (info(u64(0), u64(0), u64(1), u64(0), u64(1), u64(0), b"\x01\x00"), EOF),
}


@pytest.mark.parametrize("data, text", READER_ERRORS.values(), ids=READER_ERRORS.keys())
def test_reader_errors(data, text):
    assert refusal(data) == text


# where a cut of the worked example lands inside a text rather than a number
CUTS_IN_TEXT = {49, 67, 68, 69, 111}


def test_every_cut_of_the_worked_example_is_refused():
    found = {cut: refusal(WORKED[:cut]) for cut in range(len(WORKED))}
    assert found == {cut: SHORT_TEXT if cut in CUTS_IN_TEXT else EOF for cut in range(len(WORKED))}


HUGE_COUNTS = {
    "string-columns": lambda n: info(entries(n, u64(1))),
    "encode-maps": lambda n: info(u64(0), entries(n, u64(0) + u64(0))),
    "encode-map-texts": lambda n: info(u64(0), u64(1), u64(0), entries(n, text_field("a") + b"\x00")),
    "decode-maps": lambda n: info(u64(0), u64(0), entries(n, u64(0) + u64(0))),
    "decode-map-codes": lambda n: info(u64(0), u64(0), u64(1), u64(0),
                                       entries(n, u64(0) + text_field("a"))),
}


@pytest.mark.parametrize("count", [2**63, 2**64 - 1, 10**9, 131_073])
@pytest.mark.parametrize("build", HUGE_COUNTS.values(), ids=HUGE_COUNTS.keys())
def test_huge_counts_run_out_of_data_quickly(build, count):
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.monotonic()
    assert refusal(build(count)) == EOF
    assert time.monotonic() - started < 2
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 256 * 1024   # KiB


# --- texts that are not UTF-8 ---------------------------------------------------------------

def python_judgement(raw):
    """What Python's own decoder says about the bytes, in the reader's words (None: valid)."""
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as error:
        if error.reason == "unexpected end of data":
            return f"incomplete utf-8 byte sequence from index {error.start}"
        return f"invalid utf-8 sequence of {error.end - error.start} bytes from index {error.start}"
    return None


def invalid(length, index):
    return f"invalid utf-8 sequence of {length} bytes from index {index}"


def incomplete(index):
    return f"incomplete utf-8 byte sequence from index {index}"


UTF8_CASES = [
    (b"\xff", invalid(1, 0)),
    (b"\xc3", incomplete(0)),
    (b"ab\xe2\x82", incomplete(2)),
    (b"\xe0\x80\x80", invalid(1, 0)),          # overlong
    (b"\xc0\xaf", invalid(1, 0)),              # overlong two-byte form
    (b"\xed\xa0\x80", invalid(1, 0)),          # surrogate
    (b"\xf0\x90\x80", incomplete(0)),
    (b"\xf4\x8f\xbf", incomplete(0)),          # would be the last code point
    (b"\xf4\x90\x80\x80", invalid(1, 0)),      # above the last code point
    (b"\xf5", invalid(1, 0)),
    (b"\x80", invalid(1, 0)),
    (b"a\xe2\x28\xa1", invalid(1, 1)),
    (b"\xf0\x90\x28", invalid(2, 0)),
    (b"\xe2\x82a", invalid(2, 0)),
    (b"\xe2\x82\xacx\xf0\x9f\x98", incomplete(4)),
    (b"\xf0\x9f\x98\x80\xf0\x9f\x98\x41", invalid(3, 4)),
    (b"\xc3\xa9\xc3", incomplete(2)),
    # the text ends, but what it ends in is no longer a valid beginning
    (b"\xe0\x9f", invalid(1, 0)),
    (b"\xed\x9f\xbf\xed\xa0", invalid(1, 3)),
]


def with_text(where, raw):
    if where == "encode-map":
        return pack_state([0], {0: [(raw, 0)]}, {})
    return pack_state([0], {}, {0: [(0, raw)]})


@pytest.mark.parametrize("where", ["encode-map", "decode-map"])
@pytest.mark.parametrize("raw, text", UTF8_CASES, ids=[raw.hex() for raw, _ in UTF8_CASES])
def test_texts_that_are_not_utf8(where, raw, text):
    assert python_judgement(raw) == text
    assert refusal(with_text(where, raw)) == "string is not valid utf8: " + text


UTF8_BYTES = st.lists(st.sampled_from(
    [0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5,
     0xFF]), max_size=7).map(bytes)


@settings(max_examples=300, deadline=None)
@given(raw=st.one_of(UTF8_BYTES, st.binary(max_size=8)), where=st.sampled_from(["encode-map", "decode-map"]))
def test_texts_judged_like_python_does(raw, where):
    expected = python_judgement(raw)
    if expected is None:
        state = state_of(loaded(with_text(where, raw)))
        text = raw.decode()
        assert state == (State([0], {0: {text: 0}}, {}) if where == "encode-map"
                         else State([0], {}, {0: {0: text}}))
    else:
        assert refusal(with_text(where, raw)) == "string is not valid utf8: " + expected


READER_TEXT = re.compile(
    r"io error: (unexpected end of file)?"
    r"|tag for enum is not valid, found \d+"
    r"|invalid value: integer `\d+`, expected variant index 0 <= i < 1"
    r"|string is not valid utf8: (invalid utf-8 sequence of [1-3] bytes from index \d+"
    r"|incomplete utf-8 byte sequence from index \d+)")


@settings(max_examples=200, deadline=None)
@given(state=STATES, data=st.data())
def test_damaged_bytes_load_or_fail_with_a_reader_text(state, data):
    written = bytearray(pack_state(*state))
    for _ in range(data.draw(st.integers(1, 3))):
        at = data.draw(st.integers(0, len(written) - 1))
        written[at] = data.draw(st.integers(0, 255))
    written = bytes(written[:data.draw(st.integers(0, len(written)))])
    encoder = kodara.Encoder()
    try:
        encoder.__setstate__(written)
    except ValueError as error:
        assert str(error).startswith(PREFIX)
        assert READER_TEXT.fullmatch(str(error).removeprefix(PREFIX)), str(error)
        assert encoder.__getstate__() == UNFITTED_STATE
    else:
        assert_reads_back(encoder.__getstate__())


PRIORS = {"new": kodara.Encoder, "fitted": fitted_encoder, "loaded": lambda: loaded(WORKED)}
REFUSED = {
    "empty": b"",
    "presence-2": b"\x02",
    "cut": WORKED[:60],
    "strategy-1": WORKED[:-4] + b"\x01\x00\x00\x00",
    "last-byte-missing": WORKED[:-1],
    "bad-utf8-late": pack_state([0], {0: [("a", 0), (b"\xff", 1)]}, {}),
}


@pytest.mark.parametrize("refused", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("make", PRIORS.values(), ids=PRIORS.keys())
def test_refused_state_leaves_the_encoder_as_it_was(make, refused):
    encoder = make()
    before = encoder.__getstate__()
    with pytest.raises(ValueError):
        encoder.__setstate__(refused)
    assert encoder.__getstate__() == before
    encoder.__setstate__(WORKED)   # and it is free again
    assert state_of(encoder) == WORKED_STATE


class Shadow(bytes):
    pass


@pytest.mark.parametrize("value, message", [
    ("abc", "'str' object is not an instance of 'bytes'"),
    (bytearray(UNFITTED_STATE), "'bytearray' object is not an instance of 'bytes'"),
    (memoryview(UNFITTED_STATE), "'memoryview' object is not an instance of 'bytes'"),
    (None, "'None' is not an instance of 'bytes'"),
    (5, "'int' object is not an instance of 'bytes'"),
    ([Shadow(UNFITTED_STATE)], "'list' object is not an instance of 'bytes'"),
])
def test_state_must_be_bytes(value, message):
    encoder = fitted_encoder()
    before = encoder.__getstate__()
    with pytest.raises(TypeError) as raised:
        encoder.__setstate__(value)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'state'"]
    assert encoder.__getstate__() == before


# --- access ------------------------------------------------------------------------------

def test_state_methods_called_back_from_encode_and_decode():
    encoder = kodara.Encoder()
    seen = []

    def attempt(call):
        try:
            seen.append(("ok", call()))
        except RuntimeError as error:
            seen.append(("refused", str(error)))

    def both():
        attempt(encoder.__getstate__)
        attempt(lambda: encoder.__setstate__(WORKED))

    encoder.encode(object_table([TextCell("q", hook=both)]))
    assert seen == [("refused", "Already mutably borrowed"), ("refused", "Already borrowed")]
    learned = encoder.__getstate__()
    assert parse_state(learned) == State([0], {0: {"q": 0}}, {0: {0: "q"}})

    seen.clear()
    assert encoder.decode(object_table([TextCell("q", hook=both)])).tolist() == [["q"]]
    assert seen == [("ok", learned), ("refused", "Already borrowed")]
    assert encoder.__getstate__() == learned
