#include "lib/number_columns.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>

#include "lib/fault.hpp"

namespace kodara {

void write_number_columns(Grid& grid, const std::vector<NumberColumn>& columns) {
  expect(columns.size() == grid.cols(), "write_number_columns: a column per grid column");
  const std::uint64_t cols = grid.cols();
  // A tile spans a few hundred KiB of the grid, so the source rows of every
  // column that it reads stay in cache from one column to the next.
  const std::size_t tile_rows = std::max<std::size_t>(16, 32768 / std::max<std::uint64_t>(cols, 1));
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, grid.rows(), tile_rows),
                    [&](const tbb::blocked_range<std::uint64_t>& rows) {
                      for (std::uint64_t c = 0; c < cols; ++c) {
                        for_each_number(columns[c], rows.begin(), rows.end(),
                                        [&](std::uint64_t r, double number) { grid.at(r, c) = number; });
                      }
                    });
}

}  // namespace kodara
