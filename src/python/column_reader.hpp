// ColumnReader: one column's cells, read as numbers until the first cell that
// is not a number turns the column into text.
#pragma once

#include <Python.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/text_entries.hpp"
#include "python/error.hpp"

namespace kodara::py {

// Where a column's texts go when they are only looked at, not kept: one call
// per row that holds text, in row order. Does not own what it calls.
class TextSink {
 public:
  template <class Take>
    requires(!std::same_as<std::remove_cv_t<Take>, TextSink>)
  explicit TextSink(Take& take) noexcept
      : take_(&take), call_([](void* t, std::string_view text) { (*static_cast<Take*>(t))(text); }) {}
  void operator()(std::string_view text) const { call_(take_, text); }

 private:
  void* take_;
  void (*call_)(void*, std::string_view);
};

class ColumnReader {
 public:
  explicit ColumnReader(std::uint64_t rows) : rows_(rows) { numbers_.reserve(rows); }

  // Takes the cell when nothing but CPython's plain C runs on it, so that no
  // Python code can run and no Python object is made meanwhile: an exact str
  // (unless it holds lone surrogates), and in a number column an exact float,
  // a bool, or an int of at most 64 bits. False, with nothing taken, for any
  // other cell: it goes to add_cell.
  [[nodiscard]] bool add_plain_cell(PyObject* cell) {
    if (PyUnicode_CheckExact(cell)) [[likely]] return add_plain_str(cell);
    if (is_text_) return false;
    if (PyFloat_CheckExact(cell)) {
      numbers_.push_back(PyFloat_AS_DOUBLE(cell));
      return true;
    }
    return add_plain_integer(cell);
  }

  // Takes the cell where reading it touches nothing but the cell's own
  // memory: no CPython call, no Python object made or changed. That is what a
  // thread without the interpreter may do while the thread that holds it
  // runs no Python code. An exact str (unless it holds lone surrogates), and
  // in a number column an exact float, a bool, or an int of one digit; None,
  // and in a text column a NaN float, whose str() CPython has at hand. False,
  // with nothing taken, for any other cell: the thread that holds the
  // interpreter takes it.
  [[nodiscard]] bool add_cell_apart(PyObject* cell) {
    if (PyUnicode_CheckExact(cell)) [[likely]] return add_str_apart(cell);
    if (cell == Py_None) {
      add_text("None");
      return true;
    }
    if (is_text_) {
      // Missing cells of a text column, as pandas gives them: str() is "nan"
      // for every NaN, whatever its sign and payload.
      if (!PyFloat_CheckExact(cell) || !std::isnan(PyFloat_AS_DOUBLE(cell))) return false;
      push_text("nan");
      return true;
    }
    if (PyFloat_CheckExact(cell)) {
      numbers_.push_back(PyFloat_AS_DOUBLE(cell));
      return true;
    }
    if (PyBool_Check(cell)) {
      numbers_.push_back(cell == Py_True ? 1.0 : 0.0);
      return true;
    }
    if (!PyLong_CheckExact(cell)) return false;
    const auto* integer = reinterpret_cast<const PyLongObject*>(cell);
    if (!PyUnstable_Long_IsCompact(integer)) return false;
    numbers_.push_back(static_cast<double>(PyUnstable_Long_CompactValue(integer)));
    return true;
  }

  // Any cell, which the caller holds by a reference of its own: its code, and
  // with it any Python code, may run here. A number column takes the cell
  // through float(); a cell that does not convert turns the column into text,
  // and from then on every cell is taken with str(). False when the cell's
  // code was interrupted (Ctrl-C, SystemExit): the call ends with interruption().
  [[nodiscard]] bool add_cell(PyObject* cell) {
    if (add_plain_cell(cell)) return true;
    return is_text_ ? add_text_of(cell) : add_other_cell(cell);
  }

  Error interruption() && { return std::move(*interruption_); }

  // Whether the column's texts are being found as entries as it is read (see
  // TextEntryIndex): once it stops, it does not start again.
  bool finds_entries() const noexcept { return index_.has_value(); }
  // While finds_entries(): the entry of the last text taken, and another row
  // that holds an entry which that gave.
  std::uint32_t last_entry() const noexcept { return entries_->row_entries.back(); }
  void add_found_entry(std::uint32_t entry) { entries_->row_entries.push_back(entry); }

