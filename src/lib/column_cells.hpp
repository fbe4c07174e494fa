// The cells of a table as read from Python, column by column: numbers or texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/large_pages.hpp"

namespace kodara {

// The texts of one column. Texts are copied back to back into one buffer,
// with one offset per row, instead of one string object per cell; or, where
// their bytes stay in place for as long as the column is used (Arrow buffers
// that the reader owns), they are borrowed: the row keeps a view of them, and
// texts copied after that go to blocks that never move.
class TextColumn {
 public:
  TextColumn() = default;
  TextColumn(TextColumn&&) noexcept = default;
  TextColumn& operator=(TextColumn&&) noexcept = default;
  // Views point into the column's own blocks: a copy would point into another's.
  TextColumn(const TextColumn&) = delete;
  TextColumn& operator=(const TextColumn&) = delete;

  void push_back(std::string_view text) {
    if (borrows_) [[unlikely]] {
      views_.push_back(copied(text));
      return;
    }
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }

  // A text whose bytes stay where they are, unchanged, while the column lives.
  void push_back_borrowed(std::string_view text) {
    if (!borrows_) [[unlikely]] start_borrowing();
    views_.push_back(text);
  }

  void reserve(std::size_t texts) {
    if (borrows_) {
      views_.reserve(texts);
    } else {
      ends_.reserve(texts);
    }
  }

  std::size_t size() const noexcept { return borrows_ ? views_.size() : ends_.size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view operator[](std::size_t row) const noexcept {
    if (borrows_) return views_[row];
    const std::size_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(bytes_.data() + begin, ends_[row] - begin);
  }

 private:
  using Bytes = std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>>;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

  // The texts copied so far move to a block, where they stay.
  void start_borrowing() {
    borrows_ = true;
    const Bytes bytes = std::move(bytes_);
    const large_vector<std::size_t> ends = std::move(ends_);
    bytes_ = Bytes();
    ends_ = {};
    views_.reserve(ends.size());
    for (std::size_t row = 0; row < ends.size(); ++row) {
      const std::size_t begin = row == 0 ? 0 : ends[row - 1];
      views_.push_back(copied(std::string_view(bytes.data() + begin, ends[row] - begin)));
    }
  }

  std::string_view copied(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
      blocks_.emplace_back().reserve(std::max(kBlockBytes, text.size()));
    }
    Bytes& block = blocks_.back();
    const std::size_t at = block.size();
    block.append(text);  // within capacity: the block does not move
    return std::string_view(block.data() + at, text.size());
  }

  Bytes bytes_;
  large_vector<std::size_t> ends_;  // ends_[r]: offset just past text r
  bool borrows_ = false;
  large_vector<std::string_view> views_;
  std::vector<Bytes> blocks_;  // copies among borrowed texts: each holds more than a string keeps
                               // inline, so a block's bytes stay put when the vector moves it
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
// holds text (with no rows, every column is numeric). Numbers that a grid
// lying column by column has taken may be let go (see ColumnsFitting).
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
