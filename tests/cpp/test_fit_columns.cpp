// fit_column and fit_columns against a plain model of the codes: every
// distinct text in an ordered map, byte order spelled out, the markers without a
// code. Hand-written columns, generated columns that take both ways of finding
// the distinct texts (one map in row order while there are few of them, hash
// shards beyond that), mixed tables of numbers and texts, the faults, and the
// same results whatever the number of threads.
#include "lib/fit_columns.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/fault.hpp"
#include "lib/grid.hpp"

namespace kodara {
namespace {

using namespace std::string_literals;

// A marker's cell must hold exactly these bits. A NaN compares unequal even to itself, so checks
// against this value go through bits() and never through == on doubles.
constexpr std::uint64_t kMissingBits = 0x7FF8000000000000;
constexpr std::int64_t kNoCode = -1;  // in the hand-written tables: a marker's row
// Limits how many single mismatches each comparison loop reports. The loops go on counting past
// it, and the total is checked against zero at the end, so a column with thousands of wrong rows
// gives a short but complete verdict.
constexpr std::size_t kShownMismatches = 5;

// Equality on these integers is stricter than on doubles in one way and looser in another: 0.0 and
// -0.0 differ, while a NaN equals a NaN with the same payload and sign.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// A text for a failure message: printable ASCII as it is, other bytes as \xHH.
std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // char may be signed, so a byte such as 0xe4 could be negative; the unsigned value keeps the
    // range test right and makes byte >> 4 a valid index into kHex.
    const auto byte = static_cast<unsigned char>(ch);
    // The quote and the backslash are escaped as well, so the quoted result stays unambiguous: a
    // text holding one quote is shown as \x22 between the outer quotes.
    if (byte >= 0x20 && byte < 0x7F && ch != '"' && ch != '\\') {
      out += ch;
    } else {
      out += "\\x";
      // High half first, then low half: byte 0xe4 gives 14 and 4, so the output is \xe4.
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// The model.

// Byte order written out: unsigned bytes, the first difference decides, and a
// proper prefix goes before the longer text.
struct ByteLess {
  // A strict order, as std::map needs: equal texts are not less than each other in either
  // direction. For "ab" and "ab" plus a NUL the two common bytes agree, so the lengths decide, 2 <
  // 3, and "ab" goes first.
  bool operator()(const std::string& a, const std::string& b) const {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
      // Compared as unsigned so that 0x80 sorts after 'z' on platforms where char is signed too.
      const auto x = static_cast<unsigned char>(a[i]);
      const auto y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// The whole text has to match, length included. "nan" followed by a space or a NUL, "NAN" and
// "<na>" are ordinary texts and take codes.
bool is_marker_text(const std::string& text) { return text == "nan" || text == "NaN" || text == "<NA>"; }

// An independent and slow statement of what a fit should give. It needs nothing from the fitting
// code but the Code type, so an agreement between the two means something.
struct Model {
  std::map<std::string, std::optional<Code>, ByteLess> codes;  // every distinct text
  Code coded = 0;                                              // k

  // Two passes, because a code depends on all the texts: the first collects the distinct ones in
  // byte order, the second numbers them. For "b", "nan", "a" the map order is a, b, nan, so a gets
  // 0, b gets 1, nan keeps no code, and coded ends at 2.
  explicit Model(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) codes.emplace(text, std::nullopt);
    for (auto& [text, code] : codes) {
      // The counter moves only for ordinary texts, so a marker in the middle of the order leaves
      // no gap in the codes.
      if (!is_marker_text(text)) code = coded++;
    }
  }

  // The text must be one the model was built from; at() throws std::out_of_range for any other.
  double cell(const std::string& text) const {
    const std::optional<Code>& code = codes.at(text);
    return code ? static_cast<double>(*code) : std::bit_cast<double>(kMissingBits);
  }
};

// ---------------------------------------------------------------------------
// Comparing a fit with the model.

void expect_maps_match(const Model& model, const TextCodeMap& encode_map, const CodeTextMap& decode_map) {
  // The loop below looks up only texts that the model knows. This size check is what catches
  // surplus entries in the encode map.
  EXPECT_EQ(encode_map.size(), model.codes.size()) << "one encode entry per distinct text";
  std::size_t wrong = 0;
  for (const auto& [text, code] : model.codes) {
    // Two levels of optional: the outer one is empty when the map has no entry for the text, the
    // inner one when there is an entry without a code. A marker must give the second, not the
    // first.
    const std::optional<std::optional<Code>> found = encode_map.find(text);
    const bool right = found && *found == code;
    // The increment stands behind !right and before the limit test, so every wrong entry is
    // counted, whether or not it is still reported.
    if (!right && wrong++ < kShownMismatches) {
      ADD_FAILURE() << "encode map at " << shown(text) << ": expected "
                    << (code ? std::to_string(*code) : "no code") << ", got "
                    << (!found ? "no entry" : *found ? std::to_string(**found) : "no code");
    }
  }
  EXPECT_EQ(wrong, 0u) << "encode entries that differ from the model";

  // The decode map is the inverse over the coded entries: k entries, code n to
  // the text that the encode map gives n.
  EXPECT_EQ(decode_map.size(), model.coded) << "one decode entry per coded text";
  std::size_t unmatched = 0;
  // Walks the decode map itself, so an entry that should not be there is seen. A marker text in it
  // fails as well, since its encode entry holds no code and an empty optional never equals a code.
  decode_map.for_each([&](Code code, std::string_view text) {
    const std::optional<std::optional<Code>> found = encode_map.find(text);
    const bool inverse = found && *found == code;
    if (!inverse && unmatched++ < kShownMismatches) {
      ADD_FAILURE() << "decode map: " << code << " -> " << shown(text)
                    << " is not the inverse of the encode map";
    }
  });
  EXPECT_EQ(unmatched, 0u) << "decode entries that do not invert the encode map";
}

// Every row's code, bit for bit: the code as a double, or the one NaN for a marker.
void expect_cells_match(const Model& model, const std::vector<std::string>& texts,
                        const std::function<double(std::size_t)>& cell) {
  // The cell is read through a callback, so the same check serves a fit's own code vector and a
  // column of a grid.
  std::size_t wrong = 0;
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const double expected = model.cell(texts[r]);
    const double actual = cell(r);
    if (bits(actual) != bits(expected) && wrong++ < kShownMismatches) {
      ADD_FAILURE() << "row " << r << " " << shown(texts[r]) << ": expected " << expected << " (bits 0x"
                    << std::hex << bits(expected) << "), got " << std::dec << actual << " (bits 0x" << std::hex
                    << bits(actual) << ")";
    }
  }
  EXPECT_EQ(wrong, 0u) << "rows whose code differs from the model";
}

// Uses push_back and not push_back_borrowed because some callers pass a temporary: short_cells
// hands over the result of generated_rows, which is gone once its statement ends.
TextColumn text_column(const std::vector<std::string>& texts) {
  TextColumn column;
  column.reserve(texts.size());
  for (const std::string& text : texts) column.push_back(text);
  return column;
}

void expect_column_fit(const std::vector<std::string>& texts, const ColumnFit& fit) {
  const Model model(texts);
  ASSERT_EQ(fit.codes.size(), texts.size()) << "one code per row";
  expect_cells_match(model, texts, [&](std::size_t r) { return fit.codes[r]; });
  expect_maps_match(model, fit.encode_map, fit.decode_map);
}

// ---------------------------------------------------------------------------
// Hand-written columns: the expected code of every row, spelled out.

struct HandCase {
  // Becomes part of the test's name, so it must be unique within the table and made of letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> texts;
  std::vector<std::int64_t> codes;  // per row; kNoCode for a marker
};
// GoogleTest finds this overload by argument lookup, and PrintToStringParamName builds the test
// names from it. Without it the struct would be printed as raw bytes, which is no valid test name.
void PrintTo(const HandCase& param, std::ostream* out) { *out << param.name; }

// kPrefix15 and kLong are derived from this string and must stay below it, since globals of one
// source file are initialised in the order they are written.
const std::string kPrefix16 = "0123456789abcdef";  // exactly the inline key's 16 bytes
const std::string kPrefix15 = kPrefix16.substr(0, 15);
const std::string kLong = kPrefix16 + "-shared-middle-";  // 31 bytes

std::vector<HandCase> hand_cases() {
  // Texts with a NUL inside need the s suffix, or the literal would end at the NUL. To work out a
  // row, sort its distinct texts and number the ordinary ones: in MarkersAmongPrefixes the order
  // is <N, <NA>, Na, NaNa, na, nan, nana, so the codes are 0, none, 1, 2, 3, none, 4, written back
  // in row order. In AroundSixteenBytes, kPrefix15 + "\xff" comes last because its sixteenth byte
  // is above the 'f' of kPrefix16.
  return {
      {"SameTextEverywhere", {"same", "same", "same", "same"}, {0, 0, 0, 0}},
      {"TwoTextsInRowOrder", {"b", "a", "b"}, {1, 0, 1}},
      {"EmptyTextFirst", {"b", "a", "b", ""}, {2, 1, 2, 0}},
      {"OnlyTheEmptyText", {"", ""}, {0, 0}},
      {"UpperBeforeLowerDigitsBeforeLetters", {"a", "Z", "9", "10"}, {3, 2, 1, 0}},
      {"CaseAndPrefixes", {"abc", "a", "ab", "A", ""}, {4, 2, 3, 1, 0}},
      {"MarkersTakeNoCode", {"b", "nan", "a"}, {1, kNoCode, 0}},
      {"AllThreeMarkers", {"x", "nan", "<NA>", "NaN", "y"}, {0, kNoCode, kNoCode, kNoCode, 1}},
      {"OnlyMarkers", {"nan", "NaN", "<NA>", "nan"}, {kNoCode, kNoCode, kNoCode, kNoCode}},
      {"MarkersAmongPrefixes",
       {"na", "nana", "nan", "NaNa", "Na", "<NA>", "<N"},
       {3, 4, kNoCode, 2, 1, kNoCode, 0}},
      {"NearMarkersAreOrdinary",
       {"nan "s, "nan\0"s, "None"s, "Nan"s, "NAN"s, "NA"s, "<na>"s, "<NA"s, " nan"s, "<NA>\0"s},
       {9, 8, 7, 6, 5, 4, 3, 1, 0, 2}},
      {"BytesAboveAsciiAfterAscii",
       {"\xe4\xb8\xad"s, "\xc3\xbf"s, "\xc3\xa9"s, "\x7f"s, "z"s, "\x01"s, "\xff"s, "\x80"s},
       {6, 5, 4, 2, 1, 0, 7, 3}},
      {"EmbeddedAndTrailingNuls",
       {"ab\0\0"s, "ab\0"s, "ab"s, "a\0b"s, "\0"s, ""s, "\0\0"s, "a"s},
       {7, 6, 5, 4, 1, 0, 2, 3}},
      {"AroundSixteenBytes",
       {kPrefix16 + "\x80", kPrefix16 + "a\0"s, kPrefix16 + "a", kPrefix16 + "\0"s, kPrefix16, kPrefix15 + "\xff",
        kPrefix15},
       {5, 4, 3, 2, 1, 6, 0}},
      {"SharedSixteenBytePrefixDifferLater",
       {kLong + "\x80", kLong + "\x7f", kLong + "x\0"s, kLong + "x", kLong, kPrefix16 + "-shared-middle"},
       {5, 4, 3, 2, 1, 0}},
      {"NulPaddingAcrossTheKey",
       {"ab"s + std::string(15, '\0') + "\x01", "ab"s + std::string(15, '\0'), "ab"s + std::string(14, '\0'),
        "ab"s + std::string(13, '\0'), "ab"s},
       {4, 3, 2, 1, 0}},
      {"SameLengthLongTextsDifferAtTheEnd",
       {std::string(40, 'q') + "b", std::string(40, 'q') + "a", std::string(40, 'q') + "\xc0",
        std::string(40, 'q') + "b"},
       {1, 0, 2, 1}},
  };
}

class HandColumn : public testing::TestWithParam<HandCase> {};

TEST_P(HandColumn, CodesAndMapsAreTheWrittenOnes) {
  const HandCase& hand = GetParam();
  ASSERT_EQ(hand.texts.size(), hand.codes.size()) << "table row " << hand.name;
  const ColumnFit fit = fit_column(text_column(hand.texts));
  ASSERT_EQ(fit.codes.size(), hand.texts.size());
  for (std::size_t r = 0; r < hand.texts.size(); ++r) {
    const double expected = hand.codes[r] == kNoCode ? std::bit_cast<double>(kMissingBits)
                                                     : static_cast<double>(hand.codes[r]);
    EXPECT_EQ(bits(fit.codes[r]), bits(expected)) << "row " << r << " " << shown(hand.texts[r]);
  }
  expect_column_fit(hand.texts, fit);
}

EntryColumn entry_column(const std::vector<std::string>& texts, std::uint64_t seed);

// Every policy gives the same codes: written into the caller's span or into
// the fit, with the maps or, for a fit that keeps only codes, none at all;
// and the same for the column held as entries.
TEST_P(HandColumn, EveryPolicyGivesTheSameCodes) {
  const HandCase& hand = GetParam();
  const TextColumn texts = text_column(hand.texts);
  const ColumnFit whole = fit_column(texts);
  for (const FitKeeps keeps : {FitKeeps::Maps, FitKeeps::CodesOnly}) {
    SCOPED_TRACE(keeps == FitKeeps::Maps ? "maps" : "codes only");
    std::vector<double> row_codes(texts.size(), -1.0);
    const ColumnFit into_span = fit_column(texts, {keeps, row_codes});
    const ColumnFit into_fit = fit_column(texts, {keeps});
    EXPECT_TRUE(into_span.codes.empty());
    ASSERT_EQ(into_fit.codes.size(), texts.size());
    for (std::size_t r = 0; r < texts.size(); ++r) {
      EXPECT_EQ(bits(row_codes[r]), bits(whole.codes[r])) << "row " << r;
      EXPECT_EQ(bits(into_fit.codes[r]), bits(whole.codes[r])) << "row " << r;
    }
    const ColumnFit entries = fit_column(entry_column(hand.texts, 5), {keeps});
    ASSERT_EQ(entries.codes.size(), texts.size());
    for (std::size_t r = 0; r < texts.size(); ++r) EXPECT_EQ(bits(entries.codes[r]), bits(whole.codes[r]));
    for (const ColumnFit* fit : {&into_span, &into_fit, &entries}) {
      if (keeps == FitKeeps::Maps) {
        expect_maps_match(Model(hand.texts), fit->encode_map, fit->decode_map);
      } else {
        EXPECT_EQ(fit->encode_map.size(), 0u);
        EXPECT_EQ(fit->decode_map.size(), 0u);
        EXPECT_TRUE(fit->rows_by_code.empty());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HandColumn, testing::ValuesIn(hand_cases()),
                         testing::PrintToStringParamName());

// ---------------------------------------------------------------------------
// Generated columns.

// The texts that the inline keys treat apart: around 16 bytes, NULs inside and at
// the end, bytes from 0x80, the markers and their neighbours.
std::vector<std::string> tricky_texts() {
  std::vector<std::string> texts = {
      ""s, "\0"s, "\0\0"s, "a"s, "ab"s, "ab\0"s, "ab\0\0"s, "a\0b"s, "nan"s, "NaN"s, "<NA>"s, "nan\0"s, "nan "s,
      "NAN"s, "NA"s, "None"s, "<NA"s, "<na>"s, "z"s, "\x7f"s, "\x80"s, "\xc3\xa9"s, "\xe4\xb8\xad"s, "\xff"s,
      "\xff\xff"s, "Z"s, "10"s, "9"s,
  };
  // Each tail follows both the 16-byte and the 31-byte prefix, so texts that agree on the whole
  // inline key differ only in what comes after it, by a byte or by length alone.
  for (const std::string& tail : {""s, "\0"s, "a"s, "a\0"s, "\x7f"s, "\x80"s, "\xff"s}) {
    texts.push_back(kPrefix16 + tail);
    texts.push_back(kLong + tail);
  }
  texts.push_back(kPrefix15);
  texts.push_back(kPrefix15 + "\xff");
  // Total lengths of 15 to 18 bytes, which puts the end of the NUL run just before, at and after
  // the sixteenth byte.
  for (std::size_t nuls = 13; nuls <= 16; ++nuls) texts.push_back("ab"s + std::string(nuls, '\0'));
  return texts;
}

// `count` distinct texts: the tricky ones first, then random ones of every length
// class over a small alphabet (so that many share prefixes), the same for a seed.
std::vector<std::string> distinct_texts(std::size_t count, std::uint64_t seed) {
  // A list of single characters rather than a string literal, so sizeof gives exactly the number
  // of letters, with no terminating NUL added. The NUL listed first is a letter like the others.
  static constexpr char kAlphabet[] = {'\0', '\x01', ' ', '0', 'A', 'N', 'a', 'n', 'z', '\x7f', '\x80', '\xa9', '\xc3', '\xff'};
  std::mt19937_64 random(seed);
  // Gives 0 to below - 1, so below must not be zero.
  auto pick = [&](std::size_t below) { return static_cast<std::size_t>(random() % below); };
  auto letters = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += kAlphabet[pick(sizeof kAlphabet)];
    return text;
  };

  std::vector<std::string> texts;
  std::set<std::string> seen;
  // Drops duplicates and whatever comes after the column is full. The set takes a copy on insert,
  // which leaves the text intact for the move into the vector that keeps the order.
  auto add = [&](std::string text) {
    if (texts.size() < count && seen.insert(text).second) texts.push_back(std::move(text));
  };
  // There are 48 tricky texts, and a smaller count takes just the head of the list: 25 distinct
  // texts end with the two-byte "\xff\xff" and include none of the long ones.
  for (const std::string& text : tricky_texts()) add(text);
  // Runs until enough new texts have turned up, as a draw that was seen before adds nothing. The
  // longer length classes keep a count of 300000 within reach even though the short ones run out.
  while (texts.size() < count) {
    switch (pick(7)) {
      case 0: add(letters(pick(13))); break;                             // short
      case 1: add(letters(13 + pick(8))); break;                         // 13 .. 20 bytes
      case 2: add(kPrefix16 + letters(pick(7))); break;                  // one 16-byte prefix
      case 3: add(letters(21 + pick(40))); break;                        // long
      case 4: add(kLong + letters(pick(5))); break;                      // one 31-byte prefix
      case 5: add(kPrefix16.substr(0, 8) + letters(8)); break;           // 16 bytes, one first key word
      default: add(letters(pick(10)) + std::string(1 + pick(3), '\0'));  // trailing NULs
    }
  }
  return texts;
}

// `rows` texts holding exactly `distinct` distinct ones, each at least once, shuffled.
std::vector<std::string> generated_rows(std::size_t rows, std::size_t distinct, std::uint64_t seed) {
  // rows must be at least distinct: the whole pool goes in, so a smaller row count would still
  // give distinct texts. With both at zero the filling loop does not run, and the modulo by the
  // empty pool's size is never reached.
  std::vector<std::string> pool = distinct_texts(distinct, seed);
  // Seeded differently from the engine inside distinct_texts, so that the choice of repeats does
  // not replay the draws that built the pool.
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  // Starting from the full pool is what guarantees each text at least once; random draws alone
  // could miss some.
  std::vector<std::string> texts = pool;
  while (texts.size() < rows) texts.push_back(pool[random() % pool.size()]);
  // Without the shuffle the rows would begin with every distinct text in pool order and all the
  // repeats would come last.
  std::shuffle(texts.begin(), texts.end(), random);
  return texts;
}

struct GeneratedCase {
  const char* name;
  std::size_t rows;
  std::size_t distinct;
  std::uint64_t seed;
};
void PrintTo(const GeneratedCase& param, std::ostream* out) { *out << param.name; }

// Few distinct texts keep to the one map in row order; more than 16384 go to the
// shards, 4096 rows or fewer per shard, so the larger columns use many of them.
const GeneratedCase kGeneratedCases[] = {
    {"NoRows", 0, 0, 1},
    {"OneRow", 1, 1, 2},
    {"Small", 60, 25, 3},
    {"FewDistinctOf20k", 20000, 40, 4},
    {"RowOrderLimitExactly", 20000, 16384, 5},
    {"OnePastTheRowOrderLimit", 20000, 16385, 6},
    {"AllDistinctJustPastEightShards", 4096 * 8 + 1, 4096 * 8 + 1, 7},
    {"HalfDistinctOf100k", 100000, 50000, 8},
    {"AllDistinct300k", 300000, 300000, 9},
};

class GeneratedColumn : public testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedColumn, MatchesTheModel) {
  const GeneratedCase& generated = GetParam();
  const std::vector<std::string> texts = generated_rows(generated.rows, generated.distinct, generated.seed);
  ASSERT_EQ(Model(texts).codes.size(), generated.distinct) << "the generator's own promise";
  const ColumnFit fit = fit_column(text_column(texts));
  expect_column_fit(texts, fit);
}

// The same texts as entries that the rows name, as a Categorical holds them:
// entries in another order than the rows first hold them, some that no row
// names (among them texts the rows do not hold, and a marker), and every text
// that the rows hold twice among the entries, each row naming either copy.
EntryColumn entry_column(const std::vector<std::string>& texts, std::uint64_t seed) {
  // The order of the steps matters: the list of entries is completed, then shuffled, and only then
  // indexed, because row_entries stores final positions.
  std::mt19937_64 random(seed);
  std::vector<std::string> entries;
  for (const auto& [text, code] : Model(texts).codes) entries.push_back(text);
  // Taken before the loop, since each push makes the vector longer and a bound of entries.size()
  // would never be reached.
  const std::size_t distinct = entries.size();
  for (std::size_t i = 0; i < distinct; ++i) entries.push_back(entries[i]);
  // Where the rows do hold "nan" or the empty text, these are further copies that a row may name
  // as well, because the lookup below draws from every entry with the same text.
  entries.insert(entries.end(), {"never named", "nan", "", "0123456789abcdef-unused"});
  std::shuffle(entries.begin(), entries.end(), random);
  // Maps a text to all of its positions. Position e is also the index that the entry gets in the
  // column, as add_entry is called in the same order.
  std::multimap<std::string, std::uint32_t> where;
  for (std::size_t e = 0; e < entries.size(); ++e) where.emplace(entries[e], static_cast<std::uint32_t>(e));
  EntryColumn column;
  for (const std::string& entry : entries) column.add_entry(entry);
  for (const std::string& text : texts) {
    auto [first, last] = where.equal_range(text);
    // Never zero, and so a valid divisor: every text of the rows was put among the entries above.
    const auto copies = static_cast<std::size_t>(std::distance(first, last));
    column.row_entries.push_back(std::next(first, static_cast<std::ptrdiff_t>(random() % copies))->second);
  }
  return column;
}

TEST_P(GeneratedColumn, AsEntriesFitsLikeItsTexts) {
  const GeneratedCase& generated = GetParam();
  const std::vector<std::string> texts = generated_rows(generated.rows, generated.distinct, generated.seed);
  const ColumnFit fit = fit_column(entry_column(texts, generated.seed));
  expect_column_fit(texts, fit);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedColumn, testing::ValuesIn(kGeneratedCases),
                         testing::PrintToStringParamName());

TEST_P(HandColumn, AsEntriesFitsLikeItsTexts) {
  const HandCase& hand = GetParam();
  expect_column_fit(hand.texts, fit_column(entry_column(hand.texts, 11)));
}

// ---------------------------------------------------------------------------
// Tables: fit_columns over number and text columns.

struct TableColumn {
  // Says which of the two vectors counts; the other one stays empty.
  bool text = false;
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

TableColumn number_column(std::vector<double> numbers) { return {false, {}, std::move(numbers)}; }
TableColumn texts_column(std::vector<std::string> texts) { return {true, std::move(texts), {}}; }

ColumnCells cells_of(std::uint64_t rows, const std::vector<TableColumn>& columns) {
  // Gives one slot per column in each list, so the loop can assign by column index. The slot of
  // the kind a column does not use is left as it was made.
  ColumnCells cells = ColumnCells::empty(rows, columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    cells.is_text[c] = columns[c].text ? 1 : 0;
    if (columns[c].text) {
      cells.texts[c] = text_column(columns[c].texts);
    } else {
      cells.numbers[c].assign(columns[c].numbers.begin(), columns[c].numbers.end());
    }
  }
  return cells;
}

// A grid whose every cell holds a value no fit writes, so a cell left alone shows.
Grid poisoned_grid(std::uint64_t rows, std::uint64_t cols, Grid::Order order = Grid::Order::RowMajor) {
  Grid grid = Grid::zeros(rows, cols, order);
  // This is a NaN, but with other bits than kMissingBits, so even a marker's cell that was never
  // written is told apart from one that was.
  std::fill(grid.data(), grid.data() + grid.size(), std::bit_cast<double>(std::uint64_t{0x7FF00000DEADBEEF}));
  return grid;
}

// Every cell bit for bit, and the fits of the text columns only, ascending,
// each matching the model.
void expect_table_fit(std::uint64_t rows, const std::vector<TableColumn>& columns, const Grid& grid,
                      const std::vector<ColumnFit>& fits) {
  const std::uint64_t cols = columns.size();
  ASSERT_EQ(grid.rows(), rows);
  ASSERT_EQ(grid.cols(), cols);
  std::vector<ColumnIndex> text_columns;
  for (std::uint64_t c = 0; c < cols; ++c) {
    SCOPED_TRACE("column " + std::to_string(c));
    // Reads by row and column, so the checks are the same for both storage orders of the grid.
    auto cell = [&](std::size_t r) { return grid.at(r, c); };
    if (!columns[c].text) {
      std::size_t wrong = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        if (bits(cell(r)) != bits(columns[c].numbers[r]) && wrong++ < kShownMismatches) {
          ADD_FAILURE() << "row " << r << ": expected bits 0x" << std::hex << bits(columns[c].numbers[r])
                        << ", got 0x" << bits(cell(r));
        }
      }
      EXPECT_EQ(wrong, 0u) << "number cells not copied bit for bit";
      continue;
    }
    text_columns.push_back(c);
    const Model model(columns[c].texts);
    expect_cells_match(model, columns[c].texts, cell);
    const auto fit = std::find_if(fits.begin(), fits.end(), [&](const ColumnFit& f) { return f.column == c; });
    // Fatal, because the iterator is dereferenced right after.
    ASSERT_NE(fit, fits.end()) << "no fit for a text column";
    expect_maps_match(model, fit->encode_map, fit->decode_map);
  }
  // The search above finds a fit for each text column but would miss a surplus one. Comparing the
  // whole list also catches a fit for a number column, a column fitted twice and a wrong order.
  std::vector<ColumnIndex> fitted;
  for (const ColumnFit& fit : fits) fitted.push_back(fit.column);
  EXPECT_EQ(fitted, text_columns) << "one fit per text column, ascending";
}

std::vector<ColumnFit> fit_table(std::uint64_t rows, const std::vector<TableColumn>& columns, Grid& grid) {
  // The cells end with this call while the fits are returned, so callers read the maps after their
  // source is gone. The maps must not depend on the cells staying alive.
  const ColumnCells cells = cells_of(rows, columns);
  return fit_columns(cells, grid);
}

double from_bits(std::uint64_t value) { return std::bit_cast<double>(value); }

// A grid that lies column by column gets each column as it is ready, a
// row-major one all at the end: both are filled alike.
constexpr Grid::Order kOrders[] = {Grid::Order::RowMajor, Grid::Order::ColumnMajor};

std::string order_name(Grid::Order order) {
  return order == Grid::Order::RowMajor ? "row-major grid" : "column-major grid";
}

// Numbers whose bits a careless copy would change: NaN payloads and signs, a
// signalling NaN, -0.0, the infinities, the smallest subnormal, the largest double.
std::vector<double> tricky_numbers() {
  // The fourth value has the very bits of a marker's cell. In a number column it is a value like
  // the others, copied as it stands. The mixed table takes its row count from this list, so its
  // text columns must be as long: twelve texts each.
  return {0.0,
          -0.0,
          1.0,
          from_bits(0x7FF8000000000000),
          from_bits(0xFFF8000000000000),
          from_bits(0x7FF8000000000123),
          from_bits(0x7FF4000000000000),
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::denorm_min(),
          std::numeric_limits<double>::max(),
          -2.5};
}

TEST(FitColumns, MixedTableWithMarkersAndAwkwardNumbers) {
  const std::vector<double> tricky = tricky_numbers();
  const std::uint64_t rows = tricky.size();
  std::vector<double> counting(rows);
  // Runs from -3.0 to 8.0, a plain column beside the awkward one.
  for (std::size_t r = 0; r < rows; ++r) counting[r] = static_cast<double>(r) - 3.0;
  const std::vector<TableColumn> columns = {
      texts_column({"b", "a", "nan", "b", "", "None", "NA", "a", "\xc3\xa9", "z", "NaN", "b"}),
      number_column(tricky),
      texts_column({"nan", "NaN", "<NA>", "nan", "nan", "NaN", "<NA>", "<NA>", "nan", "nan", "NaN", "nan"}),
      number_column(counting),
      texts_column({"ab\0"s, "ab"s, kPrefix16 + "\x80", kPrefix16 + "a", kLong + "\x7f", kLong + "\x80", "\0"s, ""s,
                    "ab\0"s, kPrefix15, kPrefix15 + "\xff", "same"s}),
  };
  for (const Grid::Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    // A fresh grid for each order, as cells filled in the first round would hide cells left alone
    // in the second.
    Grid grid = poisoned_grid(rows, columns.size(), order);
    const std::vector<ColumnFit> fits = fit_table(rows, columns, grid);
    expect_table_fit(rows, columns, grid, fits);

    // The column of markers alone: still a fit, with markers only and no codes.
    ASSERT_EQ(fits.size(), 3u);
    // Fits exist for text columns only, here 0, 2 and 4, so index 1 in the fits is column 2 of the
    // table.
    EXPECT_EQ(fits[1].column, 2u);
    EXPECT_EQ(fits[1].encode_map.size(), 3u);
    EXPECT_TRUE(fits[1].decode_map.empty());
  }
}

TEST(FitColumns, NumbersOnly) {
  const std::vector<double> tricky = tricky_numbers();
  // The same values in the opposite order differ in every row, so two columns swapped or written
  // twice would not go unnoticed.
  std::vector<double> reversed(tricky.rbegin(), tricky.rend());
  const std::vector<TableColumn> columns = {number_column(tricky), number_column(reversed)};
  for (const Grid::Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    Grid grid = poisoned_grid(tricky.size(), columns.size(), order);
    const std::vector<ColumnFit> fits = fit_table(tricky.size(), columns, grid);
    EXPECT_TRUE(fits.empty());
    expect_table_fit(tricky.size(), columns, grid, fits);
  }
}

struct EmptyShape {
  const char* name;
  std::uint64_t rows;
  std::uint64_t cols;
};
void PrintTo(const EmptyShape& param, std::ostream* out) { *out << param.name; }

class EmptyTable : public testing::TestWithParam<EmptyShape> {};

TEST_P(EmptyTable, YieldsNoFits) {
  const EmptyShape& shape = GetParam();
  // With no rows there are three columns without values, and with no columns the five rows hold
  // nothing. All columns are numbers, so the fits must be empty in every shape.
  std::vector<TableColumn> columns(shape.cols, number_column(std::vector<double>(shape.rows, 7.0)));
  for (const Grid::Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    Grid grid = poisoned_grid(shape.rows, shape.cols, order);
    const std::vector<ColumnFit> fits = fit_table(shape.rows, columns, grid);
    EXPECT_TRUE(fits.empty());
    expect_table_fit(shape.rows, columns, grid, fits);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EmptyTable,
                         testing::Values(EmptyShape{"NoRowsNoColumns", 0, 0}, EmptyShape{"NoRows", 0, 3},
                                         EmptyShape{"NoColumns", 5, 0}),
                         testing::PrintToStringParamName());

// A wide table: random number columns (any bits), text columns with few distinct
// texts and with more than the row-order map keeps, over a row count that is no
// multiple of any tile or shard size.
struct WideTable {
  // 20487 rows. The count has to stay above the largest number of distinct texts asked for below,
  // 16385 + 17 = 16402, since generated_rows needs at least one row per distinct text.
  std::uint64_t rows = 4096 * 5 + 7;
  std::vector<TableColumn> columns;
};

WideTable wide_table() {
  WideTable table;
  // A fixed seed, so each call builds the same table.
  std::mt19937_64 random(20240611);
  // Eighteen columns, six of each kind, interleaved. The column index goes into both the distinct
  // count and the seed, so no two text columns are alike: the small ones hold 4 to 19 distinct
  // texts, the large ones 16387 to 16402.
  for (std::uint64_t c = 0; c < 18; ++c) {
    switch (c % 3) {
      case 0: {
        std::vector<double> numbers(table.rows);
        for (double& number : numbers) number = from_bits(random());
        table.columns.push_back(number_column(std::move(numbers)));
        break;
      }
      case 1: table.columns.push_back(texts_column(generated_rows(table.rows, 3 + c, 100 + c))); break;
      default: table.columns.push_back(texts_column(generated_rows(table.rows, 16385 + c, 200 + c)));
    }
  }
  return table;
}

TEST(FitColumns, WideTableOfBothKinds) {
  const WideTable table = wide_table();
  for (const Grid::Order order : kOrders) {
    SCOPED_TRACE(order_name(order));
    Grid grid = poisoned_grid(table.rows, table.columns.size(), order);
    const std::vector<ColumnFit> fits = fit_table(table.rows, table.columns, grid);
    expect_table_fit(table.rows, table.columns, grid, fits);
  }
}

// ---------------------------------------------------------------------------
// Threads: the same grid and maps with one thread as with several.

struct TableResult {
  // Kept as bits because the table is full of NaNs: as doubles, two identical results would
  // compare unequal.
  std::vector<std::uint64_t> cells;
  // Sorted standard maps, so two results compare equal even if for_each visits the entries in
  // another order.
  std::vector<std::pair<ColumnIndex, std::map<std::string, std::optional<Code>>>> encode_maps;
  std::vector<std::pair<ColumnIndex, std::map<Code, std::string>>> decode_maps;
  bool operator==(const TableResult&) const = default;
};

TableResult fit_and_collect(const WideTable& table) {
  Grid grid = poisoned_grid(table.rows, table.columns.size());
  const std::vector<ColumnFit> fits = fit_table(table.rows, table.columns, grid);
  TableResult result;
  result.cells.assign(grid.size(), 0);
  std::transform(grid.data(), grid.data() + grid.size(), result.cells.begin(), bits);
  for (const ColumnFit& fit : fits) {
    std::map<std::string, std::optional<Code>> encode_map;
    // The text arrives as a view, and the map makes its own string from it. That is needed because
    // the fits are gone once the function returns.
    fit.encode_map.for_each([&](std::string_view text, std::optional<Code> code) { encode_map.emplace(text, code); });
    std::map<Code, std::string> decode_map;
    fit.decode_map.for_each([&](Code code, std::string_view text) { decode_map.emplace(code, text); });
    result.encode_maps.emplace_back(fit.column, std::move(encode_map));
    result.decode_maps.emplace_back(fit.column, std::move(decode_map));
  }
  return result;
}

TEST(FitColumns, OneThreadAndSeveralAgree) {
  const WideTable table = wide_table();
  const TableResult by_default = fit_and_collect(table);

  // Declared outside the block so that the result outlives the thread limit, which ends with its
  // scope and must not reach into the next run.
  TableResult by_eight;
  {
    // Raises the allowed number of threads to eight, so that the arena below can have several even
    // on a machine with few cores.
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena arena(8);
    arena.execute([&] {
      // Without this the test could pass by comparing one thread with one thread.
      EXPECT_GT(tbb::this_task_arena::max_concurrency(), 1);
      by_eight = fit_and_collect(table);
    });
  }
  TableResult by_one;
  {
    const tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    by_one = fit_and_collect(table);
  }
  // A plain truth check keeps a failure readable; an equality check would try to print both
  // tables.
  EXPECT_TRUE(by_eight == by_default);
  EXPECT_TRUE(by_one == by_default);
  // Equal results could still be equally wrong, so one more fit is held against the model.
  Grid grid = poisoned_grid(table.rows, table.columns.size());
  expect_table_fit(table.rows, table.columns, grid, fit_table(table.rows, table.columns, grid));
}

// ---------------------------------------------------------------------------
// Faults.

template <class Call>
void expect_fault(Call&& call, const std::string& text) {
  // Each way out is covered: returning normally fails, a Fault has its text compared in full, and
  // another standard exception fails with its own message. The Fault clause stands first so that
  // the general one gets only what is left.
  try {
    call();
    ADD_FAILURE() << "no fault; expected \"" << text << "\"";
  } catch (const Fault& fault) {
    EXPECT_EQ(fault.text(), text);
    EXPECT_STREQ(fault.what(), text.c_str());
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a kodara::Fault: " << other.what();
  }
}

// Cells whose per-column lists stop short of `cols`: is_text as given, the first
// `numbers` and `texts` entries present (each with its rows).
struct ShortCells {
  // Three lists with lengths of their own, each of which may be shorter than cols. The expected
  // fault names the column that has no entry and the length of the list that ran out.
  const char* name;
  std::uint64_t cols;
  std::vector<std::uint8_t> is_text;
  std::size_t numbers;
  std::size_t texts;
  std::string fault;
};
void PrintTo(const ShortCells& param, std::ostream* out) { *out << param.name; }

ColumnCells short_cells(const ShortCells& shape, std::uint64_t rows) {
  // Filled by hand and not through ColumnCells::empty, which would make every list long enough.
  ColumnCells cells;
  cells.rows = rows;
  cells.cols = shape.cols;
  cells.is_text = shape.is_text;
  for (std::size_t c = 0; c < shape.numbers; ++c) {
    // is_text may itself be the short list, so the index is checked first. A column beyond its end
    // is filled as a number column.
    const bool text = c < shape.is_text.size() && shape.is_text[c];
    // A text column still takes a slot here, but one without values, so that the positions in the
    // list keep matching the column numbers.
    cells.numbers.emplace_back(text ? 0 : rows, 1.5);
  }
  for (std::size_t c = 0; c < shape.texts; ++c) {
    const bool text = c < shape.is_text.size() && shape.is_text[c];
    cells.texts.push_back(text ? text_column(generated_rows(rows, std::min<std::size_t>(rows, 50), c)) : TextColumn{});
  }
  return cells;
}

// In NumbersShortAtANumberColumn the numbers cover columns 0 to 2. Column 3 is a number column and
// finds no entry, so the fault names column 3 and length 3. In NumbersEmpty column 0 is already a
// number column, so it is named with length 0.
const ShortCells kShortCells[] = {
    {"IsTextShortByOne", 3, {0, 1}, 3, 3, "fit_columns: column 2 beyond the 2 columns of the cells read"},
    {"IsTextEmpty", 1, {}, 1, 1, "fit_columns: column 0 beyond the 0 columns of the cells read"},
    {"TextsShortAtATextColumn", 3, {0, 0, 1}, 3, 2, "fit_columns: column 2 beyond the 2 columns of the cells read"},
    {"NumbersShortAtANumberColumn", 4, {1, 0, 1, 0}, 3, 4, "fit_columns: column 3 beyond the 3 columns of the cells read"},
    {"NumbersEmpty", 2, {0, 1}, 0, 2, "fit_columns: column 0 beyond the 0 columns of the cells read"},
    // Many busy text columns; the one whose texts are missing faults on a worker.
    {"TextsShortAmongManyColumns", 32, std::vector<std::uint8_t>(32, 1), 32, 31,
     "fit_columns: column 31 beyond the 31 columns of the cells read"},
};

class ShortColumnCells : public testing::TestWithParam<ShortCells> {};

TEST_P(ShortColumnCells, FaultWithTheLengthAndThePosition) {
  const ShortCells& shape = GetParam();
  const std::uint64_t rows = 2000;
  const ColumnCells cells = short_cells(shape, rows);
  {
    // Eight threads here and one below: the fault has to reach the caller with the same text
    // whether or not the work was spread over several threads.
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 8);
    tbb::task_arena arena(8);
    arena.execute([&] {
      // Has the shape that the cells claim, so the fault about differing shapes cannot come in
      // place of the expected one.
      Grid grid = Grid::zeros(rows, shape.cols);
      expect_fault([&] { fit_columns(cells, grid); }, shape.fault);
    });
  }
  {
    const tbb::global_control only(tbb::global_control::max_allowed_parallelism, 1);
    Grid grid = Grid::zeros(rows, shape.cols);
    expect_fault([&] { fit_columns(cells, grid); }, shape.fault);
  }
  // The pool is fine afterwards.
  const std::vector<TableColumn> columns = {texts_column({"b", "a"}), number_column({1.0, 2.0})};
  // A correct fit after two faults shows that an earlier failure leaves nothing behind that
  // disturbs the next call.
  Grid grid = poisoned_grid(2, 2);
  expect_table_fit(2, columns, grid, fit_table(2, columns, grid));
}

INSTANTIATE_TEST_SUITE_P(Table, ShortColumnCells, testing::ValuesIn(kShortCells),
                         testing::PrintToStringParamName());

struct GridShape {
  const char* name;
  std::uint64_t rows;
  std::uint64_t cols;
};
void PrintTo(const GridShape& param, std::ostream* out) { *out << param.name; }

class GridOfAnotherShape : public testing::TestWithParam<GridShape> {};

// Two of the shapes, 2 by 3 and 6 by 1, hold six cells just like the table, so comparing total
// sizes would not be enough: rows and columns must each agree.
TEST_P(GridOfAnotherShape, Faults) {
  // Cells of 3 rows and 2 columns; the grid's shape differs.
  const std::vector<TableColumn> columns = {texts_column({"b", "a", "c"}), number_column({1.0, 2.0, 3.0})};
  const ColumnCells cells = cells_of(3, columns);
  Grid grid = Grid::zeros(GetParam().rows, GetParam().cols);
  expect_fault([&] { fit_columns(cells, grid); }, "fit_columns: grid and cells differ in shape");
}

INSTANTIATE_TEST_SUITE_P(Shapes, GridOfAnotherShape,
                         testing::Values(GridShape{"MoreRows", 4, 2}, GridShape{"FewerRows", 2, 2},
                                         GridShape{"MoreColumns", 3, 3}, GridShape{"FewerColumns", 3, 1},
                                         GridShape{"SameSizeTransposed", 2, 3}, GridShape{"SameSizeOneColumn", 6, 1},
                                         GridShape{"Empty", 0, 0}),
                         testing::PrintToStringParamName());

TEST(FitColumns, EntryColumnsAmongOtherColumns) {
  const std::vector<std::string> texts = generated_rows(5000, 300, 12);
  ColumnCells cells = ColumnCells::empty(texts.size(), 3);
  // Columns 0 and 2 are both marked as text. What sets the last one apart is that its texts are
  // given in entry_texts, while its slot in texts stays as it was made.
  cells.is_text = {1, 0, 1};
  cells.texts[0] = text_column(texts);
  cells.numbers[1].assign(texts.size(), 2.5);
  cells.entry_texts[2] = entry_column(texts, 13);
  Grid grid = Grid::zeros(texts.size(), 3);
  const std::vector<ColumnFit> fits = fit_columns(cells, grid);
  ASSERT_EQ(fits.size(), 2u);
  // One model serves both text columns, since they hold the same texts row by row and must come
  // out with the same codes whichever way they were given.
  const Model model(texts);
  for (const std::uint64_t c : {0, 2}) {
    expect_cells_match(model, texts, [&](std::size_t r) { return grid.at(r, c); });
  }
  // The second fit belongs to column 2, the one given as entries.
  expect_maps_match(model, fits[1].encode_map, fits[1].decode_map);
}

TEST(FitColumns, AnEntryOutsideTheEntriesFaults) {
  EntryColumn column;
  column.add_entry("a");
  column.row_entries = {0, 1};
  expect_fault([&] { fit_column(column); }, "fit_entry_column: a row names entry 1 of 1");
}

}  // namespace
}  // namespace kodara
