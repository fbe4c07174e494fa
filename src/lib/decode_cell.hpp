// Turning a code in the grid back into the text it stands for.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "lib/encoder_state.hpp"

namespace kodara {

// A grid value as a code: saturating at 0 below (negative numbers, -0.0 and
// -inf) and at 2^64 - 1 above (2^64 and beyond, +inf); fractions truncate.
inline Code saturating_code(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<Code>::max();
  return static_cast<Code>(value);
}

// The text of a grid value, or none when it has none: NaN, an empty map, or a
// code the map does not hold. Any number in a text column is taken as a code.
inline std::optional<std::string_view> decode_cell(double value, const CodeTextMap& map) {
  if (std::isnan(value) || map.empty()) return std::nullopt;
  return map.find(saturating_code(value));
}

}  // namespace kodara
