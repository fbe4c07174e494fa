// Fitting the columns of a table on the worker pool.
//
// A text column is fitted in four steps, each parallel where it can be:
//  1. Distinct texts: while they are few, one map over the rows in order finds
//     them; beyond that every row's text is hashed, the rows are split into
//     shards by their hash, and each shard removes its duplicates with a small
//     map that stays in cache. Each row remembers which distinct text it holds.
//  2. The distinct texts are sorted by their bytes: spread into buckets by
//     their first two bytes, then each bucket sorted.
//  3. Numbering them in that order gives every distinct text its code, and so
//     every row its code.
//  4. The coded texts are copied once, in code order, into one block that the
//     encode and the decode map both view: no hash table is built for them.
// NOTE: only the D distinct texts are sorted, O(D log D), not all N rows; the
// rest is O(N). Columns with few distinct texts thus cost little more than a
// hash per row.
//
// Every cell of the grid is written once: a grid that lies column by column
// gets each column when it is ready; a row-major one is written at the end,
// tile by tile of rows, so that workers write whole rows and never share a
// cache line.
#include "lib/fit_columns.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <functional>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/codes.hpp"
#include "lib/fault.hpp"
#include "lib/release_memory.hpp"

namespace kodara {
namespace {

constexpr std::size_t kRowsPerShard = 4096;
constexpr std::size_t kMaxShards = 1024;
constexpr std::size_t kRowsPerScatterChunk = 16384;  // rows a task spreads over the shards
constexpr std::size_t kMaxScatterChunks = 64;
constexpr std::size_t kRowOrderLimit = 16384;  // distinct texts one map keeps in cache
constexpr std::size_t kSortInOnePass = 4096;      // fewer distinct texts: one std::sort, no buckets
constexpr std::size_t kSortBucketInParallel = 4096;  // a bucket of more texts is sorted on the pool
constexpr Code kNoCode = std::numeric_limits<Code>::max();

template <class Body>
void parallel_rows(std::size_t count, Body&& body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                    });
}

// The entry of a table column in one of ColumnCells' per-column lists, which
// hold one entry for every column of the table.
template <class Vector>
const auto& column_entry(const Vector& per_column, std::uint64_t column) {
  if (column >= per_column.size()) [[unlikely]] {
    throw Fault("fit_columns: column " + std::to_string(column) + " beyond the " +
                std::to_string(per_column.size()) + " columns of the cells read");
  }
  return per_column[column];
}

// ---------------------------------------------------------------------------
// Text keys: the first 16 bytes of a text as two big-endian words, zero-padded.
// Comparing (head, tail) compares those bytes in byte order, and for a text of
// at most 16 bytes (head, tail, length) is the whole text, so most comparisons
// and copies never go back to the column's bytes.

struct TextKey {
  std::uint64_t head;
  std::uint64_t tail;
  std::uint32_t length;  // saturated; beyond kKeyBytes only compared as "long"
  std::uint32_t row;
};

constexpr std::size_t kKeyBytes = 16;

std::uint64_t big_endian_word(const unsigned char* bytes) noexcept {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
  return word;
}

TextKey text_key(std::string_view text, std::uint32_t row) noexcept {
  unsigned char bytes[kKeyBytes] = {};
  if (!text.empty()) std::memcpy(bytes, text.data(), std::min(text.size(), kKeyBytes));
  const auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
  return {big_endian_word(bytes), big_endian_word(bytes + 8), length, row};
}

bool is_short(const TextKey& key) noexcept { return key.length <= kKeyBytes; }

// A short text's bytes, rebuilt from its key.
std::string_view short_text(const TextKey& key, char (&buffer)[kKeyBytes]) noexcept {
  for (int i = 0; i < 8; ++i) {
    buffer[i] = static_cast<char>(key.head >> (56 - 8 * i));
    buffer[8 + i] = static_cast<char>(key.tail >> (56 - 8 * i));
  }
  return std::string_view(buffer, key.length);
}

// A shard's rows lie far apart in the column, so the bytes of each long text
// that a duplicate is compared by would come from memory one miss at a time.
// Asking for them a few entries ahead overlaps those misses (and twice as far
// ahead for where the text lies, which is read first); the same holds for the
// distinct texts, visited in byte order when they are copied.
constexpr std::size_t kPrefetchAhead = 16;
constexpr std::size_t kPrefetchBytes = 256;  // beyond that a comparison streams on its own

