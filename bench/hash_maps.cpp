// Micro benchmark: which hash map should carry kodara's keyed SipHash-1-3?
//
// Compares boost::unordered_flat_map, absl::flat_hash_map and std::unordered_map,
// all hashing with kodara's TextHash / CodeHash, on the three shapes of work an
// encoder does with its maps:
//   dedup   a column of N texts (8-15 ASCII bytes, views into one packed buffer)
//           with D distinct values: each row looks up or inserts its text and
//           records the text's first-seen id (uint32);
//   encode  a std::string -> std::optional<uint64_t> map of D entries, reserved
//           up front, then N row lookups by string_view;
//   decode  a uint64 -> std::string map of D entries, reserved up front, then N
//           lookups by code.
// It also times the hashes alone. The rows marked "reference" use an unkeyed
// hash (boost::hash) only to show how much of the map time is SipHash: kodara
// needs a keyed hash, since a column's texts come from outside and could
// otherwise be crafted to pile into one bucket.
//
// Build and run from the project directory inside the ./dev root (./dev shell),
// with the project's release flags (one command line each):
//
//   mkdir -p build/bench-hash-maps
//   g++ -std=c++23 -O3 -DNDEBUG -Wall -Wextra -Werror -Isrc
//       bench/hash_maps.cpp src/lib/keyed_hash.cpp -o build/bench-hash-maps/hash_maps
//       -labsl_hash -labsl_raw_hash_set -labsl_hashtablez_sampler -labsl_raw_logging_internal
//       -pthread
//   build/bench-hash-maps/hash_maps [--rows N] [--runs R] [--distinct D1,D2,...]
//
// Every figure is the median over R runs (default 7) after one warm-up run, in ms
// and in ns per row (per entry for the builds); each dedup time includes
// creating and destroying its map.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/keyed_hash.hpp"

namespace {

using kodara::CodeHash;
using kodara::TextEqual;
using kodara::TextHash;

// absl::flat_hash_map takes any functor; this one forwards to kodara's hasher
// and keeps heterogeneous lookup, without claiming the avalanche property that
// absl does not use anyway.
template <class Hash>
struct AbslKeyed {
  using is_transparent = void;
  Hash hash;
  template <class Key>
  std::size_t operator()(const Key& key) const noexcept {
    return hash(key);
  }
};

// An unkeyed hash for the reference rows: boost::hash of a string_view, which
// Boost itself marks as avalanching, so the flat map adds no post-mixing.
struct UnkeyedTextHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;
  std::size_t operator()(std::string_view text) const noexcept {
    return boost::hash<std::string_view>()(text);
  }
};

// SipHash-1-3 with the same output as kodara::siphash13, but reading a text's
// last partial word with at most three overlapping loads instead of a byte loop
// whose trip count changes from text to text. Only here to measure what that
// loop costs; main() checks it against kodara::siphash13 on every row.
class TailLoadSipHash13 {
 public:
  using is_transparent = void;
  using is_avalanching = std::true_type;

  TailLoadSipHash13() : TailLoadSipHash13(kodara::next_map_keys()) {}
  explicit TailLoadSipHash13(kodara::HashKeys keys) : keys_(keys) {}

  std::size_t operator()(std::string_view text) const noexcept {
    State s{keys_.k0 ^ 0x736f6d6570736575ULL, keys_.k1 ^ 0x646f72616e646f6dULL,
            keys_.k0 ^ 0x6c7967656e657261ULL, keys_.k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size(), whole = length & ~std::size_t{7}, rest = length & 7;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load<std::uint64_t>(p + i));

    std::uint64_t tail = 0;
    if (rest != 0 && length >= 8) {
      tail = load<std::uint64_t>(p + length - 8) >> (64 - 8 * rest);
    } else if (rest >= 4) {
      const std::uint64_t high = load<std::uint32_t>(p + rest - 4);
      tail = load<std::uint32_t>(p) | high << (8 * (rest - 4));
    } else if (rest != 0) {
      tail = std::uint64_t{p[0]} | std::uint64_t{p[rest / 2]} << (8 * (rest / 2)) |
             std::uint64_t{p[rest - 1]} << (8 * (rest - 1));
    }
    s.absorb(tail | static_cast<std::uint64_t>(length) << 56);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }
  std::size_t operator()(const std::string& text) const noexcept {
    return (*this)(std::string_view(text));
  }

