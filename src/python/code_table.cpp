// Coding a table with maps already learned, each column read by encode's readers.
#include "python/code_table.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/codes.hpp"
#include "lib/column_cells.hpp"
#include "lib/fault.hpp"
#include "lib/number_columns.hpp"
#include "lib/number_text.hpp"
#include "python/build_output.hpp"
#include "python/cell_sources.hpp"
#include "python/column_labels.hpp"
#include "python/column_reader.hpp"
#include "python/columns_apart.hpp"
#include "python/error.hpp"
#include "python/float64_table.hpp"
#include "python/numpy_api.hpp"
#include "python/table_form.hpp"

namespace kodara::py {
namespace {

Error learned_beyond(std::uint64_t width, ColumnIndex position) {
  return Error::make(PyExc_ValueError, "the table has " + std::to_string(width) +
                                           " columns, but the encoder learned column " + std::to_string(position) +
                                           " as text");
}

Error unlearned_text(std::uint64_t position) {
  return Error::make(PyExc_ValueError, "column " + std::to_string(position) +
                                           " holds text, but the encoder did not learn it as a text column");
}

std::optional<Error> check_width(const LearnedIndex& learned, std::uint64_t width) {
  if (const std::optional<ColumnIndex> beyond = learned.first_learned_from(width)) return learned_beyond(width, *beyond);
  return std::nullopt;
}

// The code of one text of a learned column.
class TextCoder {
 public:
  TextCoder(const LearnedColumn& column, double unknown) : column_(column), unknown_(unknown) {}

  const LearnedColumn& column() const noexcept { return column_; }

  [[gnu::always_inline]] double operator()(std::string_view text) const noexcept {
    return code_of(text, column_.hash_of(text));
  }
  [[gnu::always_inline]] double code_of(std::string_view text, std::uint64_t hash) const noexcept {
    if (is_missing_marker(text)) [[unlikely]] return missing_code();
    const std::optional<Code> code = column_.code_of(text, hash);
    return code ? code_as_double(*code) : unknown_;
  }

  // A number's code: that of the text encode writes for it above a column's
  // first text. Runs of one number (missing cells, most often) share it.
  double operator()(double number) {
    return code_of_number(number, [](double value) { return number_text(value); });
  }

  // The code of a number read from memory below a column's first text, where
  // encode writes the str() of the Python object that the array gives for it.
  template <class T>
  double below_text(const char* where) {
    double number = number_at<T>(where);
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
      // beyond 2**53 the double is not the integer: each value keeps its own text
      T value;
      std::memcpy(&value, where, sizeof value);
      last_number_.reset();
      return (*this)(std::string_view(std::to_string(value)));
    }
    return code_of_number(number, [](double value) {
      if constexpr (std::is_same_v<T, BoolByte>) return std::string(value != 0.0 ? "True" : "False");
      if constexpr (std::is_floating_point_v<T>) return float_str(value);
      return std::to_string(static_cast<long long>(value));
    });
  }

 private:
  template <class Text>
  double code_of_number(double number, Text text_of) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(number);
    if (!last_number_ || *last_number_ != bits) {
      last_number_ = bits;
      last_number_code_ = (*this)(std::string_view(text_of(number)));
    }
    return last_number_code_;
  }

 public:

 private:
  const LearnedColumn& column_;
  double unknown_;
  std::optional<std::uint64_t> last_number_;
  double last_number_code_ = 0.0;
};

// The codes of a column of numbers in memory that stands below its column's
// first text, written into `out`.
template <class T>
void code_below_text_of(const NumberColumn& memory, std::span<double> out, TextCoder& coder) {
  const char* where = memory.data;
  for (double& code : out) {
    code = coder.below_text<T>(where);
    where += memory.stride;
  }
}

