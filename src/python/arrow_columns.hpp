// pandas text columns held as Arrow arrays, read from their buffers through the
// Arrow C stream interface: the same cells as the column's to_numpy() gives,
// without a Python str made for each.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/arrow_abi.hpp"
#include "lib/arrow_text.hpp"
#include "python/column_reader.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

class ArrowTextColumn {
 public:
  // The Arrow arrays of `series`, a pandas column of `rows` cells whose dtype
  // `dtype` keeps its data in Arrow (a StringDtype of pyarrow storage, an
  // ArrowDtype), when they are text (string, large_string, string_view) or
  // dictionaries of text, and well formed; nothing otherwise, and the column
  // is read as before.
  static Result<std::optional<ArrowTextColumn>> of(PyObject* series, PyObject* dtype, std::uint64_t rows);

  // Every cell in row order: a text as it is, a null as the dtype's missing
  // value (its na_value, which is also what to_numpy() holds there).
  Result<void> read(ColumnReader& reader) const;

 private:
  ArrowTextColumn(ArrowTextLayout layout, std::optional<ArrowIndexType> index_type,
                  std::vector<OwnedArrowArray> chunks, PyRef missing)
      : layout_(layout), index_type_(index_type), chunks_(std::move(chunks)), missing_(std::move(missing)) {}

  // The cells of text arrays, each text as it is; and of dictionary arrays,
  // each dictionary's texts once, as entries that the cells name.
  Result<void> read_texts(ColumnReader& reader) const;
  Result<void> read_entries(ColumnReader& reader) const;

  // A missing cell (a null) at its place in the column.
  [[nodiscard]] bool add_missing(ColumnReader& reader, std::optional<std::uint32_t> nan_entry) const;

  ArrowTextLayout layout_;                   // of the texts, or of the dictionaries' texts
  std::optional<ArrowIndexType> index_type_;  // for dictionary arrays
  std::vector<OwnedArrowArray> chunks_;
  PyRef missing_;
};

}  // namespace kodara::py
