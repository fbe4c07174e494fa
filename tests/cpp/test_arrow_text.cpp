// Arrow text arrays read from hand-made buffers: each layout's cells, nulls at an
// offset, long and inline views, malformed arrays refused, offsets and views
// that lead outside their buffers caught where they are read; dictionary indices.
#include "lib/arrow_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kodara {
namespace {

using Cells = std::vector<std::optional<std::string>>;
using Sizes = std::vector<std::int64_t>;

// Reads a whole array whose cells are all expected to read. A fault would land in the result as
// nullopt, just as a null does, so the expectation on each cell is what tells the two apart.
Cells read_all(const ArrowArray& array, ArrowTextLayout layout, const Sizes& sizes) {
  const ArrowTextCells cells(array, layout, sizes);
  EXPECT_TRUE(cells.well_formed());
  Cells out;
  for (std::int64_t i = 0; i < cells.size(); ++i) {
    const ArrowTextCell cell = cells[i];
    EXPECT_TRUE(cell.has_value()) << "cell " << i;
    // A cell has two levels: the outer one says whether it could be read, the inner one whether it
    // is null. The text is copied into a std::string, so the result does not depend on the array's
    // buffers.
    out.push_back(cell && *cell ? std::optional<std::string>(std::string(**cell)) : std::nullopt);
  }
  return out;
}

// The faults of an array's cells, in order (nothing for a cell that reads).
std::vector<std::optional<ArrowTextFault>> faults(const ArrowArray& array, ArrowTextLayout layout,
                                                  const Sizes& sizes) {
  // The array must still pass well_formed() here: the faults gathered below are those that show
  // only when a cell is read. A null cell and a readable text both give nullopt.
  const ArrowTextCells cells(array, layout, sizes);
  EXPECT_TRUE(cells.well_formed());
  std::vector<std::optional<ArrowTextFault>> out;
  for (std::int64_t i = 0; i < cells.size(); ++i) {
    const ArrowTextCell cell = cells[i];
    out.push_back(cell ? std::nullopt : std::optional(cell.error()));
  }
  return out;
}

// Buffer sizes are given to the readers in bytes, not items: seven 32-bit offsets give 28, seven
// 64-bit ones 56.
template <class T>
std::int64_t bytes_of(const std::vector<T>& items) {
  return static_cast<std::int64_t>(items.size() * sizeof(T));
}

// The array borrows the pointer list rather than copying it, so the vector must outlive the array
// and must not grow while the array is in use. Taking it by non-const reference also keeps a
// temporary from being passed. Fields not set here stay zero or null.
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
  // In Arrow's format strings "z" is binary and "vz" is binary view; neither counts as text,
  // though their layouts resemble the text ones.
  EXPECT_EQ(arrow_text_layout("z"), std::nullopt);
  EXPECT_EQ(arrow_text_layout("vz"), std::nullopt);
}

// Cells "ab", null, "", "é", "xyz"; read from offset 1 on, so the validity bits
// and offsets are read at their shifted positions.
template <class Offset>
void offsets_layout(ArrowTextLayout layout) {
  const std::string data = "zzab\xC3\xA9xyz";
  // With an offset of 1, cell i spans offsets[i + 1] to offsets[i + 2]: "ab" is 2 to 4, the null
  // and the empty text are both 4 to 4, "é" is 4 to 6 and "xyz" is 6 to 9. The leading "zz"
  // belongs to the row before the offset, so a reader that ignored the offset would return it.
  // Five cells from offset 1 need 1 + 5 + 1 = 7 offsets.
  const std::vector<Offset> offsets{0, 2, 4, 4, 4, 6, 9};
  const std::uint8_t validity = 0b1111011;  // row 2 (cell 1 after the offset) is null
  std::vector<const void*> buffers{&validity, offsets.data(), data.data()};
  const ArrowArray array = array_of(5, 1, 1, buffers);
  const Sizes sizes{1, bytes_of(offsets), static_cast<std::int64_t>(data.size())};
  EXPECT_EQ(read_all(array, layout, sizes), (Cells{"ab", std::nullopt, "", "\xC3\xA9", "xyz"}));
}

