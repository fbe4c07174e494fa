// The cells of a table as read from Python, column by column: numbers or texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/large_pages.hpp"
#include "lib/release_memory.hpp"

namespace kodara {

// The texts of one column. Texts are copied back to back into one buffer,
// with one offset per row, instead of one string object per cell; or, where
// their bytes stay in place for as long as the column is used (Arrow buffers
// that the reader owns), they are borrowed: the row keeps a view of them, and
// texts copied after that go to blocks that never move.
//
// Offsets take 4 bytes each while the buffer stays within `narrow_limit`
// bytes (4 GiB unless a test says less), and 8 from the text that passes it:
// for a column of short texts the offsets are a third of its memory.
class TextColumn {
 public:
  static constexpr std::uint64_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max();

  explicit TextColumn(std::uint64_t narrow_limit = kNarrowLimit)
      : narrow_limit_(std::min(narrow_limit, kNarrowLimit)) {}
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
    if (wide_ends_.empty() && bytes_.size() <= narrow_limit_) [[likely]] {
      narrow_ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    } else {
      if (wide_ends_.empty()) widen();
      wide_ends_.push_back(bytes_.size());
    }
  }

  // A text whose bytes stay where they are, unchanged, while the column lives.
  // Inlined into the reading loops, as a call per cell costs more than the cell.
  [[gnu::always_inline]] void push_back_borrowed(std::string_view text) {
    if (!borrows_) [[unlikely]] start_borrowing();
    views_.push_back(text);
  }

  void reserve(std::size_t texts) {
    if (borrows_) {
      views_.reserve(texts);
    } else if (wide_ends_.empty()) {
      narrow_ends_.reserve(texts);
    } else {
      wide_ends_.reserve(texts);
    }
  }

  std::size_t size() const noexcept {
    if (borrows_) return views_.size();
    return wide_ends_.empty() ? narrow_ends_.size() : wide_ends_.size();
  }
  bool empty() const noexcept { return size() == 0; }
  // Asks memory for what operator[] reads first: the row's offsets or view.
  void prefetch_place(std::size_t row) const noexcept {
    if (borrows_) {
      __builtin_prefetch(views_.data() + row);
    } else if (wide_ends_.empty()) {
      __builtin_prefetch(narrow_ends_.data() + row);
    } else {
      __builtin_prefetch(wide_ends_.data() + row);
    }
  }

  std::string_view operator[](std::size_t row) const noexcept {
    if (borrows_) return views_[row];
    const std::size_t begin = row == 0 ? 0 : end_of(row - 1);
    return std::string_view(bytes_.data() + begin, end_of(row) - begin);
  }

 private:
  using Bytes = std::basic_string<char, std::char_traits<char>, LargePageAllocator<char>>;
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

  std::size_t end_of(std::size_t row) const noexcept {
    return wide_ends_.empty() ? narrow_ends_[row] : wide_ends_[row];
  }

  // The buffer has outgrown 4-byte offsets: every offset so far takes 8.
  void widen() {
    wide_ends_.reserve(std::max(narrow_ends_.capacity(), narrow_ends_.size() + 1));
    wide_ends_.assign(narrow_ends_.begin(), narrow_ends_.end());
    release_memory(narrow_ends_);
  }

  // The texts copied so far move to a block, where they stay. They are read
  // through the offsets while those last: the blocks are apart from bytes_.
  void start_borrowing() {
    const std::size_t rows = size();
    views_.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) views_.push_back(copied((*this)[row]));
    release_memory(bytes_);
    release_memory(narrow_ends_);
    release_memory(wide_ends_);
    borrows_ = true;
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

  std::uint64_t narrow_limit_;
  Bytes bytes_;
  large_vector<std::uint32_t> narrow_ends_;  // narrow_ends_[r]: offset just past text r
  large_vector<std::uint64_t> wide_ends_;    // the same, once the buffer has outgrown narrow_limit_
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
  // Row r holds entries[row_entries[r]]. Left unset where it grows by
  // resize(): every row's entry is written before it is read.
  unset_large_vector<std::uint32_t> row_entries;
  // Where entries were numbered as rows first held them, the row that first
  // held each (so every entry is used); empty where they were given beforehand.
  large_vector<std::uint32_t> first_rows;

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
