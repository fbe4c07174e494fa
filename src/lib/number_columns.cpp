#include "lib/number_columns.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/fault.hpp"

namespace kodara {
namespace {

template <class T>
void copy_rows(Grid& grid, std::uint64_t column, const NumberColumn& from, std::uint64_t begin,
               std::uint64_t end) noexcept {
  const char* where = from.data + static_cast<std::ptrdiff_t>(begin) * from.stride;
  for (std::uint64_t r = begin; r != end; ++r, where += from.stride) grid.at(r, column) = number_at<T>(where);
}

void copy_column_rows(Grid& grid, std::uint64_t column, const NumberColumn& from, std::uint64_t begin,
                      std::uint64_t end) {
  using Type = NumberColumn::Type;
  switch (from.type) {
    case Type::Bool: return copy_rows<BoolByte>(grid, column, from, begin, end);
    case Type::Int8: return copy_rows<std::int8_t>(grid, column, from, begin, end);
    case Type::UInt8: return copy_rows<std::uint8_t>(grid, column, from, begin, end);
    case Type::Int16: return copy_rows<std::int16_t>(grid, column, from, begin, end);
    case Type::UInt16: return copy_rows<std::uint16_t>(grid, column, from, begin, end);
    case Type::Int32: return copy_rows<std::int32_t>(grid, column, from, begin, end);
    case Type::UInt32: return copy_rows<std::uint32_t>(grid, column, from, begin, end);
    case Type::Int64: return copy_rows<std::int64_t>(grid, column, from, begin, end);
    case Type::UInt64: return copy_rows<std::uint64_t>(grid, column, from, begin, end);
    case Type::Float32: return copy_rows<float>(grid, column, from, begin, end);
    case Type::Float64: return copy_rows<double>(grid, column, from, begin, end);
  }
  throw Fault("write_number_columns: unknown number type");
}

}  // namespace

void write_number_columns(Grid& grid, const std::vector<NumberColumn>& columns) {
  expect(columns.size() == grid.cols(), "write_number_columns: a column per grid column");
  const std::uint64_t cols = grid.cols();
  // A tile spans a few hundred KiB of the grid, so the source rows of every
  // column that it reads stay in cache from one column to the next.
  const std::size_t tile_rows = std::max<std::size_t>(16, 32768 / std::max<std::uint64_t>(cols, 1));
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, grid.rows(), tile_rows),
                    [&](const tbb::blocked_range<std::uint64_t>& rows) {
                      for (std::uint64_t c = 0; c < cols; ++c) {
                        copy_column_rows(grid, c, columns[c], rows.begin(), rows.end());
                      }
                    });
}

}  // namespace kodara
