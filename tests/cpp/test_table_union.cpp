// The sets a running union keeps: every distinct text once, however its bytes
// compare with others' words, across the set's growth and through batches of
// probes; distinct numbers by their bits; and the maps made of a union.
#include "lib/distinct_numbers.hpp"
#include "lib/distinct_texts.hpp"
#include "lib/table_union.hpp"
#include "lib/table_union_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kodara {
namespace {

using namespace std::string_literals;

// Texts whose first 16 bytes agree while the rest differs, whose words agree
// while their lengths differ (NUL bytes), and texts on both sides of 16 bytes.
std::vector<std::string> lookalike_texts() {
  // The s suffix keeps the full length of each literal: "\0"s holds one byte and "\0\0"s two,
  // where a plain C string would end at the first NUL and make both the empty text.
  std::vector<std::string> texts = {""s, "\0"s, "\0\0"s, std::string(8, '\0'), std::string(16, '\0'),
                                    std::string(17, '\0'), "a"s, "aa"s, "aba"s, "é"s, "日本"s};
  const std::string head(16, 'h');
  for (const std::string& rest : {""s, "x"s, "y"s, "xy"s, "yx"s, std::string(40, 'm'), std::string(3000, 'l')}) {
    // With an empty rest this is the 16-byte head itself, so one text ends exactly where the
    // others begin to differ.
    texts.push_back(head + rest);
  }
  for (int n = 0; n < 5000; ++n) texts.push_back("text-" + std::to_string(n));  // the set grows many times
  return texts;
}

// Reads the texts back by position. The std::set hides repeats, so a caller that must rule them
// out compares size() as well.
std::set<std::string> held(const DistinctTexts& texts) {
  std::set<std::string> found;
  for (std::size_t at = 0; at < texts.size(); ++at) found.emplace(texts[at]);
  return found;
}

TEST(DistinctTexts, HoldsEachTextOnce) {
  const std::vector<std::string> texts = lookalike_texts();
  DistinctTexts one_by_one;
  DistinctTexts batched;
  {
    DistinctTexts::Batch batch(batched);
    // The second round offers each text again, when the set has already grown; a text stored twice
    // would push size() past want.size().
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        one_by_one.insert(text);
        batch.insert(text);
      }
    }
    // Inserts made through the batch are only counted on once it is flushed, so this comes before
    // any read of `batched`.
    batch.flush();
  }
  const std::set<std::string> want(texts.begin(), texts.end());
  for (const DistinctTexts* set : {&one_by_one, &batched}) {
    EXPECT_EQ(set->size(), want.size());
    EXPECT_EQ(held(*set), want);
    for (const std::string& text : texts) EXPECT_TRUE(set->contains(text)) << testing::PrintToString(text);
    EXPECT_FALSE(set->contains("text-5000"));
    // Shares its first 16 bytes with several held texts and its length with two of them, so only
    // the last byte can tell it apart.
    EXPECT_FALSE(set->contains(std::string(16, 'h') + "z"));
  }
  EXPECT_FALSE(DistinctTexts().contains(""));
}

// Points at the vector's own storage, so the vector must outlive the column. The number of values
// isn't part of it: callers pass that to add() separately.
NumberColumn column_of(const std::vector<double>& values) {
  return NumberColumn{reinterpret_cast<const char*>(values.data()), sizeof(double), NumberColumn::Type::Float64};
}

TEST(DistinctNumbers, KeepsValuesByTheirBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A quiet NaN whose lowest payload bit is set, built from its bits because arithmetic gives no
  // sure way to choose a payload.
  std::uint64_t payload_bits = 0x7FF8000000000001ULL;
  double payload;
  std::memcpy(&payload, &payload_bits, sizeof payload);
  const std::vector<double> first = {1.0, -0.0, 0.0, nan, nan, 1.0};
  const std::vector<double> second = {payload, 2.5, 1.0, -0.0};
  DistinctNumbers numbers;
  numbers.add(column_of(first), first.size());
  numbers.add(column_of(second), second.size());
  EXPECT_FALSE(numbers.empty());
  const auto values = numbers.values(NumberColumn::Type::Float64);
  // The expected values are kept as bits, since a set of doubles would merge -0.0 with 0.0 and has
  // no valid order for NaN. The ten inputs leave six: 1.0, -0.0, 0.0, nan, payload and 2.5.
  std::set<std::uint64_t> want;
  for (const std::vector<double>* part : {&first, &second}) {
    for (double value : *part) want.insert(std::bit_cast<std::uint64_t>(value));
  }
  EXPECT_EQ(std::set<std::uint64_t>(values.begin(), values.end()), want);
  EXPECT_EQ(values.size(), want.size());  // -0.0 apart from 0.0, each NaN payload apart
  EXPECT_TRUE(numbers.values(NumberColumn::Type::Int64).empty());
}

