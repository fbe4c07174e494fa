// Reading a NumPy array or pandas DataFrame into the table kodara works on.
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/assemble_info.hpp"
#include "lib/fault.hpp"
#include "lib/fit_columns.hpp"
#include "lib/release_memory.hpp"
#include "lib/run_together.hpp"
#include "python/cell_sources.hpp"
#include "python/column_labels.hpp"
#include "python/columns_apart.hpp"
#include "python/input_table.hpp"
#include "python/numpy_api.hpp"
#include "python/table_form.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

// Every cell, column by column; the pool fits each column as soon as it is read.
// The strs among the cells read that hold the learned texts: one per code,
// at the row the fitting names for it, where that cell is still an exact str
// of the text read there. No Python code runs meanwhile. Where the codes are
// many, the rows are visited in their order, so that the cells, their strs and
// the texts read are walked forward through memory, in stretches shared by the
// pool; the strs found are then held by the calling thread, a column at a time.
std::vector<TakenTexts> take_texts(const CellSource& source, const ColumnCells& cells,
                                   const std::vector<ColumnFit>& fits) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kPrefetchAhead = 8;  // cells asked for ahead: the strs lie scattered in memory
  constexpr std::size_t kStretch = 1 << 16;  // codes a pool task visits
  std::vector<TakenTexts> taken;
  for (const ColumnFit& fit : fits) {
    const std::size_t codes = fit.rows_by_code.size();
    if (codes == 0 || codes != fit.decode_map.size()) continue;
    const std::optional<CellSource::ObjectStrs> strs = source.object_strs(fit.column);
    if (!strs) continue;
    std::vector<PyObject*> found(codes, nullptr);
    // The str of each (row, code) visited, where that cell still holds the code's text.
    auto visit = [&](std::span<const std::pair<std::uint32_t, std::uint32_t>> visits) {
      std::string scratch;
      for (std::size_t i = 0; i < visits.size(); ++i) {
        if (i + kPrefetchAhead < visits.size()) {
          strs->prefetch(visits[i + kPrefetchAhead].first);
          if (const std::optional<std::string_view> ahead = fit.decode_map.find(visits[i + kPrefetchAhead].second)) {
            __builtin_prefetch(ahead->data());
          }
        }
        const auto [row, code] = visits[i];
        if (const std::optional<std::string_view> text = fit.decode_map.find(code)) {
          found[code] = strs->str_at(row, *text, scratch);
        }
      }
    };
    large_vector<std::pair<std::uint32_t, std::uint32_t>> visits;
    visits.reserve(codes);
    if (codes * 16 < cells.rows) {
      for (std::uint32_t code = 0; code < codes; ++code) visits.emplace_back(fit.rows_by_code[code], code);
    } else {
      large_vector<std::uint32_t> code_at_row(cells.rows, kNone);
      for (std::uint32_t code = 0; code < codes; ++code) {
        if (fit.rows_by_code[code] < code_at_row.size()) code_at_row[fit.rows_by_code[code]] = code;
      }
      for (std::uint32_t row = 0; row < code_at_row.size(); ++row) {
        if (code_at_row[row] != kNone) visits.emplace_back(row, code_at_row[row]);
      }
    }
    std::vector<std::function<void()>> stretches;
    for (std::size_t first = 0; first < visits.size(); first += kStretch) {
      const std::span<const std::pair<std::uint32_t, std::uint32_t>> stretch(
          visits.data() + first, std::min(kStretch, visits.size() - first));
      stretches.push_back([&visit, stretch] { visit(stretch); });
    }
    run_together(stretches);
    TakenTexts column{fit.column, std::vector<PyRef>(codes)};
    for (std::size_t code = 0; code < codes; ++code) {
      if (code + kPrefetchAhead < codes && found[code + kPrefetchAhead] != nullptr) {
        __builtin_prefetch(found[code + kPrefetchAhead], 1);
      }
      if (found[code] != nullptr) column.by_code[code] = PyRef::borrow(found[code]);
    }
    taken.push_back(std::move(column));
  }
  return taken;
}