TEST(ArrowText, Offsets) {
  offsets_layout<std::int32_t>(ArrowTextLayout::Utf8);
  offsets_layout<std::int64_t>(ArrowTextLayout::LargeUtf8);
}

TEST(ArrowText, NoValidityBufferMeansNoNulls) {
  const std::string data = "abc";
  const std::vector<std::int32_t> offsets{0, 1, 3};
  std::vector<const void*> buffers{nullptr, offsets.data(), data.data()};
  // The sizes run parallel to the buffers: 0 for the absent validity bitmap, 12 for three 4-byte
  // offsets, 3 for the data.
  EXPECT_EQ(read_all(array_of(2, 0, 0, buffers), ArrowTextLayout::Utf8, Sizes{0, 12, 3}), (Cells{"a", "bc"}));
}

// Builds one 16-byte Arrow view. The length fills bytes 0 to 3; a text of up to 12 bytes follows
// inline, padded with zeros. A longer one keeps its first 4 bytes as a prefix, then the index of
// its data buffer at byte 8 and its offset there at byte 12. The buffer and offset arguments are
// ignored for short texts.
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
  // "twelve bytes" is exactly 12 bytes long, the longest text that still goes inline. The text
  // from the second buffer is 14 bytes starting at offset 2, which checks that both the buffer
  // index and the offset are followed.
  const std::vector<std::array<char, 16>> views{view("inline"), view(first, 0, 0), view(""), view("x"),
                                                view(second.substr(2), 1, 2), view("twelve bytes")};
  const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(first.size()),
                                        static_cast<std::int64_t>(second.size())};
  // Bit 2 is clear, so the third cell is null although its view is a valid empty text: the bitmap
  // decides, not the view.
  const std::uint8_t validity = 0b111011;
  // The view layout has a varying number of data buffers between the views and a final buffer of
  // their 64-bit lengths. That last buffer has a size of its own too, 16 bytes for two lengths.
  std::vector<const void*> buffers{&validity, views.data(), first.data(), second.data(), sizes.data()};
  const Sizes buffer_sizes{1, 6 * 16, sizes[0], sizes[1], 16};
  EXPECT_EQ(read_all(array_of(6, 0, 1, buffers), ArrowTextLayout::Utf8View, buffer_sizes),
            (Cells{"inline", first, std::nullopt, "x", second.substr(2), "twelve bytes"}));
}

