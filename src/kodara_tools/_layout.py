"""The byte layout of a pickled ``kodara.Encoder``, as the README documents it.

An encoder's ``__getstate__`` gives these bytes and ``__setstate__`` takes them; this
module reads them into plain Python data and writes them back. Everything here is
little-endian:

* 1 byte: 0 when the encoder has learned nothing, 1 when it has; then
  * u64 count, then that many u64 positions of the text columns;
  * u64 count of encode maps; each: u64 column, u64 count, then per text its u64
    byte length, its UTF-8 bytes, 1 byte (1 when a code follows, 0 for a missing
    marker) and the u64 code;
  * u64 count of decode maps; each: u64 column, u64 count, then per entry the u64
    code, the u64 byte length and the UTF-8 bytes of its text;
* u32 strategy: 0 (label coding).

The maps are read in one pass. Only the encode maps are read entry by entry; the
lengths of their texts tell where the entries of decode maps written in code order
lie, which is checked for all of them at once, and the texts of a decode map come
out of all its entries together.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

_U64 = struct.Struct("<Q")
_U64_PAIR = struct.Struct("<QQ")
_U32 = struct.Struct("<I")
LABEL_STRATEGY = 0
# Column positions are u64s: every position is below this.
POSITION_LIMIT = 1 << 64


class LayoutError(ValueError):
    """The bytes do not follow the layout."""


@dataclass
class State:
    """An encoder's state: ``learned`` is False for an encoder that has learned nothing.

    ``decode_maps`` maps a text column's position to its texts in code order (the
    entry at index n has code n). ``markers`` maps a position to the missing-value
    markers its encode map holds without a code.
    """

    learned: bool
    positions: list[int] = field(default_factory=list)
    decode_maps: dict[int, list[str]] = field(default_factory=dict)
    markers: dict[int, list[str]] = field(default_factory=dict)


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def u64(self) -> int:
        try:
            (value,) = _U64.unpack_from(self.data, self.at)
        except struct.error:
            raise LayoutError(f"the state ends at byte {self.at} inside a number") from None
        self.at += 8
        return value

    def encode_map(self, count: int, markers: list[str]) -> list[int]:
        """Reads past one encode map, keeping its markers; returns the byte lengths of its
        coded texts in the order they come, which tell where the entries of a decode map
        written from the same texts in code order lie."""
        data, at, unpack = self.data, self.at, _U64.unpack_from
        lengths: list[int] = []
        coded = lengths.append
        try:
            for _ in range(count):
                (length,) = unpack(data, at)
                start = at + 8
                if data[start + length]:
                    at = start + length + 9
                    coded(length)
                else:
                    at = start + length + 1
                    markers.append(data[start:start + length].decode("utf-8"))
        except (struct.error, IndexError):
            raise LayoutError("the state ends inside an encode map") from None
        if at > len(data):
            raise LayoutError("the state ends inside an encode map")
        self.at = at
        return lengths

    def decode_map(self, count: int, likely_lengths: list[int]) -> list[str]:
        """The texts of one decode map, placed at their codes.

        ``likely_lengths`` are the byte lengths its texts have when it holds what the
        column's encode map holds, in the same order, as encode writes them.
        """
        if not count:
            return []
        first = self.at
        starts: Sequence[int] | np.ndarray | None = self._entry_starts_by_lengths(count, likely_lengths)
        if starts is None:
            starts = self._entry_starts_one_by_one(count)
        texts, codes = _entry_texts_and_codes(memoryview(self.data)[first:self.at], starts)
        return _in_code_order(texts, codes)

    def _entry_starts_by_lengths(self, count: int, lengths: list[int]) -> np.ndarray | None:
        """Where the map's entries start, counted from its first, when its texts have these
        lengths; None when they do not.

        Each entry's length is checked where these lengths place it, which is where
        reading them one by one would find it: the entries lie there exactly when every
        check holds.
        """
        if len(lengths) != count:
            return None
        expected = np.array(lengths, dtype=np.uint64)
        sizes = expected.astype(np.int64) + 16
        ends = np.cumsum(sizes)
        size = int(ends[-1])
        if self.at + size > len(self.data):
            return None
        starts = ends - sizes
        entries = np.frombuffer(self.data, dtype=np.uint8, count=size, offset=self.at)
        found = sliding_window_view(entries, 8)[starts + 8].view("<u8").ravel()
        if not np.array_equal(found, expected):
            return None
        self.at += size
        return starts

    def _entry_starts_one_by_one(self, count: int) -> list[int]:
        """Where the map's entries start, counted from its first, each found from the one before."""
        data, at, unpack = self.data, self.at, _U64.unpack_from
        # an entry takes 16 bytes at least: a damaged count fails here, not in allocating
        if count > (len(data) - at) // 16:
            raise LayoutError("the state ends inside a decode map")
        first = at
        starts = [0] * count
        try:
            for i in range(count):
                starts[i] = at - first
                at += unpack(data, at + 8)[0] + 16
        except struct.error:
            raise LayoutError("the state ends inside a decode map") from None
        if at > len(data):
            raise LayoutError("the state ends inside a decode map")
        self.at = at
        return starts


