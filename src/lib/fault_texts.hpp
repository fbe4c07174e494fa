// The fault texts that are part of kodara's interface.
//
// Callers see these texts and may match them, so they keep their fixed words
// even where those do not read like the rest of kodara's faults. Every other
// fault says in its own words which of kodara's invariants broke.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kodara::fault_text {

// decode: the stored state lists a text column without a decode map.
inline constexpr std::string_view kNoDecodeMap = "no entry found for key";

// decode: a listed text column lies outside the table being decoded.
inline constexpr std::string_view kColumnOutsideTable = "ndarray: index out of bounds";

// decode of a DataFrame without rows: a listed text column has no label.
inline std::string column_without_label(std::size_t labels, std::size_t column) {
  return "index out of bounds: the len is " + std::to_string(labels) + " but the index is " +
         std::to_string(column);
}

// A table whose number of cells does not fit in memory's addresses.
inline constexpr std::string_view kCapacityOverflow = "capacity overflow";

// str() of a cell raised; the rendering of its error follows.
inline constexpr std::string_view kCantConvertToStr = "cant convert to str";

// A Python call that had to succeed failed; the rendering of its error follows.
inline constexpr std::string_view kExpectedResult = "expected a result, but got an error: ";

}  // namespace kodara::fault_text
