// Tables of numbers only: every column is read straight from memory that the
// caller owns into the grid, converted to double on the way.
//
//   std::vector<NumberColumn> columns = ...;  // one per grid column
//   write_number_columns(grid, columns);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "lib/fault.hpp"
#include "lib/grid.hpp"

namespace kodara {

// A column of `grid.rows()` numbers of one machine type, `stride` bytes apart
// (a negative stride runs backwards). The memory must stay unchanged while it is read.
struct NumberColumn {
  enum class Type : std::uint8_t {
    Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64,
  };
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;
  Type type = Type::Float64;

  // The Type of a C number type (other than bool), by its kind and size.
  template <class T>
  static constexpr Type type_of() {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_floating_point_v<T>) {
      static_assert(sizeof(T) == 4 || sizeof(T) == 8);
      return sizeof(T) == 4 ? Type::Float32 : Type::Float64;
    } else if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1 ? Type::Int8 : sizeof(T) == 2 ? Type::Int16 : sizeof(T) == 4 ? Type::Int32 : Type::Int64;
    } else {
      return sizeof(T) == 1 ? Type::UInt8 : sizeof(T) == 2 ? Type::UInt16 : sizeof(T) == 4 ? Type::UInt32 : Type::UInt64;
    }
  }
};

// A bool stored as a byte: any byte other than 0 is True. (It needs a type of
// its own: NumPy's bool and unsigned byte are one C type.)
struct BoolByte {};

// The number of type T stored at `where`, as a double: float() of it in Python.
template <class T>
double number_at(const char* where) noexcept {
  if constexpr (std::is_same_v<T, BoolByte>) {
    return *where != 0 ? 1.0 : 0.0;
  } else {
    T value;
    std::memcpy(&value, where, sizeof value);
    return static_cast<double>(value);
  }
}

// Calls visit(row, number) for rows begin .. end-1 of the column, in order,
// with each number as a double.
template <class T, class Visit>
void for_each_number_of(const NumberColumn& column, std::uint64_t begin, std::uint64_t end, Visit&& visit) {
  const char* where = column.data + static_cast<std::ptrdiff_t>(begin) * column.stride;
  for (std::uint64_t r = begin; r != end; ++r, where += column.stride) visit(r, number_at<T>(where));
}

template <class Visit>
void for_each_number(const NumberColumn& column, std::uint64_t begin, std::uint64_t end, Visit&& visit) {
  using Type = NumberColumn::Type;
  switch (column.type) {
    case Type::Bool: return for_each_number_of<BoolByte>(column, begin, end, visit);
    case Type::Int8: return for_each_number_of<std::int8_t>(column, begin, end, visit);
    case Type::UInt8: return for_each_number_of<std::uint8_t>(column, begin, end, visit);
    case Type::Int16: return for_each_number_of<std::int16_t>(column, begin, end, visit);
    case Type::UInt16: return for_each_number_of<std::uint16_t>(column, begin, end, visit);
    case Type::Int32: return for_each_number_of<std::int32_t>(column, begin, end, visit);
    case Type::UInt32: return for_each_number_of<std::uint32_t>(column, begin, end, visit);
    case Type::Int64: return for_each_number_of<std::int64_t>(column, begin, end, visit);
    case Type::UInt64: return for_each_number_of<std::uint64_t>(column, begin, end, visit);
    case Type::Float32: return for_each_number_of<float>(column, begin, end, visit);
    case Type::Float64: return for_each_number_of<double>(column, begin, end, visit);
  }
  throw Fault("for_each_number: unknown number type");
}

// Each column's numbers as doubles into its column of the grid, exactly as
// converting each number on its own would give them (a bool is 1.0 for any
// byte but 0); tiles of whole rows, on the worker pool.
void write_number_columns(Grid& grid, const std::vector<NumberColumn>& columns);

// One column's numbers into its column of the grid, on the calling thread: for
// a table whose other columns are still being read, while the memory is known
// to stay as it is.
void write_number_column(Grid& grid, std::uint64_t column, const NumberColumn& numbers);

}  // namespace kodara
