// Folding a piece of a table into the running union of its columns.
#include "python/fold_table.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/fault.hpp"
#include "lib/number_text.hpp"
#include "python/cell_sources.hpp"
#include "python/column_reader.hpp"
#include "python/numpy_api.hpp"
#include "python/table_form.hpp"

namespace kodara::py {
namespace {

// A row whose code is not written (yet): never a place in a set, which holds
// fewer texts than kMissingCode - 1.
constexpr std::uint32_t kUncoded = kMissingCode - 1;

// Where the texts of one reading of a column go: those of the rows above
// `boundary` to `low`, the others to `high` (either may be none). For a
// column's own reading the boundary is its first text, known once the reader
// has turned to text.
class ColumnFold {
 public:
  ColumnFold(DistinctTexts* low, DistinctTexts* high, std::optional<std::uint64_t> boundary)
      : low_(low), high_(high), boundary_(boundary) {
    if (high_ != nullptr) high_batch_.emplace(*high_);
  }
  ColumnFold(const ColumnFold&) = delete;
  ColumnFold& operator=(const ColumnFold&) = delete;

  void boundary_from(const ColumnReader& reader) noexcept { reader_ = &reader; }
  void fix_boundary(std::uint64_t boundary) noexcept { boundary_ = boundary; }

  // Where each row's place among the high set's texts goes (see PieceCodes),
  // for the rows from the boundary on.
  void code_rows_into(std::span<std::uint32_t> codes) noexcept { codes_ = codes; }

  // The text of the next row that keeps its text (see ColumnReader::send_texts_to).
  void operator()(std::string_view text) { take(next_row_++, text); }

  // The rows from the boundary on are most rows: their texts go in batches.
  [[gnu::always_inline]] void take(std::uint64_t row, std::string_view text) {
    if (is_missing_marker(text)) {
      if (row < codes_.size()) codes_[row] = kMissingCode;
      return;
    }
    if (row >= boundary()) [[likely]] {
      if (high_batch_) high_batch_->insert(text, row < codes_.size() ? &codes_[row] : nullptr);
    } else if (low_ != nullptr) {
      low_->insert(text);
    }
  }

  // Every text taken is in its set.
  void flush() {
    if (high_batch_) high_batch_->flush();
  }

  // The texts of the rows read as entries, each entry once per side.
  void take_entries(const EntryColumn& column) {
    const std::uint64_t boundary = this->boundary();
    std::vector<std::uint8_t> sides(column.entries.size(), 0);
    for (std::size_t row = 0; row < column.row_entries.size(); ++row) {
      const std::uint32_t entry = column.row_entries[row];
      expect(entry < sides.size(), "ColumnFold: a row names an entry beyond the column's");
      sides[entry] |= row < boundary ? kLow : kHigh;
    }
    // Each entry's place among the high set's texts, where the rows are coded.
    std::vector<std::uint32_t> high_codes(codes_.empty() ? 0 : sides.size(), kMissingCode);
    for (std::size_t entry = 0; entry < sides.size(); ++entry) {
      const std::string_view text = column.entries[entry];
      if (is_missing_marker(text)) continue;
      if ((sides[entry] & kLow) != 0 && low_ != nullptr) low_->insert(text);
      if ((sides[entry] & kHigh) != 0 && high_ != nullptr) {
        const std::uint32_t code = high_->insert(text);
        if (!high_codes.empty()) high_codes[entry] = code;
      }
    }
    if (high_codes.empty()) return;
    const std::size_t coded = std::min<std::size_t>(column.row_entries.size(), codes_.size());
    for (std::size_t row = boundary; row < coded; ++row) codes_[row] = high_codes[column.row_entries[row]];
  }

 private:
  static constexpr std::uint8_t kLow = 1;
  static constexpr std::uint8_t kHigh = 2;

  std::uint64_t boundary() const noexcept { return boundary_ ? *boundary_ : reader_->first_text_row(); }

