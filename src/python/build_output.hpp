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
#include "python/text_objects.hpp"

namespace kodara::py {

// The result of encode: the float64 array of the table's numbers, or a
// DataFrame of it labelled with `column_names` when they are present.
Result<PyRef> build_encoded_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names);

// The result of decode with learned maps: the same, with the text columns
// that `info` lists holding their texts again, as the strs `texts` keeps.
Result<PyRef> build_decoded_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names,
                                   const EncodingInfo& info, const TextObjects& texts);

}  // namespace kodara::py
