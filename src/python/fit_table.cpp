// Fitting the cells read from a table and assembling what was learned.
#include "python/fit_table.hpp"

#include "lib/fit_columns.hpp"

namespace kodara::py {

std::unique_ptr<EncodingInfo> fit_table(const ColumnCells& cells, Grid& grid) {
  auto info = std::make_unique<EncodingInfo>();
  info->encode_maps.reserve(cells.cols);
  info->decode_maps.reserve(cells.cols);
  for (ColumnFit& fit : fit_columns(cells, grid)) {
    info->encode_maps.insert_or_assign(fit.column, std::move(fit.encode_map));
    info->decode_maps.insert_or_assign(fit.column, std::move(fit.decode_map));
  }
  for (std::uint64_t c = 0; c < cells.cols; ++c) {
    if (cells.is_text[c]) info->string_columns.push_back(c);
  }
  return info;
}

}  // namespace kodara::py
