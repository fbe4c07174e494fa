// LearnedIndex against the decode maps it is built from: every learned text
// finds its code, no other text finds one, and the states that encode never
// writes (a text under two codes, codes missing) are taken or refused as the
// layout's readers take or refuse them.
#include "lib/learned_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/encoder_state.hpp"

namespace kodara {
namespace {

// An encoder whose text columns are `positions` and whose decode maps hold
// the (column, code, text) entries as read: a map kept as read, not learned.
Encoder restored(std::vector<ColumnIndex> positions,
                 const std::vector<std::tuple<ColumnIndex, Code, std::string>>& entries) {
  auto info = std::make_unique<EncodingInfo>();
  info->string_columns = std::move(positions);
  for (const auto& [column, code, text] : entries) info->decode_maps[column].insert_or_assign(code, text);
  return Encoder{.encoding_info = std::move(info), .encoding_strat = EncodingStrategy::Label};
}

// A column learned as encode learns it: its texts viewed by both maps.
Encoder learned(ColumnIndex position, const std::vector<std::string>& texts) {
  auto coded = std::make_shared<CodedTexts>();
  for (const std::string& text : texts) coded->push_back(text);
  auto info = std::make_unique<EncodingInfo>();
  info->string_columns = {position};
  info->encode_maps.emplace(position, TextCodeMap(coded, {}));
  info->decode_maps.emplace(position, CodeTextMap(coded));
  return Encoder{.encoding_info = std::move(info), .encoding_strat = EncodingStrategy::Label};
}

TEST(LearnedIndex, FindsEveryLearnedTextAndNoOther) {
  std::vector<std::string> texts;
  for (int n = 0; n < 5000; ++n) texts.push_back("t" + std::to_string(100000 + n));
  texts.push_back(std::string("a\0b", 3));
  std::ranges::sort(texts);
  const auto index = LearnedIndex::of(learned(7, texts));
  ASSERT_TRUE(index.has_value());
  const LearnedColumn* column = index->column(7);
  ASSERT_NE(column, nullptr);
  for (std::size_t code = 0; code < texts.size(); ++code) EXPECT_EQ(column->code_of(texts[code]), code);
  for (const std::string text : {"", "a", "t", "t1000000", "a\0", "t99999"}) EXPECT_EQ(column->code_of(text), std::nullopt);
  EXPECT_EQ(column->code_of(std::string("a\0c", 3)), std::nullopt);
  EXPECT_EQ(index->column(6), nullptr);
}

struct StateCase {
  std::string name;
  std::vector<ColumnIndex> positions;
  std::vector<std::tuple<ColumnIndex, Code, std::string>> entries;
  std::vector<std::pair<std::string, std::optional<Code>>> expected;  // in column positions.front()
};

class RestoredStates : public testing::TestWithParam<StateCase> {};

TEST_P(RestoredStates, FindCodesAsTheMapSaysThem) {
  const StateCase& state = GetParam();
  const auto index = LearnedIndex::of(restored(state.positions, state.entries));
  ASSERT_TRUE(index.has_value()) << index.error();
  const LearnedColumn* column = index->column(state.positions.front());
  ASSERT_NE(column, nullptr);
  for (const auto& [text, code] : state.expected) EXPECT_EQ(column->code_of(text), code) << text;
}

INSTANTIATE_TEST_SUITE_P(
    LearnedIndex, RestoredStates,
    testing::Values(StateCase{"codes_out_of_byte_order", {0}, {{0, 1, "a"}, {0, 0, "b"}}, {{"a", 1}, {"b", 0}}},
                    StateCase{"a_text_under_two_codes", {0}, {{0, 0, "a"}, {0, 1, "a"}}, {{"a", 1}}},
                    StateCase{"a_column_without_a_decode_map", {0}, {}, {{"a", std::nullopt}, {"", std::nullopt}}},
                    StateCase{"positions_repeated", {3, 3}, {{3, 0, "x"}}, {{"x", 0}}}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(LearnedIndex, RefusesADecodeMapWithACodeBeyondItsTexts) {
  // An unlisted column's map is read as well: a state is read whole.
  for (const ColumnIndex listed : {ColumnIndex{0}, ColumnIndex{1}}) {
    const auto index = LearnedIndex::of(restored({listed}, {{0, 5, "a"}, {1, 0, "b"}}));
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), "the decode map of column 0 holds a code beyond its 1 texts");
  }
}

TEST(LearnedIndex, PositionsAscendAndTheFirstBeyondAWidthIsFound) {
  const auto index = LearnedIndex::of(restored({9, 2, 5, 2}, {}));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->positions(), (std::vector<ColumnIndex>{2, 5, 9}));
  EXPECT_EQ(index->first_learned_from(0), 2u);
  EXPECT_EQ(index->first_learned_from(3), 5u);
  EXPECT_EQ(index->first_learned_from(10), std::nullopt);
  EXPECT_TRUE(LearnedIndex::of(Encoder{}).value().positions().empty());
}

}  // namespace
}  // namespace kodara