void code_below_text(const NumberColumn& memory, std::span<double> out, TextCoder& coder) {
  using Type = NumberColumn::Type;
  switch (memory.type) {
    case Type::Bool: return code_below_text_of<BoolByte>(memory, out, coder);
    case Type::Int8: return code_below_text_of<std::int8_t>(memory, out, coder);
    case Type::UInt8: return code_below_text_of<std::uint8_t>(memory, out, coder);
    case Type::Int16: return code_below_text_of<std::int16_t>(memory, out, coder);
    case Type::UInt16: return code_below_text_of<std::uint16_t>(memory, out, coder);
    case Type::Int32: return code_below_text_of<std::int32_t>(memory, out, coder);
    case Type::UInt32: return code_below_text_of<std::uint32_t>(memory, out, coder);
    case Type::Int64: return code_below_text_of<std::int64_t>(memory, out, coder);
    case Type::UInt64: return code_below_text_of<std::uint64_t>(memory, out, coder);
    case Type::Float32: return code_below_text_of<float>(memory, out, coder);
    case Type::Float64: return code_below_text_of<double>(memory, out, coder);
  }
  expect(false, "code_below_text: a number type it does not know");
}

// Column `column` of a grid that lies column by column.
std::span<double> grid_column(Grid& grid, std::uint64_t column) {
  expect(grid.order() == Grid::Order::ColumnMajor && column < grid.cols(), "grid_column: not a column of the grid");
  if (grid.rows() == 0) return {};
  return {&grid.at(0, column), static_cast<std::size_t>(grid.rows())};
}

// The codes of a learned column's texts, written row after row as the
// reader sends them (see TextSink). The texts are copied into a small batch
// and probed together: each text may lie in a cell that Python code frees
// once the reader goes on, so none is held by its place.
// NOTE: a batch's slots are asked of memory before the first is probed, so
// that in a column of many learned texts the probes' cache misses overlap;
// the slots of a few thousand texts stay in cache, and those are probed at once.
class CodeWriter {
 public:
  CodeWriter(std::span<double> out, const LearnedColumn& column, double unknown)
      : out_(out), coder_(column, unknown), batched_(column.size() > kProbedAtOnce) {}

  [[gnu::always_inline]] void operator()(std::string_view text) {
    if (!batched_) {
      write(coder_(text));
      return;
    }
    if (text.size() > kBatchBytes - used_ || count_ == kBatchTexts) [[unlikely]] {
      flush();
      if (text.size() > kBatchBytes) {
        write(coder_(text));
        return;
      }
    }
    std::memcpy(bytes_.data() + used_, text.data(), text.size());
    texts_[count_++] = Place{used_, static_cast<std::uint32_t>(text.size())};
    used_ += static_cast<std::uint32_t>(text.size());
  }

  // Codes every text taken so far.
  void flush() {
    std::array<std::uint64_t, kBatchTexts> hashes;
    for (std::size_t i = 0; i < count_; ++i) {
      hashes[i] = coder_.column().hash_of(text(i));
      coder_.column().prefetch(hashes[i]);
    }
    for (std::size_t i = 0; i < count_; ++i) write(coder_.code_of(text(i), hashes[i]));
    count_ = 0;
    used_ = 0;
  }

  TextCoder& coder() noexcept { return coder_; }
  std::size_t written() const noexcept { return next_; }

 private:
  static constexpr std::size_t kProbedAtOnce = 4096;
  static constexpr std::size_t kBatchTexts = 32;
  static constexpr std::uint32_t kBatchBytes = 2048;
  struct Place {
    std::uint32_t at;
    std::uint32_t size;
  };

  std::string_view text(std::size_t i) const noexcept { return {bytes_.data() + texts_[i].at, texts_[i].size}; }
  void write(double code) {
    expect(next_ < out_.size(), "CodeWriter: more texts than the column has rows");
    out_[next_++] = code;
  }

  std::span<double> out_;
  TextCoder coder_;
  bool batched_;
  std::size_t next_ = 0;
  std::array<char, kBatchBytes> bytes_;
  std::array<Place, kBatchTexts> texts_;
  std::size_t count_ = 0;
  std::uint32_t used_ = 0;
};

// NOTE: a column held as entries costs one probe per distinct text, not per row.
void code_entries(std::span<double> out, const EntryColumn& column, TextCoder& coder) {
  large_vector<double> by_entry(column.entries.size());
  for (std::size_t entry = 0; entry < by_entry.size(); ++entry) by_entry[entry] = coder(column.entries[entry]);
  expect(column.row_entries.size() == out.size(), "code_entries: a row count that is not the table's");
  for (std::size_t row = 0; row < out.size(); ++row) {
    const std::uint32_t entry = column.row_entries[row];
    expect(entry < by_entry.size(), "code_entries: a row names an entry beyond the column's");
    out[row] = by_entry[entry];
  }
}

