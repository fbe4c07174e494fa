// Gathering what the fitting pass learned into one EncodingInfo.
#pragma once

#include <memory>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/column_fit.hpp"

namespace kodara {

// The text columns' maps, keyed by column, and the text columns in ascending
// order; present, with empty members, when no column holds text.
std::unique_ptr<EncodingInfo> assemble_encoding_info(const ColumnCells& cells, std::vector<ColumnFit> fits);

}  // namespace kodara
