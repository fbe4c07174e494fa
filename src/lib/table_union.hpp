// What the pieces of one table, read in table order, teach an encoder: per
// column, whether and where text first appears, its distinct texts from there
// on, the distinct numbers above it in both of the forms encode writes them
// (positionally, "1" for 1.0, and by str(), "1.0"), and the row count. Each
// piece is folded in as it is read; its texts are hashed into the running
// sets, never sorted, and sorted once when the maps are made.
//
//   TableUnion table(width);
//   ... fold each piece in (python/fold_table.hpp) ...
//   merge_union(table, later);  // or the union of the pieces after them
//   std::unique_ptr<EncodingInfo> info = union_encoding_info(table);  // null: numbers still unwritten
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/distinct_numbers.hpp"
#include "lib/distinct_texts.hpp"
#include "lib/encoder_state.hpp"

namespace kodara {

// One column of the pieces read so far. The missing-value markers are never
// kept: they get no code, wherever they stand.
struct ColumnUnion {
  std::optional<std::uint64_t> first;  // the row of its first text, in the whole table
  // Cells above the first text (every cell, while there is none) that are
  // numbers, written as encode writes them there, and by str(): as a piece
  // that a text came before would write them.
  DistinctTexts head_positional;
  DistinctTexts head_str;
  DistinctTexts tail;  // the texts from the first text on
  // Numbers read straight from a number array, kept as values, above the
  // first text (every one while there is none) and below it.
  DistinctNumbers head_numbers;
  DistinctNumbers tail_numbers;

  bool has_text() const noexcept { return first.has_value(); }

  // The texts kept, what finds them let go (see DistinctTexts::drop_slots).
  void drop_slots() noexcept {
    head_positional.drop_slots();
    head_str.drop_slots();
    tail.drop_slots();
  }
};

struct TableUnion {
  explicit TableUnion(std::uint64_t width) : columns(width) {}

  std::uint64_t rows = 0;
  std::vector<ColumnUnion> columns;
};

// Folds `next`, the rows that follow those of `into`, into `into`: what one
// reading of both, in order, teaches. Associative; `next` keeps what it holds.
void merge_union(TableUnion& into, TableUnion& next);

// The maps that one encode of the pieces, concatenated, learns: each text
// column's distinct texts, sorted once. Null where a text column holds numbers
// that were read as values: how they are written is left to the caller.
std::unique_ptr<EncodingInfo> union_encoding_info(TableUnion& table);

}  // namespace kodara
