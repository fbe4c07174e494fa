// The distinct texts of a column, found while it is read.
//
// Each distinct text becomes an entry, numbered in the order rows first hold
// it, and every row keeps its 4-byte entry instead of its text: a column of
// few distinct texts over many rows (cities, grades, carriers) then costs one
// probe of a map that stays in cache per row, and its fitting hashes and
// sorts the entries only.
//
//   TextEntryIndex index(limit);
//   std::optional<std::uint32_t> entry = index.entry_of(text, entries, [&] { entries.push_back(text); });
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/keyed_hash.hpp"

namespace kodara {

// a == b, inlined: a short text is compared as the words it hashed by,
// without a call to memcmp.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  constexpr std::size_t kWords = 16;
  if (a.size() != b.size()) return false;
  if (a.size() > kWords) return a == b;
  const auto [a0, a1] = short_text_words(reinterpret_cast<const unsigned char*>(a.data()), a.size());
  const auto [b0, b1] = short_text_words(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

class TextEntryIndex {
 public:
  explicit TextEntryIndex(std::uint32_t limit) : limit_(limit), keys_(next_map_keys()) { slots_.assign(kFirstSlots, 0); }

  // The entry of `entries` that holds `text`; a text not among them is added
  // by add(), which must append it to `entries`, and takes the next number.
  // Nothing, with nothing added, when that would make more than `limit`
  // entries. `entries` grows through this index only.
  template <class Add>
  [[gnu::always_inline]] std::optional<std::uint32_t> entry_of(std::string_view text, const TextColumn& entries,
                                                                Add&& add) {
    const std::uint64_t hash = text_hash(keys_, text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash >> shift_);
    for (std::uint32_t held; (held = slots_[slot]) != 0; slot = (slot + 1) & mask) {
      if (hashes_[held - 1] == hash && same_text(entries[held - 1], text)) [[likely]] return held - 1;
    }
    if (hashes_.size() == limit_) return std::nullopt;
    const auto entry = static_cast<std::uint32_t>(hashes_.size());
    add();
    hashes_.push_back(hash);
    slots_[slot] = entry + 1;
    if (hashes_.size() * 2 > slots_.size()) grow();
    return entry;
  }

 private:
  static constexpr std::size_t kFirstSlots = 64;

  // Twice the slots: the map stays at most half full, so probes stay short.
  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t entry = 0; entry < hashes_.size(); ++entry) {
      std::size_t slot = static_cast<std::size_t>(hashes_[entry] >> shift_);
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = entry + 1;
    }
  }

  std::uint32_t limit_;
  HashKeys keys_;
  unsigned shift_ = 64 - std::countr_zero(kFirstSlots);  // a slot is placed by the hash's high bits
  std::vector<std::uint32_t> slots_;                     // entry + 1, or 0 for a free slot
  std::vector<std::uint64_t> hashes_;                    // by entry
};

}  // namespace kodara