TEST(DistinctNumbers, ABoolIsAnyByteButZero) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 0};
  DistinctNumbers numbers;
  numbers.add(NumberColumn{reinterpret_cast<const char*>(bytes.data()), 1, NumberColumn::Type::Bool}, bytes.size());
  const auto values = numbers.values(NumberColumn::Type::Bool);
  // Bytes 1, 2 and 255 all come out as 1. The vectors are compared in order, so 0 must also come
  // before 1.
  EXPECT_EQ(std::vector<std::uint64_t>(values.begin(), values.end()), (std::vector<std::uint64_t>{0, 1}));
}

TEST(UnionEncodingInfo, CodesTheTextsOfBothSidesOfTheFirstText) {
  TableUnion table(3);
  ColumnUnion& text = table.columns[0];
  // Rows 0 and 1 stand above the first text, so their values are held in the head sets and the
  // later ones in tail.
  text.first = 2;
  for (const char* above : {"1", "2"}) text.head_positional.insert(above);
  text.head_str.insert("1.0");  // what a text before would have made of them: not learned here
  for (const char* below : {"b", "1", "a"}) text.tail.insert(below);
  table.columns[2].first = 0;  // markers only: a text column without codes
  std::unique_ptr<EncodingInfo> info = union_encoding_info(table);
  ASSERT_NE(info, nullptr);
  // Column 1 has no first text and is left out; column 2 is listed on the strength of `first`
  // alone.
  EXPECT_EQ(info->string_columns, (std::vector<ColumnIndex>{0, 2}));
  const CodeTextMap& codes = info->decode_maps.at(0);
  // Codes follow the sorted union of head_positional {1, 2} and tail {b, 1, a}. "1" is in both and
  // gets one code, giving 1, 2, a, b as 0 to 3; "1.0" from head_str gets none.
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(*codes.find(0), "1");
  EXPECT_EQ(*codes.find(1), "2");
  EXPECT_EQ(*codes.find(2), "a");
  EXPECT_EQ(*codes.find(3), "b");
  EXPECT_TRUE(info->decode_maps.at(2).empty());

  // Numbers read as values are written by the caller: no maps until they are.
  const std::vector<double> numbers = {1.0};
  table.columns[0].tail_numbers.add(column_of(numbers), numbers.size());
  EXPECT_EQ(union_encoding_info(table), nullptr);
}

TEST(DistinctTexts, TextsAppendedUnprobedAreFoundOnceProbed) {
  const std::vector<std::string> texts = lookalike_texts();
  DistinctTexts set;
  // append_distinct leaves it to the caller that the texts differ, which holds for this list.
  for (const std::string& text : texts) set.append_distinct(text);
  EXPECT_EQ(set.size(), texts.size());
  for (std::size_t at = 0; at < texts.size(); ++at) EXPECT_EQ(set[at], texts[at]);  // in order, unprobed
  // insert returns the position of the text, whether old or new, so each one must find the place
  // it was appended at.
  for (std::size_t at = 0; at < texts.size(); ++at) EXPECT_EQ(set.insert(texts[at]), at);
  EXPECT_EQ(set.size(), texts.size());
  EXPECT_EQ(set.insert("new"), texts.size());
  set.drop_slots();  // kept texts, found again once probed
  EXPECT_TRUE(set.contains(texts[5]));
  EXPECT_EQ(set.insert(texts[7]), 7u);
  EXPECT_EQ(set.size(), texts.size() + 1);

  DistinctTexts twice;
  twice.append_distinct("a");
  twice.append_distinct("a");
  // The repeated "a" goes unnoticed while appending and is reported only when the index is built.
  EXPECT_THROW(twice.index(), Fault);
}

// A union of three columns: text from the first row, text after numbers, numbers only.
TableUnion sample_union(std::uint64_t rows, const std::string& tag) {
  TableUnion table(3);
  table.rows = rows;
  table.columns[0].first = 0;
  for (const std::string& text : std::vector<std::string>{"a", "b", tag}) table.columns[0].tail.insert(text);
  table.columns[1].first = 1;
  // Row 0 of this column is the number 1, kept in both spellings: "1" for when it stays above the
  // first text, "1.0" for when a merge puts it below one.
  table.columns[1].head_positional.insert("1");
  table.columns[1].head_str.insert("1.0");
  table.columns[1].tail.insert(tag);
  const std::vector<double> numbers = {1.0, 2.5};
  table.columns[2].head_numbers.add(column_of(numbers), numbers.size());
  return table;
}

