// pandas text columns held as Arrow arrays, read from their buffers through the
// Arrow C data interface: the same cells as the column's to_numpy() gives,
// without a Python str made for each.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/arrow_abi.hpp"
#include "lib/arrow_text.hpp"
#include "python/column_reader.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// One chunk of a column: its array as pyarrow exports it, and the bytes that
// each of its buffers (and its dictionary's) holds, as pyarrow's own buffers say.
struct ArrowChunk {
  OwnedArrowArray array;
  ArrowBufferSizes sizes;
  ArrowBufferSizes dictionary_sizes;
  // For an array of offsets: the bytes, from its first cell's start to its
  // last cell's end, that were found to be text when it was checked; the
  // cells read stay within them (see ArrowTextCells).
  std::optional<ArrowByteRange> checked_span;
};

// Consecutive chunks that share one dictionary, and the entries it gives the
// column: every text of the dictionary, or, for a dictionary of more texts
// than its chunks have rows, only those some row names.
struct DictionaryRun {
  std::size_t first_chunk = 0;
  std::size_t end_chunk = 0;
  bool every_text = true;
  std::vector<std::int64_t> named;  // when not every_text: the indices rows name, ascending
};

class ArrowTextColumn {
 public:
  // The Arrow arrays of `series`, column `column` of `rows` cells, whose dtype
  // `dtype` keeps its data in Arrow (a StringDtype of pyarrow storage, an
  // ArrowDtype), when they are text (string, large_string, string_view) or
  // dictionaries of text; nothing otherwise, and the column is read as
  // before. pyarrow's validation of the arrays runs first, and its error ends
  // the call; so does a ValueError for a text outside its buffers.
  static Result<std::optional<ArrowTextColumn>> of(PyObject* series, PyObject* dtype, std::uint64_t rows,
                                                   std::uint64_t column);

  // Every cell in row order: a text as it is, a null as the dtype's missing
  // value (its na_value, which is also what to_numpy() holds there). A text
  // or index that has come to lie outside its buffers since the column was
  // checked ends the call with a ValueError.
  Result<void> read(ColumnReader& reader) const;

  // Whether reading the column runs no Python code: its missing cells read as
  // a float (the str dtype's NaN), not through a cell of their own.
  bool reads_without_python() const noexcept;

  // read(), on a thread that may not call into Python, for a column that
  // reads_without_python(): no signal checks, and a text or index outside its
  // buffers ends the reading with what is wrong, for the calling thread to
  // raise; nothing when every cell was read.
  std::optional<std::string> read_on_worker(ColumnReader& reader) const;

 private:
  static constexpr bool kOnWorker = true;
  static constexpr bool kOnCallingThread = false;
  // How reading stops short: a fault of the buffers, said as text, or the
  // error of Python code run meanwhile (a signal handler's, a missing cell's).
  using ReadOutcome = std::expected<void, std::variant<std::string, Error>>;

  ArrowTextColumn(ArrowTextLayout layout, std::optional<ArrowIndexType> index_type, std::vector<ArrowChunk> chunks,
                  std::vector<DictionaryRun> runs, PyRef missing, std::uint64_t column)
      : layout_(layout),
        index_type_(index_type),
        chunks_(std::move(chunks)),
        runs_(std::move(runs)),
        missing_(std::move(missing)),
        column_(column) {}

  // The cells of text arrays, each text as it is; and of dictionary arrays,
  // each run's texts once, as entries that the cells name.
  template <bool OnWorker>
  ReadOutcome read_texts(ColumnReader& reader) const;
  template <bool OnWorker>
  ReadOutcome read_entries(ColumnReader& reader) const;

  // A missing cell (a null) at its place in the column.
  [[nodiscard]] bool add_missing(ColumnReader& reader, std::optional<std::uint32_t> nan_entry) const;

  ArrowTextLayout layout_;                    // of the texts, or of the dictionaries' texts
  std::optional<ArrowIndexType> index_type_;  // for dictionary arrays
  std::vector<ArrowChunk> chunks_;
  std::vector<DictionaryRun> runs_;  // for dictionary arrays
  PyRef missing_;
  std::uint64_t column_;
};

}  // namespace kodara::py