 private:
  struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
      v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
      v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t word) noexcept {
      v3 ^= word;
      round();
      v0 ^= word;
    }
  };

  // Little-endian loads; the benchmark only runs on little-endian machines.
  template <class Word>
  static Word load(const unsigned char* p) noexcept {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  kodara::HashKeys keys_;
};

struct BoostFlat {
  static constexpr const char* name = "boost::unordered_flat_map";
  template <class K, class V, class H, class E>
  using Map = boost::unordered_flat_map<K, V, H, E>;
};
struct AbslFlat {
  static constexpr const char* name = "absl::flat_hash_map";
  template <class K, class V, class H, class E>
  using Map = absl::flat_hash_map<K, V, AbslKeyed<H>, E>;
};
struct StdUnordered {
  static constexpr const char* name = "std::unordered_map";
  template <class K, class V, class H, class E>
  using Map = std::unordered_map<K, V, H, E>;
};

// One text column: D distinct texts and N rows whose bytes are packed one after
// another, as a column's own storage would be.
struct Column {
  std::vector<std::string> distinct;
  std::vector<std::uint32_t> row_distinct;  // which distinct text each row holds
  std::string packed;
  std::vector<std::size_t> offsets;  // rows + 1

  std::size_t rows() const { return row_distinct.size(); }
  std::string_view row(std::size_t i) const {
    return std::string_view(packed).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

Column make_column(std::size_t rows, std::size_t distinct, std::uint64_t seed) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> length(8, 15);
  std::uniform_int_distribution<std::size_t> letter(0, kAlphabet.size() - 1);

  Column column;
  std::unordered_set<std::string> seen;
  while (column.distinct.size() < distinct) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = kAlphabet[letter(rng)];
    if (seen.insert(text).second) column.distinct.push_back(std::move(text));
  }
  // The first D rows hold every distinct text once, the rest are drawn at
  // random; then the rows are shuffled, so the column has exactly D distinct.
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(distinct - 1));
  column.row_distinct.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    column.row_distinct[i] = i < distinct ? static_cast<std::uint32_t>(i) : pick(rng);
  }
  std::shuffle(column.row_distinct.begin(), column.row_distinct.end(), rng);

  column.offsets.reserve(rows + 1);
  column.offsets.push_back(0);
  for (std::uint32_t d : column.row_distinct) {
    column.packed += column.distinct[d];
    column.offsets.push_back(column.packed.size());
  }
  return column;
}

template <class F>
double time_ms(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::uint64_t sink = 0;  // results flow here so no loop is optimised away

// --- dedup: rows -> first-seen ids ----------------------------------------------

template <class Map>
void dedup(const Column& column, std::vector<std::uint32_t>& ids) {
  Map map;
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < column.rows(); ++i) {
    auto [it, inserted] = map.try_emplace(column.row(i), next);
    next += inserted;
    ids[i] = it->second;
  }
  if (next != column.distinct.size()) std::abort();
}

// --- encode: string -> optional code, reserved, then lookups by view ------------

struct BuildLookup {
  double build, lookup;
};

template <class Map>
BuildLookup encode(const Column& column) {
  Map map;
  const double build = time_ms([&] {
    map.reserve(column.distinct.size());
    for (std::size_t d = 0; d < column.distinct.size(); ++d) {
      map.emplace(column.distinct[d], std::optional<std::uint64_t>(d));
    }
  });
  std::uint64_t sum = 0;
  const double lookup = time_ms([&] {
    for (std::size_t i = 0; i < column.rows(); ++i) {
      auto it = map.find(column.row(i));
      sum += it == map.end() ? ~std::uint64_t{0} : it->second.value_or(0);
    }
  });
  sink += sum;
  return {build, lookup};
}

// --- decode: code -> string, reserved, then lookups by code ---------------------

template <class Map>
BuildLookup decode(const Column& column) {
  Map map;
  const double build = time_ms([&] {
    map.reserve(column.distinct.size());
    for (std::size_t d = 0; d < column.distinct.size(); ++d) {
      map.emplace(std::uint64_t{d}, column.distinct[d]);
    }
  });
  std::uint64_t sum = 0;
  const double lookup = time_ms([&] {
    for (std::uint32_t code : column.row_distinct) {
      auto it = map.find(std::uint64_t{code});
      sum += it == map.end() ? ~std::uint64_t{0} : it->second.size();
    }
  });
  sink += sum;
  return {build, lookup};
}

