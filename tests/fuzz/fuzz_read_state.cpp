// libFuzzer target of read_state: any bytes are either refused with a reason or
// read into an encoder, and an encoder read from bytes writes back, at exactly
// the size state_size promised, to bytes that read into an equal encoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "lib/encoder_state.hpp"
#include "state/state_layout.hpp"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_read_state: %s\n", what);
  std::abort();
}

// Equal learned state: the same strategy, and either both unfitted or the same
// text columns and maps (compared by content; the maps' hash keys differ).
bool same_state(const kodara::Encoder& a, const kodara::Encoder& b) {
  if (a.encoding_strat != b.encoding_strat || a.fitted() != b.fitted()) return false;
  if (!a.fitted()) return true;
  const kodara::EncodingInfo& x = *a.encoding_info;
  const kodara::EncodingInfo& y = *b.encoding_info;
  return x.string_columns == y.string_columns && x.encode_maps == y.encode_maps &&
         x.decode_maps == y.decode_maps;
}

std::vector<std::byte> written(const kodara::Encoder& encoder) {
  std::vector<std::byte> bytes(kodara::state_size(encoder));
  kodara::write_state(encoder, bytes);  // a size that was not exact is a fault, and so a crash
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = kodara::read_state(std::as_bytes(std::span(data, size)));
  if (!read) {
    check(!read.error().empty(), "a refusal without a reason");
    return 0;
  }
  const std::vector<std::byte> bytes = written(*read);
  check(bytes.size() <= size, "the state written back is longer than the bytes it was read from");
  const auto again = kodara::read_state(bytes);
  check(again.has_value(), "the state written back is refused");
  check(same_state(*read, *again), "the state written back reads into another encoder");
  check(written(*again).size() == bytes.size(), "equal encoders write states of different sizes");
  return 0;
}
