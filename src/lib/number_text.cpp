// The text of a number read before its column turned out to hold text.
#include "lib/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "lib/fault.hpp"

namespace kodara {

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double needs 309 digits, a sign and no point.
  std::array<char, 400> buffer;
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed);
  expect(error == std::errc(), "number_text: buffer too small");
  return std::string(buffer.data(), end);
}

}  // namespace kodara