TEST(ArrowText, MalformedArraysAreRefused) {
  const std::string data = "abc";
  const std::vector<std::int32_t> offsets{0, 1, 3};
  const Sizes sizes{0, 12, 3};
  std::vector<const void*> two{nullptr, offsets.data()};
  // Two sizes are passed for the two buffers, so the counts agree and the lack of a data buffer is
  // what gets the array refused.
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, two), ArrowTextLayout::Utf8, Sizes{0, 12}).well_formed());
  std::vector<const void*> buffers{nullptr, offsets.data(), data.data()};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 1, buffers), ArrowTextLayout::Utf8, sizes).well_formed())
      << "nulls without a validity bitmap";
  // Three cells need four offsets, 16 bytes, and the buffer has 12. The next case needs the same
  // four by another way: an offset of 1, two cells and the closing offset.
  EXPECT_FALSE(ArrowTextCells(array_of(3, 0, 0, buffers), ArrowTextLayout::Utf8, sizes).well_formed())
      << "more offsets than the offsets buffer holds";
  EXPECT_FALSE(ArrowTextCells(array_of(2, 1, 0, buffers), ArrowTextLayout::Utf8, sizes).well_formed())
      << "the offset moves the last cell past the offsets buffer";
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, buffers), ArrowTextLayout::Utf8, Sizes{0, 12}).well_formed())
      << "a size for each buffer";
  const std::uint8_t validity = 0xFF;
  std::vector<const void*> with_bits{&validity, offsets.data(), data.data()};
  // Offset 7 plus 2 cells needs 9 validity bits, one more than a single byte has. The stated 40
  // bytes cover the 7 + 2 + 1 = 10 offsets needed, which leaves the bitmap as the reason for
  // refusal.
  EXPECT_FALSE(ArrowTextCells(array_of(2, 7, 1, with_bits), ArrowTextLayout::Utf8, Sizes{1, 40, 3}).well_formed())
      << "a validity bitmap shorter than offset and length";
  // The limit itself is accepted: 7 + 1 = 8 bits just fill the one byte.
  EXPECT_TRUE(ArrowTextCells(array_of(1, 7, 1, with_bits), ArrowTextLayout::Utf8, Sizes{1, 40, 3}).well_formed());

  const std::vector<std::array<char, 16>> views{view("inline")};
  std::vector<const void*> view_buffers{nullptr, views.data(), nullptr};
  EXPECT_FALSE(ArrowTextCells(array_of(2, 0, 0, view_buffers), ArrowTextLayout::Utf8View, Sizes{0, 16, 0})
                   .well_formed())
      << "two views in a buffer of one";
}

// Offsets rewritten after the array was checked: every text whose start or end
// lies outside the data, or ends before it starts, is a fault where it is read;
// the texts around it still read.
template <class Offset>
void offsets_outside(ArrowTextLayout layout) {
  const std::string data = "abcdef";
  constexpr Offset kFar = std::numeric_limits<Offset>::max() - 1;
  // Neighbouring cells share an offset, so one bad value spoils two of them. In order: 0 to 2
  // reads "ab", 2 to 1 ends before it starts, 1 to 3 reads "bc", then kFar is an end and next a
  // start past the 6 bytes, and -4 is likewise an end and then a start before them.
  const std::vector<Offset> offsets{0, 2, 1, 3, kFar, 6, -4, 6};
  const Sizes sizes{0, bytes_of(offsets), static_cast<std::int64_t>(data.size())};
  std::vector<const void*> buffers{nullptr, offsets.data(), data.data()};
  constexpr auto kOutside = ArrowTextFault::OffsetsOutsideData;
  EXPECT_EQ(faults(array_of(7, 0, 0, buffers), layout, sizes),
            (std::vector<std::optional<ArrowTextFault>>{std::nullopt, kOutside, std::nullopt, kOutside, kOutside,
                                                        kOutside, kOutside}));
  EXPECT_EQ(ArrowTextCells(array_of(7, 0, 0, buffers), layout, sizes).span(), std::string_view(data))
      << "the first and last offsets say nothing of those between";
  const Sizes shorter{0, bytes_of(offsets), 2};  // data of 2 bytes: "ab" reads, the rest does not
  EXPECT_EQ(faults(array_of(2, 0, 0, buffers), layout, shorter),
            (std::vector<std::optional<ArrowTextFault>>{std::nullopt, kOutside}));
}