// One column, read as encode reads it, into its column of the grid: a learned
// column's codes, or another column's numbers.
class ColumnCoder {
 public:
  ColumnCoder(Grid& grid, std::uint64_t column, const LearnedColumn* learned, double unknown, bool text_before)
      : out_(grid_column(grid, column)), reader_(grid.rows()) {
    if (learned != nullptr) {
      if (text_before) reader_.read_as_text();
      writer_.emplace(out_, *learned, unknown);
      reader_.send_texts_to(TextSink(*writer_));
    }
  }
  ColumnCoder(const ColumnCoder&) = delete;
  ColumnCoder& operator=(const ColumnCoder&) = delete;

  ColumnReader& reader() noexcept { return reader_; }

  // Once every cell is read: false for text in a column not learned as
  // text, with the column left unset.
  [[nodiscard]] bool finish() && {
    ColumnCells cells = ColumnCells::empty(out_.size(), 1);
    std::move(reader_).move_into(cells, 0);
    if (!writer_) {
      if (cells.is_text[0]) return false;
      std::ranges::copy(cells.numbers[0], out_.begin());
      return true;
    }
    TextCoder& coder = writer_->coder();
    if (!cells.is_text[0]) {
      std::ranges::transform(cells.numbers[0], out_.begin(), [&](double number) { return coder(number); });
    } else if (!out_.empty() && cells.entry_texts[0].size() == out_.size()) {
      code_entries(out_, cells.entry_texts[0], coder);
    } else {
      writer_->flush();
      expect(writer_->written() == out_.size(), "ColumnCoder: fewer texts than the column has rows");
    }
    return true;
  }

 private:
  std::span<double> out_;
  std::optional<CodeWriter> writer_;
  ColumnReader reader_;
};

// What reading a column found beside its codes.
struct ColumnRead {
  std::optional<std::string> fault;  // what is wrong with its buffers, when read on the pool
  bool unlearned_text = false;       // text in a column not learned as text
};

// Columns read and coded on the pool while the calling thread reads the
// others. Leaving the scope stops them and waits for them.
class PoolReads {
 public:
  PoolReads() = default;
  PoolReads(const PoolReads&) = delete;
  PoolReads& operator=(const PoolReads&) = delete;
  ~PoolReads() {
    if (!started_) return;
    tasks_.cancel();
    try {
      tasks_.wait();
    } catch (...) {
      // The call is leaving with an error of its own already.
    }
  }
  template <class Read>
  void run(Read read) {
    started_ = true;
    tasks_.run(std::move(read));
  }
  // A fault in a column read on the pool comes out here.
  void wait() {
    if (started_) tasks_.wait();
  }

 private:
  tbb::task_group tasks_;
  bool started_ = false;
};

// The columns in the order they are read, each once.
std::vector<std::uint64_t> reading_order(const ReadingOrder& order, std::uint64_t cols) {
  if (!order.columns) {
    std::vector<std::uint64_t> ascending(cols);
    for (std::uint64_t c = 0; c < cols; ++c) ascending[c] = c;
    return ascending;
  }
  std::vector<std::uint64_t> sorted = *order.columns;
  std::ranges::sort(sorted);
  bool permutation = sorted.size() == cols;
  for (std::uint64_t c = 0; permutation && c < cols; ++c) permutation = sorted[c] == c;
  expect(permutation, "code_table: a reading order that does not name every column once");
  return *order.columns;
}

// Every column read and written into `numbers`, in the reading order. Where
// no cell can run Python code, Arrow text columns are read on the pool; what
// they find is then met as if this thread had read them in turn.
class TableCoder {
 public:
  TableCoder(CellSource& source, Grid& grid, const LearnedIndex& learned, double unknown, const ReadingOrder& order)
      : source_(source),
        grid_(grid),
        learned_(learned),
        unknown_(unknown),
        columns_(reading_order(order, grid.cols())),
        checked_after_(order.checked_after),
        text_before_(grid.cols(), false),
        reads_(grid.cols()),
        on_pool_(source.reads_without_python()) {
    for (const std::uint64_t c : order.text_before) {
      if (c < text_before_.size()) text_before_[c] = true;
    }
  }

