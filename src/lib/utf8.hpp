// UTF-8: whether bytes are well-formed UTF-8, as Arrow text must be and a
// producer may fail to make it, and the UTF-8 of code points held in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kodara {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no sequence
// cut short, no overlong form, no surrogate, nothing beyond U+10FFFF. Checks
// 32 bytes at a time where the processor has AVX2.
bool valid_utf8(std::string_view text) noexcept;

// The same answer, a character at a time (ASCII a word at a time): the way for
// short texts, and the reference for the other.
bool valid_utf8_by_character(std::string_view text) noexcept;

// Where `text` first fails to be well-formed UTF-8, judged as the standard
// decoders judge where a bad sequence ends (the longest prefix of a valid
// one): the sequence's first byte and how many bytes of it are invalid, or 0
// for a sequence that the text cuts short. Nothing for well-formed UTF-8.
struct Utf8Problem {
  std::size_t at;
  std::size_t invalid_bytes;  // 0: incomplete
};
std::optional<Utf8Problem> first_utf8_problem(std::string_view text) noexcept;

// Whether every byte of `text` is ASCII (below 0x80): UTF-8 that any cut
// between two bytes leaves whole.
bool is_ascii(std::string_view text) noexcept;

// The UTF-8 of `count` code points stored as `Unit`s (1, 2 or 4 bytes each,
// in native byte order, at any alignment), in `utf8`; false when one is no
// Unicode scalar value (a surrogate or beyond U+10FFFF), which UTF-8 cannot carry.
template <class Unit>
bool utf8_of_code_points(const void* units, std::size_t count, std::string& utf8) {
  static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
  const auto* at = static_cast<const unsigned char*>(units);
  utf8.resize(count * (sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4));  // the most a code point takes
  char* out = utf8.data();
  for (std::size_t i = 0; i < count; ++i) {
    Unit unit;
    std::memcpy(&unit, at + i * sizeof unit, sizeof unit);
    const std::uint32_t c = unit;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      return false;
    }
  }
  utf8.resize(static_cast<std::size_t>(out - utf8.data()));
  return true;
}

}  // namespace kodara
