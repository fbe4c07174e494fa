// The UTF-8 check: the forms Unicode rules out, found wherever they stand, and
// the 32-byte block check agreeing with the check a character at a time.
#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kodara {
namespace {

TEST(Utf8, FormsUnicodeRulesOut) {
  for (std::string_view valid : {"", "plain ASCII, longer than eight bytes", "\xC3\xA9", "\xE4\xB8\xAD",
                                 "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "abcdefgh\xC3\xA9"}) {
    EXPECT_TRUE(valid_utf8(valid)) << valid;
  }
  for (std::string_view invalid : {
           "\x80",              // a continuation byte first
           "\xC3",              // cut short
           "abcdefgh\xE4\xB8",  // cut short after an ASCII run
           "\xC0\xAF",          // overlong
           "\xE0\x80\xAF",      // overlong
           "\xED\xA0\x80",      // a surrogate
           "\xF4\x90\x80\x80",  // beyond U+10FFFF
           "\xFF",              // never in UTF-8
           "\xC3\x28",          // a lead without its continuation
       }) {
    EXPECT_FALSE(valid_utf8(invalid)) << invalid;
  }
}

// Where a text first fails, and how much of it: as the standard decoders
// end a bad sequence, at the longest prefix of a valid one.
TEST(Utf8, FirstProblemEndsWhereDecodersEndIt) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t invalid_bytes;  // 0: cut short
  };
  const Case cases[] = {
      {"ab\x80", 2, 1},              {"\xC3", 0, 0},          {"\xC3\x28", 0, 1},
      {"\xC0\xAF", 0, 1},            {"\xE0\x80\xAF", 0, 1},  {"\xED\xA0\x80", 0, 1},
      {"\xE4\xB8", 0, 0},            {"\xE4\xB8\x28", 0, 2},  {"\xF0\x9F\x98", 0, 0},
      {"\xF0\x9F\x98\x28", 0, 3},   {"\xF4\x90\x80\x80", 0, 1}, {"\xC3\xA9\xFF", 2, 1},
      {"\xE4\xB8\xAD\xE4", 3, 0},
  };
  for (const Case& expected : cases) {
    const std::optional<Utf8Problem> problem = first_utf8_problem(expected.text);
    ASSERT_TRUE(problem.has_value()) << expected.text;
    EXPECT_EQ(problem->at, expected.at) << expected.text;
    EXPECT_EQ(problem->invalid_bytes, expected.invalid_bytes) << expected.text;
  }
  EXPECT_FALSE(first_utf8_problem("plain \xC3\xA9 \xF4\x8F\xBF\xBF").has_value());
}

// The same answers wherever in an eight-byte word the text starts, and with
// ASCII on either side: ASCII is skipped a word at a time.
TEST(Utf8, AtEveryPlaceInAWord) {
  const std::pair<std::string_view, bool> samples[] = {
      {"\xC3\xA9", true}, {"\xE4\xB8\xAD", true}, {"\xF0\x9F\x98\x80", true}, {"\xC3\xA9\xC3\xA9", true},
      {"\x80", false},     {"\xC3", false},         {"\xED\xA0\x80", false},     {"\xC3\x28", false},
      {"\xE4\xB8", false}, {"\xC3\xA9\xFF", false},
  };
  for (const auto& [sample, valid] : samples) {
    for (std::size_t before = 0; before < 16; ++before) {
      for (const std::size_t after : {0, 1, 7, 9}) {
        const std::string text = std::string(before, 'a') + std::string(sample) + std::string(after, 'z');
        EXPECT_EQ(valid_utf8(text), valid) << before << " bytes before, " << after << " after";
      }
    }
  }
}

// Every sequence of up to four bytes from a set that covers each boundary of
// the UTF-8 tables, placed across the edges of 32-byte blocks and at the very
// end: the block check and the character check agree, and so does a text of
// only that sequence.
TEST(Utf8, BlocksAgreeWithCharactersOnEveryShortSequence) {
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                            0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
                                            0xF7, 0xF8, 0xFF};
  std::size_t disagreements = 0;
  std::size_t valid_sequences = 0;
  std::string sequence;
  auto check = [&] {
    const bool expected = valid_utf8_by_character(sequence);
    valid_sequences += expected ? 1 : 0;
    if (first_utf8_problem(sequence).has_value() == expected && disagreements++ < 5) {
      ADD_FAILURE() << "sequence of " << sequence.size() << " bytes: first_utf8_problem disagrees";
    }
    for (const std::size_t before : {0, 29, 30, 31, 32, 61}) {
      for (const std::size_t after : {0, 1, 3, 40}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'z');
        if (valid_utf8(text) != expected && disagreements++ < 5) {
          ADD_FAILURE() << "sequence of " << sequence.size() << " bytes, " << before << " before, " << after
                        << " after: the block check says " << !expected;
        }
      }
    }
  };
  for (const unsigned char a : bytes) {
    sequence.assign(1, static_cast<char>(a));
    check();
    for (const unsigned char b : bytes) {
      sequence.assign({static_cast<char>(a), static_cast<char>(b)});
      check();
      for (const unsigned char c : bytes) {
        sequence.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        check();
        for (const unsigned char d : bytes) {
          sequence.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          check();
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GT(valid_sequences, 1000u) << "the set must make valid sequences too";
}

// Long texts of characters of every width, valid and with one byte changed.
TEST(Utf8, BlocksAgreeWithCharactersOnLongTexts) {
  const std::vector<std::string> characters = {"a", " ", "\xC3\xA9", "\xD0\x96", "\xE4\xB8\xAD",
                                               "\xED\x9F\xBF", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
  std::mt19937_64 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t count = random() % 120;
    for (std::size_t i = 0; i < count; ++i) text += characters[random() % characters.size()];
    ASSERT_TRUE(valid_utf8(text)) << "round " << round;
    if (text.empty()) continue;
    text[random() % text.size()] = static_cast<char>(random() % 256);
    ASSERT_EQ(valid_utf8(text), valid_utf8_by_character(text)) << "round " << round;
  }
}

}  // namespace
}  // namespace kodara
