// The distinct texts of a column, found while it is read.
//
// Each distinct text becomes an entry, numbered in the order rows first hold
// it, and every row keeps its 4-byte entry instead of its text: a column of
// few distinct texts over many rows (cities, grades, carriers) then costs one
// probe of a map that stays in cache per row, and its fitting hashes and
// sorts the entries only.
//
//   TextEntryIndex index(limit);
//   std::uint32_t entry = index.find(text, entries);
//   if (entry == TextEntryIndex::kAbsent && (entry = index.add_absent()) != TextEntryIndex::kAbsent) {
//     entries.push_back(text);
//   }
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/keyed_hash.hpp"

namespace kodara {

// a == b, inlined: a short text is compared as the words it hashes by,
// without a call to memcmp.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
  constexpr std::size_t kWords = 16;
  if (a.size() != b.size()) return false;
  if (a.size() > kWords) return a == b;
  const auto [a0, a1] = short_text_words(reinterpret_cast<const unsigned char*>(a.data()), a.size());
  const auto [b0, b1] = short_text_words(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// A map from texts to the entries that hold them, numbered as they are
// added. Each slot keeps what a probe compares: the text's hash and length,
// and for a text of at most 16 bytes its two words (short_text_words), which
// with the length give back every byte. A probe of a short text (most cells
// of real columns) then reads one slot and never the entries themselves. A
// text of up to 32 bytes (times, dates, names) keeps the words of its last 16
// bytes beside, in a table of their own so that the slots of short texts
// stay small; only longer texts are compared with the entries.
class TextEntryIndex {
 private:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kWordBytes = 16;

  // A text's place in the map: its hash, its length (entries hold at most
  // 4 GiB of text, see TextColumn; a longer one is compared whole), and the
  // words of its first kWordBytes (else 0); entry + 1, or 0 for a free slot.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint32_t length = 0;
    std::uint32_t entry = 0;
  };
  // The words of the last kWordBytes of a text of up to twice as many (else 0).
  struct Tail {
    std::uint64_t third = 0;
    std::uint64_t fourth = 0;
  };

 public:
  explicit TextEntryIndex(std::uint32_t limit)
      : limit_(limit), keys_(next_map_keys()), slots_(kFirstSlots), tails_(kFirstSlots) {}

  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // What a probe reads, copied out of the index: a reading loop that holds
  // its own copy need not read it again after each row's store, which the
  // index's own members could be taken to change. Valid until the next
  // add_absent().
  class Probe {
   public:
    Probe() noexcept = default;  // to be assigned an index's probe() before any find()

    // The entry of `entries` that holds `text`, or kAbsent.
    [[gnu::always_inline]] std::uint32_t find(std::string_view text, const TextColumn& entries) const {
      return find_slot(text, entries).entry;
    }

   private:
    friend class TextEntryIndex;
    struct Found {
      std::uint32_t entry;  // kAbsent when not found
      std::size_t at;       // the slot it is in, or the free slot where it would go
      Slot slot;            // what the text's slot would hold
      Tail tail;
    };

    Probe(const TextEntryIndex& index) noexcept
        : keys_(index.keys_), shift_(index.shift_), mask_(index.mask_), slots_(index.slots_.data()),
          tails_(index.tails_.data()) {}

    [[gnu::always_inline]] Found find_slot(std::string_view text, const TextColumn& entries) const {
      const std::size_t length = text.size();
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      if (length <= kWordBytes) [[likely]] {
        const auto [first, second] = short_text_words(bytes, length);
        return find_slot(Slot{short_text_hash(keys_, first, second, length), first, second,
                              static_cast<std::uint32_t>(length), 0},
                         Tail{}, [](const Slot&, const Tail&) { return true; });
      }
      if (length <= 2 * kWordBytes) {
        const auto [first, second] = short_text_words(bytes, kWordBytes);
        const auto [third, fourth] = short_text_words(bytes + length - kWordBytes, kWordBytes);
        const Tail tail{third, fourth};
        auto same_tail = [&tail](const Slot&, const Tail& held) {
          return ((held.third ^ tail.third) | (held.fourth ^ tail.fourth)) == 0;
        };
        return find_slot(Slot{mid_text_hash(keys_, first, second, third, fourth, length), first, second,
                              static_cast<std::uint32_t>(length), 0},
                         tail, same_tail);
      }
      return find_slot(Slot{text_hash(keys_, text), 0, 0, static_cast<std::uint32_t>(length), 0}, Tail{},
                       [&](const Slot& slot, const Tail&) { return entries[slot.entry - 1] == text; });
    }

    // `same_rest` tells a text longer than kWordBytes from a slot's entry whose
    // hash, length and first words agree with it, by the slot's tail or its entry.
    template <class SameRest>
    [[gnu::always_inline]] Found find_slot(const Slot& text, const Tail& tail, SameRest same_rest) const {
      std::size_t at = static_cast<std::size_t>(text.hash >> shift_);
      for (; slots_[at].entry != 0; at = (at + 1) & mask_) {
        const Slot& slot = slots_[at];
        const std::uint64_t differ = (slot.hash ^ text.hash) | (slot.length ^ text.length) |
                                     (slot.first ^ text.first) | (slot.second ^ text.second);
        if (differ == 0 && (text.length <= kWordBytes || same_rest(slot, tails_[at]))) [[likely]] {
          return {slot.entry - 1, at, text, tail};
        }
      }
      return {kAbsent, at, text, tail};
    }

    HashKeys keys_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    const Slot* slots_ = nullptr;
    const Tail* tails_ = nullptr;
  };

  Probe probe() const noexcept { return Probe(*this); }

  // The entry of `entries` that holds `text`, or kAbsent, after which
  // add_absent() may number that text. `entries` grows through this index only.
  [[gnu::always_inline]] std::uint32_t find(std::string_view text, const TextColumn& entries) {
    const Probe::Found found = probe().find_slot(text, entries);
    if (found.entry == kAbsent) {
      absent_ = found.slot;
      absent_tail_ = found.tail;
      absent_at_ = found.at;
    }
    return found.entry;
  }

  // The next entry for the text that find() last did not find, which the
  // caller appends to `entries`; kAbsent, with nothing added, when that would
  // make more than `limit` entries.
  std::uint32_t add_absent() {
    if (size_ == limit_) return kAbsent;
    const std::uint32_t entry = size_++;
    absent_.entry = entry + 1;
    slots_[absent_at_] = absent_;
    tails_[absent_at_] = absent_tail_;
    if (std::size_t{size_} * 4 > slots_.size()) grow();
    return entry;
  }

 private:
  // Twice the slots: the map stays at most a quarter full. At half full a
  // column of thousands of distinct texts took a second probe, and with it a
  // mispredicted branch, for about a third of its cells; the larger map still
  // stays within the core's own cache up to several thousand texts.
  void grow() {
    std::vector<Slot> held(slots_.size() * 2);
    std::vector<Tail> held_tails(tails_.size() * 2);
    held.swap(slots_);
    held_tails.swap(tails_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    mask_ = slots_.size() - 1;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const Slot& slot = held[i];
      if (slot.entry == 0) continue;
      std::size_t at = static_cast<std::size_t>(slot.hash >> shift_);
      while (slots_[at].entry != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
      tails_[at] = held_tails[i];
    }
  }

  std::uint32_t limit_;
  std::uint32_t size_ = 0;
  HashKeys keys_;
  unsigned shift_ = 64 - std::countr_zero(kFirstSlots);  // a slot is placed by the hash's high bits
  std::size_t mask_ = kFirstSlots - 1;
  std::vector<Slot> slots_;
  std::vector<Tail> tails_;  // beside slots_, slot for slot
  Slot absent_;  // what find() last did not find, and where it would go
  Tail absent_tail_;
  std::size_t absent_at_ = 0;
};

}  // namespace kodara
