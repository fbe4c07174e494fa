// The maps that the pieces of a table teach, made once they are all read.
#include "lib/table_union.hpp"

#include <utility>

#include "lib/column_cells.hpp"
#include "lib/fault.hpp"
#include "lib/fit_columns.hpp"

namespace kodara {
namespace {

void insert_all(DistinctTexts& into, const DistinctTexts& texts) {
  if (texts.empty()) return;
  if (into.empty()) into.reserve(texts.size());
  DistinctTexts::Batch batch(into);
  for (std::size_t at = 0; at < texts.size(); ++at) batch.insert(texts[at]);
  batch.flush();
}

void add_all(DistinctNumbers& into, DistinctNumbers& numbers) {
  for (std::size_t type = 0; type < DistinctNumbers::kTypes; ++type) {
    const auto of_type = static_cast<NumberColumn::Type>(type);
    into.add_values(of_type, numbers.values(of_type));
  }
}

// Column `next` of the rows after `into`'s `rows` rows. Below a first text,
// numbers are written by str(): the texts that `next` wrote so above its own
// first text, and the numbers it keeps as values, go below `into`'s.
void merge_column(ColumnUnion& into, std::uint64_t rows, ColumnUnion& next) {
  if (into.has_text()) {
    insert_all(into.tail, next.head_str);
    insert_all(into.tail, next.tail);
    add_all(into.tail_numbers, next.head_numbers);
    add_all(into.tail_numbers, next.tail_numbers);
    return;
  }
  insert_all(into.head_positional, next.head_positional);
  insert_all(into.head_str, next.head_str);
  add_all(into.head_numbers, next.head_numbers);
  if (!next.has_text()) return;
  into.first = rows + *next.first;
  insert_all(into.tail, next.tail);
  add_all(into.tail_numbers, next.tail_numbers);
}

}  // namespace

void merge_union(TableUnion& into, TableUnion& next) {
  expect(into.columns.size() == next.columns.size(), "merge_union: tables of one width");
  for (std::size_t c = 0; c < into.columns.size(); ++c) merge_column(into.columns[c], into.rows, next.columns[c]);
  into.rows += next.rows;
}

std::unique_ptr<EncodingInfo> union_encoding_info(TableUnion& table) {
  for (const ColumnUnion& column : table.columns) {
    if (column.has_text() && !(column.head_numbers.empty() && column.tail_numbers.empty())) return nullptr;
  }
  auto info = std::make_unique<EncodingInfo>();
  for (std::uint64_t c = 0; c < table.columns.size(); ++c) {
    ColumnUnion& column = table.columns[c];
    if (!column.has_text()) continue;
    // Texts read back unprobed are checked distinct here, and probed below.
    column.tail.check_distinct();
    column.head_positional.check_distinct();
    if (!column.head_positional.empty()) column.tail.index();
    // The texts above the first text are those of the numbers there; the same
    // text may stand below it too, and is then fitted once.
    TextColumn texts;
    texts.reserve(column.tail.size() + column.head_positional.size());
    for (std::size_t at = 0; at < column.tail.size(); ++at) texts.push_back(column.tail[at]);
    for (std::size_t at = 0; at < column.head_positional.size(); ++at) {
      if (!column.tail.contains(column.head_positional[at])) texts.push_back(column.head_positional[at]);
    }
    ColumnFit fit = fit_column(texts);
    info->string_columns.push_back(c);
    info->encode_maps.insert_or_assign(c, std::move(fit.encode_map));
    info->decode_maps.insert_or_assign(c, std::move(fit.decode_map));
  }
  return info;
}

}  // namespace kodara