struct ReadAndFitted {
  std::unique_ptr<EncodingInfo> info;   // null for a fit that keeps only the codes
  std::vector<TakenTexts> taken_texts;
};

ReadAndFitted learned_from(const ColumnCells& cells, FitKeeps keeps, std::vector<ColumnFit> fits,
                           const CellSource& source) {
  if (keeps == FitKeeps::CodesOnly) return {};
  std::vector<TakenTexts> taken = take_texts(source, cells, fits);
  return ReadAndFitted{assemble_encoding_info(cells, std::move(fits)), std::move(taken)};
}

// Reads every cell into `grid` and fits the text columns; what it keeps
// beside the codes, `keeps` says. The cells are read, and Python code runs,
// the same way whichever it is.
Result<ReadAndFitted> read_and_fit(CellSource& source, Grid& grid, FitKeeps keeps) {
  const std::uint64_t rows = grid.rows();
  const std::uint64_t cols = grid.cols();
  // Numbers only: no cell runs code or becomes text, so the grid is written
  // straight from the columns' memory and no column has anything to fit.
  if (std::optional<std::vector<NumberColumn>> numbers = source.number_columns()) {
    write_number_columns(grid, *numbers);
    return learned_from(ColumnCells::empty(rows, cols), keeps, {}, source);
  }
  // The source outlives the cells and their fitting: texts that its Arrow
  // columns lend (ColumnReader::add_borrowed_text) stay valid until both are gone.
  ColumnCells cells = ColumnCells::empty(rows, cols);
  ColumnsFitting fitting(cells, grid, keeps);
  const bool column_major = grid.order() == Grid::Order::ColumnMajor;
  // Where no cell's code can run, Arrow text columns are read on the pool,
  // beside the calling thread. A fault in one is raised as if this thread had
  // read it: before anything that a later column meets.
  const bool on_pool = column_major && source.reads_without_python();
  std::vector<std::optional<std::string>> pool_faults(on_pool ? cols : 0);
  auto pool_fault_before = [&](std::uint64_t column) -> std::optional<Error> {
    if (!on_pool) return std::nullopt;
    fitting.wait();
    for (std::uint64_t c = 0; c < column; ++c) {
      if (pool_faults[c]) return column_error(c, *pool_faults[c]);
    }
    return std::nullopt;
  };
  // The pool has the Arrow columns from the start, while this thread copies
  // the number columns: started as they came, those after a few number
  // columns waited for their copies.
  if (on_pool) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (!source.reads_on_worker(c)) continue;
      fitting.read_then_start(c, [&source, &cells, &pool_faults, rows, c] {
        ColumnReader reader(rows);
        if (std::optional<std::string> fault = source.read_column_on_worker(c, reader)) {
          pool_faults[c] = std::move(fault);
          return false;
        }
        std::move(reader).move_into(cells, c);
        return true;
      });
    }
  }
  std::vector<std::uint64_t> in_order(cols);
  std::iota(in_order.begin(), in_order.end(), std::uint64_t{0});
  for (std::uint64_t c = 0; c < cols; ++c) {
    if (auto checked = check_signals(); !checked) {
      if (std::optional<Error> fault = pool_fault_before(c)) return failure(std::move(*fault));
      return failure(std::move(checked.error()));
    }
    // Runs of number and object columns are read on the pool (see
    // columns_apart.hpp), where Python code runs at no cell but their own.
    if (!on_pool) {
      std::vector<ApartColumn> run = apart_run(source, in_order, c, cols, rows, column_major);
      if (!run.empty()) {
        std::vector<std::optional<ColumnReader>> readers(run.size());
        read_apart(
            run, [&grid](ApartColumn& numbers) { write_number_column(grid, numbers.column, *numbers.numbers); },
            [&](ApartColumn& objects) -> ColumnReader& {
              return readers[static_cast<std::size_t>(&objects - run.data())].emplace(rows);
            });
        for (std::size_t i = 0; i < run.size(); ++i) {
          c = run[i].column;
          if (run[i].numbers) {
            fitting.numbers_written(c);
            continue;
          }
          ColumnReader& reader = *readers[i];
          const bool stopped = run[i].first_unread < rows;
          if (stopped) {
            KODARA_PASS_ON(source.read_column_from(c, run[i].first_unread, reader));
          }
          std::move(reader).move_into(cells, c);
          fitting.start(c);
          if (column_major && !cells.is_text[c]) release_memory(cells.numbers[c]);
          if (stopped) break;  // Python code may have run: the columns after it are read anew
        }
        continue;
      }
    }
    // A column of numbers goes straight into its column of the grid: no
    // Python code runs between reading its layout and copying it.
    if (std::optional<NumberColumn> numbers = column_major ? source.number_column(c) : std::nullopt) {
      write_number_column(grid, c, *numbers);
      fitting.numbers_written(c);
      continue;
    }
    if (on_pool && source.reads_on_worker(c)) continue;  // read on the pool, started above
    ColumnReader reader(rows);
    if (auto read = source.read_column(c, reader); !read) {
      if (std::optional<Error> fault = pool_fault_before(c)) return failure(std::move(*fault));
      return failure(std::move(read.error()));
    }
    std::move(reader).move_into(cells, c);
    fitting.start(c);
    // A frame's grid lies column by column and has taken the numbers already.
    if (column_major && !cells.is_text[c]) release_memory(cells.numbers[c]);
  }
  if (std::optional<Error> fault = pool_fault_before(cols)) return failure(std::move(*fault));
  std::vector<ColumnFit> fits = fitting.finish();
  return learned_from(cells, keeps, std::move(fits), source);
}

