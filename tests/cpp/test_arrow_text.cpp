// Arrow text arrays read from hand-made buffers: each layout's cells, nulls at an
// offset, long and inline views, malformed arrays refused; dictionary indices.
#include "lib/arrow_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kodara {
namespace {

using Cells = std::vector<std::optional<std::string>>;

Cells read_all(const ArrowArray& array, ArrowTextLayout layout) {
  const ArrowTextCells cells(array, layout);
  EXPECT_TRUE(cells.well_formed());
  Cells out;
  for (std::int64_t i = 0; i < cells.size(); ++i) {
    const std::optional<std::string_view> cell = cells[i];
    out.push_back(cell ? std::optional<std::string>(std::string(*cell)) : std::nullopt);
  }
  return out;
}

ArrowArray array_of(std::int64_t length, std::int64_t offset, std::int64_t null_count, std::vector<const void*>& buffers) {
  ArrowArray array{};
  array.length = length;
  array.offset = offset;
  array.null_count = null_count;
  array.n_buffers = static_cast<std::int64_t>(buffers.size());
  array.buffers = buffers.data();
  return array;
}

TEST(ArrowText, Layouts) {
  EXPECT_EQ(arrow_text_layout("u"), ArrowTextLayout::Utf8);
  EXPECT_EQ(arrow_text_layout("U"), ArrowTextLayout::LargeUtf8);
  EXPECT_EQ(arrow_text_layout("vu"), ArrowTextLayout::Utf8View);
  EXPECT_EQ(arrow_text_layout("z"), std::nullopt);
  EXPECT_EQ(arrow_text_layout("vz"), std::nullopt);
}

// Cells "ab", null, "", "é", "xyz"; read from offset 1 on, so the validity bits
// and offsets are read at their shifted positions.
template <class Offset>
void offsets_layout(ArrowTextLayout layout) {
  const std::string data = "zzab\xC3\xA9xyz";
  const std::vector<Offset> offsets{0, 2, 4, 4, 4, 6, 9};
  const std::uint8_t validity = 0b1111011;  // row 2 (cell 1 after the offset) is null
  std::vector<const void*> buffers{&validity, offsets.data(), data.data()};
  const ArrowArray array = array_of(5, 1, 1, buffers);
  EXPECT_EQ(read_all(array, layout), (Cells{"ab", std::nullopt, "", "\xC3\xA9", "xyz"}));
}

TEST(ArrowText, Offsets) {
  offsets_layout<std::int32_t>(ArrowTextLayout::Utf8);
  offsets_layout<std::int64_t>(ArrowTextLayout::LargeUtf8);
}

TEST(ArrowText, NoValidityBufferMeansNoNulls) {
  const std::string data = "abc";
  const std::vector<std::int32_t> offsets{0, 1, 3};
  std::vector<const void*> buffers{nullptr, offsets.data(), data.data()};
  EXPECT_EQ(read_all(array_of(2, 0, 0, buffers), ArrowTextLayout::Utf8), (Cells{"a", "bc"}));
}

std::array<char, 16> view(std::string_view text, std::int32_t buffer = 0, std::int32_t offset = 0) {
  std::array<char, 16> raw{};
  const auto length = static_cast<std::int32_t>(text.size());
  std::memcpy(raw.data(), &length, 4);
  if (text.size() <= 12) {
    std::memcpy(raw.data() + 4, text.data(), text.size());
  } else {
    std::memcpy(raw.data() + 4, text.data(), 4);
    std::memcpy(raw.data() + 8, &buffer, 4);
    std::memcpy(raw.data() + 12, &offset, 4);
  }
  return raw;
}

TEST(ArrowText, Views) {
  const std::string first = "a text of more than twelve bytes";
  const std::string second = "0123456789abcdef";
  const std::vector<std::array<char, 16>> views{view("inline"), view(first, 0, 0), view(""), view("x"),
                                                view(second.substr(2), 1, 2), view("twelve bytes")};
  const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(first.size()),
                                        static_cast<std::int64_t>(second.size())};
  const std::uint8_t validity = 0b111011;
  std::vector<const void*> buffers{&validity, views.data(), first.data(), second.data(), sizes.data()};
  EXPECT_EQ(read_all(array_of(6, 0, 1, buffers), ArrowTextLayout::Utf8View),
            (Cells{"inline", first, std::nullopt, "x", second.substr(2), "twelve bytes"}));
}

