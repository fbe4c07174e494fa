// SipHash and the per-thread map keys.
#include "lib/keyed_hash.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "lib/fault.hpp"

namespace kodara {
namespace {

// Four-word SipHash state: construction mixes in the keys, absorb() takes one message word at a
// time in order, and finish() consumes the state, so it comes last and once per hash.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(HashKeys keys)
      : v0(keys.k0 ^ 0x736f6d6570736575ULL),
        v1(keys.k1 ^ 0x646f72616e646f6dULL),
        v2(keys.k0 ^ 0x6c7967656e657261ULL),
        v3(keys.k1 ^ 0x7465646279746573ULL) {}

  void round() noexcept {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  template <int Rounds>
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    for (int i = 0; i < Rounds; ++i) round();
    v0 ^= word;
  }

  template <int Rounds>
  std::uint64_t finish() noexcept {
    v2 ^= 0xff;
    for (int i = 0; i < Rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// memcpy because p may have any alignment; the swap on big-endian machines keeps hashes equal
// across platforms.
template <class Word>
Word load_le(const unsigned char* p) noexcept {
  Word word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// The last 0-7 bytes of a text as a little-endian word, with a few overlapping
// loads rather than a loop whose trip count changes from text to text.
std::uint64_t load_tail(const unsigned char* p, std::size_t length) noexcept {
  const std::size_t rest = length & 7;
  if (rest == 0) return 0;
  // The load ends at the text's last byte, and the shift drops bytes already absorbed: for length
  // 11, bytes 3-10 shifted right by 40 bits leave bytes 8-10.
  if (length >= 8) return load_le<std::uint64_t>(p + length - 8) >> (64 - 8 * rest);
  const unsigned char* tail = p + (length - rest);
  // For rest 6 the loads cover tail bytes 0-3 and 2-5; shifted by 16, the shared bytes land on the
  // same bits, so the OR leaves them unchanged.
  if (rest >= 4) {
    const std::uint64_t high = load_le<std::uint32_t>(tail + rest - 4);
    return load_le<std::uint32_t>(tail) | high << (8 * (rest - 4));
  }
  // For rest 1 all three terms are the same byte at shift 0; for rest 2 the last two coincide.
  return std::uint64_t{tail[0]} | std::uint64_t{tail[rest / 2]} << (8 * (rest / 2)) |
         std::uint64_t{tail[rest - 1]} << (8 * (rest - 1));
}

HashKeys draw_random_keys() {
  HashKeys keys;
  auto* out = reinterpret_cast<unsigned char*>(&keys);
  std::size_t filled = 0;
  while (filled < sizeof keys) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is filled.
    ssize_t got = getrandom(out + filled, sizeof keys - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Fault("cannot draw random hash keys from the operating system");
    }
    filled += static_cast<std::size_t>(got);
  }
  return keys;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(HashKeys keys, const void* bytes, std::size_t length) noexcept {
  SipState state(keys);
  const auto* p = static_cast<const unsigned char*>(bytes);
  const std::size_t whole = length & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) state.absorb<C>(load_le<std::uint64_t>(p + i));
  // The tail fills at most the low 7 bytes, leaving the top one for the length modulo 256; an
  // empty text still absorbs this word.
  state.absorb<C>(load_tail(p, length) | static_cast<std::uint64_t>(length) << 56);
  return state.finish<D>();
}

// The template body is visible only here, so each round count used elsewhere needs an
// instantiation to link.
template std::uint64_t siphash<1, 3>(HashKeys, const void*, std::size_t) noexcept;
template std::uint64_t siphash<2, 4>(HashKeys, const void*, std::size_t) noexcept;

std::uint64_t siphash13_u64(HashKeys keys, std::uint64_t value) noexcept {
  SipState state(keys);
  state.absorb<1>(value);
  // The closing word of an 8-byte message: no tail, length 8 in the top byte, matching siphash<1,
  // 3>.
  state.absorb<1>(std::uint64_t{8} << 56);
  return state.finish<3>();
}

HashKeys next_map_keys() {
  thread_local bool drawn = false;
  thread_local HashKeys keys;
  if (!drawn) {
    keys = draw_random_keys();
    // Set only after the draw succeeds, so a thread whose draw threw tries again on its next call.
    drawn = true;
  }
  HashKeys current = keys;
  ++keys.k0;
  return current;
}

}  // namespace kodara
