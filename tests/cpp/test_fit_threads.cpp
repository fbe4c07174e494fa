// The fitting pass as the module drives it, on many threads at once: columns
// large enough to split across workers, the pass started column by column while
// the caller still builds the next columns, several callers sharing the pool,
// and a pass abandoned half way. Written for the ThreadSanitizer build
// (./dev test --tsan), where every step of the kernels (the row-order and the
// shard dedup, the sorts, the maps filled in bucket order, the grid written
// tile by tile, the loops nested in the column tasks) must run without a
// report; every result is also checked against a plain model, so a race that
// garbles one fails here in any build.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/fit_columns.hpp"
#include "lib/grid.hpp"

namespace kodara {
namespace {

constexpr int kWorkers = 8;  // more threads than a small machine has cores: the work still splits
constexpr std::uint64_t kMissingBits = 0x7FF8000000000000;

// ---------------------------------------------------------------------------
// Generated tables.

enum class Kind { Numbers, Texts };

// A column: numbers, or texts drawn from `distinct` different ones that all
// begin with `prefix` (a long shared beginning puts them in one sort bucket and
// makes the comparisons go past the 16 bytes kept inline), with a marker in
// every `marker_every`-th row when that is not 0.
struct ColumnShape {
  Kind kind;
  std::size_t distinct = 0;
  std::string prefix;
  std::size_t marker_every = 0;
};

struct TableShape {
  const char* name;
  std::uint64_t rows;
  std::vector<ColumnShape> columns;
};
void PrintTo(const TableShape& shape, std::ostream* out) { *out << shape.name; }

const std::string kSharedPrefix = "kodara/a-shared-beginning/";  // 26 bytes

// Row counts are no multiple of a shard (4096 rows) or a tile of grid rows.
const TableShape kTables[] = {
    // Few columns of many rows: the loops inside one column split.
    {"Deep",
     3 * 16384 + 11,
     {
         {Kind::Numbers, 0, "", 0},
         {Kind::Texts, 12, "", 97},                 // few distinct: one map in row order
         {Kind::Texts, 20000, "", 0},               // past 16384 distinct: the hash shards
         {Kind::Texts, 6000, kSharedPrefix, 0},     // one sort bucket past 4096: the parallel sort
         {Kind::Texts, 30000, kSharedPrefix, 501},  // shards and the parallel sort, long texts
         {Kind::Numbers, 0, "", 0},
         {Kind::Texts, 3 * 16384 + 11, "", 0},      // every row distinct
     }},
    // Many columns of fewer rows: the column tasks run side by side.
    {"Wide",
     9000 + 3,
     {
         {Kind::Texts, 9003, "", 0},
         {Kind::Numbers, 0, "", 0},
         {Kind::Texts, 5, "", 3},
         {Kind::Texts, 4500, kSharedPrefix, 0},
         {Kind::Numbers, 0, "", 0},
         {Kind::Texts, 200, "", 0},
         {Kind::Texts, 9003, kSharedPrefix, 7},
         {Kind::Texts, 1, "", 0},
         {Kind::Numbers, 0, "", 0},
         {Kind::Texts, 7000, "", 0},
         {Kind::Texts, 64, kSharedPrefix, 0},
         {Kind::Texts, 8191, "", 0},
     }},
};

const char* const kMarkers[] = {"nan", "NaN", "<NA>"};

// The texts of a column: each of the distinct ones at least once, shuffled,
// then the markers put in; the same for the same seed. Lengths vary, so that
// some texts end within the 16 bytes kept inline and some go past them.
std::vector<std::string> column_texts(std::uint64_t rows, const ColumnShape& shape, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> texts(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t n = r % shape.distinct;
    const std::string filler(n % 23, static_cast<char>('a' + n % 26));
    texts[r] = shape.prefix + std::to_string(n * 2654435761u % 1000003) + filler;  // distinct for n < 1000003
  }
  std::shuffle(texts.begin(), texts.end(), random);
  if (shape.marker_every != 0) {
    for (std::uint64_t r = 0; r < rows; r += shape.marker_every) texts[r] = kMarkers[r % 3];
  }
  return texts;
}

std::vector<double> column_numbers(std::uint64_t rows, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<double> numbers(rows);
  for (double& number : numbers) number = std::bit_cast<double>(random());  // any bits, NaNs too
  return numbers;
}

// A table's contents as plain vectors, for the model.
struct Table {
  std::uint64_t rows = 0;
  std::vector<std::optional<std::vector<std::string>>> texts;  // per column; absent for numbers
  std::vector<std::vector<double>> numbers;                   // per column; empty for texts
};

Table generate(const TableShape& shape, std::uint64_t seed) {
  Table table;
  table.rows = shape.rows;
  for (std::size_t c = 0; c < shape.columns.size(); ++c) {
    const ColumnShape& column = shape.columns[c];
    if (column.kind == Kind::Texts) {
      table.texts.emplace_back(column_texts(shape.rows, column, seed + c));
      table.numbers.emplace_back();
    } else {
      table.texts.emplace_back(std::nullopt);
      table.numbers.push_back(column_numbers(shape.rows, seed + c));
    }
  }
  return table;
}

// Moves column c into the cells the way the module's reader does: built on
// its own, then moved in, then handed to the pass.
void move_column_in(const Table& table, std::uint64_t c, ColumnCells& cells) {
  if (table.texts[c]) {
    TextColumn column;
    column.reserve(table.rows);
    for (const std::string& text : *table.texts[c]) column.push_back(text);
    cells.is_text[c] = 1;
    cells.texts[c] = std::move(column);
  } else {
    cells.numbers[c].assign(table.numbers[c].begin(), table.numbers[c].end());
  }
}

// ---------------------------------------------------------------------------
// The model and the check.

// Byte order of std::string (unsigned bytes, a prefix first); markers take no code.
std::map<std::string, std::optional<Code>> model_codes(const std::vector<std::string>& texts) {
  std::map<std::string, std::optional<Code>> codes;
  for (const std::string& text : texts) codes.emplace(text, std::nullopt);
  Code next = 0;
  for (auto& [text, code] : codes) {
    if (!is_missing_marker(text)) code = next++;
  }
  return codes;
}

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Every cell bit for bit, and one fit per text column, ascending, whose maps are
// the model's; stops at the first difference.
void expect_fitted(const Table& table, const Grid& grid, const std::vector<ColumnFit>& fits) {
  ASSERT_EQ(grid.rows(), table.rows);
  ASSERT_EQ(grid.cols(), table.texts.size());
  std::size_t next_fit = 0;
  for (std::uint64_t c = 0; c < grid.cols(); ++c) {
    SCOPED_TRACE("column " + std::to_string(c));
    if (!table.texts[c]) {
      for (std::uint64_t r = 0; r < table.rows; ++r) {
        ASSERT_EQ(bits(grid.at(r, c)), bits(table.numbers[c][r])) << "row " << r;
      }
      continue;
    }
    const std::vector<std::string>& texts = *table.texts[c];
    const auto codes = model_codes(texts);
    for (std::uint64_t r = 0; r < table.rows; ++r) {
      const std::optional<Code>& code = codes.at(texts[r]);
      const std::uint64_t expected = code ? bits(static_cast<double>(*code)) : kMissingBits;
      ASSERT_EQ(bits(grid.at(r, c)), expected) << "row " << r;
    }
    ASSERT_LT(next_fit, fits.size()) << "no fit for a text column";
    const ColumnFit& fit = fits[next_fit++];
    ASSERT_EQ(fit.column, c);
    ASSERT_EQ(fit.encode_map.size(), codes.size());
    std::size_t coded = 0;
    for (const auto& [text, code] : codes) {
      const std::optional<std::optional<Code>> entry = fit.encode_map.find(text);
      ASSERT_TRUE(entry && *entry == code) << "encode entry of " << text;
      if (!code) continue;
      ++coded;
      const std::optional<std::string_view> inverse = fit.decode_map.find(*code);
      ASSERT_TRUE(inverse && *inverse == text) << "decode entry of " << *code;
    }
    ASSERT_EQ(fit.decode_map.size(), coded);
  }
  EXPECT_EQ(next_fit, fits.size()) << "fits of columns that hold no text";
}

// ---------------------------------------------------------------------------
// Running on a pool of kWorkers threads, and seeing that the work spread.

// Counts the threads that take part in an arena's work. The pool's threads run
// the callback; it touches only atomics of static storage and its own thread's
// mark, never the observer, whose construction the pool's threads are not
// ordered after.
std::atomic<std::uint64_t> observed_generation{0};
std::atomic<std::size_t> observed_threads{0};
thread_local std::uint64_t seen_in_generation = 0;

class ThreadsSeen : public tbb::task_scheduler_observer {
 public:
  explicit ThreadsSeen(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observed_threads.store(0);
    observed_generation.fetch_add(1);
    observe(true);
  }
  ~ThreadsSeen() override { observe(false); }

