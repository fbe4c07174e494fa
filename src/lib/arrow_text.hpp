// The cells of an Arrow text array (utf8, large_utf8, utf8_view), read from its
// buffers as the C data interface lays them out.
//
// Reading buffers that someone else may rewrite.
//
// The interface does not give a buffer's size, so the producer is asked for it
// (ArrowBufferSizes); what an array's struct says (its length, offset and
// buffer addresses) and those sizes cannot change while the array is held, and
// are checked once (well_formed). The buffers' contents can: the producer's own
// code, or Python code run between two reads (a cell's str(), a signal
// handler), may rewrite an offset, a view or an index at any time. So no
// offset, view or index read from a buffer is used before it is checked,
// where it is read, against the sizes: each text's start and end lie within
// its data, each view names a buffer the array has and lies inside it, each
// index names an entry of its dictionary. A cell that fails is an
// ArrowTextFault, never a read outside the buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/arrow_abi.hpp"

namespace kodara {

enum class ArrowTextLayout : std::uint8_t {
  Utf8,       // "u": int32 offsets into one data buffer
  LargeUtf8,  // "U": int64 offsets
  Utf8View,   // "vu": 16-byte views, short texts inline, longer ones in variadic buffers
};

// The layout of an array of format `format`; nothing for any other format.
std::optional<ArrowTextLayout> arrow_text_layout(std::string_view format) noexcept;

// The bytes each buffer of an array holds, by the buffer's place in the
// array's `buffers` (0 for a buffer that is absent).
using ArrowBufferSizes = std::vector<std::int64_t>;

// What is wrong with a cell whose offsets or view lead outside the array's buffers.
enum class ArrowTextFault : std::uint8_t {
  OffsetsOutsideData,  // a start or end outside the data, or an end before its start
  ViewLength,          // a negative length
  ViewBuffer,          // names a variadic buffer the array does not have
  ViewOutsideBuffer,   // starts or ends outside its buffer
};

// The fault in words, for an error that names the column: "Arrow text offsets
// point outside their data".
std::string_view describe(ArrowTextFault fault) noexcept;

// A cell: its bytes, nothing for a null, or what is wrong with it.
using ArrowTextCell = std::expected<std::optional<std::string_view>, ArrowTextFault>;

// Whether cell `at` (the array's offset included) is null by the validity
// bitmap. For arrays whose bitmap well_formed() has checked.
inline bool arrow_cell_is_null(const ArrowArray& array, std::int64_t at) noexcept {
  if (array.null_count == 0 || array.buffers[0] == nullptr) return false;
  const auto* bits = static_cast<const std::uint8_t*>(array.buffers[0]);
  return ((bits[at >> 3] >> (at & 7)) & 1) == 0;
}

// Whether the array's length, offset, null count and validity bitmap are
// consistent with `sizes`, and it has `buffers` buffers: what every layout
// needs before its own buffers are looked at.
bool arrow_frame_fits(const ArrowArray& array, std::int64_t buffers, std::span<const std::int64_t> sizes) noexcept;

// Whether buffer `index` is present and holds `count` items of `width` bytes.
bool arrow_buffer_holds(const ArrowArray& array, std::span<const std::int64_t> sizes, std::int64_t index,
                        std::int64_t count, std::int64_t width) noexcept;

// Bytes [begin, end) of an array's data.
struct ArrowByteRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// Cell by cell access to one text array whose buffers hold `sizes` bytes.
class ArrowTextCells {
 public:
  ArrowTextCells(const ArrowArray& array, ArrowTextLayout layout, std::span<const std::int64_t> sizes) noexcept
      : array_(array), layout_(layout), sizes_(sizes) {}
  // For an array of offsets whose cells are read in order by for_each(): each
  // cell read must also lie within `within`, bytes of its data, where the
  // cells were checked (see span_range()); one that does not is a fault.
  ArrowTextCells(const ArrowArray& array, ArrowTextLayout layout, std::span<const std::int64_t> sizes,
                 ArrowByteRange within) noexcept
      : array_(array), layout_(layout), sizes_(sizes), within_(within) {}

