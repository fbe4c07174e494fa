// Turning a column's texts into codes, and writing columns of doubles into the grid.
#include "lib/encode_column.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <bit>

#include "lib/fault.hpp"

namespace kodara {

// Built from its bits rather than computed, so the sign and payload of the NaN are fixed.
double missing_code() noexcept { return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000}); }

double encode_cell(const TextCodeMap& map, std::string_view text) {
  auto entry = map.find(text);
  if (entry == map.end()) [[unlikely]] throw Fault("no entry found for key");
  // Tests whether a code is present, not its value: code 0 gives 0.0, and only a marker gives NaN.
  return entry->second ? code_as_double(*entry->second) : missing_code();
}

std::vector<double> encode_column(const TextColumn& texts, const TextCodeMap& map) {
  const std::size_t count = texts.size();
  std::vector<double> codes(count);
  std::atomic<std::size_t> written{0};
  // Workers share the map read-only and write disjoint elements of codes, so no lock is needed. A
  // Fault from encode_cell cancels the loop and is rethrown here, so no partly filled vector is
  // returned.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&](const tbb::blocked_range<std::size_t>& rows) {
                      for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
                        codes[r] = encode_cell(map, texts[r]);
                      }
                      // Relaxed order is enough, as parallel_for joins its workers before the
                      // total is read.
                      written.fetch_add(rows.size(), std::memory_order_relaxed);
                    });
  expect(written.load() == count, "encode_column wrote a different number of codes than texts");
  return codes;
}

void write_column(Grid& grid, std::uint64_t column, std::span<const double> values) {
  // An empty span passes with any column, since no cell is then touched.
  expect(column < grid.cols() || values.empty(), "write_column: column outside the grid");
  // Fewer values than rows is allowed: the rows past the last value keep what they held.
  expect(values.size() <= grid.rows(), "write_column: more values than rows");
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, values.size()),
                    [&](const tbb::blocked_range<std::size_t>& rows) {
                      for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
                        grid.at(r, column) = values[r];
                      }
                    });
}

}  // namespace kodara
