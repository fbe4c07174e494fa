// The text of a number read before its column turned out to hold text.
#include "lib/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "lib/fault.hpp"

namespace kodara {
namespace {

// The shortest round-trip digits of a finite value in scientific notation
// ("-1.2345e+02"): the part before the 'e', and the decimal exponent.
struct Scientific {
  std::array<char, 32> buffer;
  std::string_view mantissa;
  int exponent = 0;

  explicit Scientific(double value) {
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    expect(error == std::errc(), "number_text: buffer too small");
    const std::string_view written(buffer.data(), end);
    const std::size_t e_at = written.find('e');
    mantissa = written.substr(0, e_at);
    std::string_view exponent_text = written.substr(e_at + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  }
  Scientific(const Scientific&) = delete;
  Scientific& operator=(const Scientific&) = delete;
};

}  // namespace

// The shortest round-trip digits come from scientific notation ("1.2345e+02");
// they are then written out in positional notation, padded with zeros.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Scientific scientific(value);
  std::string_view mantissa = scientific.mantissa;
  const int exponent = scientific.exponent;

  std::string text;
  if (mantissa.front() == '-') {
    text = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  // The decimal point goes after the first `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  if (point >= count) {
    text += digits;
    text.append(static_cast<std::size_t>(point - count), '0');
  } else if (point > 0) {
    text.append(digits, 0, static_cast<std::size_t>(point));
    text += '.';
    text.append(digits, static_cast<std::size_t>(point));
  } else {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  }
  return text;
}

// Python's repr of a float: the same shortest digits, positional while the
// decimal exponent lies in [-4, 16), else scientific with a signed exponent of
// at least two digits; a whole number keeps ".0".
std::string float_str(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Scientific scientific(value);
  const int exponent = scientific.exponent;
  if (exponent >= -4 && exponent < 16) {
    std::string text = number_text(value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string text(scientific.mantissa);
  text += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) text += '0';
  text += std::to_string(magnitude);
  return text;
}

}  // namespace kodara