  // Whether the array's struct fits its layout and its buffers' sizes: its
  // offsets or views lie inside their buffer. Required before any other call.
  bool well_formed() const noexcept;
  std::int64_t size() const noexcept { return array_.length; }

  // For an array of offsets (utf8, large_utf8) whose first and last offsets
  // lie within its data: the bytes from its first cell's start to its last
  // cell's end, nulls' bytes included; nothing otherwise, and for views.
  std::optional<std::string_view> span() const noexcept {
    const std::optional<ArrowByteRange> range = span_range();
    if (!range) return std::nullopt;
    return span_of(*range);
  }

  // Where span() lies in the array's data, when it is something: from its
  // first cell's start offset to its last cell's end offset.
  std::optional<ArrowByteRange> span_range() const noexcept {
    if (array_.length == 0) return ArrowByteRange{};
    switch (layout_) {
      case ArrowTextLayout::Utf8: return spanned<std::int32_t>();
      case ArrowTextLayout::LargeUtf8: return spanned<std::int64_t>();
      case ArrowTextLayout::Utf8View: return std::nullopt;
    }
    return std::nullopt;
  }

  // The bytes of `range`, a range that span_range() gave.
  std::string_view span_of(ArrowByteRange range) const noexcept {
    if (range.end == range.begin) return kEmpty;
    return std::string_view(buffer(2) + range.begin, static_cast<std::size_t>(range.end - range.begin));
  }

  // For an array of offsets: whether no offset is below the one before it,
  // so that every cell lies within span(), when that is something. False
  // for views.
  bool offsets_ascend() const noexcept { return offsets_ascend(0, size()); }
  // The same for cells [begin, end), 0 <= begin <= end <= size(): no offset
  // of theirs is below the one before it.
  bool offsets_ascend(std::int64_t begin, std::int64_t end) const noexcept {
    switch (layout_) {
      case ArrowTextLayout::Utf8: return ascending<std::int32_t>(begin, end);
      case ArrowTextLayout::LargeUtf8: return ascending<std::int64_t>(begin, end);
      case ArrowTextLayout::Utf8View: return false;
    }
    return false;
  }

  // Calls on_cell with cells [begin, end), 0 <= begin <= end <= size(), in
  // order (each a text, or nothing for a null) until it returns false; the
  // fault of the first cell that lies outside its buffers ends the loop and
  // is returned. Each offset is read once: a cell starts where the one before
  // it ended, as that was checked, which is the cell's own start unless the
  // offsets change meanwhile.
  template <class OnCell>
  std::optional<ArrowTextFault> for_each(std::int64_t begin, std::int64_t end, OnCell&& on_cell) const {
    struct Stateless {};
    Stateless none;
    return for_each(begin, end, none, [&](Stateless&, std::optional<std::string_view> cell) { return on_cell(cell); });
  }

  // The same, with on_cell(state, cell): the loop keeps `state` in a local of
  // its own while it runs, where the cells' stores cannot be taken to change
  // it, and leaves it in `state` when it ends.
  template <class State, class OnCell>
  std::optional<ArrowTextFault> for_each(std::int64_t begin, std::int64_t end, State& state, OnCell&& on_cell) const {
    switch (layout_) {
      case ArrowTextLayout::Utf8: return for_each_between<std::int32_t>(begin, end, state, on_cell);
      case ArrowTextLayout::LargeUtf8: return for_each_between<std::int64_t>(begin, end, state, on_cell);
      case ArrowTextLayout::Utf8View: return for_each_view(begin, end, state, on_cell);
    }
    return std::nullopt;
  }

