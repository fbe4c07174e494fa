// number_text: the shortest digits that read back as the same double, written
// out in positional notation (no exponent, no trailing ".0"), "NaN" for every
// NaN, "inf" and "-inf". Hand-written values, then generated ones, each checked
// three ways: against the shortest digits of the scientific form with the point
// moved by hand, by reading the text back, and by trying every text with one
// significant digit fewer.
#include "lib/number_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kodara {
namespace {

double from_bits(std::uint64_t value) { return std::bit_cast<double>(value); }
std::string zeros(std::size_t count) { return std::string(count, '0'); }

// ---------------------------------------------------------------------------
// Hand-written values.

struct Written {
  const char* name;
  double value;
  std::string text;
};
void PrintTo(const Written& param, std::ostream* out) { *out << param.name; }

std::vector<Written> written() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return {
      {"One", 1.0, "1"},
      {"Half", 0.5, "0.5"},
      {"Zero", 0.0, "0"},
      {"NegativeZero", -0.0, "-0"},
      {"Hundred", 100.0, "100"},
      {"NegativeOneAndHalf", -1.5, "-1.5"},
      {"OneTenth", 0.1, "0.1"},
      {"OneThird", 1.0 / 3.0, "0.3333333333333333"},
      {"TwoThirds", 2.0 / 3.0, "0.6666666666666666"},
      {"PointOnePlusPointTwo", 0.1 + 0.2, "0.30000000000000004"},
      {"TenToTheTwenty", 1e20, "100000000000000000000"},
      {"TenToTheMinusSeven", 1e-7, "0.0000001"},
      {"SmallDecimal", 2.5e-5, "0.000025"},
      {"TwoToTheFiftyThree", 9007199254740992.0, "9007199254740992"},
      // Past 2^53 a double is a whole number with more digits than the shortest
      // form needs: the digits stop there and zeros fill up to the point.
      {"TenToTheTwentyThree", 1e23, "1" + zeros(23)},
      {"TwoToTheSixty", 0x1p60, "1152921504606847" + zeros(3)},
      {"LargestDouble", std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
      {"NegativeLargestDouble", -std::numeric_limits<double>::max(), "-17976931348623157" + zeros(292)},
      {"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
      {"NegativeSmallestSubnormal", -std::numeric_limits<double>::denorm_min(), "-0." + zeros(323) + "5"},
      {"SmallestNormal", std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
      {"Infinity", kInf, "inf"},
      {"NegativeInfinity", -kInf, "-inf"},
      {"QuietNaN", from_bits(0x7FF8000000000000), "NaN"},
      {"NegativeNaN", from_bits(0xFFF8000000000000), "NaN"},
      {"NaNWithPayload", from_bits(0x7FF8000000000123), "NaN"},
      {"SignallingNaN", from_bits(0x7FF0000000000001), "NaN"},
      {"AllOnesNaN", from_bits(0xFFFFFFFFFFFFFFFF), "NaN"},
  };
}

class WrittenValue : public testing::TestWithParam<Written> {};

TEST_P(WrittenValue, HasItsText) { EXPECT_EQ(number_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, WrittenValue, testing::ValuesIn(written()),
                         testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Generated values.

// The rule from the scientific form: "-d.ddde±x" holds the shortest digits; the
// point then goes after x + 1 of them, with zeros where the digits run out.
std::string positional(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "<to_chars failed>";
  std::string_view form(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (form.front() == '-') {
    sign = "-";
    form.remove_prefix(1);
  }
  const std::size_t e = form.find('e');
  std::string digits;
  for (const char ch : form.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  const int exponent = std::stoi(std::string(form.substr(e + 1)));
  if (exponent < 0) return sign + "0." + zeros(static_cast<std::size_t>(-exponent - 1)) + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return sign + digits + zeros(whole - digits.size());
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

struct Generated {
  const char* name;
  std::size_t count;
  std::function<double(std::mt19937_64&, std::size_t)> value;  // the i-th value
};
void PrintTo(const Generated& param, std::ostream* out) { *out << param.name; }

double parsed(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<Generated> generated() {
  return {
      {"AnyBits", 200000, [](std::mt19937_64& random, std::size_t) { return from_bits(random()); }},
      {"Subnormals", 20000,
       [](std::mt19937_64& random, std::size_t) { return from_bits(random() & 0x800FFFFFFFFFFFFF); }},
      {"UnitInterval", 50000,
       [](std::mt19937_64& random, std::size_t) { return std::generate_canonical<double, 53>(random); }},
      {"WholeNumbersBelowTwoToThe53", 50000,
       [](std::mt19937_64& random, std::size_t) { return static_cast<double>(random() >> 11); }},
      {"WholeNumbersAboveTwoToThe53", 50000,
       [](std::mt19937_64& random, std::size_t) { return std::ldexp(static_cast<double>(random() >> 11), 1 + random() % 80); }},
      {"ShortDecimals", 50000,
       [](std::mt19937_64& random, std::size_t) {
         return parsed(std::to_string(random() % 100000) + "e" + std::to_string(static_cast<int>(random() % 40) - 25));
       }},
      {"PowersOfTen", 633, [](std::mt19937_64&, std::size_t i) { return parsed("1e" + std::to_string(static_cast<int>(i) - 324)); }},
      {"PowersOfTwo", 2098, [](std::mt19937_64&, std::size_t i) { return std::ldexp(1.0, static_cast<int>(i) - 1074); }},
  };
}

// A plain positional number: an optional "-", whole digits without a leading
// zero (or the one "0"), and optionally a point and digits that end in no zero.
bool plain(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || (whole.size() > 1 && whole.front() == '0')) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return digits(fraction) && fraction.back() != '0';
}

double read_bits_of(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return from_bits(0x7FF80000000BAD00);
  return value;
}

// With one significant digit fewer, neither neighbour of the value reads back as
// it: cut after n - 1 digits, and that cut raised by one in its last digit. (The
// texts that read back as the value form one interval around it, so if any
// shorter text did, one of these two would.)
bool no_shorter_text_reads_back(const std::string& text, double value) {
  std::string_view rest = text;
  std::string sign;
  if (rest.starts_with('-')) {
    sign = "-";
    rest.remove_prefix(1);
  }
  const std::size_t point = std::min(rest.find('.'), rest.size());
  std::string digits;
  for (const char ch : rest) {
    if (ch != '.') digits += ch;
  }
  long exponent = static_cast<long>(point);  // value = 0.digits x 10^exponent
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return true;  // zero
  digits.erase(0, first);
  exponent -= static_cast<long>(first);
  digits.erase(digits.find_last_not_of('0') + 1);
  if (digits.size() < 2) return true;

  std::string down = digits.substr(0, digits.size() - 1);
  std::string up = down;
  long up_exponent = exponent;
  std::size_t at = up.size();
  while (at > 0 && up[at - 1] == '9') up[--at] = '0';
  if (at == 0) {
    up.insert(up.begin(), '1');
    ++up_exponent;
  } else {
    ++up[at - 1];
  }
  const auto reads_back = [&](const std::string& shorter, long shorter_exponent) {
    const double read = read_bits_of(sign + "0." + shorter + "e" + std::to_string(shorter_exponent));
    return std::bit_cast<std::uint64_t>(read) == std::bit_cast<std::uint64_t>(value);
  };
  return !reads_back(down, exponent) && !reads_back(up, up_exponent);
}

class GeneratedValues : public testing::TestWithParam<Generated> {};

TEST_P(GeneratedValues, FollowTheRule) {
  std::mt19937_64 random(0x5eed0000 + GetParam().count);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < GetParam().count; ++i) {
    const double value = GetParam().value(random, i);
    const std::string text = number_text(value);
    const std::string expected = positional(value);
    std::string broken;
    if (text != expected) broken = "differs from " + expected;
    if (std::isfinite(value)) {
      if (!plain(text)) broken += "; not a plain positional number";
      if (std::bit_cast<std::uint64_t>(read_bits_of(text)) != std::bit_cast<std::uint64_t>(value)) {
        broken += "; does not read back as the value";
      }
      if (text.starts_with('-') != std::signbit(value)) broken += "; wrong sign";
      if (!no_shorter_text_reads_back(text, value)) broken += "; fewer digits would do";
    }
    if (!broken.empty() && wrong++ < 5) {
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(value) << ": got " << text << ": "
                    << broken;
    }
  }
  EXPECT_EQ(wrong, 0u) << "values whose text breaks the rule";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedValues, testing::ValuesIn(generated()),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace kodara
