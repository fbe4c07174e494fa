// Reading pandas Categorical text columns through their codes.
#include "python/categorical_columns.hpp"

#include "lib/fault.hpp"
#include "lib/number_text.hpp"
#include "python/array_column.hpp"
#include "python/numpy_api.hpp"
#include "python/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace kodara::py {
namespace {

constexpr std::nullopt_t kNotRead = std::nullopt;

// The UTF-8 of each category when every one is an exact str; no Python code
// runs while the array's items are read.
std::optional<TextColumn> category_texts(PyObject* values) {
  if (!PyArray_CheckExact(values)) return std::nullopt;
  auto* array = as_array(values);
  if (PyArray_NDIM(array) != 1 || PyArray_DESCR(array)->type_num != NPY_OBJECT) return std::nullopt;
  const npy_intp count = PyArray_DIM(array, 0);
  if (count >= std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  TextColumn texts;
  texts.reserve(static_cast<std::size_t>(count) + 1);
  const char* data = PyArray_BYTES(array);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  for (npy_intp i = 0; i < count; ++i) {
    PyObject* category = nullptr;
    std::memcpy(&category, data + i * stride, sizeof category);
    if (category == nullptr || !PyUnicode_CheckExact(category)) return std::nullopt;
    if (const std::optional<std::string_view> text = plain_utf8(category)) [[likely]] {
      texts.push_back(*text);
    } else {
      texts.push_back(utf8_text(category));  // lone surrogates, as a cell's str reads
    }
  }
  return texts;
}

template <class Code>
bool copy_codes(const char* data, npy_intp stride, std::uint64_t rows, std::int32_t categories,
                large_vector<std::int32_t>& codes) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    Code code;
    std::memcpy(&code, data + static_cast<npy_intp>(r) * stride, sizeof code);
    if (code < -1 || code >= categories) return false;
    codes[r] = static_cast<std::int32_t>(code);
  }
  return true;
}

// The codes, each checked to name a category or be -1 (missing).
std::optional<large_vector<std::int32_t>> category_codes(PyObject* object, std::uint64_t rows,
                                                          std::int32_t categories) {
  if (!PyArray_Check(object)) return std::nullopt;
  auto* array = as_array(object);
  if (PyArray_NDIM(array) != 1 || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != rows) return std::nullopt;
  const PyArray_Descr* descr = PyArray_DESCR(array);
  if (!PyArray_ISNBO(descr->byteorder)) return std::nullopt;
  large_vector<std::int32_t> codes(rows);
  const char* data = PyArray_BYTES(array);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  bool read = false;
  switch (descr->type_num) {
    case NPY_INT8: read = copy_codes<std::int8_t>(data, stride, rows, categories, codes); break;
    case NPY_INT16: read = copy_codes<std::int16_t>(data, stride, rows, categories, codes); break;
    case NPY_INT32: read = copy_codes<std::int32_t>(data, stride, rows, categories, codes); break;
    case NPY_INT64: read = copy_codes<std::int64_t>(data, stride, rows, categories, codes); break;
    default: return std::nullopt;
  }
  if (!read) return std::nullopt;
  return codes;
}

// What the column's to_numpy() holds at row `row`, a missing cell: pandas'
// missing value of the categories' dtype (NaN for most, pd.NA for some).
Result<PyRef> missing_cell(PyObject* series, std::uint64_t row) {
  Result<PyRef> iloc = attribute_or_nothing(series, "iloc");
  if (!iloc || !*iloc) return iloc;
  PyRef start = require(PyLong_FromUnsignedLongLong(row));
  PyRef stop = require(PyLong_FromUnsignedLongLong(row + 1));
  PyRef one_row = require(PySlice_New(start.get(), stop.get(), nullptr));
  PyRef part = PyRef::steal(PyObject_GetItem(iloc->get(), one_row.get()));
  if (!part) {
    KODARA_PASS_ON(ignore_pending_error());
    return PyRef();
  }
  PyRef values = PyRef::steal(PyObject_CallMethod(part.get(), "to_numpy", nullptr));
  if (!values) {
    KODARA_PASS_ON(ignore_pending_error());
    return PyRef();
  }
  if (!PyArray_CheckExact(values.get())) return PyRef();
  auto* array = as_array(values.get());
  if (PyArray_NDIM(array) != 1 || PyArray_DIM(array, 0) != 1 || PyArray_DESCR(array)->type_num != NPY_OBJECT) {
    return PyRef();
  }
  PyObject* cell = nullptr;
  std::memcpy(&cell, PyArray_BYTES(array), sizeof cell);
  return PyRef::borrow(cell);
}

}  // namespace

