// The maps that the pieces of a table teach, made once they are all read.
#include "lib/table_union.hpp"

#include <utility>

#include "lib/column_cells.hpp"
#include "lib/fit_columns.hpp"

namespace kodara {

std::unique_ptr<EncodingInfo> union_encoding_info(TableUnion& table) {
  for (const ColumnUnion& column : table.columns) {
    if (column.has_text() && !(column.head_numbers.empty() && column.tail_numbers.empty())) return nullptr;
  }
  auto info = std::make_unique<EncodingInfo>();
  for (std::uint64_t c = 0; c < table.columns.size(); ++c) {
    ColumnUnion& column = table.columns[c];
    if (!column.has_text()) continue;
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