void prefetch_text(const char* bytes, std::size_t length) noexcept {
  constexpr std::uintptr_t kLine = 64;
  if (length == 0) return;
  const auto first = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t last = first + std::min(length, kPrefetchBytes) - 1;
  for (std::uintptr_t line = first & ~(kLine - 1); line <= last; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

class KeyedTexts {
 public:
  explicit KeyedTexts(const TextColumn& texts) : texts_(texts) {}

  bool same(const TextKey& a, const TextKey& b) const noexcept {
    if (a.head != b.head || a.tail != b.tail || a.length != b.length) return false;
    return is_short(a) || texts_[a.row] == texts_[b.row];
  }

  // Byte order: the lower byte at the first difference goes first, and a
  // proper prefix before the text that continues it.
  bool before(const TextKey& a, const TextKey& b) const noexcept {
    if (a.head != b.head) return a.head < b.head;
    if (a.tail != b.tail) return a.tail < b.tail;
    if (is_short(a) && is_short(b)) return a.length < b.length;
    return texts_[a.row] < texts_[b.row];  // char_traits<char> compares unsigned bytes
  }

  void prefetch(const TextKey& key) const noexcept {
    if (is_short(key)) return;
    const std::string_view text = texts_[key.row];
    prefetch_text(text.data(), text.size());
  }

  // Where a long text lies is read first; this asks for that ahead of prefetch().
  void prefetch_place(const TextKey& key) const noexcept {
    if (!is_short(key)) texts_.prefetch_place(key.row);
  }

  std::size_t length(const TextKey& key) const noexcept {
    return is_short(key) ? key.length : texts_[key.row].size();
  }

  template <class Use>
  auto with_text(const TextKey& key, Use&& use) const {
    if (!is_short(key)) return use(texts_[key.row]);
    char buffer[kKeyBytes];
    return use(short_text(key, buffer));
  }

 private:
  const TextColumn& texts_;
};

// ---------------------------------------------------------------------------
// Step 1: distinct texts, shard by shard.

// 32 bytes a row, two entries to a cache line: the scatter writes one per row.
struct ShardEntry {
  std::uint64_t hash;
  TextKey key;
};

// The shard maps hold positions in the shard's entries. A map places an entry
// by the high bits of its hash and keeps the low byte beside it, to pass over
// most entries without comparing them; but the low bits chose the shard, and
// are much the same for all its entries. Bits from the middle go there instead.
struct EntryHash {
  using is_avalanching = std::true_type;
  const ShardEntry* entries;
  std::size_t operator()(std::uint32_t at) const noexcept {
    const std::uint64_t hash = entries[at].hash;
    return hash ^ (hash >> 32);
  }
};

struct EntryEqual {
  const ShardEntry* entries;
  const KeyedTexts* texts;
  bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
    return texts->same(entries[a].key, entries[b].key);
  }
};

using ShardMap = boost::unordered_flat_map<std::uint32_t, std::uint32_t, EntryHash, EntryEqual>;

std::size_t shard_count(std::size_t rows) noexcept {
  std::size_t shards = 1;
  while (shards < kMaxShards && shards * kRowsPerShard < rows) shards <<= 1;
  return shards;
}

struct DistinctText {
  TextKey key;
  std::uint32_t id;  // position in the list before sorting
};

// Which distinct text each row holds: either directly by row (row_ids), or
// through the shards: entries grouped by shard, shard s holding
// [begin[s], begin[s + 1]), where distinct text i of shard s has the id
// first_id[s] + i and entry `at` is the row entry_rows[at], holding the
// shard's text number local_ids[at]. The entries themselves, four times the
// size, are let go once the distinct texts are known.
struct DistinctTexts {
  large_vector<DistinctText> texts;
  large_vector<std::uint32_t> row_ids;
  std::vector<std::size_t> begin;
  large_vector<std::uint32_t> entry_rows;
  large_vector<std::uint32_t> local_ids;
  std::vector<std::uint32_t> first_id;
};

// One map over the rows in their order: the fastest way while the distinct
// texts are few enough for the map to stay in cache. Gives up (nothing) once
// they are more than `limit`.
std::optional<DistinctTexts> distinct_in_row_order(const TextColumn& texts, std::size_t limit) {
  using IdMap = boost::unordered_flat_map<std::string_view, std::uint32_t, TextHash, TextEqual>;
  IdMap ids;
  DistinctTexts distinct;
  distinct.row_ids.resize(texts.size());
  for (std::size_t r = 0; r < texts.size(); ++r) {
    const std::string_view text = texts[r];
    auto [entry, inserted] = ids.try_emplace(text, static_cast<std::uint32_t>(distinct.texts.size()));
    if (inserted) {
      if (distinct.texts.size() == limit) return std::nullopt;
      distinct.texts.push_back({text_key(text, static_cast<std::uint32_t>(r)), entry->second});
    }
    distinct.row_ids[r] = entry->second;
  }
  return distinct;
}

// Shards take the low bits of the hash; the maps place entries by the high bits.
DistinctTexts distinct_by_shards(const TextColumn& texts, const KeyedTexts& keyed) {
  const std::size_t rows = texts.size();
  const HashKeys keys = next_map_keys();
  large_vector<std::uint64_t> hashes(rows);
  parallel_rows(rows, [&](std::size_t r) { hashes[r] = text_hash(keys, texts[r]); });

  // Each row's entry is written once, straight into its shard: the rows are
  // cut into chunks, each chunk counts its rows per shard, and a chunk's rows
  // of a shard go after those of the chunks before it, so that every shard
  // holds its rows in row order.
  const std::size_t shards = shard_count(rows);
  const std::uint64_t mask = shards - 1;
  const std::size_t chunks = std::clamp<std::size_t>(rows / kRowsPerScatterChunk, 1, kMaxScatterChunks);
  const std::size_t chunk_rows = (rows + chunks - 1) / chunks;
  std::vector<std::size_t> next(chunks * shards, 0);  // per chunk, then per shard
  auto for_each_chunk = [&](auto&& body) {
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t chunk) {
      body(next.data() + chunk * shards, chunk * chunk_rows, std::min(rows, (chunk + 1) * chunk_rows));
    });
  };
  for_each_chunk([&](std::size_t* counts, std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) ++counts[hashes[r] & mask];
  });
  DistinctTexts distinct;
  distinct.begin.assign(shards + 1, 0);
  std::size_t placed = 0;
  for (std::size_t shard = 0; shard < shards; ++shard) {
    distinct.begin[shard] = placed;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const std::size_t count = next[chunk * shards + shard];
      next[chunk * shards + shard] = placed;
      placed += count;
    }
  }
  distinct.begin[shards] = placed;
  large_vector<ShardEntry> all_entries(rows);
  for_each_chunk([&](std::size_t* next_of_shard, std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const std::string_view text = texts[r];
      all_entries[next_of_shard[hashes[r] & mask]++] = {hashes[r], text_key(text, static_cast<std::uint32_t>(r))};
    }
  });
  release_memory(hashes);

  distinct.entry_rows.resize(rows);
  distinct.local_ids.resize(rows);
  std::vector<std::uint32_t> distinct_in_shard(shards);
  tbb::parallel_for(std::size_t{0}, shards, [&](std::size_t s) {
    const ShardEntry* entries = all_entries.data() + distinct.begin[s];
    const std::size_t size = distinct.begin[s + 1] - distinct.begin[s];
    std::uint32_t* entry_rows = distinct.entry_rows.data() + distinct.begin[s];
    std::uint32_t* local_ids = distinct.local_ids.data() + distinct.begin[s];
    ShardMap seen(0, EntryHash{entries}, EntryEqual{entries, &keyed});
    for (std::uint32_t at = 0; at < size; ++at) {
      if (at + 2 * kPrefetchAhead < size) keyed.prefetch_place(entries[at + 2 * kPrefetchAhead].key);
      if (at + kPrefetchAhead < size) keyed.prefetch(entries[at + kPrefetchAhead].key);
      // A text met before keeps its number; a new one takes the next.
      local_ids[at] = seen.try_emplace(at, static_cast<std::uint32_t>(seen.size())).first->second;
      entry_rows[at] = entries[at].key.row;
    }
    distinct_in_shard[s] = static_cast<std::uint32_t>(seen.size());
  });

  distinct.first_id.assign(shards + 1, 0);
  for (std::size_t s = 0; s < shards; ++s) {
    distinct.first_id[s + 1] = distinct.first_id[s] + distinct_in_shard[s];
  }
  // A shard's texts were numbered as they first came: the entry that first
  // holds the next number is that text's first.
  distinct.texts.resize(distinct.first_id.back());
  tbb::parallel_for(std::size_t{0}, shards, [&](std::size_t s) {
    std::uint32_t next = 0;
    for (std::size_t at = distinct.begin[s]; next != distinct_in_shard[s]; ++at) {
      if (distinct.local_ids[at] != next) continue;
      const std::uint32_t id = distinct.first_id[s] + next++;
      distinct.texts[id] = {all_entries[at].key, id};
    }
  });
  return distinct;
}

