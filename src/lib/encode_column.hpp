// Turning a column's texts into codes, and writing columns of doubles into the grid.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"

namespace kodara {

// The quiet NaN (bits 0x7FF8000000000000) that stands for a text without a code.
double missing_code() noexcept;

// Codes travel as doubles: exact below 2^53, rounded to nearest-even above.
inline double code_as_double(Code code) noexcept { return static_cast<double>(code); }

// The text's code as a double, or NaN for a missing-value marker. A text the map
// does not hold is a fault: "no entry found for key".
double encode_cell(const TextCodeMap& map, std::string_view text);

// encode_cell for every text of the column, in row order, on the worker pool.
std::vector<double> encode_column(const TextColumn& texts, const TextCodeMap& map);

// Copies values[r] into cell (r, column) for every r, bit for bit, on the worker pool.
void write_column(Grid& grid, std::uint64_t column, std::span<const double> values);

}  // namespace kodara
