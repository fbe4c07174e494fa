// The learned texts of an encoder's text columns, and their tables of slots.
#include "lib/learned_index.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "lib/fault.hpp"

namespace kodara {
namespace {

constexpr std::size_t kFewestSlots = 16;

// The decode map's texts in code order, when it holds the codes 0 .. k-1
// once each: a map learned by encode views them already.
std::optional<std::shared_ptr<const CodedTexts>> texts_by_code(const CodeTextMap& map) {
  if (map.learned_texts()) return map.learned_texts();
  const std::size_t codes = map.size();
  // The codes are distinct keys, so k of them below k are 0 .. k-1.
  if (codes != 0 && map.largest_code() != Code{codes - 1}) return std::nullopt;
  std::vector<std::string_view> by_code(codes);
  std::size_t bytes = 0;
  map.for_each([&](Code code, std::string_view text) {
    by_code[code] = text;
    bytes += text.size();
  });
  auto texts = std::make_shared<CodedTexts>();
  texts->reserve(codes, bytes);
  for (std::string_view text : by_code) texts->push_back(text);
  return texts;
}

}  // namespace

LearnedColumn::LearnedColumn(std::shared_ptr<const CodedTexts> texts)
    : texts_(std::move(texts)), keys_(next_map_keys()) {
  const std::size_t count = texts_->size();
  if (count >= std::numeric_limits<std::uint32_t>::max()) {
    throw Fault("a learned column holds more texts than its slots can number: " + std::to_string(count));
  }
  const std::size_t slots = std::max(kFewestSlots, std::bit_ceil(2 * count));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  slots_.assign(slots, 0);
  hashes_.resize(count);
  const std::size_t mask = slots - 1;
  for (std::uint32_t code = 0; code < count; ++code) {
    const std::string_view text = (*texts_)[code];
    const std::uint64_t hash = text_hash(keys_, text);
    hashes_[code] = hash;
    std::size_t slot = static_cast<std::size_t>(hash >> shift_);
    while (slots_[slot] != 0 && !(hashes_[slots_[slot] - 1] == hash && (*texts_)[slots_[slot] - 1] == text)) {
      slot = (slot + 1) & mask;
    }
    slots_[slot] = code + 1;  // a text met again: the higher code takes its slot
  }
}

std::expected<LearnedIndex, std::string> LearnedIndex::of(const Encoder& encoder) {
  LearnedIndex index;
  const EncodingInfo* info = encoder.encoding_info.get();
  if (info == nullptr) return index;
  // Every decode map is checked, the unlisted columns' too: a state is read whole.
  for (const auto& [position, map] : info->decode_maps) {
    if (!texts_by_code(map)) {
      return std::unexpected("the decode map of column " + std::to_string(position) + " holds a code beyond its " +
                             std::to_string(map.size()) + " texts");
    }
  }
  index.positions_ = info->string_columns;
  std::ranges::sort(index.positions_);
  const auto repeated = std::ranges::unique(index.positions_);
  index.positions_.erase(repeated.begin(), repeated.end());
  index.columns_.reserve(index.positions_.size());
  for (const ColumnIndex position : index.positions_) {
    const auto map = info->decode_maps.find(position);
    index.columns_.emplace_back(map == info->decode_maps.end() ? std::make_shared<const CodedTexts>()
                                                               : *texts_by_code(map->second));
  }
  return index;
}

const LearnedColumn* LearnedIndex::column(ColumnIndex position) const noexcept {
  const auto at = std::ranges::lower_bound(positions_, position);
  if (at == positions_.end() || *at != position) return nullptr;
  return &columns_[static_cast<std::size_t>(at - positions_.begin())];
}

std::optional<ColumnIndex> LearnedIndex::first_learned_from(ColumnIndex position) const noexcept {
  const auto at = std::ranges::lower_bound(positions_, position);
  if (at == positions_.end()) return std::nullopt;
  return *at;
}

}  // namespace kodara
