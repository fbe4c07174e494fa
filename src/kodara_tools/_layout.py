"""The byte layout of a pickled ``kodara.Encoder``, as docs/layout.md documents it.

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
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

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

    def skip_encode_map(self, count: int, markers: list[str]) -> None:
        data, at, unpack = self.data, self.at, _U64.unpack_from
        try:
            for _ in range(count):
                (length,) = unpack(data, at)
                start = at + 8
                if data[start + length]:
                    at = start + length + 9
                else:
                    at = start + length + 1
                    markers.append(data[start:start + length].decode("utf-8"))
        except (struct.error, IndexError):
            raise LayoutError("the state ends inside an encode map") from None
        if at > len(data):
            raise LayoutError("the state ends inside an encode map")
        self.at = at

    def decode_map(self, count: int) -> list[str]:
        """The texts of one decode map, placed at their codes."""
        data, at, unpack = self.data, self.at, _U64_PAIR.unpack_from
        # an entry takes 16 bytes at least: a damaged count fails here, not in allocating
        if count > (len(data) - at) // 16:
            raise LayoutError("the state ends inside a decode map")
        texts: list[str | None] = [None] * count
        try:
            for _ in range(count):
                code, length = unpack(data, at)
                start = at + 16
                at = start + length
                texts[code] = data[start:at].decode("utf-8")
        except struct.error:
            raise LayoutError("the state ends inside a decode map") from None
        except IndexError:
            raise LayoutError(f"a decode map of {count} texts holds the code {code}") from None
        except UnicodeDecodeError:
            raise LayoutError("a decode map holds a text that is not UTF-8") from None
        if at > len(data):
            raise LayoutError("the state ends inside a decode map")
        if None in texts:
            raise LayoutError("a decode map holds a code twice")
        self.at = at
        return texts  # type: ignore[return-value]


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
    for _ in range(reader.u64()):
        column, count = reader.u64(), reader.u64()
        reader.skip_encode_map(count, markers.setdefault(column, []))
    decode_maps: dict[int, list[str]] = {}
    for _ in range(reader.u64()):
        column, count = reader.u64(), reader.u64()
        decode_maps[column] = reader.decode_map(count)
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


def moved_columns(state: bytes, positions: list[int], counts: list[int], text_bytes: list[int],
                  marker_size: int) -> bytes:
    """``state``, learned from text columns 0..k-1 only, with column j moved to ``positions[j]``.

    Column j has ``counts[j]`` coded texts of ``text_bytes[j]`` UTF-8 bytes in all; its
    encode map may also hold one uncoded marker of ``marker_size`` bytes. Knowing that,
    the maps' headers are found from the sizes alone, and no text is visited: for a
    million texts this is a copy of the bytes, where reading them takes seconds.
    """
    data = bytearray(state)
    k = len(positions)
    if data[0] != 1 or _u64_at(data, 1) != k or [_u64_at(data, 9 + 8 * j) for j in range(k)] != list(range(k)):
        raise LayoutError("the learned state does not start as expected")
    data[9:9 + 8 * k] = b"".join(_U64.pack(position) for position in positions)
    at = 9 + 8 * k
    for map_kind in ("encode", "decode"):
        if _u64_at(data, at) != k:
            raise LayoutError(f"the learned state does not hold {k} {map_kind} maps")
        at += 8
        for _ in range(k):
            column, entries = _u64_at(data, at), _u64_at(data, at + 8)
            marker = entries - counts[column] if column < k else -1
            if marker not in ((0, 1) if map_kind == "encode" else (0,)):
                raise LayoutError(f"a learned {map_kind} map is not laid out as expected")
            _U64.pack_into(data, at, positions[column])
            if map_kind == "encode":
                # a coded text: length, bytes, flag, code; the marker: length, bytes, flag
                at += 16 + 17 * counts[column] + text_bytes[column] + marker * (8 + marker_size + 1)
            else:
                at += 16 + 16 * entries + text_bytes[column]
    if at + 4 != len(data):
        raise LayoutError("the learned state is not laid out as expected")
    return bytes(data)


def _u64_at(data: bytes | bytearray, at: int) -> int:
    try:
        (value,) = _U64.unpack_from(data, at)
    except struct.error:
        raise LayoutError(f"the state ends at byte {at} inside a number") from None
    return value
