// Reading Arrow text arrays from their buffers.
#include "lib/arrow_text.hpp"

namespace kodara {

std::optional<ArrowTextLayout> arrow_text_layout(std::string_view format) noexcept {
  if (format == "u") return ArrowTextLayout::Utf8;
  if (format == "U") return ArrowTextLayout::LargeUtf8;
  if (format == "vu") return ArrowTextLayout::Utf8View;
  return std::nullopt;
}

bool ArrowTextCells::well_formed() const noexcept {
  const ArrowArray& a = array_;
  if (a.length < 0 || a.offset < 0 || a.null_count < -1 || a.buffers == nullptr) return false;
  if (a.length == 0) return true;
  if (a.null_count != 0 && a.buffers[0] == nullptr && a.null_count != -1) return false;
  switch (layout_) {
    case ArrowTextLayout::Utf8:
    case ArrowTextLayout::LargeUtf8: {
      if (a.n_buffers != 3 || a.buffers[1] == nullptr) return false;
      const bool large = layout_ == ArrowTextLayout::LargeUtf8;
      std::int64_t previous = large ? offset_at<std::int64_t>(a.offset) : offset_at<std::int32_t>(a.offset);
      if (previous < 0) return false;
      const std::int64_t first = previous;
      for (std::int64_t at = a.offset + 1; at <= a.offset + a.length; ++at) {
        const std::int64_t next = large ? offset_at<std::int64_t>(at) : offset_at<std::int32_t>(at);
        if (next < previous) return false;
        previous = next;
      }
      return previous == first || a.buffers[2] != nullptr;
    }
    case ArrowTextLayout::Utf8View:
      return a.n_buffers >= 3 && a.buffers[1] != nullptr && views_in_bounds();
  }
  return false;
}

// Every long view names one of the variadic buffers and lies inside it; the
// last buffer holds their sizes.
bool ArrowTextCells::views_in_bounds() const noexcept {
  const std::int64_t variadic = array_.n_buffers - 3;
  const auto* sizes = static_cast<const char*>(array_.buffers[array_.n_buffers - 1]);
  if (variadic > 0 && sizes == nullptr) return false;
  for (std::int64_t at = array_.offset; at < array_.offset + array_.length; ++at) {
    if (is_null(at)) continue;
    const View cell = view_at(at);
    if (cell.length < 0) return false;
    if (cell.length <= kInlineBytes) continue;
    if (cell.buffer < 0 || cell.buffer >= variadic || cell.offset < 0) return false;
    std::int64_t size;
    std::memcpy(&size, sizes + static_cast<std::int64_t>(cell.buffer) * 8, sizeof size);
    if (array_.buffers[2 + cell.buffer] == nullptr ||
        static_cast<std::int64_t>(cell.offset) + cell.length > size) {
      return false;
    }
  }
  return true;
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
  Index value;
  std::memcpy(&value, static_cast<const char*>(buffer) + at * static_cast<std::int64_t>(sizeof value), sizeof value);
  // An unsigned 64-bit index beyond int64 comes out negative, and so outside any dictionary.
  return static_cast<std::int64_t>(value);
}

}  // namespace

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
  return -1;
}

bool ArrowIndexCells::well_formed(std::int64_t entries) const noexcept {
  const ArrowArray& a = array_;
  if (a.length < 0 || a.offset < 0 || a.null_count < -1 || a.buffers == nullptr) return false;
  if (a.length == 0) return true;
  if (a.null_count != 0 && a.buffers[0] == nullptr && a.null_count != -1) return false;
  if (a.n_buffers != 2 || a.buffers[1] == nullptr) return false;
  for (std::int64_t i = 0; i < a.length; ++i) {
    const std::optional<std::int64_t> index = (*this)[i];
    if (index && (*index < 0 || *index >= entries)) return false;
  }
  return true;
}

}  // namespace kodara
