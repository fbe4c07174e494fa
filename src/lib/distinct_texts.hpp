// The distinct texts of a stream of texts, each copied once, found by one
// keyed-hash probe: a set that grows as pieces of a table are read, and is
// sorted only once, when its maps are made.
//
//   DistinctTexts texts;
//   texts.insert("Oslo");
//   texts.insert("Oslo");  // held already: texts.size() == 1
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/column_cells.hpp"
#include "lib/fault.hpp"
#include "lib/text_entries.hpp"

namespace kodara {

class DistinctTexts {
 public:
  void insert(std::string_view text) {
    if (!index_) index_.emplace(kLimit);
    if (index_->find(text, texts_) != TextEntryIndex::kAbsent) [[likely]] return;
    expect(index_->add_absent() != TextEntryIndex::kAbsent, "DistinctTexts: more texts than entries can number");
    texts_.push_back(text);
  }

  bool contains(std::string_view text) {
    return index_ && index_->find(text, texts_) != TextEntryIndex::kAbsent;
  }

  std::size_t size() const noexcept { return texts_.size(); }
  bool empty() const noexcept { return texts_.empty(); }
  // In the order they were first inserted.
  std::string_view operator[](std::size_t at) const noexcept { return texts_[at]; }

 private:
  static constexpr std::uint32_t kLimit = TextEntryIndex::kAbsent - 1;

  TextColumn texts_;
  std::optional<TextEntryIndex> index_;  // made with the first text: most sets of a wide table stay empty
};

}  // namespace kodara
