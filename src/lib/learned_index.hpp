// The learned texts of an encoder's text columns, each found by one keyed-hash
// probe: what coding a new table with maps already learned needs, and no more.
//
//   std::expected<LearnedIndex, std::string> index = LearnedIndex::of(encoder);
//   const LearnedColumn* city = index->column(3);          // null: not learned as text
//   std::optional<Code> code = city->code_of("Oslo");      // none: a text not learned
//
// Each column's table of slots takes the keys of the thread that builds it
// (see keyed_hash.hpp): the texts it is probed with come from outside, and a
// crafted column must not make every probe walk one long run of slots.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/encoder_state.hpp"
#include "lib/keyed_hash.hpp"
#include "lib/text_entries.hpp"

namespace kodara {

// One column's learned texts by code, and a table of slots over them.
class LearnedColumn {
 public:
  // Over the texts of codes 0 .. k-1; a text that has several codes (a
  // restored state may hold one twice) finds the highest.
  explicit LearnedColumn(std::shared_ptr<const CodedTexts> texts);

  std::size_t size() const noexcept { return texts_->size(); }

  // The code of `text`, or none when it was not learned.
  std::optional<Code> code_of(std::string_view text) const noexcept { return code_of(text, hash_of(text)); }

  // The same in two steps, for a run of texts whose slots are asked of memory
  // (prefetch) before the first is probed: the probes of a large column then
  // wait for memory together, not one after another.
  std::uint64_t hash_of(std::string_view text) const noexcept { return text_hash(keys_, text); }
  void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(slots_.data() + (hash >> shift_)); }
  [[gnu::always_inline]] std::optional<Code> code_of(std::string_view text, std::uint64_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash >> shift_);; slot = (slot + 1) & mask) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) return std::nullopt;
      if (hashes_[held - 1] == hash && same_text((*texts_)[held - 1], text)) [[likely]] return Code{held - 1};
    }
  }

 private:
  std::shared_ptr<const CodedTexts> texts_;
  HashKeys keys_;
  unsigned shift_ = 64;                // a slot is placed by the hash's high bits
  std::vector<std::uint32_t> slots_;   // code + 1, or 0 for a free slot; at most half are taken
  std::vector<std::uint64_t> hashes_;  // by code
};

// The learned text columns of one encoder, by position.
class LearnedIndex {
 public:
  // What `encoder` learned; the error names a decode map of k texts that
  // holds a code beyond them, where every map that encode learns holds 0 .. k-1.
  static std::expected<LearnedIndex, std::string> of(const Encoder& encoder);

  // Positions of the text columns, ascending, each once.
  const std::vector<ColumnIndex>& positions() const noexcept { return positions_; }
  // Column `position`, or null when it was not learned as text.
  const LearnedColumn* column(ColumnIndex position) const noexcept;
  // Of the columns at `position` and beyond, the first learned; none when none is.
  std::optional<ColumnIndex> first_learned_from(ColumnIndex position) const noexcept;

 private:
  std::vector<ColumnIndex> positions_;
  std::vector<LearnedColumn> columns_;  // by positions_
};

}  // namespace kodara
