// Coding a table with maps already learned: every cell read as encode reads
// it, and each text of a learned column looked up by one probe. Nothing is
// learned, and no text is sorted.
//
//   Result<PyRef> codes = code_table(table, index, unknown, ReadingOrder{}, ResultKind::AsEncode);
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/learned_index.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// The order in which the columns' cells are read, which the code that cells
// run (their float() and str()) sees; and when the table is checked against
// the learned columns.
struct ReadingOrder {
  // Every column of the table once, or nothing for ascending positions.
  std::optional<std::vector<std::uint64_t>> columns;
  // Columns not learned as text are checked to hold none once this many of
  // `columns` are read (and at the end): reading stops there for a table that
  // does. Checked against the learned positions before any cell is read,
  // where `columns` is given, else after every cell is.
  std::uint64_t checked_after = 0;
  // Learned columns read as if a text came before their first cell: every
  // cell by its str(), numbers too (1.0 as "1.0", not "1").
  std::vector<std::uint64_t> text_before;
};

// What code_table returns: what encode would (a DataFrame for a DataFrame,
// labelled as encode labels it), or the float64 array alone, whose labels are
// then not read.
enum class ResultKind { AsEncode, Array };

// The result encode would give for `obj`, with every learned column's texts coded by
// `learned`: a learned text gets its code, a missing-value marker NaN, any
// other text `unknown`. Numbers in a learned column are coded as the texts
// encode writes for numbers above a column's first text ("1" for 1.0).
// ValueError for a table narrower than the learned columns, or with text in a
// column not learned as text.
Result<PyRef> code_table(PyObject* obj, const LearnedIndex& learned, double unknown, const ReadingOrder& order,
                         ResultKind kind_of_result);

}  // namespace kodara::py
