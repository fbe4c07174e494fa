// The learned state of an encoder: which columns hold text, and for each of them
// the map between its distinct texts and their codes.
//
// Codes of a column are 0 .. k-1 in ascending byte order of its texts; the
// missing-value markers "nan", "NaN" and "<NA>" are kept in the encode map
// without a code and have no entry in the decode map.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/keyed_hash.hpp"
#include "lib/large_pages.hpp"

namespace kodara {

using Code = std::uint64_t;
using ColumnIndex = std::uint64_t;

// Text -> code, or no code for a missing-value marker.
using TextCodeMap = boost::unordered_flat_map<std::string, std::optional<Code>, TextHash, TextEqual,
                                              LargePageAllocator<std::pair<const std::string, std::optional<Code>>>>;
// Code -> text: the inverse of a TextCodeMap over its coded entries.
using CodeTextMap = boost::unordered_flat_map<Code, std::string, CodeHash, std::equal_to<Code>,
                                              LargePageAllocator<std::pair<const Code, std::string>>>;

using EncodeMaps = boost::unordered_flat_map<ColumnIndex, TextCodeMap, CodeHash>;
using DecodeMaps = boost::unordered_flat_map<ColumnIndex, CodeTextMap, CodeHash>;

// Each new map takes fresh keys from the calling thread (see keyed_hash.hpp).
inline TextCodeMap new_text_code_map(std::size_t capacity = 0) {
  TextCodeMap map;
  map.reserve(capacity);
  return map;
}
inline CodeTextMap new_code_text_map(std::size_t capacity = 0) {
  CodeTextMap map;
  map.reserve(capacity);
  return map;
}

// The texts that stand for a missing value; compared exactly.
inline bool is_missing_marker(std::string_view text) noexcept {
  return text == "nan" || text == "NaN" || text == "<NA>";
}

enum class EncodingStrategy : std::uint32_t {
  Label = 0,
};

struct EncodingInfo {
  std::vector<ColumnIndex> string_columns;  // ascending, each once
  EncodeMaps encode_maps;                   // keyed by the entries of string_columns
  DecodeMaps decode_maps;                   // likewise
};

// Unfitted while encoding_info is absent (null); Fitted once an encode or a restored
// state put one there. A new EncodingInfo always replaces the old one whole.
struct Encoder {
  std::unique_ptr<EncodingInfo> encoding_info;  // null while Unfitted
  EncodingStrategy encoding_strat = EncodingStrategy::Label;

  bool fitted() const noexcept { return encoding_info != nullptr; }

  // Drops the maps learned before, then keeps `info` (null: Unfitted).
  void replace_encoding_info(std::unique_ptr<EncodingInfo> info) noexcept {
    encoding_info.reset();
    encoding_info = std::move(info);
  }
};

}  // namespace kodara
