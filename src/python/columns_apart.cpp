#include "python/columns_apart.hpp"

namespace kodara::py {
namespace {

// Runs of fewer rows are read one column at a time: a task per column would
// cost more than the column.
constexpr std::uint64_t kLeastRows = 4096;
// A run ends once it holds this many object cells and two object columns,
// one per thread at least: signals are checked between runs, some tens of
// milliseconds apart where cells are short texts.
constexpr std::uint64_t kObjectCells = std::uint64_t{1} << 22;

}  // namespace

std::vector<ApartColumn> apart_run(const CellSource& source, std::span<const std::uint64_t> order, std::size_t first,
                                   std::size_t end, std::uint64_t rows, bool numbers) {
  std::vector<ApartColumn> run;
  if (rows < kLeastRows) return run;
  std::uint64_t object_columns = 0;
  for (std::size_t at = first; at < end && at < order.size(); ++at) {
    if (object_columns >= 2 && object_columns * rows >= kObjectCells) break;
    const std::uint64_t c = order[at];
    if (std::optional<NumberColumn> memory = numbers ? source.number_column(c) : std::nullopt) {
      run.push_back(ApartColumn{c, memory, std::nullopt});
    } else if (std::optional<CellSource::ObjectStrs> objects = source.object_strs(c)) {
      run.push_back(ApartColumn{c, std::nullopt, objects});
      ++object_columns;
    } else {
      break;
    }
  }
  if (object_columns == 0 && run.size() < 2) run.clear();
  return run;
}

}  // namespace kodara::py