// ---------------------------------------------------------------------------
// Step 2: byte order. The texts are first spread over buckets by their first
// two bytes, in one pass; the buckets, which hold few texts unless many share
// a beginning, are then sorted on their own, in parallel.

void sort_in_byte_order(large_vector<DistinctText>& texts, const KeyedTexts& keyed) {
  auto before = [&](const DistinctText& a, const DistinctText& b) { return keyed.before(a.key, b.key); };
  if (texts.size() < kSortInOnePass) {
    std::sort(texts.begin(), texts.end(), before);
    return;
  }
  constexpr unsigned kBucketBits = 16;
  auto bucket_of = [](const DistinctText& text) { return text.key.head >> (64 - kBucketBits); };
  std::vector<std::size_t> begin((std::size_t{1} << kBucketBits) + 1, 0);
  for (const DistinctText& text : texts) ++begin[bucket_of(text) + 1];
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  large_vector<DistinctText> spread(texts.size());
  {
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    for (const DistinctText& text : texts) spread[next[bucket_of(text)]++] = text;
  }
  release_memory(texts);  // before the buckets are sorted, not after
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, begin.size() - 1),
                    [&](const tbb::blocked_range<std::size_t>& buckets) {
                      for (std::size_t b = buckets.begin(); b != buckets.end(); ++b) {
                        const auto first = spread.begin() + static_cast<std::ptrdiff_t>(begin[b]);
                        const auto last = spread.begin() + static_cast<std::ptrdiff_t>(begin[b + 1]);
                        if (last - first > static_cast<std::ptrdiff_t>(kSortBucketInParallel)) {
                          tbb::parallel_sort(first, last, before);
                        } else {
                          std::sort(first, last, before);
                        }
                      }
                    });
  texts = std::move(spread);
}

