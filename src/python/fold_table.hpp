// Folding one piece of a table into what the pieces before it taught: every
// cell read as encode reads it (Arrow buffers, categoricals, object and 'U'
// cells, numbers in memory), and its distinct texts added to the running
// sets of its columns.
//
//   TableUnion table(width);
//   for (piece : pieces) KODARA_PASS_ON(fold_table(piece, table));
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/large_pages.hpp"
#include "lib/table_union.hpp"
#include "python/error.hpp"

namespace kodara::py {

// Adds `obj` (a NumPy array or DataFrame of the table's width) as the rows
// after those read so far. A column whose first cell is no text is read a
// second time, as if a text came before it, for the str() of its numbers:
// its cells' code runs twice, the second time after every column's first
// reading. On an error the table holds part of the piece and must not be used.
Result<void> fold_table(PyObject* obj, TableUnion& table);

// The piece's own codes of a column whose cells are text from the piece's
// first row on: row r holds the column's text tail[codes[r]] (see
// ColumnUnion), or a missing-value marker where codes[r] is kMissingCode.
inline constexpr std::uint32_t kMissingCode = 0xFFFF'FFFFu;
using PieceCodes = std::vector<std::optional<large_vector<std::uint32_t>>>;

// fold_table, and the piece's own codes of each column that has them (the
// others' stay empty), which cost a store per row beside the fold.
Result<PieceCodes> fold_and_code_table(PyObject* obj, TableUnion& table);

}  // namespace kodara::py
