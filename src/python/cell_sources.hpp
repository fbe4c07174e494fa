// Where the cells of a table come from: item access on any source that answers
// `source[(r, c)]`, or, for NumPy arrays and DataFrames of plain dtypes, the
// arrays' own memory. Every way yields the same cells, in the same order
// (column by column, rows ascending), running the same cell code.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/column_reader.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// source[(r, c)] for every cell; a failing item access is a fault.
void read_by_item_access(PyObject* source, std::uint64_t rows, std::uint64_t cols,
                         std::vector<ColumnReader>& columns);

// Whether `source` is a numpy.ndarray or numpy.memmap whose cells can be read
// from its memory (dtype object, bool, integer, float32 or float64, native order).
bool readable_from_memory(PyObject* source);

// Reads a 2-D array that passed readable_from_memory.
void read_array_memory(PyObject* array, std::uint64_t rows, std::uint64_t cols,
                       std::vector<ColumnReader>& columns);

// The column arrays of a pandas.DataFrame (the class itself), by position, when
// every one of them can be read from memory; nothing otherwise.
std::optional<std::vector<PyRef>> dataframe_column_arrays(PyObject* frame, std::uint64_t rows,
                                                          std::uint64_t cols);

// Reads the column arrays from dataframe_column_arrays.
void read_column_arrays(const std::vector<PyRef>& arrays, std::uint64_t rows,
                        std::vector<ColumnReader>& columns);

}  // namespace kodara::py
