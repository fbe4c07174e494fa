// The distinct numbers of a stream of number columns, kept per machine type as
// the values they are (told apart by their bits: -0.0 from 0.0, each NaN
// payload on its own), until it is known how they are written as texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/large_pages.hpp"
#include "lib/number_columns.hpp"

namespace kodara {

class DistinctNumbers {
 public:
  static constexpr std::size_t kTypes = static_cast<std::size_t>(NumberColumn::Type::Float64) + 1;

  // Rows begin .. end-1 of `column`. Values of one type are made distinct
  // again once the newer ones add up to the distinct older ones, so that at
  // most twice the distinct values are kept, made distinct a logarithmic
  // number of times over a stream.
  void add(const NumberColumn& column, std::uint64_t rows);
  // Values of `type` as values() gives them: those of another set.
  void add_values(NumberColumn::Type type, std::span<const std::uint64_t> values);

  bool empty() const noexcept;
  // The distinct values of `type`, each its bytes as the first bytes of a word (a bool as
  // 0 or 1), in no particular order.
  std::span<const std::uint64_t> values(NumberColumn::Type type);

 private:
  struct OfType {
    large_vector<std::uint64_t> values;
    std::size_t distinct = 0;  // values[0 .. distinct) are distinct, sorted
  };
  static void make_distinct(OfType& kept);
  static void make_distinct_when_doubled(OfType& kept);

  std::array<OfType, kTypes> types_;
};

}  // namespace kodara