Result<InputTable> read_table(PyObject* obj, FitKeeps keeps) {
  auto kind = table_kind(obj);
  KODARA_PASS_ON(kind);
  std::optional<std::vector<std::string>> names;
  if (*kind == TableKind::DataFrame) {
    auto labels = read_column_labels(obj);
    KODARA_PASS_ON(labels);
    names = std::move(*labels);
  }
  ensure_numpy_api();
  if (std::optional<Float64Table> copy = float64_copy(obj)) {
    return InputTable{std::nullopt, std::move(*copy), nullptr, {}};
  }
  auto shape = table_shape(obj);
  KODARA_PASS_ON(shape);
  const auto [rows, cols] = *shape;
  // A frame is read a column at a time, and pandas keeps each column of a float
  // block contiguous: the grid of a frame lies column by column, so that both
  // the reading and the result's columns run through memory in order.
  const Grid::Order order = *kind == TableKind::DataFrame ? Grid::Order::ColumnMajor : Grid::Order::RowMajor;
  try {
    Result<CellSource> source = *kind == TableKind::DataFrame ? CellSource::of_dataframe(obj, rows, cols)
                                                              : CellSource::of_array(obj, rows, cols);
    KODARA_PASS_ON(source);
    if (std::optional<Float64Table> numbers = std::move(*source).fresh_float64_values()) {
      ReadAndFitted none = learned_from(ColumnCells::empty(rows, cols), keeps, {}, *source);
      return InputTable{std::move(names), std::move(*numbers), std::move(none.info), {}};
    }
    Float64Table numbers = new_float64_table(rows, cols, order);
    auto fitted = read_and_fit(*source, numbers.grid, keeps);
    KODARA_PASS_ON(fitted);
    return InputTable{std::move(names), std::move(numbers), std::move(fitted->info), std::move(fitted->taken_texts)};
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("not enough memory to read a table of " + std::to_string(rows) + " rows and " +
                      std::to_string(cols) + " columns");
  }
}

}  // namespace

Result<InputTable> read_for_encode(PyObject* obj) { return read_table(obj, FitKeeps::Maps); }

Result<InputTable> read_for_decode(PyObject* obj) { return read_table(obj, FitKeeps::CodesOnly); }

}  // namespace kodara::py