// for_each gives the cells operator[] gives, in order, stops when told to,
// and ends at the first cell that lies outside its buffers.
TEST(ArrowText, ForEachReadsEachCellInOrder) {
  const std::string data = "abcdef";
  // Cell 4 runs from 6 back to 4 and is the only fault; cell 5, from 4 to 6, is sound taken alone.
  const std::vector<std::int32_t> offsets{0, 2, 2, 5, 6, 4, 6};
  const std::uint8_t validity = 0b1111101;  // cell 1 is null
  std::vector<const void*> buffers{&validity, offsets.data(), data.data()};
  const ArrowArray array = array_of(6, 0, 1, buffers);
  const Sizes sizes{1, bytes_of(offsets), 6};
  const ArrowTextCells cells(array, ArrowTextLayout::Utf8, sizes);
  ASSERT_TRUE(cells.well_formed());
  Cells seen;
  // Returning true asks for the next cell. Texts are copied, and a null arrives as an empty
  // optional.
  auto keep = [&](std::optional<std::string_view> text) {
    seen.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
    return true;
  };
  // The range is half-open: cells 1, 2 and 3 are read, not cell 4, so its fault is not met.
  EXPECT_EQ(cells.for_each(1, 4, keep), std::nullopt);
  EXPECT_EQ(seen, (Cells{std::nullopt, "cde", "f"}));
  seen.clear();
  // Cells before the fault have already been handed over when it is returned, so a caller must be
  // ready to discard partial work.
  EXPECT_EQ(cells.for_each(0, 6, keep), ArrowTextFault::OffsetsOutsideData) << "cell 4 ends before it starts";
  EXPECT_EQ(seen, (Cells{"ab", std::nullopt, "cde", "f"}));
  seen.clear();
  EXPECT_EQ(cells.for_each(5, 6, keep), std::nullopt) << "from its own start, cell 5 reads";
  EXPECT_EQ(seen, (Cells{"ef"}));
  int calls = 0;
  // The second call returns false and ends the loop. The result is nullopt, the same as for a full
  // run, so only the callback knows that reading stopped early.
  EXPECT_EQ(cells.for_each(0, 6, [&](std::optional<std::string_view>) { return ++calls < 2; }), std::nullopt);
  EXPECT_EQ(calls, 2) << "stopped when told to, before the fault";
}

// Cells read in order within the span they were checked in: offsets that have
// moved since then, outside it, are a fault even where they lie in the data;
// the span is where the first and last offsets were, however many cells are
// empty.
TEST(ArrowText, ForEachStaysWithinTheCheckedSpan) {
  const std::string data = "xxabcdefyy";
  // The cells are "ab" (2 to 4), "" (4 to 4), "cde" (4 to 7) and "f" (7 to 8). The "xx" and "yy"
  // around them lie in the data but outside the span, which is 2 up to but not including 8.
  const std::vector<std::int64_t> offsets{2, 4, 4, 7, 8};
  std::vector<const void*> buffers{nullptr, offsets.data(), data.data()};
  const ArrowArray array = array_of(4, 0, 0, buffers);
  const Sizes sizes{0, bytes_of(offsets), static_cast<std::int64_t>(data.size())};
  const ArrowTextCells checked(array, ArrowTextLayout::LargeUtf8, sizes);
  ASSERT_TRUE(checked.well_formed());
  const std::optional<ArrowByteRange> span = checked.span_range();
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->begin, 2);
  EXPECT_EQ(span->end, 8);
  EXPECT_EQ(checked.span(), std::string_view("abcdef"));
  // The offsets stay as they are and the allowed range varies instead, which gives the same
  // mismatch as offsets moved after the check. Returns the fault together with the cells handed
  // over before it.
  auto read_within = [&](ArrowByteRange within, std::int64_t begin, std::int64_t end) {
    Cells seen;
    const ArrowTextCells cells(array, ArrowTextLayout::LargeUtf8, sizes, within);
    const std::optional<ArrowTextFault> fault = cells.for_each(begin, end, [&](std::optional<std::string_view> text) {
      seen.push_back(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
      return true;
    });
    return std::pair{fault, seen};
  };
  EXPECT_EQ(read_within(*span, 0, 4), std::pair(std::optional<ArrowTextFault>(), Cells{"ab", "", "cde", "f"}));
  // Typed as an optional so that std::pair deduces the same type that read_within returns.
  constexpr std::optional<ArrowTextFault> kOutside = ArrowTextFault::OffsetsOutsideData;
  EXPECT_EQ(read_within({3, 8}, 0, 4), std::pair(kOutside, Cells{})) << "the first cell starts before the span";
  EXPECT_EQ(read_within({2, 6}, 0, 4), std::pair(kOutside, Cells{"ab", ""})) << "the third cell ends past it";
  // The same narrow span passes when only cell 1 is asked for: it sits at 4 to 4, and the third
  // cell, which ends at 7, is not looked at.
  EXPECT_EQ(read_within({2, 6}, 1, 2), std::pair(std::optional<ArrowTextFault>(), Cells{""}));

  // Every offset is 5, so the span is empty but still placed at 5, not at 0; otherwise these cells
  // would fall outside it when read back.
  const std::vector<std::int32_t> empty_texts{5, 5, 5};
  std::vector<const void*> empty_buffers{nullptr, empty_texts.data(), data.data()};
  const ArrowArray empties = array_of(2, 0, 0, empty_buffers);
  const Sizes empty_sizes{0, bytes_of(empty_texts), static_cast<std::int64_t>(data.size())};
  const ArrowTextCells empty_cells(empties, ArrowTextLayout::Utf8, empty_sizes);
  const std::optional<ArrowByteRange> empty_span = empty_cells.span_range();
  ASSERT_TRUE(empty_span.has_value());
  EXPECT_EQ(empty_span->begin, 5);
  EXPECT_EQ(empty_span->end, 5);
  int read = 0;
  // The callback goes on only for a text that is present and empty, so a null or a non-empty cell
  // would stop the loop and leave the count below 2.
  EXPECT_EQ(ArrowTextCells(empties, ArrowTextLayout::Utf8, empty_sizes, *empty_span)
                .for_each(0, 2, [&](std::optional<std::string_view> text) { return text && text->empty() && ++read; }),
            std::nullopt);
  EXPECT_EQ(read, 2);
}

