// One column's cells, read as numbers or as text.
#include "python/column_reader.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/fault.hpp"
#include "lib/fault_texts.hpp"
#include "lib/number_text.hpp"
#include "lib/release_memory.hpp"
#include "python/error.hpp"
#include "python/internal_fault.hpp"
#include "python/py_ref.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

[[noreturn]] void cant_convert_to_str(std::source_location where = std::source_location::current()) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (is_internal_fault(raised.get())) throw continue_internal_fault(raised.get(), where);
  throw Fault(std::string(fault_text::kCantConvertToStr) + ": " + describe_exception(raised.get()), where);
}

}  // namespace

// An exact str whose UTF-8 CPython has or makes in plain memory: ASCII, the
// common case, is its own UTF-8. A str holding lone surrogates is left to add_str.
bool ColumnReader::add_plain_str(PyObject* str) {
  const std::optional<std::string_view> text = plain_utf8(str);
  if (!text) [[unlikely]] return false;  // add_str meets the same error and says what it is
  if (!is_text_) [[unlikely]] become_text();
  push_text(*text);
  return true;
}

// An exact str read by a thread that may not hold the interpreter.
bool ColumnReader::add_str_apart(PyObject* str) {
  const std::optional<std::string_view> text = utf8_apart(str, utf8_apart_);
  if (!text) [[unlikely]] return false;  // lone surrogates: add_str takes them
  if (!is_text_) [[unlikely]] become_text();
  push_text(*text);
  return true;
}

// The text of any str: lone surrogates, which UTF-8 cannot carry, are taken
// with replacement characters.
void ColumnReader::add_str(PyObject* str) {
  if (add_plain_str(str)) return;
  if (!is_text_) become_text();
  push_text(utf8_text(str));
}

// float() of a bool or of an int within 64 bits is its value rounded to the
// nearest double, which the C conversion gives too, without raising.
bool ColumnReader::add_plain_integer(PyObject* cell) {
  if (PyBool_Check(cell)) {
    numbers_.push_back(cell == Py_True ? 1.0 : 0.0);
    return true;
  }
  if (!PyLong_CheckExact(cell)) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(cell, &overflow);
  if (overflow != 0) return false;
  numbers_.push_back(static_cast<double>(value));
  return true;
}

// Cells of a number column that are no plain number. An exact str never converts;
// None never converts and runs no code, so neither is tried; other cells go
// through float().
bool ColumnReader::add_other_cell(PyObject* cell) {
  if (cell != Py_None && !PyUnicode_CheckExact(cell)) {
    const double value = PyFloat_AsDouble(cell);
    if (value != -1.0 || !PyErr_Occurred()) {
      numbers_.push_back(value);
      return true;
    }
    // A cell that does not convert is no error: the column holds text.
    if (auto ignored = ignore_pending_error(); !ignored) return interrupted(std::move(ignored.error()));
  }
  become_text();
  return add_text_of(cell);
}

bool ColumnReader::interrupted(Error error) {
  interruption_ = std::move(error);
  return false;
}

// A column turns to text at its first text, and its texts are found as
// entries while it is read, unless it was given entries beforehand.
void ColumnReader::become_text() {
  is_text_ = true;
  first_text_row_ = numbers_.size();
  if (!entries_) {
    entries_.emplace();
    index_.emplace(kEntryLimit);
  }
  entries_->row_entries.reserve(rows_);
  if (index_) {
    for (double number : numbers_) push_text(number_text(number));
  } else {
    // Runs of one number (missing cells above a column's first text, most
    // often) share an entry.
    std::optional<std::pair<std::string, std::uint32_t>> last;
    for (double number : numbers_) {
      std::string text = number_text(number);
      if (!last || last->first != text) last.emplace(text, entries_->add_entry(text));
      entries_->row_entries.push_back(last->second);
    }
  }
  release_memory(numbers_);
}

// Too many distinct texts for entries to pay: every row read so far keeps its
// text, as the rows after it will.
void ColumnReader::stop_indexing() {
  const EntryColumn& column = *entries_;
  if (sink_) {
    for (const std::uint32_t entry : column.row_entries) (*sink_)(column.entries[entry]);
  } else {
    texts_.reserve(rows_);
    for (const std::uint32_t entry : column.row_entries) texts_.push_back(column.entries[entry]);
  }
  index_.reset();
  entries_.reset();
}

bool ColumnReader::add_text_of(PyObject* cell) {
  if (PyUnicode_CheckExact(cell)) {
    add_str(cell);
    return true;
  }
  PyRef text = PyRef::steal(PyObject_Str(cell));
  if (!text) {
    if (auto stop = take_interrupt()) return interrupted(std::move(*stop));
    cant_convert_to_str();
  }
  add_str(text.get());
  return true;
}

void ColumnReader::move_into(ColumnCells& cells, std::uint64_t column) && {
  cells.is_text[column] = is_text_;
  cells.numbers[column] = std::move(numbers_);
  cells.texts[column] = std::move(texts_);
  if (is_text_ && entries_) cells.entry_texts[column] = std::move(*entries_);
}

}  // namespace kodara::py
