// UTF-8 validation: whether bytes are well-formed UTF-8, as Arrow text must be
// and a producer may fail to make it.
#pragma once

#include <string_view>

namespace kodara {

// Whether `text` is well-formed UTF-8: no stray continuation byte, no sequence
// cut short, no overlong form, no surrogate, nothing beyond U+10FFFF. Checks
// 32 bytes at a time where the processor has AVX2.
bool valid_utf8(std::string_view text) noexcept;

// The same answer, a character at a time (ASCII a word at a time): the way for
// short texts, and the reference for the other.
bool valid_utf8_by_character(std::string_view text) noexcept;

// Whether every byte of `text` is ASCII (below 0x80): UTF-8 that any cut
// between two bytes leaves whole.
bool is_ascii(std::string_view text) noexcept;

}  // namespace kodara