template <class Lib>
using TextIdMap = typename Lib::template Map<std::string_view, std::uint32_t, TextHash, TextEqual>;
template <class Lib>
using TextCodeMap =
    typename Lib::template Map<std::string, std::optional<std::uint64_t>, TextHash, TextEqual>;
template <class Lib>
using CodeTextMap =
    typename Lib::template Map<std::uint64_t, std::string, CodeHash, std::equal_to<std::uint64_t>>;

template <class Hash>
using BoostIdMap = boost::unordered_flat_map<std::string_view, std::uint32_t, Hash, TextEqual>;
template <class Hash>
using BoostCodeMap =
    boost::unordered_flat_map<std::string, std::optional<std::uint64_t>, Hash, TextEqual>;

// One reported figure and its times over the runs.
struct Series {
  std::string section;  // e.g. "dedup", "encode lookups"
  std::string what;
  std::size_t per;  // the time is also shown divided by this count
  std::vector<double> ms;
};

// A contender runs its workloads once per call and returns one time for each
// of its series, in order. All contenders take turns within each run, so a
// busy machine slows them alike.
struct Contender {
  std::vector<Series> series;
  std::function<std::vector<double>()> run;
};

void measure(std::vector<Contender>& contenders, int runs) {
  for (int r = 0; r <= runs; ++r) {
    for (Contender& c : contenders) {
      const std::vector<double> times = c.run();
      if (r == 0) continue;  // warm-up
      for (std::size_t i = 0; i < times.size(); ++i) c.series[i].ms.push_back(times[i]);
    }
  }
}

void report(const std::vector<Contender>& contenders, const std::vector<std::string>& sections,
            std::size_t distinct) {
  for (const std::string& section : sections) {
    for (const Contender& c : contenders) {
      for (const Series& series : c.series) {
        if (series.section != section) continue;
        const double m = median(series.ms);
        const double lo = *std::min_element(series.ms.begin(), series.ms.end());
        std::printf("%-15s %8zu  %-50s %9.3f ms %7.1f ns  (min %.3f)\n", section.c_str(), distinct,
                    series.what.c_str(), m, m * 1e6 / static_cast<double>(series.per), lo);
      }
    }
  }
  std::fflush(stdout);
}

template <class Lib>
Contender map_contender(const Column& column, const std::vector<std::uint32_t>& expected_ids) {
  const std::size_t d = column.distinct.size(), n = column.rows();
  return Contender{
      {{"dedup", Lib::name, n, {}},
       {"encode build", Lib::name, d, {}},
       {"encode lookups", Lib::name, n, {}},
       {"decode build", Lib::name, d, {}},
       {"decode lookups", Lib::name, n, {}}},
      [&column, &expected_ids] {
        std::vector<std::uint32_t> ids(column.rows());
        const double dedup_ms = time_ms([&] { dedup<TextIdMap<Lib>>(column, ids); });
        if (ids != expected_ids) {
          std::fprintf(stderr, "%s: dedup ids differ\n", Lib::name);
          std::exit(1);
        }
        const BuildLookup enc = encode<TextCodeMap<Lib>>(column);
        const BuildLookup dec = decode<CodeTextMap<Lib>>(column);
        return std::vector<double>{dedup_ms, enc.build, enc.lookup, dec.build, dec.lookup};
      }};
}

template <class Hash>
Contender hash_contender(const Column& column, std::string what, Hash hash) {
  return Contender{{{"hash texts", std::move(what), column.rows(), {}}}, [&column, hash] {
                     std::uint64_t acc = 0;
                     const double t = time_ms([&] {
                       for (std::size_t i = 0; i < column.rows(); ++i) acc += hash(column.row(i));
                     });
                     sink += acc;
                     return std::vector<double>{t};
                   }};
}

Contender code_hash_contender(const Column& column, kodara::HashKeys keys) {
  return Contender{{{"hash codes", "SipHash-1-3 of a u64 (siphash13_u64)", column.rows(), {}}},
                   [&column, keys] {
                     std::uint64_t acc = 0;
                     const double t = time_ms([&] {
                       for (std::uint32_t code : column.row_distinct) {
                         acc += kodara::siphash13_u64(keys, code);
                       }
                     });
                     sink += acc;
                     return std::vector<double>{t};
                   }};
}