  bool is_text() const noexcept { return is_text_; }
  // In a text column, the rows read as numbers above its first text.
  std::uint64_t first_text_row() const noexcept { return first_text_row_; }

  // Reads the column as if a text came before its first cell: every cell is
  // taken as text, by str() where it is no str. Call before the first cell.
  void read_as_text() { become_text(); }

  // A value read straight from a numeric array: a number, never text.
  void add_number(double value) { numbers_.push_back(value); }

  // The text of a cell read straight from a text array, whose cells never
  // convert with float(): the column turns to text at its first one.
  void add_text(std::string_view text) {
    if (!is_text_) [[unlikely]] become_text();
    push_text(text);
  }

  // add_text for bytes that stay where they are, unchanged, until the cells
  // read are fitted (buffers that the caller owns): they are not copied.
  // Inlined into the reading loops, where a call per cell would cost more
  // than the cell.
  [[gnu::always_inline]] void add_borrowed_text(std::string_view text) {
    if (!is_text_) [[unlikely]] become_text();
    if (index_) [[likely]] {
      add_indexed<kBorrowed>(text);
    } else if (entries_) {
      push_text(text);
    } else if (sink_) {
      (*sink_)(text);
    } else {
      texts_.push_back_borrowed(text);
    }
  }

  // A run of cells, at most as many as it is opened with, whose texts are
  // read straight from buffers that stay put (as add_borrowed_text takes
  // them), at the cost of one probe and one store each while the column's
  // texts are found as entries. Where the next row's entry goes (the run's
  // RunRoom) is a value that the reading loop keeps in a local of its own,
  // so that it stays in a register, which the stores of the rows cannot be
  // taken to change. Each cell of the run goes through add_to_run() or
  // add_other_to_run(); nothing else may be added to the reader until
  // close_run().
  //
  //   ColumnReader::BorrowedRun run;
  //   ColumnReader::RunRoom room = reader.open_run(run, cells);
  //   for (...) text ? reader.add_to_run(run, room, *text) : reader.add_other_to_run(run, room, take);
  //   reader.close_run(room);
  struct RunRoom {
    std::uint32_t* next = nullptr;  // while open: where the next row's entry goes
    std::uint32_t* end = nullptr;   // and the end of the room made for the run
  };
  struct BorrowedRun {
    std::size_t left = 0;      // while closed and finding entries: cells of the run not yet added
    bool keeps_texts = false;  // each row keeps its text, as it will from now on
    TextEntryIndex::Probe probe;
    const TextColumn* entries = nullptr;
  };

  RunRoom open_run(BorrowedRun& run, std::size_t cells) {
    run.left = cells;
    run.keeps_texts = is_text_ && !index_;
    if (cells == 0 || !is_text_ || !index_) return {};
    unset_large_vector<std::uint32_t>& rows = entries_->row_entries;
    const std::size_t size = rows.size();
    rows.resize(size + cells);
    run.probe = index_->probe();
    run.entries = &entries_->entries;
    std::uint32_t* const next = rows.data() + size;
    return {next, next + cells};
  }

  [[gnu::always_inline]] void add_to_run(BorrowedRun& run, RunRoom& room, std::string_view text) {
    if (room.next != room.end) [[likely]] {
      const std::uint32_t entry = run.probe.find(text, *run.entries);
      if (entry != TextEntryIndex::kAbsent) [[likely]] {
        *room.next++ = entry;
        return;
      }
    } else if (run.keeps_texts) {
      add_borrowed_text(text);
      return;
    }
    room = add_slowly_to_run(run, room, text);
  }

  // A cell of the run that the reader takes as ever, by `take()`; what that returns.
  template <class Take>
  auto add_other_to_run(BorrowedRun& run, RunRoom& room, Take&& take) {
    const std::size_t left = room.next ? static_cast<std::size_t>(room.end - room.next) : run.left;
    close_run(room);
    if constexpr (std::is_void_v<std::invoke_result_t<Take&>>) {
      take();
      room = open_run(run, left - 1);
    } else {
      auto taken = take();
      room = open_run(run, left - 1);
      return taken;
    }
  }

  void close_run(RunRoom room) noexcept {
    if (!room.next) return;
    unset_large_vector<std::uint32_t>& rows = entries_->row_entries;
    rows.resize(static_cast<std::size_t>(room.next - rows.data()));
  }