// ---------------------------------------------------------------------------
// Step 3: codes 0, 1, 2, ... in ascending order, skipping the missing-value markers.

bool is_marker(const TextKey& key) noexcept {
  if (key.length > 4) return false;
  char buffer[kKeyBytes];
  return is_missing_marker(short_text(key, buffer));
}

large_vector<Code> number_in_order(const large_vector<DistinctText>& ascending) {
  large_vector<Code> codes(ascending.size());
  Code next = 0;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    codes[i] = is_marker(ascending[i].key) ? kNoCode : next++;
  }
  return codes;
}

// Every row's code, written shard by shard: ids within a shard ascend, so the
// codes are read in order and only the writes to the rows scatter.
// The rows' ids are let go afterwards: the copy of the learned texts that
// follows is the last of the column's working memory to grow.
void write_row_codes(DistinctTexts& distinct, const large_vector<Code>& codes, std::span<double> by_row) {
  large_vector<double> code_of_id(distinct.texts.size());
  parallel_rows(distinct.texts.size(), [&](std::size_t i) {
    code_of_id[distinct.texts[i].id] = codes[i] == kNoCode ? missing_code() : code_as_double(codes[i]);
  });
  if (distinct.begin.empty()) {  // found in row order
    parallel_rows(by_row.size(), [&](std::size_t r) { by_row[r] = code_of_id[distinct.row_ids[r]]; });
  } else {
    tbb::parallel_for(std::size_t{0}, distinct.begin.size() - 1, [&](std::size_t s) {
      for (std::size_t at = distinct.begin[s]; at != distinct.begin[s + 1]; ++at) {
        by_row[distinct.entry_rows[at]] = code_of_id[distinct.first_id[s] + distinct.local_ids[at]];
      }
    });
  }
  release_memory(distinct.row_ids);
  release_memory(distinct.entry_rows);
  release_memory(distinct.local_ids);
}