  DistinctTexts* low_;
  DistinctTexts* high_;
  std::optional<DistinctTexts::Batch> high_batch_;
  std::optional<std::uint64_t> boundary_;
  const ColumnReader* reader_ = nullptr;
  std::uint64_t next_row_ = 0;
  std::span<std::uint32_t> codes_;  // empty: the rows are not coded
};

// What a piece's first reading of a column found.
struct OwnReading {
  bool had_text = false;  // the pieces before it held text in the column
  bool is_text = false;
  // The rows above its first text (every row, without text), where there are any: read again.
  std::optional<std::uint64_t> rows_above_text;
  std::optional<std::string> fault;  // what is wrong with its buffers, when read on the pool
};

// The cells a reader took: texts that went to the fold as it read, or
// entries and numbers, which go now.
std::optional<std::uint64_t> finish_reading(ColumnReader&& reader, ColumnFold& fold, std::uint64_t rows,
                                            DistinctTexts* numbers_written) {
  fold.flush();
  ColumnCells cells = ColumnCells::empty(rows, 1);
  const bool is_text = reader.is_text();
  const std::uint64_t first_text = is_text ? reader.first_text_row() : rows;
  std::move(reader).move_into(cells, 0);
  if (is_text) {
    if (rows > 0 && cells.entry_texts[0].size() == rows) fold.take_entries(cells.entry_texts[0]);
  } else if (numbers_written != nullptr) {
    // Written as they are above a column's first text; runs of one number share it.
    std::optional<std::uint64_t> last;
    for (const double number : cells.numbers[0]) {
      const auto bits = std::bit_cast<std::uint64_t>(number);
      if (last == bits) continue;
      last = bits;
      const std::string text = number_text(number);
      if (!is_missing_marker(text)) numbers_written->insert(text);
    }
  }
  if (first_text == 0) return std::nullopt;
  return first_text;
}

// A column's first reading, into the running column: the rows from its first
// text on, and those above it where no text came before.
class OwnFold {
 public:
  // `codes`, where not empty, get the rows' own codes (see PieceCodes).
  OwnFold(ColumnUnion& column, std::uint64_t rows, std::span<std::uint32_t> codes)
      : column_(column),
        rows_(rows),
        had_text_(column.has_text()),
        fold_(had_text_ ? nullptr : &column.head_positional, &column.tail, std::nullopt),
        reader_(rows) {
    fold_.boundary_from(reader_);
    fold_.code_rows_into(codes);
    reader_.send_texts_to(TextSink(fold_));
  }
  OwnFold(const OwnFold&) = delete;
  OwnFold& operator=(const OwnFold&) = delete;

  ColumnReader& reader() noexcept { return reader_; }

  OwnReading finish(std::uint64_t offset) && {
    const bool is_text = reader_.is_text();
    const std::uint64_t first_text = reader_.first_text_row();
    if (is_text) fold_.fix_boundary(first_text);  // the reader moves its cells out below
    OwnReading reading;
    reading.had_text = had_text_;
    reading.is_text = is_text;
    reading.rows_above_text =
        finish_reading(std::move(reader_), fold_, rows_, had_text_ ? nullptr : &column_.head_positional);
    if (is_text && !had_text_) column_.first = offset + first_text;
    return reading;
  }

 private:
  ColumnUnion& column_;
  std::uint64_t rows_;
  bool had_text_;
  ColumnFold fold_;
  ColumnReader reader_;
};

// Column c read again as if a text came before it: the str() of the numbers
// in its first `numbers` rows, which stand below the column's first text
// where the pieces before held text, else above it.
Result<void> read_again(CellSource& source, std::uint64_t c, ColumnUnion& column, const OwnReading& own,
                        std::uint64_t rows) {
  ColumnFold fold(own.had_text ? &column.tail : &column.head_str, nullptr, *own.rows_above_text);
  ColumnReader reader(rows);
  reader.read_as_text();
  reader.send_texts_to(TextSink(fold));
  KODARA_PASS_ON(source.read_column(c, reader));
  finish_reading(std::move(reader), fold, rows, nullptr);
  return {};
}

Result<CellSource> source_of(PyObject* obj, TableKind kind, std::uint64_t rows, std::uint64_t cols) {
  return kind == TableKind::DataFrame ? CellSource::of_dataframe(obj, rows, cols)
                                      : CellSource::of_array(obj, rows, cols);
}

// Every column's first reading, in order. Where no cell can run Python code,
// Arrow text and categorical columns are read on the pool meanwhile, each
// into its own running column.
class FirstReadings {
 public:
  // `codes`, where given, get the piece's own codes of each column read by a ColumnReader.
  FirstReadings(CellSource& source, TableUnion& table, std::uint64_t rows, PieceCodes* codes)
      : source_(source), table_(table), rows_(rows), readings_(table.columns.size()),
        on_pool_(source.reads_without_python()), codes_(codes) {}
  FirstReadings(const FirstReadings&) = delete;
  FirstReadings& operator=(const FirstReadings&) = delete;
  ~FirstReadings() {
    if (!started_) return;
    tasks_.cancel();
    try {
      tasks_.wait();
    } catch (...) {
      // The call is leaving with an error of its own already.
    }
  }