void bench_hashes(const Column& column, int runs) {
  const kodara::HashKeys keys = kodara::next_map_keys();
  auto sip13 = [keys](std::string_view t) { return kodara::siphash13(keys, t); };
  std::vector<Contender> contenders;
  contenders.push_back(hash_contender(column, "SipHash-1-3 (kodara siphash13)", sip13));
  contenders.push_back(hash_contender(column, "candidate: SipHash-1-3, tail by word loads",
                                      TailLoadSipHash13(keys)));
  contenders.push_back(
      hash_contender(column, "reference: std::hash<string_view>", std::hash<std::string_view>()));
  contenders.push_back(hash_contender(column, "reference: boost::hash<string_view>",
                                      boost::hash<std::string_view>()));
  contenders.push_back(
      hash_contender(column, "reference: absl::Hash<string_view>", absl::Hash<std::string_view>()));
  contenders.push_back(code_hash_contender(column, keys));
  measure(contenders, runs);
  report(contenders, {"hash texts", "hash codes"}, column.distinct.size());
}

std::vector<std::size_t> parse_list(const char* text) {
  std::vector<std::size_t> values;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    values.push_back(std::strtoull(p, &end, 10));
    if (*end != ',') break;
    p = end + 1;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  int runs = 7;
  std::vector<std::size_t> distinct_counts = {10, 1'000, 100'000, 1'000'000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rows") {
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--distinct") {
      distinct_counts = parse_list(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--runs R] [--distinct D1,D2,...]\n", argv[0]);
      return 2;
    }
  }
  if (runs < 1 || rows == 0) return 2;
  std::printf("rows N = %zu, runs %d; median ms, and ns per row (per entry for builds)\n", rows,
              runs);
  std::printf("%-15s %8s  %-50s\n", "work", "D", "map and hash");

  for (std::size_t d : distinct_counts) {
    if (d == 0 || d > rows) continue;
    const Column column = make_column(rows, d, 0x6b6f64617261ULL + d);
    const kodara::HashKeys keys = kodara::next_map_keys();
    for (std::size_t i = 0; i < rows; ++i) {
      if (TailLoadSipHash13(keys)(column.row(i)) != kodara::siphash13(keys, column.row(i))) {
        std::fprintf(stderr, "SipHash with word-load tail differs on row %zu\n", i);
        return 1;
      }
    }
    if (d == distinct_counts.front()) bench_hashes(column, runs);

    // First-seen ids, which every map must reproduce.
    std::vector<std::uint32_t> expected_ids(rows);
    dedup<BoostIdMap<UnkeyedTextHash>>(column, expected_ids);

    std::vector<Contender> contenders;
    contenders.push_back(map_contender<BoostFlat>(column, expected_ids));
    contenders.push_back(map_contender<AbslFlat>(column, expected_ids));
    contenders.push_back(map_contender<StdUnordered>(column, expected_ids));
    contenders.push_back(Contender{
        {{"dedup", "reference: boost flat, unkeyed boost::hash", rows, {}},
         {"encode lookups", "reference: boost flat, unkeyed boost::hash", rows, {}}},
        [&column] {
          std::vector<std::uint32_t> ids(column.rows());
          const double dedup_ms =
              time_ms([&] { dedup<BoostIdMap<UnkeyedTextHash>>(column, ids); });
          const double lookup_ms = encode<BoostCodeMap<UnkeyedTextHash>>(column).lookup;
          return std::vector<double>{dedup_ms, lookup_ms};
        }});
    contenders.push_back(Contender{
        {{"dedup", "candidate: boost flat, SipHash tail by word loads", rows, {}},
         {"encode lookups", "candidate: boost flat, SipHash tail by word loads", rows, {}}},
        [&column, &expected_ids] {
          std::vector<std::uint32_t> ids(column.rows());
          const double dedup_ms =
              time_ms([&] { dedup<BoostIdMap<TailLoadSipHash13>>(column, ids); });
          if (ids != expected_ids) std::abort();
          const double lookup_ms = encode<BoostCodeMap<TailLoadSipHash13>>(column).lookup;
          return std::vector<double>{dedup_ms, lookup_ms};
        }});
    measure(contenders, runs);
    report(contenders,
           {"dedup", "encode build", "encode lookups", "decode build", "decode lookups"}, d);
    std::printf("\n");
  }
  std::printf("checksum %llu\n", static_cast<unsigned long long>(sink));
  return 0;
}
