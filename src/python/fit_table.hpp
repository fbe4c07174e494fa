// Fitting the cells read from a table and assembling what was learned.
#pragma once

#include <memory>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"

namespace kodara::py {

// Runs the fitting pass over every column on the worker pool, filling `grid`,
// and gathers the text columns' maps into one EncodingInfo (present, with empty
// members, when no column holds text).
std::unique_ptr<EncodingInfo> fit_table(const ColumnCells& cells, Grid& grid);

}  // namespace kodara::py
