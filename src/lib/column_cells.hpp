// The cells of a table as read from Python, column by column: numbers or texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/large_pages.hpp"

namespace kodara {

// The texts of one column packed back to back: one allocation for the bytes and
// one for the offsets, instead of one string object per cell.
class TextColumn {
 public:
  void push_back(std::string_view text) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
  void reserve(std::size_t texts) { ends_.reserve(texts); }

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t row) const noexcept {
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(bytes_.data() + begin, ends_[row] - begin);
  }

 private:
  std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>> bytes_;
  large_vector<std::size_t> ends_;  // ends_[r]: offset just past text r
};

// A text column whose rows name entries of a list of texts, as the cells of a
// pandas Categorical name its categories: each entry is hashed and sorted once,
// however many rows hold it. Entries no row names are never learned, and an
// entry may repeat another.
struct EntryColumn {
  TextColumn entries;
  large_vector<std::uint32_t> row_entries;  // row r holds entries[row_entries[r]]

  std::uint32_t add_entry(std::string_view text) {
    entries.push_back(text);
    return static_cast<std::uint32_t>(entries.size() - 1);
  }
  std::size_t size() const noexcept { return row_entries.size(); }
};

// Per column, exactly one of numbers[c], texts[c] and entry_texts[c] holds
// `rows` entries and the others are empty; is_text[c] says whether the column
// holds text (with no rows, every column is numeric).
struct ColumnCells {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<std::uint8_t> is_text;            // a byte per column: workers read them concurrently
  std::vector<large_vector<double>> numbers;
  std::vector<TextColumn> texts;
  std::vector<EntryColumn> entry_texts;         // may stop short of `cols` where no column needs one

  static ColumnCells empty(std::uint64_t rows, std::uint64_t cols) {
    ColumnCells cells;
    cells.rows = rows;
    cells.cols = cols;
    cells.is_text.assign(cols, 0);
    cells.numbers.resize(cols);
    cells.texts.resize(cols);
    cells.entry_texts.resize(cols);
    return cells;
  }
};

}  // namespace kodara
