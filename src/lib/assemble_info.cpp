// Gathering what the fitting pass learned into one EncodingInfo.
#include "lib/assemble_info.hpp"

namespace kodara {

std::unique_ptr<EncodingInfo> assemble_encoding_info(const ColumnCells& cells, std::vector<ColumnFit> fits) {
  auto info = std::make_unique<EncodingInfo>();
  info->encode_maps.reserve(cells.cols);
  info->decode_maps.reserve(cells.cols);
  // `fits` was passed by value, so its maps are moved out rather than copied. If two fits name the
  // same column, the later one replaces the earlier.
  for (ColumnFit& fit : fits) {
    info->encode_maps.insert_or_assign(fit.column, std::move(fit.encode_map));
    info->decode_maps.insert_or_assign(fit.column, std::move(fit.decode_map));
  }
  // Reads `is_text` rather than `fits`; counting upwards leaves the list sorted.
  for (std::uint64_t c = 0; c < cells.cols; ++c) {
    if (cells.is_text[c]) info->string_columns.push_back(c);
  }
  return info;
}

}  // namespace kodara
