// The distinct numbers of a stream, per machine type.
#include "lib/distinct_numbers.hpp"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace kodara {
namespace {

// The bytes of the value of type T at `where`, as the first bytes of a word (a bool as 0 or 1).
template <class T>
std::uint64_t bits_at(const char* where) noexcept {
  // Every nonzero byte becomes 1, so bytes 1 and 255 count as the same true.
  if constexpr (std::is_same_v<T, BoolByte>) {
    return *where != 0 ? 1 : 0;
  } else {
    // Zeroed first, because narrower types fill only part of the word and leftover bytes would
    // make equal values differ. The copy also works where `where` is not aligned for T.
    std::uint64_t bits = 0;
    std::memcpy(&bits, where, sizeof(T));
    return bits;
  }
}

template <class T>
void append_bits(const NumberColumn& column, std::uint64_t rows, large_vector<std::uint64_t>& out) {
  const char* where = column.data;
  for (std::uint64_t r = 0; r < rows; ++r, where += column.stride) {
    const std::uint64_t bits = bits_at<T>(where);
    // Runs of one value (missing cells, flags) are kept once.
    if (out.empty() || out.back() != bits) out.push_back(bits);
  }
}

}  // namespace

void DistinctNumbers::add(const NumberColumn& column, std::uint64_t rows) {
  if (rows == 0) return;
  OfType& kept = types_[static_cast<std::size_t>(column.type)];
  using Type = NumberColumn::Type;
  switch (column.type) {
    case Type::Bool: append_bits<BoolByte>(column, rows, kept.values); break;
    case Type::Int8: append_bits<std::int8_t>(column, rows, kept.values); break;
    case Type::UInt8: append_bits<std::uint8_t>(column, rows, kept.values); break;
    case Type::Int16: append_bits<std::int16_t>(column, rows, kept.values); break;
    case Type::UInt16: append_bits<std::uint16_t>(column, rows, kept.values); break;
    case Type::Int32: append_bits<std::int32_t>(column, rows, kept.values); break;
    case Type::UInt32: append_bits<std::uint32_t>(column, rows, kept.values); break;
    case Type::Int64: append_bits<std::int64_t>(column, rows, kept.values); break;
    case Type::UInt64: append_bits<std::uint64_t>(column, rows, kept.values); break;
    case Type::Float32: append_bits<float>(column, rows, kept.values); break;
    case Type::Float64: append_bits<double>(column, rows, kept.values); break;
  }
  make_distinct_when_doubled(kept);
}

// The words are appended as they are. `values` must not view this set's own storage for `type`, as
// a vector cannot insert a range of itself.
void DistinctNumbers::add_values(NumberColumn::Type type, std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  OfType& kept = types_[static_cast<std::size_t>(type)];
  kept.values.insert(kept.values.end(), values.begin(), values.end());
  make_distinct_when_doubled(kept);
}

void DistinctNumbers::make_distinct_when_doubled(OfType& kept) {
  // With 100 distinct values, 99 newer ones wait and the 100th triggers the sort, so each sort is
  // paid for by at least as many new values as it held distinct. The floor of 1 keeps an empty set
  // from being sorted for nothing.
  if (kept.values.size() - kept.distinct >= std::max<std::size_t>(kept.distinct, 1)) make_distinct(kept);
}

void DistinctNumbers::make_distinct(OfType& kept) {
  // `std::unique` drops only equal neighbours, so the sort must come first. Comparing words, not
  // numbers, gives NaNs a proper order too.
  tbb::parallel_sort(kept.values.begin(), kept.values.end());
  kept.values.erase(std::unique(kept.values.begin(), kept.values.end()), kept.values.end());
  kept.distinct = kept.values.size();
}

bool DistinctNumbers::empty() const noexcept {
  return std::ranges::all_of(types_, [](const OfType& kept) { return kept.values.empty(); });
}

std::span<const std::uint64_t> DistinctNumbers::values(NumberColumn::Type type) {
  OfType& kept = types_[static_cast<std::size_t>(type)];
  // Outside `make_distinct` values are only appended, so equal sizes mean nothing is pending. The
  // returned span lasts until more values of this type are added, which may sort or reallocate the
  // storage.
  if (kept.distinct != kept.values.size()) make_distinct(kept);
  return kept.values;
}

}  // namespace kodara