  Result<void> code() {
    for (std::size_t at = 0; at < columns_.size(); ++at) {
      if (!on_pool_ && at == checked_after_) {
        if (std::optional<ColumnIndex> unlearned = first_unlearned(at)) return failure(unlearned_text(*unlearned));
      }
      if (auto checked = check_signals(); !checked) return failure(met_before(at).value_or(std::move(checked.error())));
      if (!on_pool_) {
        Result<std::optional<std::size_t>> ran = code_run(at);
        KODARA_PASS_ON(ran);
        if (*ran) {
          at = **ran - 1;
          continue;
        }
      }
      if (auto read = code_column(columns_[at]); !read) return failure(met_before(at).value_or(std::move(read.error())));
    }
    if (std::optional<Error> met = met_before(columns_.size())) return failure(std::move(*met));
    return {};
  }

  // Text in the columns not learned as text, the first by position.
  std::optional<ColumnIndex> unlearned() const { return first_unlearned(columns_.size()); }

 private:
  // The columns from reading position `at` that form a run read on the pool
  // (see columns_apart.hpp), coded: the position after the last one coded,
  // or nothing where no run starts at `at`. A run stops short of the
  // position where unlearned text is checked for, so that the check comes
  // where it would.
  Result<std::optional<std::size_t>> code_run(std::size_t at) {
    const std::size_t end = at < checked_after_ ? std::min<std::size_t>(checked_after_, columns_.size()) : columns_.size();
    std::vector<ApartColumn> run = apart_run(source_, columns_, at, end, grid_.rows(), true);
    if (run.empty()) return std::nullopt;
    std::vector<std::unique_ptr<ColumnCoder>> coders(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      const std::uint64_t c = run[i].column;
      if (run[i].objects) coders[i] = std::make_unique<ColumnCoder>(grid_, c, learned_.column(c), unknown_, text_before(c));
    }
    read_apart(
        run, [this](ApartColumn& numbers) { code_numbers(numbers.column, *numbers.numbers); },
        [&](ApartColumn& objects) -> ColumnReader& {
          return coders[static_cast<std::size_t>(&objects - run.data())]->reader();
        });
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (run[i].numbers) continue;
      const std::uint64_t c = run[i].column;
      ColumnCoder& coder = *coders[i];
      const bool stopped = run[i].first_unread < grid_.rows();
      if (stopped) {
        KODARA_PASS_ON(source_.read_column_from(c, run[i].first_unread, coder.reader()));
      }
      reads_[c].unlearned_text = !std::move(coder).finish();
      if (stopped) return at + i + 1;  // Python code may have run: the columns after it are read anew
    }
    return at + run.size();
  }

  // A column of numbers in memory, taken before any Python code runs.
  void code_numbers(std::uint64_t c, const NumberColumn& memory) {
    const LearnedColumn* column = learned_.column(c);
    if (column == nullptr) {
      write_number_column(grid_, c, memory);
      return;
    }
    TextCoder coder(*column, unknown_);
    std::span<double> out = grid_column(grid_, c);
    if (text_before(c)) {
      code_below_text(memory, out, coder);
      return;
    }
    for_each_number(memory, 0, grid_.rows(), [&](std::uint64_t row, double number) { out[row] = coder(number); });
  }

  bool text_before(std::uint64_t c) const noexcept { return c < text_before_.size() && text_before_[c]; }

  Result<void> code_column(std::uint64_t c) {
    const LearnedColumn* column = learned_.column(c);
    if (std::optional<NumberColumn> memory = source_.number_column(c)) {
      code_numbers(c, *memory);
      return {};
    }
    if (on_pool_ && source_.reads_on_worker(c)) {
      pool_.run([this, c, column] {
        ColumnCoder coder(grid_, c, column, unknown_, text_before(c));
        if (std::optional<std::string> fault = source_.read_column_on_worker(c, coder.reader())) {
          reads_[c].fault = std::move(fault);
          return;
        }
        reads_[c].unlearned_text = !std::move(coder).finish();
      });
      return {};
    }
    ColumnCoder coder(grid_, c, column, unknown_, text_before(c));
    if (auto read = source_.read_column(c, coder.reader()); !read) return read;
    reads_[c].unlearned_text = !std::move(coder).finish();
    return {};
  }

  // The first of the columns read on the pool before reading position `at`
  // to have met a fault, or text outside the learned columns where it is
  // checked: what reading them in turn on this thread would have met.
  std::optional<Error> met_before(std::size_t at) {
    if (!on_pool_) return std::nullopt;
    pool_.wait();
    for (std::size_t i = 0; i < at; ++i) {
      if (i == checked_after_) {
        if (std::optional<ColumnIndex> unlearned = first_unlearned(i)) return unlearned_text(*unlearned);
      }
      if (const std::optional<std::string>& fault = reads_[columns_[i]].fault) return column_error(columns_[i], *fault);
    }
    return std::nullopt;
  }

  std::optional<ColumnIndex> first_unlearned(std::size_t read) const {
    std::optional<ColumnIndex> first;
    for (std::size_t i = 0; i < read; ++i) {
      if (reads_[columns_[i]].unlearned_text) first = std::min(first.value_or(columns_[i]), columns_[i]);
    }
    return first;
  }

  CellSource& source_;
  Grid& grid_;
  const LearnedIndex& learned_;
  double unknown_;
  std::vector<std::uint64_t> columns_;
  std::uint64_t checked_after_;
  std::vector<bool> text_before_;  // by position
  std::vector<ColumnRead> reads_;  // by position; a pool task writes only its own
  bool on_pool_;
  PoolReads pool_;  // last: its tasks use everything above, and are waited for first
};