  // Cell i, 0 <= i < size().
  ArrowTextCell operator[](std::int64_t i) const noexcept {
    const std::int64_t at = array_.offset + i;
    if (arrow_cell_is_null(array_, at)) return std::nullopt;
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

  const char* buffer(std::int64_t index) const noexcept { return static_cast<const char*>(array_.buffers[index]); }

  // Offsets `at` and `at` + 1 lie inside the offsets buffer: well_formed() checked it.
  template <class Offset>
  Offset offset_at(std::int64_t at) const noexcept {
    Offset value;
    std::memcpy(&value, buffer(1) + at * static_cast<std::int64_t>(sizeof value), sizeof value);
    return value;
  }

  // The bytes from offset `first` to offset `last`, when they lie within the data.
  template <class Offset>
  ArrowTextCell bytes_between(std::int64_t first, std::int64_t last) const noexcept {
    const Offset start = offset_at<Offset>(first);
    const Offset end = offset_at<Offset>(last);
    if (start < 0 || end < start || end > sizes_[2]) [[unlikely]] {
      return std::unexpected(ArrowTextFault::OffsetsOutsideData);
    }
    if (end == start) return kEmpty;
    return std::string_view(buffer(2) + start, static_cast<std::size_t>(end - start));
  }

  template <class Offset>
  ArrowTextCell between(std::int64_t at) const noexcept {
    return bytes_between<Offset>(at, at + 1);
  }

  // `state` is copied into a local here, in the function that holds the
  // loop, and back when the loop ends: a local whose address no call takes
  // stays in registers.
  template <class Offset, class State, class OnCell>
  std::optional<ArrowTextFault> for_each_between(std::int64_t begin, std::int64_t end, State& state,
                                                 OnCell& on_cell) const {
    if (begin >= end) return std::nullopt;
    const char* const offsets = buffer(1);
    const char* const data = buffer(2);
    const std::int64_t lowest = within_ ? std::max<std::int64_t>(within_->begin, 0) : 0;
    const std::int64_t highest = within_ ? std::min(within_->end, sizes_[2]) : sizes_[2];
    auto offset_at = [offsets](std::int64_t at) {
      Offset value;
      std::memcpy(&value, offsets + at * static_cast<std::int64_t>(sizeof value), sizeof value);
      return value;
    };
    // Read once: on_cell's stores could otherwise be taken to change them.
    const std::int64_t first = array_.offset + begin;
    const std::int64_t last = array_.offset + end;
    const bool has_nulls = array_.null_count != 0 && array_.buffers[0] != nullptr;
    Offset start = offset_at(first);
    if (start < lowest || start > highest) [[unlikely]] return ArrowTextFault::OffsetsOutsideData;
    State local = state;
    std::optional<ArrowTextFault> fault;
    for (std::int64_t at = first; at < last; ++at) {
      const Offset stop = offset_at(at + 1);
      if (stop < start || stop > highest) [[unlikely]] {
        fault = ArrowTextFault::OffsetsOutsideData;
        break;
      }
      std::optional<std::string_view> cell;
      if (!has_nulls || !arrow_cell_is_null(array_, at)) [[likely]] {
        cell = stop == start ? kEmpty : std::string_view(data + start, static_cast<std::size_t>(stop - start));
      }
      if (!on_cell(local, cell)) break;
      start = stop;
    }
    state = local;
    return fault;
  }

  template <class State, class OnCell>
  std::optional<ArrowTextFault> for_each_view(std::int64_t begin, std::int64_t end, State& state,
                                              OnCell& on_cell) const {
    State local = state;
    std::optional<ArrowTextFault> fault;
    for (std::int64_t i = begin; i < end; ++i) {
      const ArrowTextCell cell = (*this)[i];
      if (!cell) [[unlikely]] {
        fault = cell.error();
        break;
      }
      if (!on_cell(local, *cell)) break;
    }
    state = local;
    return fault;
  }

  // Every comparison made, with no early exit, so that the loop vectorizes.
  template <class Offset>
  bool ascending(std::int64_t begin, std::int64_t end) const noexcept {
    if (begin >= end) return true;
    bool ascends = true;
    Offset previous = offset_at<Offset>(array_.offset + begin);
    for (std::int64_t at = array_.offset + begin + 1; at <= array_.offset + end; ++at) {
      const Offset next = offset_at<Offset>(at);
      ascends &= next >= previous;
      previous = next;
    }
    return ascends;
  }

  template <class Offset>
  std::optional<ArrowByteRange> spanned() const noexcept {
    const Offset start = offset_at<Offset>(array_.offset);
    const Offset end = offset_at<Offset>(array_.offset + array_.length);
    if (start < 0 || end < start || end > sizes_[2]) return std::nullopt;
    return ArrowByteRange{start, end};
  }

  struct View {
    std::int32_t length;
    std::int32_t buffer;  // for a text longer than kInlineBytes
    std::int32_t offset;
    const char* inline_bytes;
  };
  View view_at(std::int64_t at) const noexcept {
    const char* raw = buffer(1) + at * kViewBytes;
    View view{};
    std::memcpy(&view.length, raw, 4);
    std::memcpy(&view.buffer, raw + 8, 4);
    std::memcpy(&view.offset, raw + 12, 4);
    view.inline_bytes = raw + 4;
    return view;
  }
  ArrowTextCell view(std::int64_t at) const noexcept {
    const View cell = view_at(at);
    if (cell.length <= kInlineBytes) [[likely]] {
      if (cell.length < 0) [[unlikely]] return std::unexpected(ArrowTextFault::ViewLength);
      return std::string_view(cell.inline_bytes, static_cast<std::size_t>(cell.length));
    }
    // The variadic buffers follow the validity and views buffers; the last
    // buffer holds their sizes, as the producer wrote them, and is not read.
    const std::int64_t variadic = array_.n_buffers - 3;
    if (cell.buffer < 0 || cell.buffer >= variadic) [[unlikely]] return std::unexpected(ArrowTextFault::ViewBuffer);
    const std::int64_t index = 2 + static_cast<std::int64_t>(cell.buffer);
    if (cell.offset < 0 || static_cast<std::int64_t>(cell.offset) + cell.length > sizes_[index] ||
        buffer(index) == nullptr) [[unlikely]] {
      return std::unexpected(ArrowTextFault::ViewOutsideBuffer);
    }
    return std::string_view(buffer(index) + cell.offset, static_cast<std::size_t>(cell.length));
  }

  const ArrowArray& array_;
  ArrowTextLayout layout_;
  std::span<const std::int64_t> sizes_;
  std::optional<ArrowByteRange> within_;
};

// The integer type of a dictionary array's indices.
enum class ArrowIndexType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64 };

// The index type of format `format` ("c", "C", "s", "S", "i", "I", "l", "L");
// nothing for any other format.
std::optional<ArrowIndexType> arrow_index_type(std::string_view format) noexcept;

// Cell by cell access to the indices of one dictionary-encoded array whose
// buffers hold `sizes` bytes. An index is whatever the buffer holds when it is
// read: the reader checks it against its dictionary there.
class ArrowIndexCells {
 public:
  ArrowIndexCells(const ArrowArray& array, ArrowIndexType type, std::span<const std::int64_t> sizes) noexcept
      : array_(array), type_(type), sizes_(sizes) {}

  // Whether the array's struct fits its buffers' sizes. Required before any other call.
  bool well_formed() const noexcept;
  // Whether every index that is not null names one of `entries` entries, now.
  bool within(std::int64_t entries) const noexcept;
  std::int64_t size() const noexcept { return array_.length; }

  // Index i, 0 <= i < size(), or nothing for a null. An unsigned 64-bit index
  // beyond int64 comes out negative, and so outside any dictionary.
  std::optional<std::int64_t> operator[](std::int64_t i) const noexcept {
    const std::int64_t at = array_.offset + i;
    if (arrow_cell_is_null(array_, at)) return std::nullopt;
    return index_at(at);
  }

 private:
  std::int64_t index_at(std::int64_t at) const noexcept;

  const ArrowArray& array_;
  ArrowIndexType type_;
  std::span<const std::int64_t> sizes_;
};

}  // namespace kodara
