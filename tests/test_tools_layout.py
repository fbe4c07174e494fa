"""kodara_tools' reading of the pickled state: texts placed by their codes, damaged bytes refused."""

import struct

import numpy as np
import pandas as pd
import pytest

import kodara
import kodara_tools
from kodara_tools._layout import LayoutError, moved_columns, read_state, write_state


def u64(value):
    return struct.pack("<Q", value)


def state(entries, count=None):
    """A state whose one text column, 0, has an encode map of ``entries`` in code order, as
    encode writes it, and a decode map of ``entries`` ((code, UTF-8 bytes) pairs) in the
    order given; ``count`` is the decode map's count."""
    encode = b"".join(u64(len(text)) + text + b"\x01" + u64(code) for code, text in sorted(entries))
    decode = b"".join(u64(code) + u64(len(text)) + text for code, text in entries)
    return (b"\x01" + u64(1) + u64(0) + u64(1) + u64(0) + u64(len(entries)) + encode
            + u64(1) + u64(0) + u64(len(entries) if count is None else count) + decode + b"\x00" * 4)


# The texts are split apart at an ASCII character that none of them holds, or one by one
# where they hold every one. The decode entries are found where the encode map's lengths
# place them when they come in code order, and one by one when they do not.
TEXTS = {
    "ASCII and empty": ["", "a", "ab", "b", "zz"],
    "NUL and non-ASCII": ["", "\x00", "a\x00b", "é", "日本"],
    "every ASCII character": [chr(n) for n in range(128)] + ["é"],
}


@pytest.mark.parametrize("texts", TEXTS.values(), ids=TEXTS.keys())
@pytest.mark.parametrize("order", ["as coded", "reversed", "shuffled"])
def test_decode_entries_in_any_order_are_placed_by_their_codes(texts, order):
    codes = list(range(len(texts)))
    if order == "reversed":
        codes.reverse()
    elif order == "shuffled":
        codes = np.random.default_rng(3).permutation(codes).tolist()
    read = read_state(state([(code, texts[code].encode()) for code in codes]))
    assert read.positions == [0]
    assert read.decode_maps == {0: texts}


def test_maps_kept_out_of_byte_order_are_read_by_their_codes():
    # codes that do not follow byte order keep a map that the encoder writes in an order of its own
    texts = [f"t{n:04}" for n in range(2_000)][::-1]
    encoder = kodara.Encoder()
    encoder.__setstate__(write_state({3: texts}))
    assert kodara_tools.learned_maps(encoder) == {3: texts}
    grid = np.full((len(texts), 4), np.nan)
    grid[:, 3] = np.arange(len(texts))
    assert encoder.decode(pd.DataFrame(grid)).iloc[:, 3].tolist() == texts


LONG = state([(0, b"x" * 40), (1, b"yyyy")])  # its last 4 bytes are the strategy


@pytest.mark.parametrize("data, message", [
    (b"", "the state is empty"),
    (state([(0, b"a"), (5, b"b")]), "a decode map of 2 texts holds the code 5"),
    (state([(1, b"a"), (1, b"b")]), "a decode map holds a code twice"),
    (state([(0, b"a\xc3")]), "a decode map holds a text that is not UTF-8"),
    (state([(0, b"\x00\xc3")]), "a decode map holds a text that is not UTF-8"),
    # the bytes that the reader itself puts between texts and drops
    (state([(0, b"a\xfeb"), (1, b"c")]), "a decode map holds a text that is not UTF-8"),
    (state([(0, b"a\xffb"), (1, b"c")]), "a decode map holds a text that is not UTF-8"),
    (state([(0, b"\x00\xff"), (1, b"c")]), "a decode map holds a text that is not UTF-8"),
    (state([(0, bytes(range(128)) + b"\xc3")]), "a decode map holds a text that is not UTF-8"),
    (LONG[:-6], "the state ends inside a decode map"),  # within the last text
    (LONG[:-14], "the state ends inside a decode map"),  # within the last entry's head
    (state([(0, b"a")], count=2**62), "the state ends inside a decode map"),
    (b"\x01" + u64(1) + u64(0) + u64(1) + u64(0) + u64(1) + u64(5) + b"abc", "the state ends inside an encode map"),
], ids=lambda case: case[:40] if isinstance(case, str) else None)
def test_damaged_states_are_refused(data, message):
    with pytest.raises(LayoutError, match=message):
        read_state(data)


def learned_from_columns(columns):
    """The state of an encoder that learned text columns 0..k-1, each with a marker below its texts."""
    depth = max(len(texts) for texts in columns) + 1
    table = np.full((depth, len(columns)), "nan", dtype=object)
    for j, texts in enumerate(columns):
        table[:len(texts), j] = texts
    encoder = kodara.Encoder()
    encoder.encode(table)
    return encoder.__getstate__()


def utf8_size(texts):
    return len("".join(texts).encode("utf-8"))


def test_moved_columns_land_at_their_positions_with_their_maps():
    columns = [["b", "a", "é"], ["", "日本"], ["z"]]
    moved = moved_columns(learned_from_columns(columns), [2, 9, 40], [len(texts) for texts in columns],
                          [utf8_size(texts) for texts in columns], len(b"nan"))
    read = read_state(moved)
    assert read.positions == [2, 9, 40]
    assert read.decode_maps == {2: ["a", "b", "é"], 9: ["", "日本"], 40: ["z"]}
    assert read.markers == {2: ["nan"], 9: ["nan"], 40: ["nan"]}


@pytest.mark.parametrize("counts, text_bytes", [([3, 2], [3, 6]), ([2, 2], [4, 6]), ([3, 2], [4, 7])],
                         ids=["too few bytes", "too few texts", "too many bytes"])
def test_moved_columns_refuse_sizes_that_do_not_match(counts, text_bytes):
    state = learned_from_columns([["b", "a", "é"], ["", "日本"]])  # 3 texts of 4 bytes, 2 of 6
    # where the misplaced header is met depends on the maps' entry order, which is the hash's
    with pytest.raises(LayoutError):
        moved_columns(state, [4, 7], counts, text_bytes, len(b"nan"))
