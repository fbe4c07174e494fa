// UTF-8 validation, a character at a time and 32 bytes at a time.
//
// The block check follows Keiser and Lemire, "Validating UTF-8 In Less Than
// One Instruction Per Byte" (2021): every error shows in a pair of adjacent
// bytes, judged by three 16-entry tables (the high and low half of the first
// byte, the high half of the second), except where a third or fourth byte of
// a sequence must be a continuation, which comes from the bytes two and three
// places back.
#include "lib/utf8.hpp"

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kodara {
namespace {

// What a byte that is not ASCII begins: how many continuation bytes follow it
// and the range the first of them must lie in; nothing for a byte that begins
// no sequence (a continuation, an overlong two-byte lead, beyond U+10FFFF).
struct Lead {
  std::size_t extra;
  unsigned char low = 0x80, high = 0xBF;
};

std::optional<Lead> lead_of(unsigned char lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return Lead{1};
  if (lead >= 0xE0 && lead <= 0xEF) {
    Lead three{2};
    if (lead == 0xE0) three.low = 0xA0;   // no overlong forms
    if (lead == 0xED) three.high = 0x9F;  // no surrogates
    return three;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    Lead four{3};
    if (lead == 0xF0) four.low = 0x90;   // no overlong forms
    if (lead == 0xF4) four.high = 0x8F;  // nothing beyond U+10FFFF
    return four;
  }
  return std::nullopt;
}

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

bool valid_utf8_by_character(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // ASCII runs, eight bytes at a time, then straight to the first byte that
    // is not ASCII (bytes load little-endian: the lowest set bit is the first)
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high != 0) {
        i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= size) break;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::optional<Lead> sequence = lead_of(lead);
    if (!sequence) return false;
    const std::size_t extra = sequence->extra;
    if (size - i <= extra) return false;
    if (bytes[i + 1] < sequence->low || bytes[i + 1] > sequence->high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<Utf8Problem> first_utf8_problem(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    const std::optional<Lead> sequence = lead_of(bytes[at]);
    if (!sequence) return Utf8Problem{at, 1};
    if (at + 1 >= size) return Utf8Problem{at, 0};
    if (bytes[at + 1] < sequence->low || bytes[at + 1] > sequence->high) return Utf8Problem{at, 1};
    for (std::size_t next = 2; next <= sequence->extra; ++next) {
      if (at + next >= size) return Utf8Problem{at, 0};
      if (!is_continuation(bytes[at + next])) return Utf8Problem{at, next};
    }
    at += sequence->extra + 1;
  }
  return std::nullopt;
}

namespace {

// What is wrong with a pair of bytes, one bit per kind of error; a pair is
// wrong where all three tables agree on a bit.
constexpr std::uint8_t kTooShort = 1 << 0;     // a lead without its continuation: 11______ 0_______ or 11______ 11______
constexpr std::uint8_t kTooLong = 1 << 1;      // a continuation without a lead: 0_______ 10______
constexpr std::uint8_t kOverlong3 = 1 << 2;    // 11100000 100_____
constexpr std::uint8_t kTooLarge = 1 << 3;     // beyond U+10FFFF: 11110100 1001____, 11110101 ...
constexpr std::uint8_t kSurrogate = 1 << 4;    // 11101101 101_____
constexpr std::uint8_t kOverlong2 = 1 << 5;    // 1100000_ 10______
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // 11110101 1000____ and above
constexpr std::uint8_t kOverlong4 = 1 << 6;    // 11110000 1000____ (the lead's low half tells it from the above)
constexpr std::uint8_t kTwoContinuations = 1 << 7;  // 10______ 10______: right only as a third or fourth byte
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

__attribute__((target("avx2"))) inline __m256i table(const std::uint8_t (&entries)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)));
}

