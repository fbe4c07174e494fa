// Decoding a text column by code, on the worker pool.
#include "lib/place_by_code.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cmath>

#include "lib/decode_cell.hpp"

namespace kodara {
namespace {

// Grain of the split: a range of 16384 rows or fewer is not divided, so a small column runs as one
// task.
constexpr std::size_t kRowsPerTask = 16384;

// Calls body once per row, in no fixed order and possibly on several threads at once, so body may
// write only what belongs to its own row.
template <class Body>
void over_rows(std::size_t rows, Body&& body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kRowsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t r = range.begin(); r != range.end(); ++r) body(r);
                    });
}

}  // namespace

large_vector<std::uint32_t> codes_of_rows(const Grid& grid, ColumnIndex column, std::size_t codes) {
  large_vector<std::uint32_t> row_codes(grid.rows());
  if (row_codes.empty()) return row_codes;
  // Both strides count doubles, not bytes.
  const double* const values = grid.data() + column * grid.col_stride();
  const std::uint64_t row_stride = grid.row_stride();
  over_rows(row_codes.size(), [&](std::size_t r) {
    const double value = values[r * row_stride];
    const Code code = saturating_code(value);
    // The bound is checked before the cast, so the narrowing loses nothing. With codes = 3, code 2
    // is kept and code 3 becomes kNoCodeInRow.
    row_codes[r] = std::isnan(value) || code >= codes ? kNoCodeInRow : static_cast<std::uint32_t>(code);
  });
  return row_codes;
}

large_vector<std::uint64_t> uses_per_code(const large_vector<std::uint32_t>& row_codes, std::size_t codes) {
  large_vector<std::uint64_t> uses(codes, 0);
  for (const std::uint32_t code : row_codes) {
    // Needs the same `codes` as codes_of_rows, or the index could run past the end.
    if (code != kNoCodeInRow) ++uses[code];
  }
  return uses;
}

void place_by_code(void** cells, std::ptrdiff_t stride, const large_vector<std::uint32_t>& row_codes,
                   std::span<void* const> objects, void* none) {
  over_rows(row_codes.size(), [&](std::size_t r) {
    const std::uint32_t code = row_codes[r];
    // The row is made signed so that a negative stride works.
    cells[static_cast<std::ptrdiff_t>(r) * stride] = code == kNoCodeInRow ? none : objects[code];
  });
}

}  // namespace kodara
