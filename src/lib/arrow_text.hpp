// The cells of an Arrow text array (utf8, large_utf8, utf8_view), read from its
// buffers as the C data interface lays them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "lib/arrow_abi.hpp"

namespace kodara {

enum class ArrowTextLayout : std::uint8_t {
  Utf8,       // "u": int32 offsets into one data buffer
  LargeUtf8,  // "U": int64 offsets
  Utf8View,   // "vu": 16-byte views, short texts inline, longer ones in variadic buffers
};

// The layout of an array of format `format`; nothing for any other format.
std::optional<ArrowTextLayout> arrow_text_layout(std::string_view format) noexcept;

// Whether cell `at` (the array's offset included) is null by the validity bitmap.
inline bool arrow_cell_is_null(const ArrowArray& array, std::int64_t at) noexcept {
  if (array.null_count == 0 || array.buffers[0] == nullptr) return false;
  const auto* bits = static_cast<const std::uint8_t*>(array.buffers[0]);
  return ((bits[at >> 3] >> (at & 7)) & 1) == 0;
}

// Cell by cell access to one text array. Its structure (lengths, offsets, the
// buffers the layout needs, views pointing inside their buffers) is checked
// once, by well_formed(); the offsets' targets cannot be, as the interface does
// not give the sizes of those buffers.
class ArrowTextCells {
 public:
  ArrowTextCells(const ArrowArray& array, ArrowTextLayout layout) noexcept : array_(array), layout_(layout) {}

  bool well_formed() const noexcept;
  std::int64_t size() const noexcept { return array_.length; }

  // For a well-formed array of offsets (utf8, large_utf8): the bytes from its
  // first cell's start to its last cell's end, nulls' bytes included, in which
  // every text lies; nothing for views.
  std::optional<std::string_view> span() const noexcept {
    if (array_.length == 0) return kEmpty;
    switch (layout_) {
      case ArrowTextLayout::Utf8: return spanned<std::int32_t>();
      case ArrowTextLayout::LargeUtf8: return spanned<std::int64_t>();
      case ArrowTextLayout::Utf8View: return std::nullopt;
    }
    return std::nullopt;
  }

  // Cell i, 0 <= i < size(): its bytes, or nothing for a null.
  std::optional<std::string_view> operator[](std::int64_t i) const noexcept {
    const std::int64_t at = array_.offset + i;
    if (is_null(at)) return std::nullopt;
    switch (layout_) {
      case ArrowTextLayout::Utf8: return between<std::int32_t>(at);
      case ArrowTextLayout::LargeUtf8: return between<std::int64_t>(at);
      case ArrowTextLayout::Utf8View: return view(at);
    }
    return std::nullopt;
  }

 private:
  // An empty text that still points somewhere: its bytes may be copied (none
  // of them) where a null pointer may not be passed.
  static constexpr std::string_view kEmpty{"", 0};
  static constexpr std::int64_t kViewBytes = 16;
  static constexpr std::int32_t kInlineBytes = 12;

  bool is_null(std::int64_t at) const noexcept { return arrow_cell_is_null(array_, at); }

  template <class Offset>
  Offset offset_at(std::int64_t at) const noexcept {
    Offset value;
    std::memcpy(&value, static_cast<const char*>(array_.buffers[1]) + at * static_cast<std::int64_t>(sizeof value),
                sizeof value);
    return value;
  }

  template <class Offset>
  std::string_view between(std::int64_t at) const noexcept {
    const Offset start = offset_at<Offset>(at);
    const Offset end = offset_at<Offset>(at + 1);
    if (end == start) return kEmpty;
    return {static_cast<const char*>(array_.buffers[2]) + start, static_cast<std::size_t>(end - start)};
  }

  template <class Offset>
  std::string_view spanned() const noexcept {
    const Offset start = offset_at<Offset>(array_.offset);
    const Offset end = offset_at<Offset>(array_.offset + array_.length);
    if (end == start) return kEmpty;
    return {static_cast<const char*>(array_.buffers[2]) + start, static_cast<std::size_t>(end - start)};
  }

  struct View {
    std::int32_t length;
    std::int32_t buffer;  // for a text longer than kInlineBytes
    std::int32_t offset;
    const char* inline_bytes;
  };
  View view_at(std::int64_t at) const noexcept {
    const char* raw = static_cast<const char*>(array_.buffers[1]) + at * kViewBytes;
    View view{};
    std::memcpy(&view.length, raw, 4);
    std::memcpy(&view.buffer, raw + 8, 4);
    std::memcpy(&view.offset, raw + 12, 4);
    view.inline_bytes = raw + 4;
    return view;
  }
  std::string_view view(std::int64_t at) const noexcept {
    const View cell = view_at(at);
    if (cell.length <= kInlineBytes) return {cell.inline_bytes, static_cast<std::size_t>(cell.length)};
    return {static_cast<const char*>(array_.buffers[2 + cell.buffer]) + cell.offset,
            static_cast<std::size_t>(cell.length)};
  }
  bool views_in_bounds() const noexcept;

  const ArrowArray& array_;
  ArrowTextLayout layout_;
};

// The integer type of a dictionary array's indices.
enum class ArrowIndexType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64 };

// The index type of format `format` ("c", "C", "s", "S", "i", "I", "l", "L");
// nothing for any other format.
std::optional<ArrowIndexType> arrow_index_type(std::string_view format) noexcept;

// Cell by cell access to the indices of one dictionary-encoded array.
class ArrowIndexCells {
 public:
  ArrowIndexCells(const ArrowArray& array, ArrowIndexType type) noexcept : array_(array), type_(type) {}

  // Whether the array is well formed and every index that is not null names
  // one of the `entries` entries of its dictionary.
  bool well_formed(std::int64_t entries) const noexcept;
  std::int64_t size() const noexcept { return array_.length; }

  // Index i, 0 <= i < size(), or nothing for a null.
  std::optional<std::int64_t> operator[](std::int64_t i) const noexcept {
    const std::int64_t at = array_.offset + i;
    if (arrow_cell_is_null(array_, at)) return std::nullopt;
    return index_at(at);
  }

 private:
  std::int64_t index_at(std::int64_t at) const noexcept;

  const ArrowArray& array_;
  ArrowIndexType type_;
};

}  // namespace kodara
