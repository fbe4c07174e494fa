// Writes the seed corpus of fuzz_read_state: the states that write_state gives
// for encoders fitted on a table of small columns, one file per encoder.
//
//   write_state_seeds DIRECTORY
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/fit_columns.hpp"
#include "state/state_layout.hpp"

namespace {

using namespace std::string_literals;

// One text column of a seed: its position in the table and its cells from top to bottom, where a
// text may occur more than once.
struct SeedColumn {
  kodara::ColumnIndex position;
  std::vector<std::string> texts;
};

struct Seed {
  // Becomes the file name inside the output directory, so two seeds with the same name would
  // overwrite each other.
  const char* name;
  // When false, main leaves the encoder as constructed and never looks at the columns.
  bool fitted;
  std::vector<SeedColumn> columns;  // the text columns, ascending
};

// Many distinct texts sharing prefixes, so that a seed holds maps with
// hundreds of entries and texts longer than a few bytes.
std::vector<std::string> counted_texts(std::size_t count) {
  std::vector<std::string> texts;
  // 7919 shares no factor with 1000, so the numbers are distinct up to a count of 1000 and repeat
  // after that. They come out unsorted: 0, 919, 838 for i = 0, 1, 2.
  for (std::size_t i = 0; i < count; ++i) texts.push_back("item-" + std::to_string(i * 7919 % 1000));
  return texts;
}

// The texts holding a zero byte need the s suffix: built from a plain literal, "a\0b" would end
// after the a.
std::vector<Seed> seeds() {
  return {
      {"unfitted", false, {}},
      {"no-text-columns", true, {}},
      {"one-column", true, {{0, {"b", "a", "b"}}}},
      {"empty-text", true, {{0, {"", "a"}}}},
      {"markers-only", true, {{1, {"nan", "NaN", "<NA>"}}}},
      {"markers-among-texts", true, {{0, {"nan", "x", "<NA>", "NaN", "na", "nana"}}}},
      {"multibyte-utf8", true, {{0, {"\xc3\xa9"s, "\xe4\xb8\xad"s, "\xf0\x9f\x98\x80"s, "\0"s, "a\0b"s}}}},
      {"long-texts", true, {{0, {std::string(40, 'q') + "a", std::string(40, 'q') + "b", std::string(17, 'x')}}}},
      {"several-columns", true, {{0, {"b", "a"}}, {2, {"z", "nan", "y"}}, {5, {"", "one", "two"}}}},
      {"high-column-positions", true, {{7, {"a"}}, {4294967296, {"b", "c"}}}},
      {"hundreds-of-texts", true, {{3, counted_texts(120)}}},
  };
}

std::unique_ptr<kodara::EncodingInfo> fitted_info(const std::vector<SeedColumn>& columns) {
  auto info = std::make_unique<kodara::EncodingInfo>();
  for (const SeedColumn& column : columns) {
    kodara::TextColumn texts;
    for (const std::string& text : column.texts) texts.push_back(text);
    kodara::ColumnFit fit = kodara::fit_column(texts);
    // Positions are appended as they come, so the caller's ascending order is kept. A repeated
    // position would be listed twice here, while its maps would be replaced by the later ones.
    info->string_columns.push_back(column.position);
    info->encode_maps.insert_or_assign(column.position, std::move(fit.encode_map));
    info->decode_maps.insert_or_assign(column.position, std::move(fit.decode_map));
  }
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_state_seeds DIRECTORY\n");
    return 2;
  }
  for (const Seed& seed : seeds()) {
    kodara::Encoder encoder;
    if (seed.fitted) encoder.replace_encoding_info(fitted_info(seed.columns));
    std::vector<std::byte> bytes(kodara::state_size(encoder));
    kodara::write_state(encoder, bytes);
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open, write or flush all show up here, since the stream keeps its error state; a
    // missing directory is not created and ends the run with 1.
    if (!out.flush()) {
      std::fprintf(stderr, "write_state_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