  Result<std::vector<OwnReading>> read() && {
    for (std::uint64_t c = 0; c < readings_.size(); ++c) {
      if (!on_pool_) KODARA_PASS_ON(check_signals());
      KODARA_PASS_ON(read_column(c));
    }
    if (started_) {
      started_ = false;
      tasks_.wait();
    }
    for (std::uint64_t c = 0; c < readings_.size(); ++c) {
      if (readings_[c].fault) return failure(column_error(c, *readings_[c].fault));
    }
    return std::move(readings_);
  }

 private:
  Result<void> read_column(std::uint64_t c) {
    ColumnUnion& column = table_.columns[c];
    readings_[c].had_text = column.has_text();
    if (const std::optional<NumberColumn> memory = source_.number_column(c)) {
      // Taken before any Python code runs, while the memory is as it is now.
      (column.has_text() ? column.tail_numbers : column.head_numbers).add(*memory, rows_);
      return {};
    }
    const std::uint64_t offset = table_.rows;
    const std::span<std::uint32_t> codes = codes_for(c);
    if (on_pool_ && source_.reads_on_worker(c)) {
      started_ = true;
      tasks_.run([this, c, &column, offset, codes] {
        OwnFold fold(column, rows_, codes);
        if (std::optional<std::string> fault = source_.read_column_on_worker(c, fold.reader())) {
          readings_[c].fault = std::move(fault);
          return;
        }
        readings_[c] = std::move(fold).finish(offset);
      });
      return {};
    }
    OwnFold fold(column, rows_, codes);
    KODARA_PASS_ON(source_.read_column(c, fold.reader()));
    readings_[c] = std::move(fold).finish(offset);
    return {};
  }

  // Room for column c's codes, each row marked as not yet coded, made before
  // any task may write to it.
  std::span<std::uint32_t> codes_for(std::uint64_t c) {
    if (codes_ == nullptr) return {};
    return (*codes_)[c].emplace(rows_, kUncoded);
  }

  CellSource& source_;
  TableUnion& table_;
  std::uint64_t rows_;
  std::vector<OwnReading> readings_;  // by column; a pool task writes only its own
  bool on_pool_;
  PieceCodes* codes_;
  bool started_ = false;
  tbb::task_group tasks_;  // last: its tasks use everything above, and are waited for first
};

// The codes of the columns coded from their first row on, every row of them:
// the others' are dropped.
void keep_whole_codes(const std::vector<OwnReading>& readings, PieceCodes& codes) {
  for (std::size_t c = 0; c < codes.size(); ++c) {
    if (!codes[c]) continue;
    const large_vector<std::uint32_t>& column = *codes[c];
    const bool whole = readings[c].is_text && !readings[c].rows_above_text &&
                       std::ranges::find(column, kUncoded) == column.end();
    if (!whole) codes[c].reset();
  }
}

// fold_table; `codes`, where given, get the piece's own codes (see PieceCodes).
Result<void> fold_piece(PyObject* obj, TableUnion& table, PieceCodes* codes) {
  auto kind = table_kind(obj);
  KODARA_PASS_ON(kind);
  ensure_numpy_api();
  auto shape = table_shape(obj);
  KODARA_PASS_ON(shape);
  const auto [rows, cols] = *shape;
  if (cols != table.columns.size()) {
    return failure(Error::make(PyExc_ValueError, "the piece has " + std::to_string(cols) +
                                                     " columns, but the table has " +
                                                     std::to_string(table.columns.size())));
  }
  std::vector<OwnReading> readings;
  {
    Result<CellSource> source = source_of(obj, *kind, rows, cols);
    KODARA_PASS_ON(source);
    Result<std::vector<OwnReading>> read = FirstReadings(*source, table, rows, codes).read();
    KODARA_PASS_ON(read);
    readings = std::move(*read);
  }
  // The cells' code has run since: the table is read afresh.
  std::optional<CellSource> again;
  for (std::uint64_t c = 0; c < cols; ++c) {
    if (!readings[c].rows_above_text) continue;
    if (!again) {
      Result<CellSource> source = source_of(obj, *kind, rows, cols);
      KODARA_PASS_ON(source);
      again.emplace(std::move(*source));
    }
    KODARA_PASS_ON(check_signals());
    KODARA_PASS_ON(read_again(*again, c, table.columns[c], readings[c], rows));
  }
  if (codes != nullptr) keep_whole_codes(readings, *codes);
  table.rows += rows;
  return {};
}

}  // namespace

Result<void> fold_table(PyObject* obj, TableUnion& table) { return fold_piece(obj, table, nullptr); }

Result<PieceCodes> fold_and_code_table(PyObject* obj, TableUnion& table) {
  PieceCodes codes(table.columns.size());
  KODARA_PASS_ON(fold_piece(obj, table, &codes));
  return codes;
}

}  // namespace kodara::py