TEST(ArrowText, MalformedArraysAreRefused) {
  const std::string data = "abc";
  const std::vector<std::int32_t> falling{0, 2, 1};
  std::vector<const void*> buffers{nullptr, falling.data(), data.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, buffers), ArrowTextLayout::Utf8).well_formed());

  const std::vector<std::int32_t> offsets{0, 1, 3};
  std::vector<const void*> two{nullptr, offsets.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, two), ArrowTextLayout::Utf8).well_formed());
  std::vector<const void*> no_data{nullptr, offsets.data(), nullptr};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, no_data), ArrowTextLayout::Utf8).well_formed());
  std::vector<const void*> nulls_without_bits{nullptr, offsets.data(), data.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 1, nulls_without_bits), ArrowTextLayout::Utf8).well_formed());

  const std::string long_text = "more than twelve bytes here";
  const std::vector<std::int64_t> sizes{10};  // shorter than the view says
  const std::vector<std::array<char, 16>> views{view(long_text, 0, 0)};
  std::vector<const void*> short_buffer{nullptr, views.data(), long_text.data(), sizes.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(1, 0, 0, short_buffer), ArrowTextLayout::Utf8View).well_formed());
  const std::vector<std::array<char, 16>> beyond{view(long_text, 1, 0)};  // names a buffer it lacks
  std::vector<const void*> missing_buffer{nullptr, beyond.data(), long_text.data(), sizes.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(1, 0, 0, missing_buffer), ArrowTextLayout::Utf8View).well_formed());
}

// Dictionary indices: each type read at the array's offset, nulls skipped by
// the range check; an index outside the dictionary (negative, too large, or an
// unsigned 64-bit one beyond int64) refuses the array.
template <class Index>
void index_cells(ArrowIndexType type) {
  const std::vector<Index> indices{9, 2, 9, 0, 1};
  const std::uint8_t validity = 0b11011;  // index 2 is null
  std::vector<const void*> buffers{&validity, indices.data()};
  const ArrowArray array = array_of(4, 1, 1, buffers);
  const ArrowIndexCells cells(array, type);
  ASSERT_TRUE(cells.well_formed(3));
  EXPECT_EQ(cells[0], 2);
  EXPECT_EQ(cells[1], std::nullopt);
  EXPECT_EQ(cells[2], 0);
  EXPECT_EQ(cells[3], 1);
  EXPECT_FALSE(cells.well_formed(2)) << "index 2 names no entry of 2";
  const ArrowArray from_start = array_of(5, 0, 1, buffers);
  EXPECT_FALSE(ArrowIndexCells(from_start, type).well_formed(3)) << "index 9 before the offset";
}

TEST(ArrowText, DictionaryIndices) {
  EXPECT_EQ(arrow_index_type("c"), ArrowIndexType::Int8);
  EXPECT_EQ(arrow_index_type("L"), ArrowIndexType::UInt64);
  EXPECT_EQ(arrow_index_type("u"), std::nullopt);
  EXPECT_EQ(arrow_index_type("ii"), std::nullopt);
  index_cells<std::int8_t>(ArrowIndexType::Int8);
  index_cells<std::uint8_t>(ArrowIndexType::UInt8);
  index_cells<std::int16_t>(ArrowIndexType::Int16);
  index_cells<std::uint16_t>(ArrowIndexType::UInt16);
  index_cells<std::int32_t>(ArrowIndexType::Int32);
  index_cells<std::uint32_t>(ArrowIndexType::UInt32);
  index_cells<std::int64_t>(ArrowIndexType::Int64);
  index_cells<std::uint64_t>(ArrowIndexType::UInt64);

  const std::vector<std::int32_t> negative{0, -1};
  std::vector<const void*> buffers{nullptr, negative.data()};
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::Int32).well_formed(5));
  const std::vector<std::uint64_t> huge{0, std::uint64_t{1} << 63};
  buffers = {nullptr, huge.data()};
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::UInt64).well_formed(5));
  buffers = {nullptr, nullptr};
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::Int32).well_formed(5))
      << "no index buffer";
}

}  // namespace
}  // namespace kodara
