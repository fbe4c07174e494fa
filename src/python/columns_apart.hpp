// Columns read on the pool, the calling thread among the readers, while that
// thread runs no Python code: a run of consecutive columns of numbers and of
// object cells, the objects' cells taken as far as each is one that needs
// nothing of the interpreter (CellSource::ObjectStrs::read_apart).
//
//   std::vector<ApartColumn> run = apart_run(source, order, at, end, rows, numbers);
//   read_apart(run, [&](ApartColumn& numbers) { ... }, [&](ApartColumn& objects) -> ColumnReader& { ... });
//   for (ApartColumn& column : run) { /* in order; stop after the first column with unread cells */ }
//
// Taken in reading order afterwards, the run reads as the columns one by one
// would: where a column stopped at a cell that needs the interpreter, the
// caller reads on from that cell (CellSource::read_column_from), and reads
// the columns after it again, since they were read before that cell's code ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lib/number_columns.hpp"
#include "lib/run_together.hpp"
#include "python/cell_sources.hpp"
#include "python/column_reader.hpp"

namespace kodara::py {

struct ApartColumn {
  std::uint64_t column;
  std::optional<NumberColumn> numbers;             // a column of numbers, as laid out now
  std::optional<CellSource::ObjectStrs> objects;  // else a column of object cells
  std::uint64_t first_unread = 0;                  // of the objects, once read
};

// The run of columns order[first], order[first + 1], ... before order[end],
// as the source is laid out now: each a column of numbers (where `numbers`
// takes them) or of object cells. Empty where the table is short, where
// order[first] is neither, or where the run would be one column of numbers.
std::vector<ApartColumn> apart_run(const CellSource& source, std::span<const std::uint64_t> order, std::size_t first,
                                   std::size_t end, std::uint64_t rows, bool numbers);

// Every column of the run on the pool, the calling thread among them:
// `numbers` for a column of numbers, and an object column's cells into the
// reader that `reader_of` gives it. Each is called once per column, on any
// thread, with nothing but the column's own state to touch.
template <class Numbers, class ReaderOf>
void read_apart(std::vector<ApartColumn>& run, Numbers numbers, ReaderOf reader_of) {
  // Reading stops here, where cells take long (texts of thousands of
  // characters), so that a signal waits no longer: the columns not finished
  // are read on as where a cell needs the interpreter.
  constexpr std::chrono::milliseconds kLongest{500};
  const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kLongest;
  std::vector<std::function<void()>> tasks;
  tasks.reserve(run.size());
  for (ApartColumn& column : run) {
    tasks.push_back([&column, &numbers, &reader_of, until] {
      if (column.numbers) {
        numbers(column);
      } else {
        column.first_unread = column.objects->read_apart(reader_of(column), until);
      }
    });
  }
  run_together(tasks);
}

}  // namespace kodara::py
