// Building the result of encode and decode: a new NumPy array or pandas DataFrame.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/encoder_state.hpp"
#include "python/error.hpp"
#include "python/float64_table.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// The float64 array of the table's numbers, or a DataFrame of it labelled with
// `column_names` when they are present. With `decoding`, the text columns it
// lists hold texts again.
Result<PyRef> build_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names,
                           const EncodingInfo* decoding);

}  // namespace kodara::py