// A row of each code's text: the row its key was taken from.
large_vector<std::uint32_t> rows_by_code(const large_vector<DistinctText>& ascending, const large_vector<Code>& codes) {
  large_vector<std::uint32_t> rows;
  rows.reserve(ascending.size());
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    if (codes[i] != kNoCode) rows.push_back(ascending[i].key.row);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Step 4: the maps. The coded texts are copied once, in code order, into one
// block that both maps view; the markers the column held go beside them.

struct LearnedTexts {
  std::shared_ptr<const CodedTexts> coded;
  std::vector<std::string> markers;
};

// Visits the distinct texts in byte order, a range of them per task, asking
// ahead for where each long text lies and, if `bytes`, for its bytes.
template <class Visit>
void visit_in_parallel(const large_vector<DistinctText>& ascending, const KeyedTexts& keyed, bool bytes,
                       Visit&& visit) {
  constexpr std::size_t kTextsPerTask = 4096;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ascending.size(), kTextsPerTask),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      const std::size_t end = range.end();
                      for (std::size_t i = range.begin(); i != end; ++i) {
                        if (bytes && i + 2 * kPrefetchAhead < end) keyed.prefetch_place(ascending[i + 2 * kPrefetchAhead].key);
                        if (i + kPrefetchAhead < end) {
                          if (bytes) {
                            keyed.prefetch(ascending[i + kPrefetchAhead].key);
                          } else {
                            keyed.prefetch_place(ascending[i + kPrefetchAhead].key);
                          }
                        }
                        visit(i);
                      }
                    });
}

// The block is laid out from the texts' lengths first; then every text is
// copied to its place, in parallel.
LearnedTexts learned_texts(const large_vector<DistinctText>& ascending, const large_vector<Code>& codes,
                           const KeyedTexts& keyed) {
  std::vector<std::string> markers;
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    if (codes[i] == kNoCode) keyed.with_text(ascending[i].key, [&](std::string_view text) { markers.emplace_back(text); });
  }
  large_vector<std::uint64_t> ends(ascending.size() - markers.size());
  visit_in_parallel(ascending, keyed, false, [&](std::size_t i) {
    if (codes[i] != kNoCode) ends[codes[i]] = keyed.length(ascending[i].key);
  });
  std::inclusive_scan(ends.begin(), ends.end(), ends.begin());
  auto coded = std::make_shared<CodedTexts>(std::move(ends));
  visit_in_parallel(ascending, keyed, true, [&](std::size_t i) {
    if (codes[i] == kNoCode) return;
    keyed.with_text(ascending[i].key, [&](std::string_view text) {
      if (!text.empty()) std::memcpy(coded->place_of(codes[i]), text.data(), text.size());
    });
  });
  return {std::move(coded), std::move(markers)};
}

// ---------------------------------------------------------------------------
// The grid: every cell written once, a tile of whole rows per task.

// The columns given (a column's values, or null for one already written).
void write_grid(Grid& grid, const std::vector<const double*>& columns) {
  const std::uint64_t cols = grid.cols();
  const std::size_t tile_rows = std::max<std::size_t>(16, 32768 / std::max<std::uint64_t>(cols, 1));
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, grid.rows(), tile_rows),
                    [&](const tbb::blocked_range<std::uint64_t>& rows) {
                      for (std::uint64_t c = 0; c < cols; ++c) {
                        const double* values = columns[c];
                        if (values == nullptr) continue;
                        for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) grid.at(r, c) = values[r];
                      }
                    });
}

// One column of a grid that lies column by column: its cells are one run.
std::span<double> grid_column(Grid& grid, std::uint64_t column) {
  if (grid.rows() == 0) return {};
  return std::span<double>(&grid.at(0, column), grid.rows());
}