TEST(ArrowText, OffsetsOutsideTheirData) {
  offsets_outside<std::int32_t>(ArrowTextLayout::Utf8);
  offsets_outside<std::int64_t>(ArrowTextLayout::LargeUtf8);
}

// Views rewritten after the array was checked: a negative length, a buffer the
// array lacks, an offset or length that leads past the buffer.
TEST(ArrowText, ViewsOutsideTheirBuffers) {
  const std::string long_text = "more than twelve bytes here";
  const auto size = static_cast<std::int64_t>(long_text.size());
  const std::vector<std::int64_t> variadic_sizes{size};
  // Puts the view under test after a sound one and returns its fault alone. The check on found[0]
  // shows that a bad view does not spoil its neighbour.
  auto fault_of = [&](std::array<char, 16> cell) {
    const std::vector<std::array<char, 16>> views{view(long_text, 0, 0), cell};
    std::vector<const void*> buffers{nullptr, views.data(), long_text.data(), variadic_sizes.data()};
    const std::vector<std::optional<ArrowTextFault>> found =
        faults(array_of(2, 0, 0, buffers), ArrowTextLayout::Utf8View, Sizes{0, 32, size, 8});
    EXPECT_EQ(found[0], std::nullopt);
    return found[1];
  };
  // Overwrites one 4-byte field of a view: 0 is the length, 1 the prefix, 2 the buffer index, 3
  // the offset. The view is taken by value, so each case starts again from an unchanged one.
  auto with = [](std::array<char, 16> cell, int field, std::int32_t value) {
    std::memcpy(cell.data() + 4 * field, &value, 4);
    return cell;
  };
  // The text is 27 bytes; 24 of them from offset 3 end exactly at the last byte, so moving the
  // offset to 4 is the smallest step outside.
  const std::array<char, 16> fits = view(long_text.substr(3), 0, 3);
  EXPECT_EQ(fault_of(fits), std::nullopt);
  EXPECT_EQ(fault_of(with(fits, 0, -1)), ArrowTextFault::ViewLength);
  // Only data buffer 0 exists. Index 1 would land on the buffer of lengths, which is not text.
  EXPECT_EQ(fault_of(with(fits, 2, 1)), ArrowTextFault::ViewBuffer);
  EXPECT_EQ(fault_of(with(fits, 2, -1)), ArrowTextFault::ViewBuffer);
  EXPECT_EQ(fault_of(with(fits, 3, 4)), ArrowTextFault::ViewOutsideBuffer) << "one byte past the end";
  EXPECT_EQ(fault_of(with(fits, 3, -1)), ArrowTextFault::ViewOutsideBuffer);
  // Here offset plus length is 3 + 2147483647, more than 32 bits signed can hold, so the sum has
  // to be made in a wider type to be caught. The next case does the same with the largest offset.
  EXPECT_EQ(fault_of(with(fits, 0, std::numeric_limits<std::int32_t>::max())), ArrowTextFault::ViewOutsideBuffer);
  EXPECT_EQ(fault_of(with(fits, 3, std::numeric_limits<std::int32_t>::max())), ArrowTextFault::ViewOutsideBuffer);
}

