// The Python str of every learned text, kept with the maps, so that decode
// places objects that exist instead of making one per code on every call.
//
// A column's slots are indexed by code. A slot is filled at most once: during
// encode from a cell that held its text (an exact str, taken at the cost of one
// reference), or else by the first decode that needs the text. Decode runs
// under shared access, on several threads at once and re-entrantly (from a
// cell's own code, or from a finalizer that the collector runs while a str is
// made), so a slot is filled by compare-and-swap and the loser drops its str.
// The slots go only all together, with the maps they belong to: on encode, on
// __setstate__ (both under exclusive access) and when the encoder goes.
#pragma once

#include <Python.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/encoder_state.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

class ColumnTextObjects {
 public:
  explicit ColumnTextObjects(std::size_t codes);
  ~ColumnTextObjects();
  ColumnTextObjects(const ColumnTextObjects&) = delete;
  ColumnTextObjects& operator=(const ColumnTextObjects&) = delete;

  std::size_t size() const noexcept { return size_; }

  // Keeps `str`, an exact str whose text is that of `code`, unless the slot
  // has one already.
  void offer(Code code, PyRef str) noexcept;

  // The str of `code`: the one kept, or a new one of the text that
  // `text_of_code()` gives, kept from now on. Borrowed: it lives as long as the slots.
  template <class TextOfCode>
  PyObject* get(Code code, TextOfCode&& text_of_code) {
    if (PyObject* kept = slots_[code].load(std::memory_order_acquire)) [[likely]] return kept;
    return make(code, text_of_code());
  }

 private:
  PyObject* keep(Code code, PyRef str) noexcept;
  PyObject* make(Code code, std::string_view text);

  std::unique_ptr<std::atomic<PyObject*>[]> slots_;
  std::size_t size_;
};

// The strs that encode took from the cells it read: for one text column, one
// per code, null where none was taken.
struct TakenTexts {
  ColumnIndex column = 0;
  std::vector<PyRef> by_code;
};

class TextObjects {
 public:
  // Drops every str kept, then makes slots for each decode map of `info`
  // (none: no maps) whose codes are exactly 0 .. k-1, as encode makes them,
  // filled with the strs `taken` from the cells.
  void reset(const EncodingInfo* info, std::vector<TakenTexts> taken = {});

  // The slots of a text column, or null where its map has other codes.
  ColumnTextObjects* column(ColumnIndex column) const noexcept {
    auto found = columns_.find(column);
    return found == columns_.end() ? nullptr : found->second.get();
  }

 private:
  boost::unordered_flat_map<ColumnIndex, std::unique_ptr<ColumnTextObjects>, CodeHash> columns_;
};

}  // namespace kodara::py