  void on_scheduler_entry(bool) override {
    const std::uint64_t generation = observed_generation.load();
    if (seen_in_generation != generation) {
      seen_in_generation = generation;
      observed_threads.fetch_add(1);
    }
  }
  static std::size_t count() { return observed_threads.load(); }
};

// Runs `work` in an arena of kWorkers threads; returns how many threads took part.
template <class Work>
std::size_t on_workers(Work&& work) {
  const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, kWorkers);
  tbb::task_arena arena(kWorkers);
  arena.initialize();
  const ThreadsSeen seen(arena);
  arena.execute(work);
  return ThreadsSeen::count();
}

// The pass as the module runs it: each column moved in and started before the
// next one is built, so the pool fits the first columns while the rest are made.
std::vector<ColumnFit> fit_while_reading(const Table& table, Grid& grid) {
  const std::uint64_t cols = table.texts.size();
  ColumnCells cells = ColumnCells::empty(table.rows, cols);
  ColumnsFitting fitting(cells, grid);
  for (std::uint64_t c = 0; c < cols; ++c) {
    move_column_in(table, c, cells);
    fitting.start(c);
  }
  return fitting.finish();
}

class FitThreads : public testing::TestWithParam<TableShape> {};

// A grid that lies column by column takes each column while the next ones are
// read; a row-major one takes them all at the end.
TEST_P(FitThreads, StartedWhileTheNextColumnsAreRead) {
  const Table table = generate(GetParam(), 11);
  for (const Grid::Order order : {Grid::Order::RowMajor, Grid::Order::ColumnMajor}) {
    SCOPED_TRACE(order == Grid::Order::RowMajor ? "row-major grid" : "column-major grid");
    Grid grid = Grid::zeros(table.rows, table.texts.size(), order);
    std::vector<ColumnFit> fits;
    const std::size_t threads = on_workers([&] { fits = fit_while_reading(table, grid); });
    EXPECT_GE(threads, 2u) << "the pass ran on one thread only";
    expect_fitted(table, grid, fits);
  }
}

TEST_P(FitThreads, AllColumnsAtOnce) {
  const Table table = generate(GetParam(), 23);
  ColumnCells cells = ColumnCells::empty(table.rows, table.texts.size());
  for (std::uint64_t c = 0; c < table.texts.size(); ++c) move_column_in(table, c, cells);
  Grid grid = Grid::zeros(table.rows, table.texts.size());
  std::vector<ColumnFit> fits;
  on_workers([&] { fits = fit_columns(cells, grid); });
  expect_fitted(table, grid, fits);
}

// Callers on threads of their own, released together, each with its own table,
// all on the one pool: the kernels keep nothing between calls that callers share.
TEST_P(FitThreads, SeveralCallersShareThePool) {
  constexpr std::size_t kCallers = 3;
  std::vector<Table> tables;
  for (std::size_t i = 0; i < kCallers; ++i) tables.push_back(generate(GetParam(), 100 + i));
  std::vector<Grid> grids;
  for (const Table& table : tables) {
    const auto order = grids.size() % 2 == 0 ? Grid::Order::RowMajor : Grid::Order::ColumnMajor;
    grids.push_back(Grid::zeros(table.rows, table.texts.size(), order));
  }
  std::vector<std::vector<ColumnFit>> fits(kCallers);
  {
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, kWorkers);
    std::latch start(kCallers);
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        fits[i] = fit_while_reading(tables[i], grids[i]);
      });
    }
  }
  for (std::size_t i = 0; i < kCallers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    expect_fitted(tables[i], grids[i], fits[i]);
  }
}

