// The column labels of a DataFrame, as texts.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python/error.hpp"

namespace kodara::py {

// `frame.columns` as texts when every label is a str; otherwise `columns.tolist()`
// read as 64-bit integers and written in decimal ("0", "12", "-3"). When both
// readings fail, the second one's error is returned.
Result<std::vector<std::string>> read_column_labels(PyObject* frame);

}  // namespace kodara::py