  // From here on the column's texts are kept as entries (see EntryColumn),
  // starting with `entries`, which add_entry names: a column whose cells name
  // texts known beforehand. Call before the first cell; texts that come any
  // other way (numbers above the first text, add_text, add_cell) become entries
  // of their own.
  void keep_as_entries(TextColumn entries) {
    index_.reset();
    entries_.emplace();
    entries_->entries = std::move(entries);
  }

  // Every cell at once, before any other: row r holds entries[row_entries[r]],
  // and the column is text from row `first_text_row` on (the rows above it
  // hold the texts of numbers).
  void take_entry_rows(TextColumn entries, unset_large_vector<std::uint32_t> row_entries,
                       std::uint64_t first_text_row = 0) {
    is_text_ = true;
    first_text_row_ = first_text_row;
    index_.reset();
    entries_.emplace();
    entries_->entries = std::move(entries);
    entries_->row_entries = std::move(row_entries);
  }

  // A cell that holds entry `entry` of those given to keep_as_entries.
  void add_entry(std::uint32_t entry) {
    if (!is_text_) [[unlikely]] become_text();
    entries_->row_entries.push_back(entry);
  }

  // The column's texts go to `sink` instead of being kept, in row order,
  // wherever the reader would keep each row's text: from the point where a
  // column of too many distinct texts stops being found as entries (the rows
  // before it first), and throughout where entries are not found. Entries,
  // however they come, are kept as ever. Call before the first cell.
  void send_texts_to(TextSink sink) { sink_ = sink; }

  void move_into(ColumnCells& cells, std::uint64_t column) &&;

 private:
  // Distinct texts a column may have and still be read as entries found while
  // reading (see TextEntryIndex): beyond them, each row keeps its text.
  static constexpr std::uint32_t kEntryLimit = 16384;
  static constexpr bool kBorrowed = true;

  [[gnu::always_inline]] void push_text(std::string_view text) {
    if (index_) [[likely]] {
      add_indexed<!kBorrowed>(text);
    } else if (entries_) {
      entries_->row_entries.push_back(entries_->add_entry(text));
    } else if (sink_) {
      (*sink_)(text);
    } else {
      texts_.push_back(text);
    }
  }

  template <bool Borrowed>
  [[gnu::always_inline]] void add_indexed(std::string_view text) {
    EntryColumn& column = *entries_;
    const std::uint32_t entry = index_->find(text, column.entries);
    if (entry != TextEntryIndex::kAbsent) [[likely]] {
      column.row_entries.push_back(entry);
      return;
    }
    add_new_entry<Borrowed>(text);
  }

  // A text that add_indexed did not find: a new entry, or past the limit the
  // end of finding entries.
  template <bool Borrowed>
  void add_new_entry(std::string_view text) {
    EntryColumn& column = *entries_;
    const std::uint32_t entry = index_->add_absent();
    if (entry == TextEntryIndex::kAbsent) {
      stop_indexing();
      if (sink_) {
        (*sink_)(text);
      } else if constexpr (Borrowed) {
        texts_.push_back_borrowed(text);
      } else {
        texts_.push_back(text);
      }
      return;
    }
    if constexpr (Borrowed) {
      column.entries.push_back_borrowed(text);
    } else {
      column.entries.push_back(text);
    }
    column.first_rows.push_back(static_cast<std::uint32_t>(column.row_entries.size()));
    column.row_entries.push_back(entry);
  }

  void stop_indexing();

  // A text the probe did not find, or one that comes while the run is closed.
  [[gnu::noinline]] RunRoom add_slowly_to_run(BorrowedRun& run, RunRoom room, std::string_view text) {
    add_other_to_run(run, room, [&] { add_borrowed_text(text); });
    return room;
  }

  bool add_plain_str(PyObject* str);
  bool add_str_apart(PyObject* str);
  void add_str(PyObject* str);
  bool add_plain_integer(PyObject* cell);
  bool add_other_cell(PyObject* cell);
  void become_text();
  bool add_text_of(PyObject* cell);
  bool interrupted(Error error);

  std::uint64_t rows_;
  bool is_text_ = false;
  std::uint64_t first_text_row_ = 0;
  large_vector<double> numbers_;
  TextColumn texts_;
  std::optional<EntryColumn> entries_;
  std::optional<TextEntryIndex> index_;  // while entries_ are found as the column is read
  std::optional<TextSink> sink_;         // where texts go instead, when they are not kept
  std::optional<Error> interruption_;
  std::string utf8_apart_;  // a str's UTF-8, made by add_str_apart
};

}  // namespace kodara::py