// The caller fails after starting half of the columns: the pass is left without
// finish(), stops its tasks and waits for them before the cells go away; the
// pool then fits the next table as usual.
TEST_P(FitThreads, AbandonedHalfWay) {
  const Table table = generate(GetParam(), 37);
  const std::uint64_t cols = table.texts.size();
  on_workers([&] {
    ColumnCells cells = ColumnCells::empty(table.rows, cols);
    Grid abandoned = Grid::zeros(table.rows, cols, Grid::Order::ColumnMajor);
    ColumnsFitting fitting(cells, abandoned);
    for (std::uint64_t c = 0; c < cols / 2 + 1; ++c) {
      move_column_in(table, c, cells);
      fitting.start(c);
    }
  });
  Grid grid = Grid::zeros(table.rows, cols);
  std::vector<ColumnFit> fits;
  on_workers([&] { fits = fit_while_reading(table, grid); });
  expect_fitted(table, grid, fits);
}

// The caller fails while the columns it started are being fitted, at moments
// spread over the time a whole pass takes, so that the failure finds the
// column tasks inside their loops. Whatever a task was doing, it must not go on
// from work cut short (a sanitizer build sees any access that would); the pool
// then fits the table as usual.
TEST_P(FitThreads, AbandonedWhileTheColumnsFit) {
  constexpr int kMoments = 12;
  const Table table = generate(GetParam(), 41);
  const std::uint64_t cols = table.texts.size();
  ColumnCells cells = ColumnCells::empty(table.rows, cols);
  for (std::uint64_t c = 0; c < cols; ++c) move_column_in(table, c, cells);
  on_workers([&] {
    Grid grid = Grid::zeros(table.rows, cols);
    const auto start = std::chrono::steady_clock::now();
    fit_columns(cells, grid);
    const auto pass = std::chrono::steady_clock::now() - start;
    for (int moment = 0; moment < kMoments; ++moment) {
      // half the moments into a grid that takes each column as it is fitted
      Grid into = Grid::zeros(table.rows, cols, moment % 2 == 0 ? Grid::Order::RowMajor : Grid::Order::ColumnMajor);
      ColumnsFitting fitting(cells, into);
      for (std::uint64_t c = 0; c < cols; ++c) fitting.start(c);
      std::this_thread::sleep_for(pass * moment / kMoments);
    }
  });
  Grid grid = Grid::zeros(table.rows, cols);
  std::vector<ColumnFit> fits;
  on_workers([&] { fits = fit_while_reading(table, grid); });
  expect_fitted(table, grid, fits);
}

