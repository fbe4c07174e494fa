// A TableUnion as bytes, and back: how the running union of some pieces goes
// from the process that read them to the one that merges it. Little-endian
// words, for processes of one version only; read back, every count and
// length is checked against the bytes before it is used.
//
//   std::vector<std::byte> bytes(union_bytes_size(table));
//   write_union_bytes(table, bytes);
//   std::expected<TableUnion, std::string> back = read_union_bytes(bytes);
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "lib/table_union.hpp"

namespace kodara {

std::size_t union_bytes_size(TableUnion& table);
// `out` holds exactly union_bytes_size(table) bytes.
void write_union_bytes(TableUnion& table, std::span<std::byte> out);
// The error says what in the bytes is wrong.
std::expected<TableUnion, std::string> read_union_bytes(std::span<const std::byte> bytes);

}  // namespace kodara
