// The learned state of an encoder: which columns hold text, and for each of them
// the map between its distinct texts and their codes.
//
// Codes of a column are 0 .. k-1 in ascending byte order of its texts; the
// missing-value markers "nan", "NaN" and "<NA>" are kept in the encode map
// without a code and have no entry in the decode map.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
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

// The texts of codes 0 .. k-1 of one column, in code order (which is their
// byte order), stored one after another in one block: each text once, with
// eight bytes of bookkeeping. Both maps of a column learned by encode view it.
class CodedTexts {
 public:
  CodedTexts() = default;
  // Room for texts that end where `ends` says, each to be written in place
  // through place_of(), in any order and from any thread.
  explicit CodedTexts(large_vector<std::uint64_t> ends) : ends_(std::move(ends)) {
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  }
  char* place_of(std::size_t code) noexcept { return bytes_.data() + (code == 0 ? 0 : ends_[code - 1]); }

  void reserve(std::size_t texts, std::size_t bytes) {
    ends_.reserve(texts);
    bytes_.reserve(bytes);
  }
  // Appends the text of the next code.
  void push_back(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    ends_.push_back(bytes_.size());
  }

  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](std::size_t code) const noexcept {
    const std::uint64_t begin = code == 0 ? 0 : ends_[code - 1];
    // A block of no bytes has no address, but even an empty text is given one:
    // its bytes are copied with memcpy, which a null pointer must never reach.
    const char* bytes = bytes_.data() != nullptr ? bytes_.data() : "";
    return {bytes + begin, static_cast<std::size_t>(ends_[code] - begin)};
  }

  // The code of `text`, found by byte order (std::string_view compares bytes
  // as unsigned, a proper prefix first), or none.
  std::optional<Code> find(std::string_view text) const noexcept {
    std::size_t low = 0;
    std::size_t high = size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if ((*this)[middle] < text) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low < size() && (*this)[low] == text) return Code{low};
    return std::nullopt;
  }

 private:
  large_vector<char> bytes_;
  large_vector<std::uint64_t> ends_;  // where each text ends in bytes_
};

// Text -> code, or no code for a missing-value marker. What encode learns is
// the inverse of its coded texts plus the markers the column held, kept as
// just that; a restored state's map may hold anything, and is kept as read.
class TextCodeMap {
 public:
  TextCodeMap() = default;
  TextCodeMap(std::shared_ptr<const CodedTexts> coded, std::vector<std::string> markers)
      : coded_(std::move(coded)), markers_(std::move(markers)) {}

  // Only for a map kept as read.
  void reserve(std::size_t entries) { read_.reserve(entries); }
  void insert_or_assign(std::string text, std::optional<Code> code) {
    read_.insert_or_assign(std::move(text), code);
  }

  std::size_t size() const noexcept { return (coded_ ? coded_->size() : 0) + markers_.size() + read_.size(); }
  // The coded texts this map is the inverse of, in learned form; else null.
  const std::shared_ptr<const CodedTexts>& learned_texts() const noexcept { return coded_; }

  // The entry of `text`: absent, or present with its code or with none.
  std::optional<std::optional<Code>> find(std::string_view text) const {
    if (auto entry = read_.find(text); entry != read_.end()) return entry->second;
    if (coded_) {
      if (std::optional<Code> code = coded_->find(text)) return code;
    }
    for (const std::string& marker : markers_) {
      if (marker == text) return std::optional<Code>();
    }
    return std::nullopt;
  }

  // Calls each(text, code) for every entry, in no particular order.
  template <class Each>
  void for_each(Each&& each) const {
    if (coded_) {
      for (std::size_t code = 0; code < coded_->size(); ++code) each((*coded_)[code], std::optional<Code>(code));
    }
    for (const std::string& marker : markers_) each(std::string_view(marker), std::optional<Code>());
    for (const auto& [text, code] : read_) each(std::string_view(text), code);
  }

  // The same entries, whichever form each map keeps them in.
  friend bool operator==(const TextCodeMap& a, const TextCodeMap& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](std::string_view text, std::optional<Code> code) {
      const std::optional<std::optional<Code>> found = b.find(text);
      same = same && found.has_value() && *found == code;
    });
    return same;
  }

 private:
  std::shared_ptr<const CodedTexts> coded_;
  std::vector<std::string> markers_;
  boost::unordered_flat_map<std::string, std::optional<Code>, TextHash, TextEqual,
                            LargePageAllocator<std::pair<const std::string, std::optional<Code>>>>
      read_;
};

// Code -> text: the inverse of a TextCodeMap over its coded entries. What
// encode learns holds codes 0 .. k-1 and views its coded texts; a restored
// state's map may hold any codes, and is kept as read.
class CodeTextMap {
 public:
  CodeTextMap() = default;
  explicit CodeTextMap(std::shared_ptr<const CodedTexts> coded) : coded_(std::move(coded)) {}

  // Only for a map kept as read.
  void reserve(std::size_t entries) { read_.reserve(entries); }
  void insert_or_assign(Code code, std::string text) { read_.insert_or_assign(code, std::move(text)); }

  std::size_t size() const noexcept { return (coded_ ? coded_->size() : 0) + read_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // The coded texts this map views, in learned form; else null.
  const std::shared_ptr<const CodedTexts>& learned_texts() const noexcept { return coded_; }

  std::optional<std::string_view> find(Code code) const noexcept {
    if (coded_) {
      if (code < coded_->size()) return (*coded_)[code];
      return std::nullopt;
    }
    if (auto entry = read_.find(code); entry != read_.end()) return std::string_view(entry->second);
    return std::nullopt;
  }

  // The largest code, or none for an empty map.
  std::optional<Code> largest_code() const noexcept {
    if (coded_) return coded_->size() == 0 ? std::nullopt : std::optional<Code>(coded_->size() - 1);
    std::optional<Code> largest;
    for (const auto& entry : read_) largest = std::max(largest.value_or(0), entry.first);
    return largest;
  }

  // Calls each(code, text) for every entry, in no particular order.
  template <class Each>
  void for_each(Each&& each) const {
    if (coded_) {
      for (std::size_t code = 0; code < coded_->size(); ++code) each(Code{code}, (*coded_)[code]);
    }
    for (const auto& [code, text] : read_) each(code, std::string_view(text));
  }

  // The same entries, whichever form each map keeps them in.
  friend bool operator==(const CodeTextMap& a, const CodeTextMap& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](Code code, std::string_view text) {
      const std::optional<std::string_view> found = b.find(code);
      same = same && found.has_value() && *found == text;
    });
    return same;
  }

 private:
  std::shared_ptr<const CodedTexts> coded_;
  boost::unordered_flat_map<Code, std::string, CodeHash, std::equal_to<Code>,
                            LargePageAllocator<std::pair<const Code, std::string>>>
      read_;
};

using EncodeMaps = boost::unordered_flat_map<ColumnIndex, TextCodeMap, CodeHash>;
using DecodeMaps = boost::unordered_flat_map<ColumnIndex, CodeTextMap, CodeHash>;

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
