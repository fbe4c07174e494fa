// Decoding a text column into cells of objects known by code: each row's code
// is found once, the objects are counted per code (so that the caller takes
// each one's references at once), and the pool writes the cells.
//
//   large_vector<std::uint32_t> codes = codes_of_rows(grid, column, k);
//   large_vector<std::uint64_t> uses = uses_per_code(codes, k);
//   ... // the caller takes uses[c] references to object c
//   place_by_code(cells, stride, codes, objects, none);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"
#include "lib/large_pages.hpp"

namespace kodara {

inline constexpr std::uint32_t kNoCodeInRow = UINT32_MAX;

// The code of each row of the column, taken as decode takes a cell (see
// decode_cell.hpp) against codes 0 .. codes-1; kNoCodeInRow where the cell
// has no text. codes < kNoCodeInRow.
large_vector<std::uint32_t> codes_of_rows(const Grid& grid, ColumnIndex column, std::size_t codes);

// How many rows hold each code.
large_vector<std::uint64_t> uses_per_code(const large_vector<std::uint32_t>& row_codes, std::size_t codes);

// cells[r * stride] = objects[row_codes[r]], or `none` for a row without code,
// for every row. Only pointers are written: the caller owns the references.
void place_by_code(void** cells, std::ptrdiff_t stride, const large_vector<std::uint32_t>& row_codes,
                   std::span<void* const> objects, void* none);

}  // namespace kodara
