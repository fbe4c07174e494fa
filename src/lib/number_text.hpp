// The text of a number read before its column turned out to hold text.
#pragma once

#include <string>

namespace kodara {

// The shortest digits that read back as the same double, in positional notation:
// 1.0 -> "1", 0.5 -> "0.5", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001",
// -0.0 -> "-0"; every NaN -> "NaN"; infinities -> "inf" and "-inf".
std::string number_text(double value);

// str() of a double as Python writes a float, for numbers read straight from
// memory below a column's first text: 1.0 -> "1.0", 1e16 -> "1e+16",
// 1e-5 -> "1e-05", -0.0 -> "-0.0"; every NaN -> "nan"; infinities -> "inf" and "-inf".
std::string float_str(double value);

}  // namespace kodara
