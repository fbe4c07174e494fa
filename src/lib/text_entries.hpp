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

// A map from texts to the entries that hold them, numbered as they are
// added. Each slot keeps what a probe compares: the text's hash and length,
// and for a text of at most 16 bytes its two words (short_text_words), which
// with the length give back every byte. A probe of a short text (most cells
// of real columns) then reads one slot and never the entries themselves.
class TextEntryIndex {
 public:
  explicit TextEntryIndex(std::uint32_t limit) : limit_(limit), keys_(next_map_keys()), slots_(kFirstSlots) {}

  // The entry of `entries` that holds `text`; a text not among them is added
  // by add(), which must append it to `entries`, and takes the next number.
  // Nothing, with nothing added, when that would make more than `limit`
  // entries. `entries` grows through this index only.
  template <class Add>
  [[gnu::always_inline]] std::optional<std::uint32_t> entry_of(std::string_view text, const TextColumn& entries,
                                                                Add&& add) {
    const std::size_t length = text.size();
    if (length <= kWordBytes) [[likely]] {
      const auto [first, second] = short_text_words(reinterpret_cast<const unsigned char*>(text.data()), length);
      const std::uint64_t hash = short_text_hash(keys_, first, second, length);
      return find_or_add(hash, length, first, second, add, [](const Slot&) { return true; });
    }
    const std::uint64_t hash = text_hash(keys_, text);
    return find_or_add(hash, length, 0, 0, add, [&](const Slot& slot) { return entries[slot.entry - 1] == text; });
  }

 private:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kWordBytes = 16;

  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t first = 0;   // a text of at most kWordBytes: its words; else 0
    std::uint64_t second = 0;
    std::uint32_t length = 0;  // entries hold at most 4 GiB of text: see TextColumn
    std::uint32_t entry = 0;   // entry + 1, or 0 for a free slot
  };

  // `same_long` tells a text longer than kWordBytes from a slot's entry whose
  // hash, length and (zero) words agree with it.
  template <class Add, class SameLong>
  [[gnu::always_inline]] std::optional<std::uint32_t> find_or_add(std::uint64_t hash, std::size_t length,
                                                                   std::uint64_t first, std::uint64_t second,
                                                                   Add& add, SameLong same_long) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(hash >> shift_);
    for (; slots_[at].entry != 0; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      const std::uint64_t differ = (slot.hash ^ hash) | (slot.length ^ static_cast<std::uint32_t>(length)) |
                                   (slot.first ^ first) | (slot.second ^ second);
      if (differ == 0 && (length <= kWordBytes || same_long(slot))) [[likely]] return slot.entry - 1;
    }
    if (size_ == limit_) return std::nullopt;
    const std::uint32_t entry = size_++;
    add();
    slots_[at] = Slot{hash, first, second, static_cast<std::uint32_t>(length), entry + 1};
    if (std::size_t{size_} * 2 > slots_.size()) grow();
    return entry;
  }

  // Twice the slots: the map stays at most half full, so probes stay short.
  void grow() {
    std::vector<Slot> held(slots_.size() * 2);
    held.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : held) {
      if (slot.entry == 0) continue;
      std::size_t at = static_cast<std::size_t>(slot.hash >> shift_);
      while (slots_[at].entry != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::uint32_t limit_;
  std::uint32_t size_ = 0;
  HashKeys keys_;
  unsigned shift_ = 64 - std::countr_zero(kFirstSlots);  // a slot is placed by the hash's high bits
  std::vector<Slot> slots_;
};

}  // namespace kodara
