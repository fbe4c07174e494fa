#include "lib/number_columns.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/fault.hpp"

namespace kodara {

namespace {

constexpr std::uint64_t kRowsPerRun = 65536;  // of a column that lies in one run

// Rows begin .. end-1 of column c. A float64 column whose numbers lie side by
// side goes into a grid that lies column by column as it is, byte for byte.
void write_rows(Grid& grid, const NumberColumn& column, std::uint64_t c, std::uint64_t begin, std::uint64_t end) {
  const std::uint64_t row_stride = grid.row_stride();
  double* const out = grid.data() + c * grid.col_stride();
  if (row_stride == 1 && column.type == NumberColumn::Type::Float64 && column.stride == sizeof(double)) {
    if (end > begin) std::memcpy(out + begin, column.data + begin * sizeof(double), (end - begin) * sizeof(double));
    return;
  }
  for_each_number(column, begin, end, [&](std::uint64_t r, double number) { out[r * row_stride] = number; });
}

}  // namespace

void write_number_column(Grid& grid, std::uint64_t column, const NumberColumn& numbers) {
  expect(column < grid.cols(), "write_number_column: column outside the grid");
  write_rows(grid, numbers, column, 0, grid.rows());
}

void write_number_columns(Grid& grid, const std::vector<NumberColumn>& columns) {
  expect(columns.size() == grid.cols(), "write_number_columns: a column per grid column");
  const std::uint64_t cols = grid.cols();
  const std::uint64_t rows = grid.rows();
  if (grid.order() == Grid::Order::ColumnMajor) {
    // Each task writes a run of one column: long runs through memory on both sides.
    const std::uint64_t runs_per_column = std::max<std::uint64_t>(1, (rows + kRowsPerRun - 1) / kRowsPerRun);
    tbb::parallel_for(std::uint64_t{0}, cols * runs_per_column, [&](std::uint64_t task) {
      const std::uint64_t c = task / runs_per_column;
      const std::uint64_t begin = task % runs_per_column * kRowsPerRun;
      write_rows(grid, columns[c], c, begin, std::min(rows, begin + kRowsPerRun));
    });
    return;
  }
  // A tile spans a few hundred KiB of the grid, so the source rows of every
  // column that it reads stay in cache from one column to the next.
  const std::size_t tile_rows = std::max<std::size_t>(16, 32768 / std::max<std::uint64_t>(cols, 1));
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, tile_rows),
                    [&](const tbb::blocked_range<std::uint64_t>& tile) {
                      for (std::uint64_t c = 0; c < cols; ++c) write_rows(grid, columns[c], c, tile.begin(), tile.end());
                    });
}

}  // namespace kodara
