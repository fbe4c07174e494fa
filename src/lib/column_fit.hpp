// What fitting one text column gives: its codes and, where kept, its maps.
#pragma once

#include <cstdint>

#include "lib/encoder_state.hpp"
#include "lib/large_pages.hpp"

namespace kodara {

// What a fit keeps beside the codes it writes: the maps and a row per code,
// to learn the columns, or nothing, to take a table's codes without learning
// it (the texts are then never copied out of the cells).
enum class FitKeeps : bool { CodesOnly, Maps };

struct ColumnFit {
  ColumnIndex column = 0;      // its place in the table, for a pass over a table's columns
  large_vector<double> codes;  // one per row, NaN for a marker; empty where the codes went elsewhere
  TextCodeMap encode_map;      // empty unless FitKeeps::Maps
  CodeTextMap decode_map;
  // For each code, a row that holds its text (empty for a column fitted as
  // entries that the caller numbered, whose rows name entries, not texts).
  large_vector<std::uint32_t> rows_by_code;
};

}  // namespace kodara
