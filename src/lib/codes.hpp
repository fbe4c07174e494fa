// How codes travel in tables: as doubles, with one NaN for a text without a code.
#pragma once

#include <bit>
#include <cstdint>

#include "lib/encoder_state.hpp"

namespace kodara {

// The quiet NaN (bits 0x7FF8000000000000) that stands for a text without a code.
inline double missing_code() noexcept {
  return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
}

// Exact below 2^53, rounded to nearest-even above.
inline double code_as_double(Code code) noexcept { return static_cast<double>(code); }

}  // namespace kodara
