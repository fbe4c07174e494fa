// Keyed hashing for kodara's maps, with per-thread random keys.
//
// Every map built by kodara hashes with keys of its own: a thread draws two
// random 64-bit keys from the operating system the first time it builds a map,
// and each new map takes the thread's current keys, after which the first key
// is incremented. A column's texts come from outside, so a keyed hash keeps a
// crafted column from flooding one bucket.
//
//   kodara::TextCodeMap map = kodara::new_text_code_map(distinct);
//   map.emplace("a", 0);
//
// Iteration order therefore differs between maps, threads and runs; nothing
// may depend on it.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <string_view>
#include <type_traits>

namespace kodara {

struct HashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-c-d of `bytes` under `keys` (Aumasson and Bernstein's construction).
template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(HashKeys keys, const void* bytes, std::size_t length) noexcept;

inline std::uint64_t siphash13(HashKeys keys, std::string_view text) noexcept {
  return siphash<1, 3>(keys, text.data(), text.size());
}

// The high and low halves of the 128-bit product, folded into one word.
// On x86-64 the product is taken with one mulq whose halves come out in two
// registers: written as a 128-bit integer, GCC keeps the product whole and,
// in the loops that hash every cell, spills it to the stack and reads its
// halves back, a store and two loads on each hash's critical path.
inline std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  std::uint64_t low;
  std::uint64_t high;
  asm("mulq %3" : "=a"(low), "=d"(high) : "a"(a), "rm"(b) : "cc");
  return low ^ high;
#else
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#endif
}

// A text of at most 16 bytes as two words that, with its length, give back
// every byte: overlapping loads, no loop and no read beyond the text.
inline std::pair<std::uint64_t, std::uint64_t> short_text_words(const unsigned char* p, std::size_t length) noexcept {
  auto load = [](const unsigned char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return static_cast<std::uint64_t>(word);
  };
  if (length >= 8) return {load(p, std::uint64_t{}), load(p + length - 8, std::uint64_t{})};
  if (length >= 4) return {load(p, std::uint32_t{}), load(p + length - 4, std::uint32_t{})};
  if (length == 0) return {0, 0};
  return {std::uint64_t{p[0]} | std::uint64_t{p[length / 2]} << 8 | std::uint64_t{p[length - 1]} << 16, 0};
}

// The last multiply of text_hash: its words' product with the length.
inline std::uint64_t hash_with_length(HashKeys keys, std::uint64_t words, std::size_t length) noexcept {
  return folded_multiply(words ^ keys.k1, (length | std::uint64_t{1} << 32) ^ keys.k0 ^ 0x9E3779B97F4A7C15ULL);
}

// text_hash of a text of at most 16 bytes, from its short_text_words and
// length: a reader that keeps the words to compare texts by hashes with them.
inline std::uint64_t short_text_hash(HashKeys keys, std::uint64_t first, std::uint64_t second,
                                     std::size_t length) noexcept {
  return hash_with_length(keys, folded_multiply(first ^ keys.k0, second ^ keys.k1), length);
}

// text_hash of a text of 17 to 32 bytes, from the short_text_words of its
// first and of its last 16 bytes, which with the length give back every byte.
inline std::uint64_t mid_text_hash(HashKeys keys, std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                   std::uint64_t fourth, std::size_t length) noexcept {
  const std::uint64_t words = folded_multiply(first ^ keys.k0, second ^ keys.k1);
  return hash_with_length(keys, folded_multiply(third ^ keys.k1 ^ words, fourth ^ keys.k0), length);
}

// The hash of a text for kodara's maps, keyed: for a text of at most 32
// bytes, the common case, folded multiplies of its words with the keys, a
// 16-byte block at a time (the second block ending at the text's end), and a
// last one of the result and the length; SipHash-1-3 beyond that. Not a
// cryptographic hash, but the keys, which never leave the process, enter every
// product: texts chosen without them collide only as often as random ones, and
// words that collide under one map's keys do not under the next map's. The
// length enters a multiply of its own, so texts of different lengths whose
// words agree do not collide for every key either.
inline std::uint64_t text_hash(HashKeys keys, std::string_view text) noexcept {
  constexpr std::size_t kBlock = 16;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  if (length > 2 * kBlock) return siphash13(keys, text);
  const auto [first, second] = short_text_words(bytes, std::min(length, kBlock));
  if (length <= kBlock) return short_text_hash(keys, first, second, length);
  const auto [third, fourth] = short_text_words(bytes + length - kBlock, kBlock);
  return mid_text_hash(keys, first, second, third, fourth, length);
}

// SipHash-1-3 of the value's 8 little-endian bytes, without the general loop.
std::uint64_t siphash13_u64(HashKeys keys, std::uint64_t value) noexcept;

// The calling thread's keys for a new map; advances the thread's first key.
HashKeys next_map_keys();

// Hash functors: each instance holds the keys it was created with. Default
// construction draws the next keys of the calling thread, so a map default-
// constructs a keyed hasher of its own.
class TextHash {
 public:
  using is_transparent = void;
  using is_avalanching = std::true_type;

  TextHash() : keys_(next_map_keys()) {}
  explicit TextHash(HashKeys keys) : keys_(keys) {}

  std::size_t operator()(std::string_view text) const noexcept { return text_hash(keys_, text); }

 private:
  HashKeys keys_;
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class CodeHash {
 public:
  using is_avalanching = std::true_type;

  CodeHash() : keys_(next_map_keys()) {}
  explicit CodeHash(HashKeys keys) : keys_(keys) {}

  std::size_t operator()(std::uint64_t value) const noexcept { return siphash13_u64(keys_, value); }

 private:
  HashKeys keys_;
};

}  // namespace kodara