# Bytes that never occur in UTF-8: what the entries' heads are overwritten with, so that
# one translate drops the heads and one split cuts the texts apart.
_DROPPED = 0xFE
_BETWEEN = 0xFF
_HEAD = np.array([_DROPPED] * 15 + [_BETWEEN], dtype=np.uint8)


def _entry_texts_and_codes(entries: memoryview, starts: Sequence[int] | np.ndarray) -> tuple[list[str], np.ndarray]:
    """The texts and codes of decode map entries, in the order they lie in ``entries``.

    Each entry's 16-byte head becomes 15 bytes to drop and one to split at, so that
    one translate and one split take all the texts out, not a step per text.
    """
    count = len(starts)
    heads = np.asarray(starts, dtype=np.intp)
    buffer = bytearray(entries)
    view = np.frombuffer(buffer, dtype=np.uint8)
    codes = sliding_window_view(view, 8)[heads].view("<u8").ravel()
    sliding_window_view(view, 16, writeable=True)[heads] = _HEAD
    joined = buffer.translate(None, bytes([_DROPPED]))
    del view, buffer  # freed before the texts are made: two copies of the entries at most
    # a text holding either byte is no UTF-8: the lengths or the count of pieces tell
    if len(joined) != len(entries) - 15 * count:
        raise LayoutError("a decode map holds a text that is not UTF-8")
    texts = _split_texts(joined)
    del texts[0]  # before the first head
    if len(texts) != count:
        raise LayoutError("a decode map holds a text that is not UTF-8")
    return texts, codes


def _split_texts(joined: bytearray) -> list[str]:
    """The texts around the separators in ``joined``, decoded.

    Where some ASCII character occurs in no text, all are decoded at once and split at
    that character, which takes a fraction of the time that decoding each one does.
    """
    separator = _absent_ascii(joined)
    try:
        if separator is None:
            return [piece.decode("utf-8") for piece in joined.split(bytes([_BETWEEN]))]
        as_separator = bytes.maketrans(bytes([_BETWEEN]), bytes([separator]))
        return joined.translate(as_separator).decode("utf-8").split(chr(separator))
    except UnicodeDecodeError:
        raise LayoutError("a decode map holds a text that is not UTF-8") from None


def _absent_ascii(data: bytearray) -> int | None:
    """An ASCII byte that ``data`` does not hold, NUL where it can; None when it holds them all."""
    if b"\0" not in data:
        return 0
    absent = np.flatnonzero(np.bincount(np.frombuffer(data, dtype=np.uint8), minlength=128)[:128] == 0)
    return int(absent[0]) if len(absent) else None


def _in_code_order(texts: list[str], codes: np.ndarray) -> list[str]:
    """``texts`` placed at their ``codes``, which must be 0 to count - 1, each once."""
    count = len(texts)
    places = np.arange(count, dtype=np.uint64)
    if np.array_equal(codes, places):
        return texts
    beyond = codes >= count
    if beyond.any():
        raise LayoutError(f"a decode map of {count} texts holds the code {int(codes[beyond][0])}")
    order = np.full(count, -1, dtype=np.intp)
    order[codes.astype(np.intp)] = places.astype(np.intp)
    if (order < 0).any():
        raise LayoutError("a decode map holds a code twice")
    return [texts[entry] for entry in order.tolist()]


def read_state(data: bytes, *, positions_only: bool = False) -> State:
    """The state in ``data``, as ``Encoder.__getstate__`` writes it.

    With ``positions_only`` the maps are left unread.
    """
    if not data:
        raise LayoutError("the state is empty")
    if data[0] == 0:
        return State(learned=False)
    reader = _Reader(data)
    reader.at = 1
    positions = [reader.u64() for _ in range(reader.u64())]
    if positions_only:
        return State(True, positions)
    markers: dict[int, list[str]] = {}
    coded_lengths: dict[int, list[int]] = {}
    for _ in range(reader.u64()):
        column, count = reader.u64(), reader.u64()
        coded_lengths[column] = reader.encode_map(count, markers.setdefault(column, []))
    decode_maps: dict[int, list[str]] = {}
    for _ in range(reader.u64()):
        column, count = reader.u64(), reader.u64()
        decode_maps[column] = reader.decode_map(count, coded_lengths.pop(column, []))
    for position in positions:
        decode_maps.setdefault(position, [])
        markers.setdefault(position, [])
    return State(True, positions, decode_maps, markers)


def write_state(maps: dict[int, list[str]]) -> bytes:
    """The state of an encoder that has learned ``maps``: position -> texts in code order."""
    parts = [b"\x01", _U64.pack(len(maps))]
    parts += [_U64.pack(position) for position in sorted(maps)]
    encoded = {position: [text.encode("utf-8") for text in texts] for position, texts in maps.items()}
    parts.append(_U64.pack(len(maps)))
    for position in sorted(maps):
        texts = encoded[position]
        parts.append(_U64_PAIR.pack(position, len(texts)))
        for code, text in enumerate(texts):
            parts += [_U64.pack(len(text)), text, b"\x01", _U64.pack(code)]
    parts.append(_U64.pack(len(maps)))
    for position in sorted(maps):
        texts = encoded[position]
        parts.append(_U64_PAIR.pack(position, len(texts)))
        for code, text in enumerate(texts):
            parts += [_U64_PAIR.pack(code, len(text)), text]
    parts.append(_U32.pack(LABEL_STRATEGY))
    return b"".join(parts)
