// The distinct texts of a stream of texts, each copied once, found by one
// keyed-hash probe: a set that grows as pieces of a table are read, and is
// sorted only once, when its maps are made.
//
//   DistinctTexts texts;
//   texts.insert("Oslo");
//   texts.insert("Oslo");  // held already: texts.size() == 1
//
//   DistinctTexts::Batch batch(texts);  // many texts: their probes overlap
//   batch.insert("Lima");
//   std::uint32_t at;
//   batch.insert("Rome", &at);          // at: where "Rome" is, once flushed
//   batch.flush();                      // before the set is read
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/column_cells.hpp"
#include "lib/fault.hpp"
#include "lib/keyed_hash.hpp"
#include "lib/large_pages.hpp"

namespace kodara {

class DistinctTexts {
 public:
  DistinctTexts() : keys_(next_map_keys()) {}

  // Where the text is among the set's texts (see operator[]).
  std::uint32_t insert(std::string_view text) { return insert(text, hash_of(text)); }

  std::uint32_t insert(std::string_view text, std::uint64_t hash) {
    if (slots_.empty()) grow(0);
    const Slot wanted = slot_of(text, hash);
    std::size_t at = place_of(hash);
    for (; slots_[at].entry != 0; at = (at + 1) & mask_) {
      if (same(slots_[at], wanted, text)) [[likely]] return slots_[at].entry - 1;
    }
    expect(texts_.size() < kLimit, "DistinctTexts: more texts than a set can number");
    const auto entry = static_cast<std::uint32_t>(texts_.size());
    slots_[at] = wanted;
    slots_[at].entry = entry + 1;
    texts_.push_back(text);
    if (texts_.size() * 2 > slots_.size()) grow(0);
    return entry;
  }

  // Texts known to be distinct (another set's), appended without a probe: the
  // set's slots are made when it is next probed, so a set that is only read,
  // as one merged into another is, never makes them.
  void append_distinct(std::string_view text) {
    if (!slots_.empty()) {
      insert(text);
      return;
    }
    expect(texts_.size() < kLimit, "DistinctTexts: more texts than a set can number");
    texts_.push_back(text);
    unchecked_ = true;
  }

  // Room for `count` texts in all, made now: for a set about to take that many.
  void reserve(std::size_t count) {
    if (slots_.empty()) grow(count);
  }

  // Lets the slots go, texts kept: for a set that is only read from here on
  // (they are made again if it is probed).
  void drop_slots() noexcept {
    large_vector<Slot>().swap(slots_);
    shift_ = 64;
    mask_ = 0;
  }

  // The slots of texts appended unprobed (or let go), made now; a fault where
  // a text appended unprobed is there twice.
  void index() {
    if (slots_.empty() && !texts_.empty()) grow(0);
  }

  // A fault where a text appended unprobed is there twice; the slots are
  // made for it where it may be.
  void check_distinct() {
    if (unchecked_) index();
  }

  // Slots or not: texts appended unprobed are looked through one by one.
  bool contains(std::string_view text) const noexcept {
    if (slots_.empty()) {
      for (std::size_t at = 0; at < texts_.size(); ++at) {
        if (texts_[at] == text) return true;
      }
      return false;
    }
    const std::uint64_t hash = hash_of(text);
    const Slot wanted = slot_of(text, hash);
    for (std::size_t at = place_of(hash); slots_[at].entry != 0; at = (at + 1) & mask_) {
      if (same(slots_[at], wanted, text)) return true;
    }
    return false;
  }

