// write_number_columns: every machine type converted as a lone static_cast (a
// bool as 1.0 for any byte but 0), from columns of any stride, forwards and
// backwards, into grids of both orders and of many row tiles, bit for bit.
#include "lib/number_columns.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace kodara {
namespace {

using Type = NumberColumn::Type;

// A column's numbers laid out `spacing` slots apart (backwards when negative),
// with garbage in the slots between them.
struct StoredColumn {
  std::vector<char> bytes;
  // Points into `bytes`. Moving a StoredColumn hands over the vector's buffer, so the view stays
  // valid; a copy's view would still point into the original's buffer.
  NumberColumn view;
  std::vector<double> expected;  // the conversion of each stored number on its own
};

// Row r goes into slot r, or into slot size - 1 - r for a negative spacing, where the view starts
// at the last slot and steps back. With 40 int16 values at spacing -2 the step is 4 bytes: row 0
// lies at byte 156, row 39 at byte 0, and the stride is -4. A negative spacing needs at least one
// value, since size - 1 wraps at zero.
template <class T>
StoredColumn stored(Type type, const std::vector<T>& values, int spacing) {
  StoredColumn column;
  const std::size_t step = sizeof(T) * static_cast<std::size_t>(spacing < 0 ? -spacing : spacing);
  // The extra element keeps the buffer non-empty even for zero rows. The filler is not zero, so a
  // read at the wrong stride picks up bytes that show in the result.
  column.bytes.assign(values.size() * step + sizeof(T), '\x5a');
  for (std::size_t r = 0; r < values.size(); ++r) {
    const std::size_t slot = spacing < 0 ? values.size() - 1 - r : r;
    std::memcpy(column.bytes.data() + slot * step, &values[r], sizeof(T));
    // Bool and UInt8 columns are both stored as std::uint8_t, so only `type` tells them apart: a
    // byte of 2 is expected as 1.0 in the first and as 2.0 in the second.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      column.expected.push_back(type == Type::Bool ? (values[r] != 0 ? 1.0 : 0.0) : static_cast<double>(values[r]));
    } else {
      column.expected.push_back(static_cast<double>(values[r]));
    }
  }
  const std::size_t first = spacing < 0 ? (values.size() - 1) * step : 0;
  column.view = NumberColumn{column.bytes.data() + first,
                             static_cast<std::ptrdiff_t>(spacing < 0 ? -static_cast<std::ptrdiff_t>(step)
                                                                     : static_cast<std::ptrdiff_t>(step)),
                             type};
  return column;
}

// Edge values of T first, then random bit patterns, `rows` in all.
template <class T>
std::vector<T> numbers(std::size_t rows, std::mt19937_64& random) {
  std::vector<T> values;
  values.reserve(rows + 8);
  for (T edge : {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), T{0}, T{1}}) {
    values.push_back(edge);
  }
  if constexpr (std::is_floating_point_v<T>) {
    values.push_back(-T{0});
    values.push_back(std::numeric_limits<T>::infinity());
    values.push_back(std::numeric_limits<T>::quiet_NaN());
    values.push_back(std::numeric_limits<T>::denorm_min());
  } else if constexpr (sizeof(T) == 8) {
    // 2^53 + 1 lies halfway between the doubles 9007199254740992 and 9007199254740994; the
    // conversion gives the first under the default rounding.
    values.push_back(T{(1LL << 53) + 1});  // rounds to even
  }
  while (values.size() < rows) {
    const std::uint64_t bits = random();
    T value;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  // Cuts the edge values when there are fewer rows than edges: one row keeps just lowest(), zero
  // rows give an empty column.
  values.resize(rows);
  return values;
}

