// The byte layout of a pickled encoder: little-endian, counts before
// collections, byte lengths before texts, no magic number, version or checksum.
//
//   1 byte   info presence: 0 absent, 1 present
//   if present:
//     u64 n, then n u64 text column positions
//     u64 count of encode maps; each: u64 column, u64 k, then k times
//         u64 length, the UTF-8 bytes, 1 byte code presence, u64 code if present
//     u64 count of decode maps; each: u64 column, u64 k, then k times
//         u64 code, u64 length, the UTF-8 bytes
//   u32 strategy index (0: label)
//
// Map entries are written in the maps' own iteration order, which varies from
// map to map; the reader accepts any order and ignores bytes after the end.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "lib/encoder_state.hpp"

namespace kodara {

// The exact number of bytes write_state produces for `encoder`.
std::size_t state_size(const Encoder& encoder);

// Writes the state into `out`, which holds exactly state_size(encoder) bytes.
void write_state(const Encoder& encoder, std::span<std::byte> out);

// The encoder stored in `bytes`, or the reason it cannot be read.
std::expected<Encoder, std::string> read_state(std::span<const std::byte> bytes);

}  // namespace kodara
