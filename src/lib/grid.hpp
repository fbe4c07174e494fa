// Grid: the table as a rows x cols matrix of doubles, with its own strides.
//
// The fitting pass writes a row-major grid, each worker its own cells; a grid
// copied from a column-major array keeps that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "lib/fault.hpp"
#include "lib/fault_texts.hpp"

namespace kodara {

// Frees a grid's own memory; leaves memory the grid only looks at alone.
struct GridMemoryRelease {
  bool owns = true;
  void operator()(double* values) const noexcept {
    if (owns) std::free(values);
  }
};

class Grid {
 public:
  enum class Order { RowMajor, ColumnMajor };

  Grid() = default;

  // All cells 0.0. A size the address space cannot hold is a fault.
  static Grid zeros(std::uint64_t rows, std::uint64_t cols, Order order = Order::RowMajor) {
    const std::uint64_t count = checked_size(rows, cols);
    Grid grid;
    grid.rows_ = rows;
    grid.cols_ = cols;
    grid.order_ = order;
    // calloc hands large blocks over as fresh zero pages, without a pass to clear them.
    grid.values_.reset(static_cast<double*>(std::calloc(count == 0 ? 1 : count, sizeof(double))));
    if (!grid.values_) throw std::bad_alloc();
    return grid;
  }

  // A grid over memory that someone else owns and keeps alive for the grid's
  // lifetime (for example the buffer of the array that becomes the result).
  static Grid over(double* values, std::uint64_t rows, std::uint64_t cols, Order order) {
    checked_size(rows, cols);
    Grid grid;
    grid.rows_ = rows;
    grid.cols_ = cols;
    grid.order_ = order;
    grid.values_ = std::unique_ptr<double[], GridMemoryRelease>(values, GridMemoryRelease{.owns = false});
    return grid;
  }

  // rows * cols, or the fault "capacity overflow" when no address space holds that many.
  static std::uint64_t checked_size(std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || count > PTRDIFF_MAX / sizeof(double)) [[unlikely]] {
      throw Fault(std::string(fault_text::kCapacityOverflow));
    }
    return count;
  }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  std::uint64_t size() const noexcept { return rows_ * cols_; }
  Order order() const noexcept { return order_; }
  // Distance, in elements, between neighbouring rows and neighbouring columns.
  std::uint64_t row_stride() const noexcept { return order_ == Order::RowMajor ? cols_ : 1; }
  std::uint64_t col_stride() const noexcept { return order_ == Order::RowMajor ? 1 : rows_; }

  double* data() noexcept { return values_.get(); }
  const double* data() const noexcept { return values_.get(); }
  double& at(std::uint64_t row, std::uint64_t col) noexcept {
    return values_[row * row_stride() + col * col_stride()];
  }
  double at(std::uint64_t row, std::uint64_t col) const noexcept {
    return values_[row * row_stride() + col * col_stride()];
  }

 private:
  std::unique_ptr<double[], GridMemoryRelease> values_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  Order order_ = Order::RowMajor;
};

}  // namespace kodara
