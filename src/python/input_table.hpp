// Reading a NumPy array or pandas DataFrame into the table kodara works on.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/encoder_state.hpp"
#include "python/error.hpp"
#include "python/float64_table.hpp"
#include "python/text_objects.hpp"

namespace kodara::py {

struct InputTable {
  std::optional<std::vector<std::string>> column_names;  // present for DataFrame input
  Float64Table numbers;                                  // numbers, codes and NaN
  std::unique_ptr<EncodingInfo> info;                    // null on the float64 array path and for decode
  std::vector<TakenTexts> taken_texts;                   // the cells' strs of the learned texts
};

// Reads every cell of `obj`, fits its text columns and returns the table with
// what was learned. A 2-D float64 array is copied whole, without fitting.
Result<InputTable> read_for_encode(PyObject* obj);

// The same reading, calling the same Python code in the same order, that
// keeps only the codes: decode's result holds them, but it learns nothing, so
// no maps are assembled, no strs kept and no learned text copied.
Result<InputTable> read_for_decode(PyObject* obj);

}  // namespace kodara::py
