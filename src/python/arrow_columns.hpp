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
  // ArrowDtype), when they are text (string, large_string, string_view) and
  // well formed; nothing otherwise, and the column is read as before.
  static Result<std::optional<ArrowTextColumn>> of(PyObject* series, PyObject* dtype, std::uint64_t rows);

  // Every cell in row order: a text as it is, a null as the dtype's missing
  // value (its na_value, which is also what to_numpy() holds there).
  Result<void> read(ColumnReader& reader) const;

 private:
  ArrowTextColumn(ArrowTextLayout layout, std::vector<OwnedArrowArray> chunks, PyRef missing)
      : layout_(layout), chunks_(std::move(chunks)), missing_(std::move(missing)) {}

  ArrowTextLayout layout_;
  std::vector<OwnedArrowArray> chunks_;
  PyRef missing_;
};

}  // namespace kodara::py
