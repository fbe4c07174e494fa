// Fitting the columns of a table on the worker pool.
#include "lib/fit_columns.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/encode_column.hpp"
#include "lib/fault.hpp"

namespace kodara {
namespace {

template <class Vector>
const auto& checked_at(const Vector& items, std::uint64_t index) {
  if (index >= items.size()) [[unlikely]] {
    throw Fault("index out of bounds: the len is " + std::to_string(items.size()) +
                " but the index is " + std::to_string(index));
  }
  return items[index];
}

// Numbers the distinct texts, given in ascending byte order: 0, 1, 2, ... skipping
// the missing-value markers, which enter the map without a code. Calls
// `numbered(i, value)` with each text's position in `ascending` and its double.
template <class Texts, class OnNumbered>
TextCodeMap number_distinct_texts(const Texts& ascending, OnNumbered&& numbered) {
  TextCodeMap map = new_text_code_map(ascending.size());
  Code next = 0;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const std::string_view text = ascending[i];
    if (is_missing_marker(text)) {
      map.emplace(std::string(text), std::nullopt);
      numbered(i, missing_code());
    } else {
      map.emplace(std::string(text), next);
      numbered(i, code_as_double(next));
      ++next;
    }
  }
  return map;
}

// Sorting every row's text and removing neighbours that are equal.
TextColumnFit fit_by_sorting_rows(const TextColumn& texts) {
  std::vector<std::string_view> views(texts.size());
  for (std::size_t r = 0; r < texts.size(); ++r) views[r] = texts[r];
  tbb::parallel_sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  TextCodeMap map = number_distinct_texts(views, [](std::size_t, double) {});
  views = {};
  return {encode_column(texts, map), std::move(map)};
}

// Removing duplicates through a hash map first: each row remembers which
// distinct text it holds, and only the distinct texts are sorted.
struct DistinctText {
  std::string_view text;
  std::uint32_t id;
};

TextColumnFit fit_by_distinct_texts(const TextColumn& texts) {
  using IdMap = boost::unordered_flat_map<std::string_view, std::uint32_t, TextHash, TextEqual>;
  IdMap ids;
  std::vector<DistinctText> distinct;
  std::vector<std::uint32_t> row_ids(texts.size());
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const std::string_view text = texts[r];
    auto [entry, inserted] = ids.try_emplace(text, static_cast<std::uint32_t>(distinct.size()));
    if (inserted) distinct.push_back({text, entry->second});
    row_ids[r] = entry->second;
  }
  ids = IdMap();

  tbb::parallel_sort(distinct.begin(), distinct.end(),
                     [](const DistinctText& a, const DistinctText& b) { return a.text < b.text; });
  std::vector<double> code_of_id(distinct.size());
  struct AscendingTexts {
    const std::vector<DistinctText>& items;
    std::size_t size() const { return items.size(); }
    std::string_view operator[](std::size_t i) const { return items[i].text; }
  };
  TextCodeMap map = number_distinct_texts(
      AscendingTexts{distinct}, [&](std::size_t i, double value) { code_of_id[distinct[i].id] = value; });

  std::vector<double> codes(texts.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, texts.size()),
                    [&](const tbb::blocked_range<std::size_t>& rows) {
                      for (std::size_t r = rows.begin(); r != rows.end(); ++r) {
                        codes[r] = code_of_id[row_ids[r]];
                      }
                    });
  return {std::move(codes), std::move(map)};
}

std::optional<ColumnFit> fit_column(const ColumnCells& cells, std::uint64_t column, Grid& grid) {
  if (!checked_at(cells.is_text, column)) {
    write_column(grid, column, checked_at(cells.numbers, column));
    return std::nullopt;
  }
  TextColumnFit fit = fit_text_column(checked_at(cells.texts, column));
  write_column(grid, column, fit.codes);
  fit.codes = {};
  CodeTextMap decode_map = build_decode_map(fit.encode_map);
  return ColumnFit{std::move(fit.encode_map), column, std::move(decode_map)};
}

}  // namespace

TextColumnFit fit_text_column(const TextColumn& texts) {
#ifdef KODARA_FIT_SORT_ALL_ROWS
  return fit_by_sorting_rows(texts);
#else
  if (texts.size() >= std::numeric_limits<std::uint32_t>::max()) return fit_by_sorting_rows(texts);
  return fit_by_distinct_texts(texts);
#endif
}

CodeTextMap build_decode_map(const TextCodeMap& encode_map) {
  std::size_t coded = 0;
  for (const auto& entry : encode_map) coded += entry.second.has_value();
  CodeTextMap decode_map = new_code_text_map(coded);
  for (const auto& [text, code] : encode_map) {
    if (code) decode_map.emplace(*code, text);
  }
  return decode_map;
}

std::vector<ColumnFit> fit_columns(const ColumnCells& cells, Grid& grid) {
  std::vector<std::optional<ColumnFit>> slots(cells.cols);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, cells.cols),
                    [&](const tbb::blocked_range<std::uint64_t>& columns) {
                      for (std::uint64_t c = columns.begin(); c != columns.end(); ++c) {
                        slots[c] = fit_column(cells, c, grid);
                      }
                    });
  std::vector<ColumnFit> fits;
  for (auto& slot : slots) {
    if (slot) fits.push_back(std::move(*slot));
  }
  return fits;
}

}  // namespace kodara
