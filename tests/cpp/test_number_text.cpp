// number_text: the shortest digits that read back as the same double, written
// out in positional notation (no exponent, no trailing ".0"), "NaN" for every
// NaN, "inf" and "-inf". The oracles are independent of how number_text finds
// its digits: values whose texts Python's float formatting wrote (repr's
// digits, put in positional form), and generated values whose text must read
// back as the value, have the plain form, lose the value with any significant
// digit fewer, and be the nearest to the value of the texts with as many digits
// (as repr's is), which printf's correctly rounded %.*e tells.
#include "lib/number_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
std::uint64_t bits_of(double value) { return std::bit_cast<std::uint64_t>(value); }

// ---------------------------------------------------------------------------
// Values with the texts Python gives them: format(Decimal(repr(x)), "f") without
// a trailing ".0", pasted here as written.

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
      {"OneThousandth", 0.001, "0.001"},
      {"NegativeDecimal", -123.456, "-123.456"},
      {"OneThird", 1.0 / 3.0, "0.3333333333333333"},
      {"TwoThirds", 2.0 / 3.0, "0.6666666666666666"},
      {"PointOnePlusPointTwo", 0.1 + 0.2, "0.30000000000000004"},
      {"LargestBelowOne", 1.0 - 0x1p-53, "0.9999999999999999"},
      {"SmallestAboveOne", 1.0 + 0x1p-52, "1.0000000000000002"},
      {"TenToTheMinusSeven", 1e-7, "0.0000001"},
      {"SmallDecimal", 2.5e-5, "0.000025"},
      {"TwoToTheFiftyThree", 0x1p53, "9007199254740992"},
      {"TwoToTheFiftyThreePlusTwo", 0x1p53 + 2, "9007199254740994"},
      {"TenToTheSixteen", 1e16, "10000000000000000"},
      {"SeventeenDigits", 1.2345678901234568e17, "123456789012345680"},
      {"TwoToTheSixty", 0x1p60, "1152921504606847000"},
      {"TenToTheTwenty", 1e20, "100000000000000000000"},
      {"TenToTheTwentyOne", 1e21, "1000000000000000000000"},
      {"TenToTheTwentyTwo", 1e22, "10000000000000000000000"},
      {"TenToTheTwentyThree", 1e23, "100000000000000000000000"},
      {"LargestDouble", std::numeric_limits<double>::max(),
       "17976931348623157000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000"},
      {"NegativeLargestDouble", -std::numeric_limits<double>::max(),
       "-1797693134862315700000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000"},
      {"SmallestNormal", std::numeric_limits<double>::min(),
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000022250738585"
       "072014"},
      {"LargestSubnormal", from_bits(0x000FFFFFFFFFFFFF),
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000022250738585"
       "07201"},
      {"SmallestSubnormal", std::numeric_limits<double>::denorm_min(),
       "0.000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000005"},
      {"NegativeSmallestSubnormal", -std::numeric_limits<double>::denorm_min(),
       "-0.00000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000005"},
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

