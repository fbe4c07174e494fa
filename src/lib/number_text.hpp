// The text of a number read before its column turned out to hold text.
#pragma once

#include <string>

namespace kodara {

// The shortest digits that read back as the same double, in positional notation:
// 1.0 -> "1", 0.5 -> "0.5", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001",
// -0.0 -> "-0"; every NaN -> "NaN"; infinities -> "inf" and "-inf".
std::string number_text(double value);

}  // namespace kodara
