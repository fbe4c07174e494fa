// Writing and reading the byte layout of a pickled encoder.
#include "state/state_layout.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fault.hpp"
#include "lib/utf8.hpp"

namespace kodara {
namespace {

constexpr std::size_t kWord = 8;

// ---------------------------------------------------------------------------
// Writing.

// Lays the state out into a buffer, or, without one, only counts the bytes it
// would take: the size is the writing itself, so the two cannot disagree.
// Counting or writing is fixed for a Writer's type, so neither pass branches
// on it per field.
template <bool kWrites>
class Writer {
 public:
  Writer() requires(!kWrites) = default;
  explicit Writer(std::span<std::byte> out) requires(kWrites) : out_(out) {}

  void byte(std::uint8_t value) { put(&value, 1); }
  void u32(std::uint32_t value) { little_endian(value); }
  void u64(std::uint64_t value) { little_endian(value); }
  void text(std::string_view value) {
    u64(value.size());
    put(value.data(), value.size());
  }
  std::size_t written() const noexcept { return at_; }

 private:
  template <class Word>
  void little_endian(Word value) {
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    put(&value, sizeof value);
  }
  void put(const void* bytes, std::size_t size) {
    if constexpr (kWrites) {
      expect(size <= out_.size() - at_, "write_state: more bytes than its size said");
      if (size != 0) std::memcpy(out_.data() + at_, bytes, size);
    }
    at_ += size;
  }

  std::span<std::byte> out_;
  std::size_t at_ = 0;
};

template <class Out>
void write_info(Out& out, const EncodingInfo& info) {
  out.u64(info.string_columns.size());
  for (ColumnIndex column : info.string_columns) out.u64(column);
  out.u64(info.encode_maps.size());
  for (const auto& [column, map] : info.encode_maps) {
    out.u64(column);
    out.u64(map.size());
    map.for_each([&](std::string_view text, std::optional<Code> code) {
      out.text(text);
      out.byte(code ? 1 : 0);
      if (code) out.u64(*code);
    });
  }
  out.u64(info.decode_maps.size());
  for (const auto& [column, map] : info.decode_maps) {
    out.u64(column);
    out.u64(map.size());
    map.for_each([&](Code code, std::string_view text) {
      out.u64(code);
      out.text(text);
    });
  }
}

template <class Out>
void write_encoder(Out& out, const Encoder& encoder) {
  out.byte(encoder.encoding_info ? 1 : 0);
  if (encoder.encoding_info) write_info(out, *encoder.encoding_info);
  out.u32(static_cast<std::uint32_t>(encoder.encoding_strat));
}

// ---------------------------------------------------------------------------
// Reading.

using ReadError = std::unexpected<std::string>;

// How many entries a count may reserve before they are read: a count larger
// than the data can hold then fails when the data runs out, not when reserving.
template <class Entry>
std::size_t bounded_reserve(std::uint64_t count) {
  constexpr std::size_t most = (std::size_t{1} << 20) / sizeof(Entry);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, most));
}

// What the reader says of a text that is not UTF-8 (see first_utf8_problem).
std::string utf8_problem_text(const Utf8Problem& problem) {
  if (problem.invalid_bytes == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(problem.at);
  return "invalid utf-8 sequence of " + std::to_string(problem.invalid_bytes) + " bytes from index " +
         std::to_string(problem.at);
}

class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::expected<bool, std::string> presence() {
    auto tag = byte();
    if (!tag) return ReadError(tag.error());
    if (*tag > 1) return ReadError("tag for enum is not valid, found " + std::to_string(*tag));
    return *tag == 1;
  }
  std::expected<std::uint8_t, std::string> byte() { return fixed<std::uint8_t>(); }
  std::size_t position() const noexcept { return at_; }
  void rewind(std::size_t position) noexcept { at_ = position; }
  std::expected<std::uint32_t, std::string> u32() { return fixed<std::uint32_t>(); }
  std::expected<std::uint64_t, std::string> u64() { return fixed<std::uint64_t>(); }

  // A text's bytes where they lie in the state, checked to be UTF-8.
  std::expected<std::string_view, std::string> text() {
    auto value = unchecked_text();
    if (value && !valid_utf8(*value)) {
      if (auto problem = first_utf8_problem(*value)) {
        return ReadError("string is not valid utf8: " + utf8_problem_text(*problem));
      }
    }
    return value;
  }
  // A text's bytes, unchecked: for a text that is only compared with checked ones.
  std::expected<std::string_view, std::string> unchecked_text() {
    auto length = u64();
    if (!length) return ReadError(length.error());
    if (*length > remaining()) return ReadError("io error: ");
    std::string_view value(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(*length));
    at_ += value.size();
    return value;
  }
  // An upper bound on the entries left, each of which takes at least `least` bytes.
  std::size_t room_for(std::uint64_t count, std::size_t least) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / least));
  }

 private:
  std::size_t remaining() const noexcept { return bytes_.size() - at_; }

  template <class Word>
  std::expected<Word, std::string> fixed() {
    if (remaining() < sizeof(Word)) return ReadError("io error: unexpected end of file");
    Word value;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    at_ += sizeof value;
    return value;
  }

  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
};

