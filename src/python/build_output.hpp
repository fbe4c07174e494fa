// Building the result of encode and decode: a new NumPy array or pandas DataFrame.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// A float64 array of the grid, or a DataFrame of it labelled with `column_names`
// when they are present. With `decoding`, its text columns hold texts again.
Result<PyRef> build_output(const Grid& grid, std::optional<std::vector<std::string>> column_names,
                           const EncodingInfo* decoding);

// A new float64 NumPy array holding the grid's values, in the grid's memory order.
Result<PyRef> float64_array(const Grid& grid);

}  // namespace kodara::py