// One column for each type, all drawn from the same generator, so a repeated call goes on with new
// random values while the edge values stay the same.
std::vector<StoredColumn> every_type(std::size_t rows, int spacing, std::mt19937_64& random) {
  std::vector<StoredColumn> columns;
  std::vector<std::uint8_t> bools = numbers<std::uint8_t>(rows, random);
  // 2 and 255 tell a test against zero from a plain conversion of the byte. The guard keeps the
  // four writes within the column.
  if (rows > 3) bools[0] = 0, bools[1] = 1, bools[2] = 2, bools[3] = 255;
  columns.push_back(stored(Type::Bool, bools, spacing));
  columns.push_back(stored(Type::Int8, numbers<std::int8_t>(rows, random), spacing));
  columns.push_back(stored(Type::UInt8, numbers<std::uint8_t>(rows, random), spacing));
  columns.push_back(stored(Type::Int16, numbers<std::int16_t>(rows, random), spacing));
  columns.push_back(stored(Type::UInt16, numbers<std::uint16_t>(rows, random), spacing));
  columns.push_back(stored(Type::Int32, numbers<std::int32_t>(rows, random), spacing));
  columns.push_back(stored(Type::UInt32, numbers<std::uint32_t>(rows, random), spacing));
  columns.push_back(stored(Type::Int64, numbers<std::int64_t>(rows, random), spacing));
  columns.push_back(stored(Type::UInt64, numbers<std::uint64_t>(rows, random), spacing));
  columns.push_back(stored(Type::Float32, numbers<float>(rows, random), spacing));
  columns.push_back(stored(Type::Float64, numbers<double>(rows, random), spacing));
  return columns;
}

struct Shape {
  std::size_t rows;
  int spacing;
  Grid::Order order;
  std::size_t repeats;  // how many times the eleven columns repeat: more columns, smaller tiles
};

class WriteNumberColumns : public testing::TestWithParam<Shape> {};

TEST_P(WriteNumberColumns, EveryCellIsItsNumberConverted) {
  const Shape shape = GetParam();
  // The seed depends on rows and spacing alone, so a failing shape fails again with the same
  // numbers, and shapes that differ only in grid order and agree on repeats get equal data. Adding
  // 7 keeps the sum positive for the spacings listed below, the lowest being -2.
  std::mt19937_64 random(shape.rows * 31 + static_cast<std::size_t>(shape.spacing + 7));
  std::vector<StoredColumn> stored_columns;
  for (std::size_t i = 0; i < shape.repeats; ++i) {
    for (StoredColumn& column : every_type(shape.rows, shape.spacing, random)) {
      stored_columns.push_back(std::move(column));
    }
  }
  // The views borrow from `stored_columns`, which must stay alive and unchanged until the grid is
  // written.
  std::vector<NumberColumn> views;
  for (const StoredColumn& column : stored_columns) views.push_back(column.view);

  Grid grid = Grid::zeros(shape.rows, views.size(), shape.order);
  write_number_columns(grid, views);
  for (std::size_t c = 0; c < views.size(); ++c) {
    for (std::size_t r = 0; r < shape.rows; ++r) {
      // Compared as bits because NaN never equals itself as a double, while -0.0 and 0.0 would
      // pass as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(grid.at(r, c)),
                std::bit_cast<std::uint64_t>(stored_columns[c].expected[r]))
          << "row " << r << ", column " << c;
    }
  }
}

// With zero rows no cell is compared; those shapes check that the call copes with empty columns in
// either order.
INSTANTIATE_TEST_SUITE_P(Shapes, WriteNumberColumns, testing::Values(
    Shape{0, 1, Grid::Order::RowMajor, 1},
    Shape{1, 1, Grid::Order::RowMajor, 1},
    Shape{40, 1, Grid::Order::RowMajor, 1},
    Shape{40, 3, Grid::Order::RowMajor, 1},
    Shape{40, -2, Grid::Order::RowMajor, 1},
    Shape{40, 1, Grid::Order::ColumnMajor, 1},
    Shape{5000, 1, Grid::Order::RowMajor, 30},    // 330 columns: tiles of 99 rows
    Shape{5000, -1, Grid::Order::ColumnMajor, 30},
    Shape{0, 1, Grid::Order::ColumnMajor, 1},
    Shape{2 * 65536 + 5, 1, Grid::Order::ColumnMajor, 1},   // a column in runs: two whole, one cut short
    Shape{2 * 65536 + 5, 2, Grid::Order::ColumnMajor, 1}));

// The single column has as many numbers as the grid has rows, and a stride of 8 bytes that fits a
// double, so the column count, one against two, is the mismatch that must throw.
TEST(WriteNumberColumnsShape, AColumnPerGridColumn) {
  Grid grid = Grid::zeros(2, 2);
  const double values[2] = {1.0, 2.0};
  const std::vector<NumberColumn> one = {NumberColumn{reinterpret_cast<const char*>(values), 8, Type::Float64}};
  EXPECT_THROW(write_number_columns(grid, one), Fault);
}

}  // namespace
}  // namespace kodara