void write_grid_column(Grid& grid, std::uint64_t column, const large_vector<double>& values) {
  expect(values.size() == grid.rows(), "fit_columns: a column has a different number of rows");
  std::ranges::copy(values, grid_column(grid, column).begin());
}

// Runs `work`, and the loops it starts, in a context of its own that no
// cancellation from outside reaches. Cancelling a pass that is left early (its
// caller failed, or another column did) then skips the columns not yet begun
// but lets each one under way finish: every step of a column relies on the
// loops before it having run to their end, and oneTBB's parallel_sort, cut
// short in the middle of splitting, goes on splitting one element at a time,
// in recursion as deep as the range is long, and overflows the thread's stack.
template <class Work>
void beyond_cancellation(const Work& work) {
  tbb::task_group_context own(tbb::task_group_context::isolated);
  tbb::task_group group(own);
  group.run_and_wait(work);
}

void expect_fit_fits(const TextColumn& texts, std::span<double> row_codes) {
  expect(texts.size() < std::numeric_limits<std::uint32_t>::max(),
         "a text column must have fewer than 4294967295 rows");
  expect(row_codes.size() == texts.size(), "fit_text_column: a code for every row");
}

// Steps 2 to 4, once the distinct texts are known; step 4 only for a fit that keeps the maps.
ColumnFit fit_distinct(const KeyedTexts& keyed, DistinctTexts distinct, std::span<double> row_codes,
                           FitKeeps keeps) {
  sort_in_byte_order(distinct.texts, keyed);
  const large_vector<Code> codes = number_in_order(distinct.texts);

  ColumnFit fit;
  LearnedTexts learned;
  write_row_codes(distinct, codes, row_codes);
  if (keeps == FitKeeps::CodesOnly) return fit;
  tbb::parallel_invoke([&] { learned = learned_texts(distinct.texts, codes, keyed); },
                       [&] { fit.rows_by_code = rows_by_code(distinct.texts, codes); });
  fit.encode_map = TextCodeMap(learned.coded, std::move(learned.markers));
  fit.decode_map = CodeTextMap(std::move(learned.coded));
  return fit;
}

// The fit of a column whose distinct texts are few enough for one map in row
// order; nothing for one of more, which fit_by_shards() takes.
std::optional<ColumnFit> fit_in_row_order(const TextColumn& texts, std::span<double> row_codes,
                                              FitKeeps keeps) {
  expect_fit_fits(texts, row_codes);
  std::optional<DistinctTexts> found = distinct_in_row_order(texts, kRowOrderLimit);
  if (!found) return std::nullopt;
  return fit_distinct(KeyedTexts(texts), std::move(*found), row_codes, keeps);
}

// While its distinct texts are found, this holds some 40 bytes per row.
ColumnFit fit_by_shards(const TextColumn& texts, std::span<double> row_codes, FitKeeps keeps) {
  expect_fit_fits(texts, row_codes);
  const KeyedTexts keyed(texts);
  return fit_distinct(keyed, distinct_by_shards(texts, keyed), row_codes, keeps);
}

ColumnFit fit_text_column(const TextColumn& texts, std::span<double> row_codes, FitKeeps keeps) {
  if (std::optional<ColumnFit> fit = fit_in_row_order(texts, row_codes, keeps)) return std::move(*fit);
  return fit_by_shards(texts, row_codes, keeps);
}

// Entries numbered as rows first held them: each is used, and distinct from
// the others, so they are fitted as they are, and each code's row is the row
// that first held its entry.
ColumnFit fit_found_entries(const EntryColumn& column, std::span<double> row_codes, FitKeeps keeps) {
  expect(column.first_rows.size() == column.entries.size(), "fit_entry_column: a first row for every entry");
  ColumnFit fit = fit_column(column.entries, {keeps});
  const std::size_t entries = fit.codes.size();
  parallel_rows(row_codes.size(), [&](std::size_t r) {
    const std::uint32_t entry = column.row_entries[r];
    if (entry >= entries) [[unlikely]] throw Fault("fit_entry_column: a row names an entry beyond the entries");
    row_codes[r] = fit.codes[entry];
  });
  for (std::uint32_t& row : fit.rows_by_code) row = column.first_rows[row];
  release_memory(fit.codes);
  return fit;
}