Result<std::optional<CategoricalTextColumn>> CategoricalTextColumn::of(PyObject* series, std::uint64_t rows) {
  Result<PyRef> categorical = attribute_or_nothing(series, "array");
  KODARA_PASS_ON(categorical);
  if (!*categorical) return kNotRead;
  Result<PyRef> categories = attribute_or_nothing(categorical->get(), "categories");
  KODARA_PASS_ON(categories);
  if (!*categories) return kNotRead;
  PyRef values = PyRef::steal(PyObject_CallMethod(categories->get(), "to_numpy", nullptr));
  if (!values) {
    KODARA_PASS_ON(ignore_pending_error());
    return kNotRead;
  }
  std::optional<TextColumn> texts = category_texts(values.get());
  if (!texts) return kNotRead;
  Result<PyRef> codes_array = attribute_or_nothing(categorical->get(), "codes");
  KODARA_PASS_ON(codes_array);
  if (!*codes_array) return kNotRead;
  std::optional<large_vector<std::int32_t>> codes =
      category_codes(codes_array->get(), rows, static_cast<std::int32_t>(texts->size()));
  if (!codes) return kNotRead;
  PyRef missing;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if ((*codes)[r] >= 0) continue;
    Result<PyRef> cell = missing_cell(series, r);
    KODARA_PASS_ON(cell);
    if (!*cell) return kNotRead;
    missing = std::move(*cell);
    break;
  }
  return CategoricalTextColumn(std::move(*texts), std::move(*codes), std::move(missing));
}

bool CategoricalTextColumn::reads_without_python() const noexcept {
  return !missing_ || missing_is_nan();
}

bool CategoricalTextColumn::missing_is_nan() const noexcept {
  PyObject* missing = missing_.get();
  return missing != nullptr && PyFloat_CheckExact(missing) && std::isnan(PyFloat_AS_DOUBLE(missing));
}

bool CategoricalTextColumn::reads_in_one_pass() const noexcept {
  return reads_without_python() && first_text_ < codes_.size();
}

void CategoricalTextColumn::read_in_one_pass(ColumnReader& reader) {
  // Every row at once, as the rows one by one would read: a code is its
  // category's entry, a missing cell below the first text the "nan" entry,
  // and one above it the text of the number it reads as there. Runs no Python
  // code: the missing value is a float, which nothing can change.
  expect(reads_in_one_pass(), "CategoricalTextColumn::read_in_one_pass: a column that runs Python code");
  const auto nan_entry = static_cast<std::uint32_t>(categories_.size());
  categories_.push_back("nan");
  const auto number_entry = static_cast<std::uint32_t>(categories_.size());
  if (first_text_ > 0) categories_.push_back(number_text(PyFloat_AS_DOUBLE(missing_.get())));
  unset_large_vector<std::uint32_t> row_entries(codes_.size());
  std::fill_n(row_entries.begin(), first_text_, number_entry);
  for (std::size_t row = first_text_; row < codes_.size(); ++row) {
    const std::int32_t code = codes_[row];
    row_entries[row] = code >= 0 ? static_cast<std::uint32_t>(code) : nan_entry;
  }
  reader.take_entry_rows(std::move(categories_), std::move(row_entries), first_text_);
}

Result<void> CategoricalTextColumn::read(ColumnReader& reader) {
  // A NaN missing cell reads as that number, and below the column's first
  // text as its str(), "nan" (an entry of its own), with no Python code run;
  // any other missing value (pd.NA) is read as the cell it is. A column of
  // missing cells only is numbers, read below.
  if (reads_in_one_pass()) {
    read_in_one_pass(reader);
    return {};
  }
  PyObject* missing = missing_.get();
  const bool nan_missing = missing_is_nan();
  const auto nan_entry = static_cast<std::uint32_t>(categories_.size());
  categories_.push_back("nan");
  reader.keep_as_entries(std::move(categories_));
  for (std::uint64_t row = 0; row < codes_.size(); ++row) {
    if (signal_check_due(row)) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    const std::int32_t code = codes_[row];
    if (code >= 0) [[likely]] {
      reader.add_entry(static_cast<std::uint32_t>(code));
    } else if (nan_missing) {
      if (reader.is_text()) {
        reader.add_entry(nan_entry);
      } else {
        reader.add_number(PyFloat_AS_DOUBLE(missing));
      }
    } else if (!reader.add_cell(missing)) {
      return failure(std::move(reader).interruption());
    }
  }
  return {};
}

}  // namespace kodara::py
