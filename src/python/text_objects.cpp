// The str objects of the learned texts.
#include "python/text_objects.hpp"

#include <optional>
#include <utility>

#include "python/text.hpp"

namespace kodara::py {

// Moves each column's strs through one gate: offered strs and freshly made ones both end in keep,
// whose compare-and-swap decides which object a slot owns. The slots start out null, own one
// reference each once filled, and give it back in the destructor. TextObjects::reset destroys the
// old slots before it builds and fills new ones.
ColumnTextObjects::ColumnTextObjects(std::size_t codes)
    : slots_(std::make_unique<std::atomic<PyObject*>[]>(codes)), size_(codes) {}

// Dropping an exact str runs no Python code.
ColumnTextObjects::~ColumnTextObjects() {
  for (std::size_t code = 0; code < size_; ++code) Py_XDECREF(slots_[code].load(std::memory_order_acquire));
}

PyObject* ColumnTextObjects::keep(Code code, PyRef str) noexcept {
  PyObject* kept = nullptr;
  // On failure `kept` receives the pointer already there. A null `str` put into an empty slot
  // leaves it empty, so a later get tries again.
  if (slots_[code].compare_exchange_strong(kept, str.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return str.release();
  }
  return kept;  // filled meanwhile; `str` goes
}

void ColumnTextObjects::offer(Code code, PyRef str) noexcept {
  if (code < size_) keep(code, std::move(str));
}

PyObject* ColumnTextObjects::make(Code code, std::string_view text) { return keep(code, new_str(text)); }

void TextObjects::reset(const EncodingInfo* info, std::vector<TakenTexts> taken) {
  columns_.clear();
  if (info == nullptr) return;
  for (const auto& [column, map] : info->decode_maps) {
    const std::optional<Code> largest = map.largest_code();
    // Codes are distinct, so {0, 1, 2} passes (largest 2, size 3) and {0, 2} does not (largest 2,
    // size 2).
    if (!largest || *largest >= map.size()) continue;
    columns_.emplace(column, std::make_unique<ColumnTextObjects>(map.size()));
  }
  for (TakenTexts& texts : taken) {
    ColumnTextObjects* slots = column(texts.column);
    if (slots == nullptr) continue;
    for (Code code = 0; code < texts.by_code.size(); ++code) {
      if (texts.by_code[code]) slots->offer(code, std::move(texts.by_code[code]));
    }
  }
}

}  // namespace kodara::py