ColumnFit fit_entry_column(const EntryColumn& column, std::span<double> row_codes, FitKeeps keeps) {
  constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();
  const std::size_t entries = column.entries.size();
  expect(entries < kUnused, "a text column must have fewer than 4294967295 entries");
  expect(row_codes.size() == column.size(), "fit_entry_column: a code for every row");
  if (!column.first_rows.empty()) return fit_found_entries(column, row_codes, keeps);
  // Only the entries some row names are fitted, so that an unused category is
  // never learned; each becomes one "row" of a compact column.
  large_vector<std::uint32_t> used_at(entries, kUnused);
  for (const std::uint32_t entry : column.row_entries) {
    if (entry >= entries) [[unlikely]] {
      throw Fault("fit_entry_column: a row names entry " + std::to_string(entry) + " of " +
                  std::to_string(entries));
    }
    used_at[entry] = 0;
  }
  TextColumn used;
  std::uint32_t next = 0;
  for (std::size_t e = 0; e < entries; ++e) {
    if (used_at[e] == kUnused) continue;
    used_at[e] = next++;
    used.push_back_borrowed(column.entries[e]);
  }
  ColumnFit fit = fit_column(used, {keeps});
  parallel_rows(row_codes.size(), [&](std::size_t r) { row_codes[r] = fit.codes[used_at[column.row_entries[r]]]; });
  release_memory(fit.codes);
  release_memory(fit.rows_by_code);
  return fit;
}

// The codes go where the policy says: into the caller's span, or into the fit.
template <class Column, class Fit>
ColumnFit fit_by_policy(const Column& column, FitPolicy policy, Fit fit) {
  if (policy.row_codes) return fit(column, *policy.row_codes, policy.keeps);
  large_vector<double> codes(column.size());
  ColumnFit fitted = fit(column, codes, policy.keeps);
  fitted.codes = std::move(codes);
  return fitted;
}

}  // namespace

ColumnFit fit_column(const TextColumn& texts, FitPolicy policy) {
  return fit_by_policy(texts, policy, fit_text_column);
}

ColumnFit fit_column(const EntryColumn& entries, FitPolicy policy) {
  return fit_by_policy(entries, policy, fit_entry_column);
}

// What a pass shares with its tasks on the pool.
struct ColumnsFitting::Pass {
  Pass(const ColumnCells& cells, Grid& grid, FitKeeps keeps)
      : cells(cells),
        grid(grid),
        keeps(keeps),
        column_major(grid.order() == Grid::Order::ColumnMajor),
        codes(cells.cols),
        written(cells.cols, 0),
        unread(cells.cols, 0),
        fits(cells.cols) {
    expect(grid.rows() == cells.rows && grid.cols() == cells.cols, "fit_columns: grid and cells differ in shape");
  }

  // A grid that lies column by column takes the codes straight into its column.
  std::span<double> codes_of(std::uint64_t column) {
    if (column_major) return grid_column(grid, column);
    codes[column].resize(cells.rows);
    return codes[column];
  }

  void keep(std::uint64_t column, ColumnFit fit) {
    if (column_major) written[column] = 1;
    if (keeps == FitKeeps::CodesOnly) return;
    fit.column = column;
    fits[column] = std::move(fit);
  }

  // Runs `fit` now, or after the ones running or waiting before it.
  void in_turn(std::function<void()> fit) {
    {
      const std::lock_guard<std::mutex> lock(turns_mutex);
      if (turn_taken) {
        waiting_turns.push_back(std::move(fit));
        return;
      }
      turn_taken = true;
    }
    for (;;) {
      fit();
      const std::lock_guard<std::mutex> lock(turns_mutex);
      if (waiting_turns.empty() || tbb::is_current_task_group_canceling()) {
        waiting_turns.clear();
        turn_taken = false;
        return;
      }
      fit = std::move(waiting_turns.front());
      waiting_turns.pop_front();
    }
  }