// Text columns read by pool tasks, as the module reads Arrow columns, while
// the calling thread moves in the number columns; a column whose reading
// fails is left out, and the others are fitted all the same.
TEST_P(FitThreads, ReadOnThePool) {
  const Table table = generate(GetParam(), 31);
  const std::uint64_t cols = table.texts.size();
  for (const bool first_text_fails : {false, true}) {
    SCOPED_TRACE(first_text_fails ? "the first text column's reading fails" : "every column read");
    Grid grid = Grid::zeros(table.rows, cols, Grid::Order::ColumnMajor);
    std::vector<ColumnFit> fits;
    std::optional<std::uint64_t> failing;
    on_workers([&] {
      ColumnCells cells = ColumnCells::empty(table.rows, cols);
      ColumnsFitting fitting(cells, grid);
      for (std::uint64_t c = 0; c < cols; ++c) {
        if (!table.texts[c]) {
          move_column_in(table, c, cells);
          fitting.start(c);
          continue;
        }
        const bool fails = first_text_fails && !failing;
        if (fails) failing = c;
        fitting.read_then_start(c, [&table, &cells, c, fails] {
          if (fails) return false;
          move_column_in(table, c, cells);
          return true;
        });
      }
      fitting.wait();
      fits = fitting.finish();
    });
    if (!failing) {
      expect_fitted(table, grid, fits);
      continue;
    }
    const auto texts = static_cast<std::size_t>(std::ranges::count_if(table.texts, [](const auto& t) { return t.has_value(); }));
    EXPECT_EQ(fits.size(), texts - 1);
    EXPECT_TRUE(std::ranges::none_of(fits, [&](const ColumnFit& fit) { return fit.column == *failing; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, FitThreads, testing::ValuesIn(kTables), testing::PrintToStringParamName());

}  // namespace
}  // namespace kodara