std::set<std::string> held_texts(const DistinctTexts& texts) { return held(texts); }

TEST(MergeUnion, LaterRowsStandBelowAnEarlierFirstText) {
  TableUnion into = sample_union(4, "x");
  TableUnion later = sample_union(3, "y");
  merge_union(into, later);
  EXPECT_EQ(into.rows, 7u);
  EXPECT_EQ(into.columns[0].first, 0u);
  EXPECT_EQ(held_texts(into.columns[0].tail), (std::set<std::string>{"a", "b", "x", "y"}));
  // the later piece's numbers above its first text are below the earlier one: by str()
  EXPECT_EQ(into.columns[1].first, 1u);
  EXPECT_EQ(held_texts(into.columns[1].head_positional), (std::set<std::string>{"1"}));
  EXPECT_EQ(held_texts(into.columns[1].tail), (std::set<std::string>{"x", "y", "1.0"}));
  // Both pieces hold 1.0 and 2.5, so the merged column still has two numbers, not four.
  EXPECT_EQ(into.columns[2].head_numbers.values(NumberColumn::Type::Float64).size(), 2u);
  EXPECT_FALSE(into.columns[2].has_text());

  TableUnion numbers_first(3);
  numbers_first.rows = 5;
  numbers_first.columns[0].head_positional.insert("7");
  numbers_first.columns[0].head_str.insert("7.0");
  TableUnion text_later = sample_union(2, "z");
  merge_union(numbers_first, text_later);
  // The earlier piece has no text in its 5 rows, so the later piece's row 0 becomes 5 + 0; for
  // column 1 below, row 1 becomes 5 + 1 = 6.
  EXPECT_EQ(numbers_first.columns[0].first, 5u);  // the row in the whole
  // These rows are still above the first text after the merge, so "7" stays as it is and "7.0"
  // doesn't enter tail.
  EXPECT_EQ(held_texts(numbers_first.columns[0].head_positional), (std::set<std::string>{"7"}));
  EXPECT_EQ(held_texts(numbers_first.columns[0].tail), (std::set<std::string>{"a", "b", "z"}));
  EXPECT_EQ(numbers_first.columns[1].first, 6u);
}

std::vector<std::byte> bytes_of(TableUnion& table) {
  std::vector<std::byte> bytes(union_bytes_size(table));
  write_union_bytes(table, bytes);
  return bytes;
}

TEST(UnionBytes, ReadBackHoldWhatWasWritten) {
  TableUnion table = sample_union(9, std::string(3000, 'l'));
  table.columns[0].tail.insert(""s);
  table.columns[0].tail.insert("\0é"s);
  const std::vector<std::byte> bytes = bytes_of(table);
  EXPECT_EQ(bytes.size() % 8, 0u);
  std::expected<TableUnion, std::string> back = read_union_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rows, 9u);
  ASSERT_EQ(back->columns.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(back->columns[c].first, table.columns[c].first);
    EXPECT_EQ(held_texts(back->columns[c].tail), held_texts(table.columns[c].tail));
    EXPECT_EQ(held_texts(back->columns[c].head_str), held_texts(table.columns[c].head_str));
  }
  // Writing the result again must give identical bytes, which also covers what the loop doesn't
  // compare, such as whatever the bytes hold of the numbers.
  EXPECT_EQ(bytes_of(*back), bytes);
}

TEST(UnionBytes, EveryCutOrChangedWordIsRefusedOrReadWithinTheBytes) {
  TableUnion table = sample_union(9, "tag");
  const std::vector<std::byte> bytes = bytes_of(table);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    // Copied into a vector of exactly this size, so a read past the cut leaves the allocation and
    // a sanitizer can see it.
    const std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(read_union_bytes(cut)) << size;
  }
  // Any word made huge: refused, or read without a byte outside (the sanitizers watch).
  for (std::size_t word = 0; word < bytes.size() / 8; ++word) {
    std::vector<std::byte> changed = bytes;
    // Close enough to the maximum that a sum wraps: huge + 8 is 4, which would slip past a bound
    // checked by adding.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 3;
    std::memcpy(changed.data() + word * 8, &huge, 8);
    if (std::expected<TableUnion, std::string> read = read_union_bytes(changed)) {
      EXPECT_EQ(read->columns.size(), 3u);
    }
  }
  std::vector<std::byte> longer = bytes;
  // Adds one whole zero word, so the size stays a multiple of 8 and the extra length is the only
  // thing to refuse.
  longer.resize(bytes.size() + 8);
  EXPECT_EQ(read_union_bytes(longer).error(), "the bytes go on past the union");
}

}  // namespace
}  // namespace kodara