__attribute__((target("avx2"))) inline __m256i high_halves(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// The bytes N places back: from this block, and before its start from the block before.
template <int N>
__attribute__((target("avx2"))) inline __m256i back(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) __m256i pair_errors(__m256i input, __m256i previous) {
  static constexpr std::uint8_t kFirstHigh[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // ASCII
      kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,      // continuation
      kTooShort | kOverlong2,                                                          // 1100____
      kTooShort,                                                                       // 1101____
      kTooShort | kOverlong3 | kSurrogate,                                             // 1110____
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // 1111____
  };
  static constexpr std::uint8_t kBeyond = kCarry | kTooLarge | kTooLarge1000;
  static constexpr std::uint8_t kFirstLow[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
      kCarry | kOverlong2,                             // ____0001
      kCarry, kCarry,                                  // ____001_
      kCarry | kTooLarge,                              // ____0100
      kBeyond, kBeyond, kBeyond, kBeyond, kBeyond, kBeyond, kBeyond, kBeyond,
      kBeyond | kSurrogate,                            // ____1101
      kBeyond, kBeyond,
  };
  static constexpr std::uint8_t kContinuation = kTooLong | kOverlong2 | kTwoContinuations;
  static constexpr std::uint8_t kSecondHigh[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
      kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,                                // 1000____
      kContinuation | kOverlong3 | kTooLarge,                                                 // 1001____
      kContinuation | kSurrogate | kTooLarge,                                                 // 101_____
      kContinuation | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort,                                             // lead
  };
  const __m256i one_back = back<1>(input, previous);
  const __m256i first_high = _mm256_shuffle_epi8(table(kFirstHigh), high_halves(one_back));
  const __m256i first_low = _mm256_shuffle_epi8(table(kFirstLow), _mm256_and_si256(one_back, _mm256_set1_epi8(0x0F)));
  const __m256i second_high = _mm256_shuffle_epi8(table(kSecondHigh), high_halves(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  // A byte two places after a 111_____ lead or three after a 1111____ one must
  // be a continuation, and only there may two continuations follow each other.
  const __m256i third = _mm256_subs_epu8(back<2>(input, previous), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(back<3>(input, previous), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

// Nonzero where the block ends inside a sequence: a lead among its last three
// bytes that needs more bytes than remain.
__attribute__((target("avx2"))) __m256i unfinished(__m256i input) {
  const __m256i limits = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(input, limits);
}

struct BlockState {
  __m256i errors;
  __m256i previous;
  __m256i previous_unfinished;
};

__attribute__((target("avx2"))) inline void check_block(__m256i input, BlockState& state) {
  if (_mm256_movemask_epi8(input) == 0) {
    state.errors = _mm256_or_si256(state.errors, state.previous_unfinished);  // ASCII cannot finish a sequence
  } else {
    state.errors = _mm256_or_si256(state.errors, pair_errors(input, state.previous));
    state.previous_unfinished = unfinished(input);
  }
  state.previous = input;
}

__attribute__((target("avx2"))) bool valid_utf8_by_blocks(const unsigned char* bytes, std::size_t size) noexcept {
  BlockState state{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) check_block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), state);
  if (i < size) {
    unsigned char last[32] = {};  // padded with ASCII, which ends a sequence cut short as an error
    std::memcpy(last, bytes + i, size - i);
    check_block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)), state);
  }
  const __m256i errors = _mm256_or_si256(state.errors, state.previous_unfinished);
  return _mm256_testz_si256(errors, errors) != 0;
}

bool has_avx2() noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  constexpr std::size_t kRun = 64;  // bytes ORed together between checks: the loop vectorizes
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + kRun <= size; i += kRun) {
    std::uint64_t any = 0;
    for (std::size_t j = 0; j < kRun; j += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i + j, sizeof word);
      any |= word;
    }
    if ((any & kHighBits) != 0) return false;
  }
  unsigned char rest = 0;
  for (; i < size; ++i) rest |= bytes[i];
  return rest < 0x80;
}

bool valid_utf8(std::string_view text) noexcept {
  if (text.size() >= 32 && has_avx2()) {
    return valid_utf8_by_blocks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  return valid_utf8_by_character(text);
}

}  // namespace kodara