// Declares `target` as the value read by `expression`, or returns the reader's
// error from the enclosing function (as ASSIGN_OR_RETURN does for StatusOr).
#define KODARA_READ(target, expression)                                      \
  auto target##_read = (expression);                                         \
  if (!target##_read) return ReadError(std::move(target##_read.error())); \
  auto target = std::move(*target##_read)

struct EncodeEntry {
  std::string_view text;  // where it lies in the state
  std::optional<Code> code;
};

std::expected<EncodeEntry, std::string> read_encode_entry(Reader& in) {
  KODARA_READ(text, in.text());
  KODARA_READ(has_code, in.presence());
  if (!has_code) return EncodeEntry{text, std::nullopt};
  KODARA_READ(code, in.u64());
  return EncodeEntry{text, code};
}

// The rest of an encode map, from entry `from` on, kept as read: later entries win.
std::expected<void, std::string> read_encode_entries(Reader& in, std::uint64_t from, std::uint64_t count,
                                                      TextCodeMap& map) {
  for (std::uint64_t i = from; i < count; ++i) {
    KODARA_READ(entry, read_encode_entry(in));
    map.insert_or_assign(std::string(entry.text), entry.code);
  }
  return {};
}

// An encode map. While its entries come as the writer lays out what encode
// learns (the texts of codes 0, 1, 2, ... in ascending byte order, then the
// missing-value markers without a code), they are kept in that form, each
// text stored once; from the first entry that does not, the map is kept as
// read, holding the entries before it.
std::expected<TextCodeMap, std::string> read_encode_map(Reader& in) {
  KODARA_READ(count, in.u64());
  auto coded = std::make_shared<CodedTexts>();
  coded->reserve(in.room_for(count, kWord + 1), 0);
  std::vector<std::string> markers;
  for (std::uint64_t i = 0; i < count; ++i) {
    KODARA_READ(entry, read_encode_entry(in));
    const auto [text, code] = entry;
    const std::size_t next = coded->size();
    if (code && *code == next && markers.empty() && (next == 0 || (*coded)[next - 1] < text)) {
      coded->push_back(text);
      continue;
    }
    if (!code && is_missing_marker(text) && std::ranges::find(markers, text) == markers.end() &&
        !coded->find(text)) {
      markers.emplace_back(text);
      continue;
    }
    TextCodeMap map;
    map.reserve(in.room_for(count - i, kWord + 1) + next + markers.size());
    for (std::size_t earlier = 0; earlier < next; ++earlier) map.insert_or_assign(std::string((*coded)[earlier]), earlier);
    for (std::string& marker : markers) map.insert_or_assign(std::move(marker), std::nullopt);
    map.insert_or_assign(std::string(text), code);
    if (auto rest = read_encode_entries(in, i + 1, count, map); !rest) return ReadError(std::move(rest.error()));
    return map;
  }
  return TextCodeMap(std::move(coded), std::move(markers));
}

// The rest of a decode map, from entry `from` on, kept as read: later entries win.
std::expected<void, std::string> read_decode_entries(Reader& in, std::uint64_t from, std::uint64_t count,
                                                      CodeTextMap& map) {
  for (std::uint64_t i = from; i < count; ++i) {
    KODARA_READ(code, in.u64());
    KODARA_READ(text, in.text());
    map.insert_or_assign(code, std::string(text));
  }
  return {};
}

// A decode map. Where the column's encode map was kept in learned form and
// this map is its inverse, written in code order, it views the same texts;
// from the first entry that differs, it is kept as read.
std::expected<CodeTextMap, std::string> read_decode_map(Reader& in,
                                                        const std::shared_ptr<const CodedTexts>& learned) {
  KODARA_READ(count, in.u64());
  std::uint64_t i = 0;
  if (learned && count == learned->size()) {
    for (; i < count; ++i) {
      const std::size_t mark = in.position();
      KODARA_READ(code, in.u64());
      // the same bytes as a text already checked need no check of their own
      KODARA_READ(text, in.unchecked_text());
      if (code != i || text != (*learned)[i]) {
        in.rewind(mark);
        break;
      }
    }
    if (i == count) return CodeTextMap(learned);
  }
  CodeTextMap map;
  map.reserve(in.room_for(count - i, 2 * kWord) + i);
  for (std::uint64_t earlier = 0; earlier < i; ++earlier) map.insert_or_assign(earlier, std::string((*learned)[earlier]));
  if (auto rest = read_decode_entries(in, i, count, map); !rest) return ReadError(std::move(rest.error()));
  return map;
}

// Maps read as they were written are kept in the form encode learns them in,
// where they are of that shape: the decode map holds codes 0 .. k-1 whose
// texts ascend in byte order, and the encode map is its inverse plus texts
// without a code. Each text is then stored once and decoded by its index.
std::optional<std::pair<TextCodeMap, CodeTextMap>> in_learned_form(const TextCodeMap& encode,
                                                                     const CodeTextMap& decode) {
  const std::size_t codes = decode.size();
  if (codes != 0 && decode.largest_code() != Code{codes - 1}) return std::nullopt;  // codes are distinct
  std::vector<std::string_view> by_code(codes);
  decode.for_each([&](Code code, std::string_view text) { by_code[code] = text; });
  for (std::size_t code = 1; code < codes; ++code) {
    if (!(by_code[code - 1] < by_code[code])) return std::nullopt;
  }
  std::vector<std::string> uncoded;
  std::size_t inverse_entries = 0;
  bool inverse = true;
  encode.for_each([&](std::string_view text, std::optional<Code> code) {
    if (!code) {
      uncoded.emplace_back(text);
    } else if (*code < codes && by_code[*code] == text) {
      ++inverse_entries;
    } else {
      inverse = false;
    }
  });
  if (!inverse || inverse_entries != codes) return std::nullopt;
  auto coded = std::make_shared<CodedTexts>();
  std::size_t bytes = 0;
  for (std::string_view text : by_code) bytes += text.size();
  coded->reserve(codes, bytes);
  for (std::string_view text : by_code) coded->push_back(text);
  return std::pair{TextCodeMap(coded, std::move(uncoded)), CodeTextMap(coded)};
}

// A column whose maps were read in the shape encode learns them was kept in
// its form as it was read; the others are brought into it where they allow.
void keep_in_learned_form(EncodingInfo& info) {
  for (auto& [column, decode] : info.decode_maps) {
    auto encode = info.encode_maps.find(column);
    if (encode == info.encode_maps.end()) continue;
    if (decode.learned_texts() && decode.learned_texts() == encode->second.learned_texts()) continue;
    if (auto learned = in_learned_form(encode->second, decode)) {
      encode->second = std::move(learned->first);
      decode = std::move(learned->second);
    }
  }
}

std::expected<EncodingInfo, std::string> read_info(Reader& in) {
  EncodingInfo info;
  KODARA_READ(columns, in.u64());
  info.string_columns.reserve(bounded_reserve<ColumnIndex>(columns));
  for (std::uint64_t i = 0; i < columns; ++i) {
    KODARA_READ(column, in.u64());
    info.string_columns.push_back(column);
  }
  KODARA_READ(encode_count, in.u64());
  info.encode_maps.reserve(bounded_reserve<std::pair<ColumnIndex, TextCodeMap>>(encode_count));
  for (std::uint64_t i = 0; i < encode_count; ++i) {
    KODARA_READ(column, in.u64());
    KODARA_READ(map, read_encode_map(in));
    info.encode_maps.insert_or_assign(column, std::move(map));
  }
  KODARA_READ(decode_count, in.u64());
  info.decode_maps.reserve(bounded_reserve<std::pair<ColumnIndex, CodeTextMap>>(decode_count));
  for (std::uint64_t i = 0; i < decode_count; ++i) {
    KODARA_READ(column, in.u64());
    const auto encode = info.encode_maps.find(column);
    KODARA_READ(map, read_decode_map(in, encode == info.encode_maps.end() ? nullptr
                                                                           : encode->second.learned_texts()));
    info.decode_maps.insert_or_assign(column, std::move(map));
  }
  keep_in_learned_form(info);
  return info;
}

}  // namespace

std::size_t state_size(const Encoder& encoder) {
  Writer<false> counter;
  write_encoder(counter, encoder);
  return counter.written();
}

void write_state(const Encoder& encoder, std::span<std::byte> out) {
  Writer<true> writer(out);
  write_encoder(writer, encoder);
  expect(writer.written() == out.size(), "write_state: fewer bytes than its size said");
}

std::expected<Encoder, std::string> read_state(std::span<const std::byte> bytes) {
  Reader in(bytes);
  Encoder encoder;
  KODARA_READ(present, in.presence());
  if (present) {
    KODARA_READ(info, read_info(in));
    encoder.encoding_info = std::make_unique<EncodingInfo>(std::move(info));
  }
  KODARA_READ(strategy, in.u32());
  if (strategy != 0) {
    return ReadError("invalid value: integer `" + std::to_string(strategy) +
                     "`, expected variant index 0 <= i < 1");
  }
  encoder.encoding_strat = EncodingStrategy::Label;
  return encoder;
}

#undef KODARA_READ

}  // namespace kodara
