// Folding one piece of a table into what the pieces before it taught: every
// cell read as encode reads it (Arrow buffers, categoricals, object and 'U'
// cells, numbers in memory), and its distinct texts added to the running
// sets of its columns.
//
//   TableUnion table(width);
//   for (piece : pieces) KODARA_PASS_ON(fold_table(piece, table));
#pragma once

#include <Python.h>

#include "lib/table_union.hpp"
#include "python/error.hpp"

namespace kodara::py {

// Adds `obj` (a NumPy array or DataFrame of the table's width) as the rows
// after those read so far. A column whose first cell is no text is read a
// second time, as if a text came before it, for the str() of its numbers:
// its cells' code runs twice, the second time after every column's first
// reading. On an error the table holds part of the piece and must not be used.
Result<void> fold_table(PyObject* obj, TableUnion& table);

}  // namespace kodara::py
