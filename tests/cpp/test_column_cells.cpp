// A text column's offsets: four bytes each until its buffer outgrows them,
// then eight, with every text read back the same on either side of that
// point, and after the column starts to borrow.
#include "lib/column_cells.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kodara {
namespace {

std::vector<std::string> mixed_texts(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    texts.push_back(i % 5 == 0 ? std::string() : std::string(1 + i % 7, static_cast<char>('a' + i % 26)));
  }
  return texts;
}

void expect_texts(const TextColumn& column, const std::vector<std::string>& texts) {
  ASSERT_EQ(column.size(), texts.size());
  for (std::size_t row = 0; row < texts.size(); ++row) EXPECT_EQ(column[row], texts[row]) << "row " << row;
}

struct Limit {
  std::uint64_t bytes;
  const char* name;
};

class OffsetWidth : public testing::TestWithParam<Limit> {};

// The limits put the widening before the first text, in the middle of the
// column, exactly at a text's end, and never.
TEST_P(OffsetWidth, TextsReadBackAcrossTheWidening) {
  const std::vector<std::string> texts = mixed_texts(200);
  TextColumn column(GetParam().bytes);
  column.reserve(texts.size());
  for (const std::string& text : texts) column.push_back(text);
  expect_texts(column, texts);
}

TEST_P(OffsetWidth, BorrowingKeepsTheTextsCopiedBefore) {
  std::vector<std::string> texts = mixed_texts(120);
  TextColumn column(GetParam().bytes);
  for (std::size_t i = 0; i < 100; ++i) column.push_back(texts[i]);
  const std::string lent = "lent text, kept by its owner";
  column.push_back_borrowed(lent);
  texts.insert(texts.begin() + 100, lent);
  for (std::size_t i = 101; i < texts.size(); ++i) column.push_back(texts[i]);
  expect_texts(column, texts);
  EXPECT_EQ(column[100].data(), lent.data()) << "a borrowed text is viewed, not copied";
}

std::uint64_t end_of_text(std::size_t count) {
  std::uint64_t bytes = 0;
  for (const std::string& text : mixed_texts(count)) bytes += text.size();
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Limits, OffsetWidth,
                         testing::Values(Limit{0, "before_the_first_text"}, Limit{97, "mid_column"},
                                         Limit{end_of_text(50), "at_a_text_end"},
                                         Limit{TextColumn::kNarrowLimit, "never"}),
                         [](const testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kodara
