// The map that numbers a column's distinct texts as it is read: every text
// finds the entry of its first occurrence, however its bytes compare with
// others' words, across the map's growth and up to its limit.
#include "lib/text_entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kodara {
namespace {

using namespace std::string_literals;

// Reads `texts` in order as a column reader does, checking each entry against
// a plain map of first occurrences; `limit` entries at most.
void expect_first_entries(const std::vector<std::string>& texts, std::uint32_t limit) {
  TextEntryIndex index(limit);
  TextColumn entries;
  std::map<std::string, std::uint32_t> first;
  for (const std::string& text : texts) {
    std::uint32_t entry = index.find(text, entries);
    if (entry == TextEntryIndex::kAbsent) {
      entry = index.add_absent();
      if (entry != TextEntryIndex::kAbsent) entries.push_back_borrowed(text);
    }
    const auto known = first.find(text);
    if (known != first.end()) {
      ASSERT_EQ(entry, known->second) << "text " << testing::PrintToString(text);
    } else if (first.size() == limit) {
      ASSERT_EQ(entry, TextEntryIndex::kAbsent) << "text " << testing::PrintToString(text);
    } else {
      const auto next = static_cast<std::uint32_t>(first.size());
      ASSERT_EQ(entry, next) << "text " << testing::PrintToString(text);
      first.emplace(text, next);
    }
  }
  ASSERT_EQ(entries.size(), first.size());
  for (const auto& [text, entry] : first) EXPECT_EQ(entries[entry], text);
}

// Texts whose words agree while their lengths differ (NUL bytes read as the
// zero words of shorter texts), texts that agree in their first and last 16
// bytes, and texts on both sides of the 16-byte and 32-byte bounds.
std::vector<std::string> lookalike_texts() {
  std::vector<std::string> texts = {""s, "\0"s, "\0\0"s, "\0\0\0"s, "\0\0\0\0"s, "\0\0\0\0\0"s, std::string(8, '\0'),
                                    std::string(9, '\0'), std::string(16, '\0'), std::string(17, '\0'), "a"s, "aa"s,
                                    "aaa"s, "aba"s, "abba"s, "abbba"s};
  const std::string head(16, 'h'), tail(16, 't');
  for (const std::string& middle : {""s, "x"s, "y"s, "xy"s, "yx"s, std::string(40, 'm')}) {
    texts.push_back(head + middle + tail);
  }
  for (std::size_t length : {15, 16, 17, 31, 32, 33, 64}) {
    texts.push_back(std::string(length, 'q'));
    std::string last_differs(length, 'q');
    last_differs.back() = 'r';
    texts.push_back(last_differs);
  }
  // Texts of up to 32 bytes are compared by their first and last 16 bytes,
  // which overlap below 32: one byte changed anywhere makes another text.
  for (std::size_t length = 17; length <= 32; ++length) {
    const std::string base(length, 'w');
    texts.push_back(base);
    for (std::size_t at = 0; at < length; ++at) {
      std::string changed = base;
      changed[at] = 'v';
      texts.push_back(changed);
    }
  }
  std::vector<std::string> twice = texts;
  twice.insert(twice.end(), texts.rbegin(), texts.rend());
  return twice;
}

TEST(TextEntryIndex, LookalikeTextsKeepEntriesOfTheirOwn) { expect_first_entries(lookalike_texts(), 1000); }

TEST(TextEntryIndex, EntriesHoldAcrossGrowth) {
  std::vector<std::string> texts;
  for (std::uint32_t round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < 5000; ++i) {
      texts.push_back(std::to_string(i * 7919 % 5000) + std::string(i % 20, '.'));
    }
  }
  expect_first_entries(texts, 16384);
}

TEST(TextEntryIndex, NewTextsPastTheLimitGetNothing) {
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < 300; ++i) texts.push_back("text " + std::to_string(i % 150));
  for (std::uint32_t i = 0; i < 300; ++i) texts.push_back(std::string(20 + i % 3, 'L') + std::to_string(i % 150));
  expect_first_entries(texts, 100);
}

}  // namespace
}  // namespace kodara
