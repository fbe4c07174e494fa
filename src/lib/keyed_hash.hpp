// Keyed hashing for kodara's maps: SipHash with per-thread random keys.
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
#include <cstdint>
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

  std::size_t operator()(std::string_view text) const noexcept { return siphash13(keys_, text); }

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