  std::uint64_t hash_of(std::string_view text) const noexcept { return text_hash(keys_, text); }
  // Asks memory for the slot that a probe of a text of this hash reads first.
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + place_of(hash));
  }

  std::size_t size() const noexcept { return texts_.size(); }
  bool empty() const noexcept { return texts_.empty(); }
  // In the order they were first inserted.
  std::string_view operator[](std::size_t at) const noexcept { return texts_[at]; }

  // Texts inserted a few dozen at a time: each is copied into the batch (it
  // may lie in a cell that Python code frees once the reader goes on), and
  // the slots of the batch are asked of memory before the first is probed,
  // so that in a large set the probes' cache misses overlap. Where a text is
  // among the set's texts is written, on request, once it is flushed.
  class Batch {
   public:
    explicit Batch(DistinctTexts& set) noexcept : set_(set) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    [[gnu::always_inline]] void insert(std::string_view text, std::uint32_t* at = nullptr) {
      if (text.size() > kBatchBytes - used_ || count_ == kBatchTexts) [[unlikely]] {
        flush();
        if (text.size() > kBatchBytes) {
          const std::uint32_t entry = set_.insert(text);
          if (at != nullptr) *at = entry;
          return;
        }
      }
      std::memcpy(bytes_.data() + used_, text.data(), text.size());
      places_[count_] = Place{used_, static_cast<std::uint32_t>(text.size())};
      ats_[count_++] = at;
      used_ += static_cast<std::uint32_t>(text.size());
    }

    void flush() {
      std::array<std::uint64_t, kBatchTexts> hashes;
      for (std::size_t i = 0; i < count_; ++i) {
        hashes[i] = set_.hash_of(text(i));
        set_.prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < count_; ++i) {
        const std::uint32_t entry = set_.insert(text(i), hashes[i]);
        if (ats_[i] != nullptr) *ats_[i] = entry;
      }
      count_ = 0;
      used_ = 0;
    }

   private:
    static constexpr std::size_t kBatchTexts = 32;
    static constexpr std::uint32_t kBatchBytes = 2048;
    struct Place {
      std::uint32_t at;
      std::uint32_t size;
    };
    std::string_view text(std::size_t i) const noexcept { return {bytes_.data() + places_[i].at, places_[i].size}; }

    DistinctTexts& set_;
    std::array<char, kBatchBytes> bytes_;
    std::array<Place, kBatchTexts> places_;
    std::array<std::uint32_t*, kBatchTexts> ats_;
    std::size_t count_ = 0;
    std::uint32_t used_ = 0;
  };

 private:
  static constexpr std::size_t kLimit = 0xFFFF'FFFEu;
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kWordBytes = 16;

  // A text's place: its hash, the words of its first kWordBytes (which with
  // the length give back every byte of a text that short, so that probing
  // for it reads the slot alone) and entry + 1 (0: a free slot).
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint32_t length = 0;
    std::uint32_t entry = 0;
  };

  static Slot slot_of(std::string_view text, std::uint64_t hash) noexcept {
    const auto [first, second] = short_text_words(reinterpret_cast<const unsigned char*>(text.data()),
                                                  std::min(text.size(), kWordBytes));
    // A text of 4 GiB or more keeps its length's low bits: it is then compared whole.
    return Slot{hash, first, second, static_cast<std::uint32_t>(text.size()), 0};
  }

  bool same(const Slot& slot, const Slot& wanted, std::string_view text) const noexcept {
    const std::uint64_t differ = (slot.hash ^ wanted.hash) | (slot.first ^ wanted.first) |
                                 (slot.second ^ wanted.second) | (slot.length ^ wanted.length);
    if (differ != 0) return false;
    return text.size() <= kWordBytes || texts_[slot.entry - 1] == text;
  }

  std::size_t place_of(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }

  // Twice the slots (kFirstSlots at first, or enough for `room` texts and
  // those appended unprobed): the set stays at most half full, so probes stay
  // short.
  void grow(std::size_t room) {
    std::size_t size = slots_.empty() ? kFirstSlots : slots_.size() * 2;
    while (size < 2 * std::max(room, texts_.size())) size *= 2;
    large_vector<Slot> held(size);
    held.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    mask_ = slots_.size() - 1;
    if (held.empty()) {
      for (std::size_t entry = 0; entry < texts_.size(); ++entry) place_appended(entry);
      unchecked_ = false;
      return;
    }
    for (const Slot& slot : held) {
      if (slot.entry == 0) continue;
      std::size_t at = place_of(slot.hash);
      while (slots_[at].entry != 0) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  void place_appended(std::size_t entry) {
    const std::string_view text = texts_[entry];
    const std::uint64_t hash = hash_of(text);
    Slot wanted = slot_of(text, hash);
    std::size_t at = place_of(hash);
    for (; slots_[at].entry != 0; at = (at + 1) & mask_) {
      expect(!same(slots_[at], wanted, text), "DistinctTexts: a text appended as distinct is there twice");
    }
    wanted.entry = static_cast<std::uint32_t>(entry + 1);
    slots_[at] = wanted;
  }

  HashKeys keys_;
  unsigned shift_ = 64;
  std::size_t mask_ = 0;
  large_vector<Slot> slots_;  // empty until the first text: most sets of a wide table stay empty
  TextColumn texts_;
  bool unchecked_ = false;  // texts were appended unprobed since the slots were last made
};

}  // namespace kodara