TEST_P(WrittenValue, HasPythonsText) { EXPECT_EQ(number_text(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, WrittenValue, testing::ValuesIn(written()),
                         testing::PrintToStringParamName());

// float_str: values with the texts Python's repr gives them, pasted as written.
std::vector<Written> written_by_str() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return {
      {"One", 1.0, "1.0"},
      {"NegativeZero", -0.0, "-0.0"},
      {"OneTenth", 0.1, "0.1"},
      {"NegativeDecimal", -123.456, "-123.456"},
      {"LastPositional", 9999999999999998.0, "9999999999999998.0"},
      {"TenToTheFifteen", 1e15, "1000000000000000.0"},
      {"TwoToTheFiftyThree", 9007199254740992.0, "9007199254740992.0"},
      {"TenToTheSixteen", 1e16, "1e+16"},
      {"TenToTheTwentyTwo", 1e22, "1e+22"},
      {"Largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"OneTenThousandth", 0.0001, "0.0001"},
      {"FirstScientific", 0.00001, "1e-05"},
      {"SmallFraction", -2.5e-10, "-2.5e-10"},
      {"Subnormal", 5e-324, "5e-324"},
      {"Infinity", kInf, "inf"},
      {"NegativeInfinity", -kInf, "-inf"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
}

class StrValue : public testing::TestWithParam<Written> {};

TEST_P(StrValue, HasPythonsRepr) { EXPECT_EQ(float_str(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, StrValue, testing::ValuesIn(written_by_str()), testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Generated values.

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

// A decimal as 0.digits x 10^exponent, digits without leading or trailing
// zeros (none at all for zero).
struct Decimal {
  std::string digits;
  long exponent = 0;
  bool operator==(const Decimal&) const = default;
};

// From unsigned positional ("123.45") or scientific ("1.2345e+02") text.
Decimal decimal_of(std::string_view text) {
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  Decimal decimal;
  decimal.exponent = static_cast<long>(std::min(mantissa.find('.'), mantissa.size()));
  if (e != std::string_view::npos) decimal.exponent += std::stol(std::string(text.substr(e + 1)));
  for (const char ch : mantissa) {
    if (ch != '.') decimal.digits += ch;
  }
  const std::size_t first = decimal.digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  decimal.digits.erase(0, first);
  decimal.exponent -= static_cast<long>(first);
  decimal.digits.erase(decimal.digits.find_last_not_of('0') + 1);
  return decimal;
}

bool reads_back(const Decimal& decimal, bool negative, double value) {
  const std::string text = (negative ? "-0." : "0.") + decimal.digits + "e" + std::to_string(decimal.exponent);
  return bits_of(read_bits_of(text)) == bits_of(value);
}

// With one significant digit fewer, neither neighbour of the value reads back as
// it: cut after n - 1 digits, and that cut raised by one in its last digit. (The
// texts that read back as the value form one interval around it, so if any
// shorter text did, one of these two would.)
bool no_shorter_text_reads_back(const Decimal& own, bool negative, double value) {
  if (own.digits.size() < 2) return true;
  const Decimal down{own.digits.substr(0, own.digits.size() - 1), own.exponent};
  Decimal up = down;
  std::size_t at = up.digits.size();
  while (at > 0 && up.digits[at - 1] == '9') up.digits[--at] = '0';
  if (at == 0) {
    up.digits.insert(up.digits.begin(), '1');
    ++up.exponent;
  } else {
    ++up.digits[at - 1];
  }
  return !reads_back(down, negative, value) && !reads_back(up, negative, value);
}

// Of the texts with as many significant digits, the one nearest the value is
// what %.*e rounds to; when that one reads back, the text must be it.
bool nearest_of_its_length(const Decimal& own, double value) {
  if (own.digits.empty()) return true;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(own.digits.size()) - 1, std::fabs(value));
  const std::string nearest(buffer);
  if (bits_of(read_bits_of(nearest)) != bits_of(std::fabs(value))) return true;
  return decimal_of(nearest) == own;
}

class GeneratedValues : public testing::TestWithParam<Generated> {};

TEST_P(GeneratedValues, ReadBackAsTheShortestNearestText) {
  std::mt19937_64 random(0x5eed0000 + GetParam().count);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < GetParam().count; ++i) {
    const double value = GetParam().value(random, i);
    const std::string text = number_text(value);
    std::string broken;
    if (std::isnan(value)) {
      if (text != "NaN") broken = "not NaN";
    } else if (std::isinf(value)) {
      if (text != (value < 0 ? "-inf" : "inf")) broken = "not the infinity's text";
    } else {
      const bool negative = text.starts_with('-');
      if (!plain(text)) broken += "; not a plain positional number";
      if (bits_of(read_bits_of(text)) != bits_of(value)) broken += "; does not read back as the value";
      if (negative != std::signbit(value)) broken += "; wrong sign";
      const Decimal own = decimal_of(std::string_view(text).substr(negative ? 1 : 0));
      if (!no_shorter_text_reads_back(own, negative, value)) broken += "; fewer digits would do";
      if (!nearest_of_its_length(own, value)) broken += "; a nearer text as short reads back";
    }
    if (!broken.empty() && wrong++ < 5) {
      ADD_FAILURE() << "bits 0x" << std::hex << bits_of(value) << ": got " << text << ": " << broken;
    }
  }
  EXPECT_EQ(wrong, 0u) << "values whose text breaks the rule";
}

INSTANTIATE_TEST_SUITE_P(Kinds, GeneratedValues, testing::ValuesIn(generated()),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace kodara