Result<void> code_columns(CellSource& source, Grid& grid, const LearnedIndex& learned, double unknown,
                          const ReadingOrder& order) {
  TableCoder coder(source, grid, learned, unknown, order);
  if (auto coded = coder.code(); !coded) return coded;
  if (!order.columns) {
    if (std::optional<Error> beyond = check_width(learned, grid.cols())) return failure(std::move(*beyond));
  }
  if (std::optional<ColumnIndex> unlearned = coder.unlearned()) return failure(unlearned_text(*unlearned));
  return {};
}

// A float64 array, copied: its learned columns' numbers become codes in place.
Result<PyRef> code_float64_copy(Float64Table copy, const LearnedIndex& learned, double unknown,
                                const std::vector<std::uint64_t>& text_before) {
  Grid& grid = copy.grid;
  if (std::optional<Error> beyond = check_width(learned, grid.cols())) return failure(std::move(*beyond));
  for (const ColumnIndex c : learned.positions()) {
    TextCoder coder(*learned.column(c), unknown);
    if (std::ranges::find(text_before, c) != text_before.end()) {
      for (std::uint64_t row = 0; row < grid.rows(); ++row) {
        const double number = grid.at(row, c);
        grid.at(row, c) = coder.below_text<double>(reinterpret_cast<const char*>(&number));
      }
      continue;
    }
    for (std::uint64_t row = 0; row < grid.rows(); ++row) grid.at(row, c) = coder(grid.at(row, c));
  }
  return build_encoded_output(std::move(copy), std::nullopt);
}

}  // namespace

Result<PyRef> code_table(PyObject* obj, const LearnedIndex& learned, double unknown, const ReadingOrder& order,
                         ResultKind kind_of_result) {
  auto kind = table_kind(obj);
  KODARA_PASS_ON(kind);
  std::optional<std::vector<std::string>> names;
  if (*kind == TableKind::DataFrame && kind_of_result == ResultKind::AsEncode) {
    auto labels = read_column_labels(obj);
    KODARA_PASS_ON(labels);
    names = std::move(*labels);
  }
  ensure_numpy_api();
  if (std::optional<Float64Table> copy = float64_copy(obj)) return code_float64_copy(std::move(*copy), learned, unknown, order.text_before);
  auto shape = table_shape(obj);
  KODARA_PASS_ON(shape);
  const auto [rows, cols] = *shape;
  if (order.columns) {
    if (std::optional<Error> beyond = check_width(learned, cols)) return failure(std::move(*beyond));
  }
  try {
    Result<CellSource> source = *kind == TableKind::DataFrame ? CellSource::of_dataframe(obj, rows, cols)
                                                              : CellSource::of_array(obj, rows, cols);
    KODARA_PASS_ON(source);
    Float64Table numbers = new_float64_table(rows, cols, Grid::Order::ColumnMajor);
    KODARA_PASS_ON(code_columns(*source, numbers.grid, learned, unknown, order));
    return build_encoded_output(std::move(numbers), std::move(names));
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("not enough memory to code a table of " + std::to_string(rows) + " rows and " +
                      std::to_string(cols) + " columns");
  }
}

}  // namespace kodara::py
