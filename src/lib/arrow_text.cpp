// Reading Arrow text arrays from their buffers.
#include "lib/arrow_text.hpp"

namespace kodara {

// The whole string must match, so a format with anything before or after these letters gives
// nothing.
std::optional<ArrowTextLayout> arrow_text_layout(std::string_view format) noexcept {
  if (format == "u") return ArrowTextLayout::Utf8;
  if (format == "U") return ArrowTextLayout::LargeUtf8;
  if (format == "vu") return ArrowTextLayout::Utf8View;
  return std::nullopt;
}

std::string_view describe(ArrowTextFault fault) noexcept {
  switch (fault) {
    case ArrowTextFault::OffsetsOutsideData: return "Arrow text offsets point outside their data";
    case ArrowTextFault::ViewLength: return "an Arrow text view has a negative length";
    case ArrowTextFault::ViewBuffer: return "an Arrow text view names a data buffer the array does not have";
    case ArrowTextFault::ViewOutsideBuffer: return "an Arrow text view points outside its data buffer";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default.
  return "an Arrow text cell lies outside its buffers";
}

bool arrow_buffer_holds(const ArrowArray& array, std::span<const std::int64_t> sizes, std::int64_t index,
                        std::int64_t count, std::int64_t width) noexcept {
  std::int64_t bytes = 0;
  // A wrapped product could pass the size test below: 2^61 items of 8 bytes would come out as 0.
  if (__builtin_mul_overflow(count, width, &bytes)) return false;
  // An absent buffer fails even when no bytes are needed, so callers let empty arrays through
  // before asking.
  return array.buffers[index] != nullptr && sizes[static_cast<std::size_t>(index)] >= bytes;
}

bool arrow_frame_fits(const ArrowArray& a, std::int64_t buffers, std::span<const std::int64_t> sizes) noexcept {
  // A null count of -1 is Arrow's way of saying it has not been computed.
  if (a.length < 0 || a.offset < 0 || a.null_count < -1 || a.buffers == nullptr) return false;
  // One size for each buffer, so that later lookups in sizes by buffer index stay in range.
  if (a.n_buffers != buffers || sizes.size() != static_cast<std::size_t>(buffers)) return false;
  std::int64_t end = 0;  // cells through the array's last, its offset included
  // INT64_MAX itself is refused because offset layouts need one item more than end, and that sum
  // must not overflow.
  if (__builtin_add_overflow(a.offset, a.length, &end) || end == INT64_MAX) return false;
  // With no nulls declared, arrow_cell_is_null never reads the bitmap, so its size does not
  // matter.
  if (a.null_count == 0) return true;
  // A missing bitmap agrees with an unknown count but contradicts a positive one.
  if (a.buffers[0] == nullptr) return a.null_count == -1;
  // One bit per cell, rounded up to bytes: 10 cells need 2, 16 also need 2. Adding 7 before
  // dividing could overflow.
  return sizes[0] >= end / 8 + (end % 8 != 0);
}

bool ArrowTextCells::well_formed() const noexcept {
  const ArrowArray& a = array_;
  switch (layout_) {
    case ArrowTextLayout::Utf8:
    case ArrowTextLayout::LargeUtf8: {
      // The frame comes first: it rules out null buffers and overflow in the sums below.
      if (!arrow_frame_fits(a, 3, sizes_)) return false;
      const std::int64_t width = layout_ == ArrowTextLayout::Utf8 ? 4 : 8;
      // Cells share their boundaries, so there is one more offset than cells: offset 2 and length
      // 3 in Utf8 need 6 * 4 = 24 bytes.
      return a.length == 0 || arrow_buffer_holds(a, sizes_, 1, a.offset + a.length + 1, width);
    }
    case ArrowTextLayout::Utf8View:
      // The number of data buffers varies, so only the minimum is fixed: validity, views and the
      // trailing buffer of sizes.
      if (a.n_buffers < 3 || !arrow_frame_fits(a, a.n_buffers, sizes_)) return false;
      return a.length == 0 || arrow_buffer_holds(a, sizes_, 1, a.offset + a.length, kViewBytes);
  }
  return false;
}

std::optional<ArrowIndexType> arrow_index_type(std::string_view format) noexcept {
  if (format.size() != 1) return std::nullopt;
  switch (format[0]) {
    case 'c': return ArrowIndexType::Int8;
    case 'C': return ArrowIndexType::UInt8;
    case 's': return ArrowIndexType::Int16;
    case 'S': return ArrowIndexType::UInt16;
    case 'i': return ArrowIndexType::Int32;
    case 'I': return ArrowIndexType::UInt32;
    case 'l': return ArrowIndexType::Int64;
    case 'L': return ArrowIndexType::UInt64;
    default: return std::nullopt;
  }
}

namespace {

template <class Index>
std::int64_t read_index(const void* buffer, std::int64_t at) noexcept {
  // Copying the bytes avoids relying on the buffer's alignment.
  Index value;
  std::memcpy(&value, static_cast<const char*>(buffer) + at * static_cast<std::int64_t>(sizeof value), sizeof value);
  return static_cast<std::int64_t>(value);
}

// These widths must match the types index_at reads, or well_formed would accept a buffer that is
// too short.
constexpr std::int64_t index_bytes(ArrowIndexType type) noexcept {
  switch (type) {
    case ArrowIndexType::Int8:
    case ArrowIndexType::UInt8: return 1;
    case ArrowIndexType::Int16:
    case ArrowIndexType::UInt16: return 2;
    case ArrowIndexType::Int32:
    case ArrowIndexType::UInt32: return 4;
    case ArrowIndexType::Int64:
    case ArrowIndexType::UInt64: return 8;
  }
  return 8;
}

}  // namespace

// Here at already includes the array's offset, which operator[] adds after bounds were settled by
// well_formed.
std::int64_t ArrowIndexCells::index_at(std::int64_t at) const noexcept {
  const void* indices = array_.buffers[1];
  switch (type_) {
    case ArrowIndexType::Int8: return read_index<std::int8_t>(indices, at);
    case ArrowIndexType::UInt8: return read_index<std::uint8_t>(indices, at);
    case ArrowIndexType::Int16: return read_index<std::int16_t>(indices, at);
    case ArrowIndexType::UInt16: return read_index<std::uint16_t>(indices, at);
    case ArrowIndexType::Int32: return read_index<std::int32_t>(indices, at);
    case ArrowIndexType::UInt32: return read_index<std::uint32_t>(indices, at);
    case ArrowIndexType::Int64: return read_index<std::int64_t>(indices, at);
    case ArrowIndexType::UInt64: return read_index<std::uint64_t>(indices, at);
  }
  // A negative index lies outside every dictionary, so within refuses it.
  return -1;
}

bool ArrowIndexCells::well_formed() const noexcept {
  const ArrowArray& a = array_;
  if (!arrow_frame_fits(a, 2, sizes_)) return false;
  // For example, offset 4 and length 6 with Int16 need 10 * 2 = 20 bytes.
  return a.length == 0 || arrow_buffer_holds(a, sizes_, 1, a.offset + a.length, index_bytes(type_));
}

bool ArrowIndexCells::within(std::int64_t entries) const noexcept {
  for (std::int64_t i = 0; i < array_.length; ++i) {
    const std::optional<std::int64_t> index = (*this)[i];
    // Nulls are skipped whatever their slots hold, so an all-null array passes even with no
    // entries.
    if (index && (*index < 0 || *index >= entries)) return false;
  }
  return true;
}

}  // namespace kodara
