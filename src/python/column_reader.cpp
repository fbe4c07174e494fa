// One column's cells, read as numbers or as text.
#include "python/column_reader.hpp"

#include <optional>
#include <string_view>

#include "lib/fault.hpp"
#include "lib/number_text.hpp"
#include "module/internal_fault.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

[[noreturn]] void cant_convert_to_str(std::source_location where = std::source_location::current()) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (is_internal_fault(raised.get())) throw continue_internal_fault(raised.get(), where);
  throw Fault("cant convert to str: " + describe_exception(raised.get()), where);
}

}  // namespace

// Cells that are not exact floats: str and None never convert, and no code of
// theirs would run, so they are not tried; others go through float().
bool ColumnReader::add_other_cell(PyObject* cell) {
  if (!PyUnicode_CheckExact(cell) && cell != Py_None) {
    const double value = PyFloat_AsDouble(cell);
    if (value != -1.0 || !PyErr_Occurred()) {
      numbers_.push_back(value);
      return true;
    }
    if (auto stop = take_interrupt()) return interrupted(std::move(*stop));
    (void)Error::fetch();  // not an error: the column holds text
  }
  become_text();
  return add_text_of(cell);
}

bool ColumnReader::interrupted(Error error) {
  interruption_ = std::move(error);
  return false;
}

void ColumnReader::become_text() {
  is_text_ = true;
  texts_.reserve(rows_);
  for (double number : numbers_) texts_.push_back(number_text(number));
  numbers_ = {};
}

bool ColumnReader::add_text_of(PyObject* cell) {
  PyRef converted;
  PyObject* text = cell;
  if (!PyUnicode_CheckExact(cell)) [[unlikely]] {
    converted = PyRef::steal(PyObject_Str(cell));
    if (!converted) {
      if (auto stop = take_interrupt()) return interrupted(std::move(*stop));
      cant_convert_to_str();
    }
    text = converted.get();
  }
  if (PyUnicode_IS_COMPACT_ASCII(text)) [[likely]] {
    texts_.push_back(std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                      static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))));
    return true;
  }
  Py_ssize_t size = 0;
  if (const char* bytes = PyUnicode_AsUTF8AndSize(text, &size)) {
    texts_.push_back(std::string_view(bytes, static_cast<std::size_t>(size)));
    return true;
  }
  PyErr_Clear();  // lone surrogates: taken with replacement characters
  texts_.push_back(utf8_text(text));
  return true;
}

void ColumnReader::move_into(ColumnCells& cells, std::uint64_t column) && {
  cells.is_text[column] = is_text_;
  cells.numbers[column] = std::move(numbers_);
  cells.texts[column] = std::move(texts_);
}

}  // namespace kodara::py