  const ColumnCells& cells;
  Grid& grid;
  const FitKeeps keeps;
  const bool column_major;  // Grid::Order::ColumnMajor: each column is one run of the grid
  std::vector<large_vector<double>> codes;
  std::vector<std::uint8_t> written;  // a byte per column: tasks set theirs concurrently
  std::vector<std::uint8_t> unread;   // likewise: columns whose read() on the pool failed
  std::vector<std::optional<ColumnFit>> fits;
  std::mutex turns_mutex;
  std::deque<std::function<void()>> waiting_turns;
  bool turn_taken = false;
  tbb::task_group tasks;
  bool finished = false;
};

ColumnsFitting::ColumnsFitting(const ColumnCells& cells, Grid& grid, FitKeeps keeps)
    : pass_(std::make_unique<Pass>(cells, grid, keeps)) {}

// The tasks are stopped here, while the pass they share is whole.
ColumnsFitting::~ColumnsFitting() {
  if (pass_->finished) return;
  pass_->tasks.cancel();  // the columns not begun; those under way finish (beyond_cancellation)
  try {
    pass_->tasks.wait();
  } catch (...) {
    // The caller is already leaving with its own error.
  }
}

void ColumnsFitting::start(std::uint64_t column) {
  Pass& pass = *pass_;
  expect(column < pass.cells.cols, "ColumnsFitting::start: column outside the table");
  if (!column_entry(pass.cells.is_text, column)) {
    if (pass.column_major) {
      write_grid_column(pass.grid, column, column_entry(pass.cells.numbers, column));
      pass.written[column] = 1;
    }
    return;
  }
  pass.tasks.run([&pass, column] {
    const ColumnCells& cells = pass.cells;
    std::span<double> codes = pass.codes_of(column);
    bool by_shards = false;
    beyond_cancellation([&] {
      const bool as_entries = column < cells.entry_texts.size() && cells.entry_texts[column].size() != 0;
      if (as_entries) return pass.keep(column, fit_entry_column(cells.entry_texts[column], codes, pass.keeps));
      std::optional<ColumnFit> fit = fit_in_row_order(column_entry(cells.texts, column), codes, pass.keeps);
      if (!fit) {
        by_shards = true;
        return;
      }
      pass.keep(column, std::move(*fit));
    });
    if (!by_shards) return;
    pass.in_turn([&pass, column, codes] {
      beyond_cancellation([&] {
        pass.keep(column, fit_by_shards(column_entry(pass.cells.texts, column), codes, pass.keeps));
      });
    });
  });
}

void ColumnsFitting::numbers_written(std::uint64_t column) {
  Pass& pass = *pass_;
  expect(pass.column_major && column < pass.cells.cols && !pass.cells.is_text[column],
         "ColumnsFitting::numbers_written: a number column of a grid that lies column by column");
  pass.written[column] = 1;
}

void ColumnsFitting::read_then_start(std::uint64_t column, std::function<bool()> read) {
  expect(column < pass_->cells.cols, "ColumnsFitting::read_then_start: column outside the table");
  pass_->tasks.run([this, column, read = std::move(read)] {
    if (read()) {
      start(column);
    } else {
      pass_->unread[column] = 1;
    }
  });
}

void ColumnsFitting::wait() { pass_->tasks.wait(); }

std::vector<ColumnFit> ColumnsFitting::finish() {
  Pass& pass = *pass_;
  pass.finished = true;
  pass.tasks.wait();
  std::vector<const double*> columns(pass.cells.cols, nullptr);
  bool any = false;
  for (std::uint64_t c = 0; c < pass.cells.cols; ++c) {
    if (pass.written[c] || pass.unread[c]) continue;
    const large_vector<double>& values = pass.cells.is_text[c] ? pass.codes[c] : column_entry(pass.cells.numbers, c);
    expect(values.size() == pass.cells.rows, "fit_columns: a column has a different number of rows");
    columns[c] = values.data();
    any = true;
  }
  if (any) write_grid(pass.grid, columns);
  release_memory(pass.codes);

  std::vector<ColumnFit> fits;
  for (auto& fit : pass.fits) {
    if (fit) fits.push_back(std::move(*fit));
  }
  return fits;
}

std::vector<ColumnFit> fit_columns(const ColumnCells& cells, Grid& grid) {
  ColumnsFitting fitting(cells, grid);
  for (std::uint64_t c = 0; c < cells.cols; ++c) fitting.start(c);
  return fitting.finish();
}

}  // namespace kodara