// Dictionary indices: each type read at the array's offset, nulls skipped by
// the range check; an index outside the dictionary (negative, too large, or an
// unsigned 64-bit one beyond int64) is not within it.
template <class Index>
void index_cells(ArrowIndexType type) {
  // From offset 1 the cells are 2, 9, 0 and 1. Both 9s are out of range for a dictionary of 3, but
  // one lies before the offset and the other is null, so within(3) holds.
  const std::vector<Index> indices{9, 2, 9, 0, 1};
  const std::uint8_t validity = 0b11011;  // index 2 is null
  std::vector<const void*> buffers{&validity, indices.data()};
  const ArrowArray array = array_of(4, 1, 1, buffers);
  const Sizes sizes{1, bytes_of(indices)};
  const ArrowIndexCells cells(array, type, sizes);
  ASSERT_TRUE(cells.well_formed());
  ASSERT_TRUE(cells.within(3));
  EXPECT_EQ(cells[0], 2);
  EXPECT_EQ(cells[1], std::nullopt);
  EXPECT_EQ(cells[2], 0);
  EXPECT_EQ(cells[3], 1);
  EXPECT_FALSE(cells.within(2)) << "index 2 names no entry of 2";
  // Starting at row 0 brings in the first 9, whose validity bit is set, so the same buffers now
  // fail the range check.
  const ArrowArray from_start = array_of(5, 0, 1, buffers);
  EXPECT_FALSE(ArrowIndexCells(from_start, type, sizes).within(3)) << "index 9 before the offset";
  const ArrowArray past_the_buffer = array_of(5, 1, 1, buffers);
  EXPECT_FALSE(ArrowIndexCells(past_the_buffer, type, sizes).well_formed()) << "six indices in a buffer of five";
}

TEST(ArrowText, DictionaryIndices) {
  EXPECT_EQ(arrow_index_type("c"), ArrowIndexType::Int8);
  EXPECT_EQ(arrow_index_type("L"), ArrowIndexType::UInt64);
  EXPECT_EQ(arrow_index_type("u"), std::nullopt);
  // The whole format string has to match: "ii" is refused although it starts with a valid index
  // code.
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
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::Int32, Sizes{0, 8}).within(5));
  // 2 to the power 63 is one more than the largest int64 and would turn negative if converted, so
  // it must be rejected rather than wrapped.
  const std::vector<std::uint64_t> huge{0, std::uint64_t{1} << 63};
  buffers = {nullptr, huge.data()};
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::UInt64, Sizes{0, 16}).within(5));
  // The array has cells but no indices to read, so it is refused by well_formed(), before any
  // range check.
  buffers = {nullptr, nullptr};
  EXPECT_FALSE(ArrowIndexCells(array_of(2, 0, 0, buffers), ArrowIndexType::Int32, Sizes{0, 0}).well_formed())
      << "no index buffer";
}

}  // namespace
}  // namespace kodara
