// Reading Arrow-held pandas text columns from their buffers.
#include "python/arrow_columns.hpp"

#include <string_view>
#include <utility>

namespace kodara::py {
namespace {

// The result of calling `name` on `object` without arguments; nothing when it
// raises an ordinary error (the column is then read as before).
Result<PyRef> call_or_nothing(PyObject* object, const char* name) {
  PyRef result = PyRef::steal(PyObject_CallMethod(object, name, nullptr));
  if (!result) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
  }
  return result;
}

// The column as an Arrow C stream: pandas hands out its Arrow data as a pyarrow
// ChunkedArray (no copy), which exports itself as a stream capsule.
Result<OwnedArrowStream> arrow_stream(PyObject* series) {
  Result<PyRef> array = attribute_or_nothing(series, "array");
  if (!array) return failure(std::move(array.error()));
  if (!*array) return OwnedArrowStream();
  Result<PyRef> chunked = call_or_nothing(array->get(), "__arrow_array__");
  if (!chunked) return failure(std::move(chunked.error()));
  if (!*chunked) return OwnedArrowStream();
  Result<PyRef> capsule = call_or_nothing(chunked->get(), "__arrow_c_stream__");
  if (!capsule) return failure(std::move(capsule.error()));
  if (!*capsule || !PyCapsule_IsValid(capsule->get(), "arrow_array_stream")) return OwnedArrowStream();
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule->get(), "arrow_array_stream"));
  if (stream == nullptr || stream->release == nullptr) return OwnedArrowStream();
  return OwnedArrowStream::take(stream);
}

// Every array of the stream, in order; nothing when the stream fails.
std::optional<std::vector<OwnedArrowArray>> stream_arrays(OwnedArrowStream& stream) {
  std::vector<OwnedArrowArray> arrays;
  while (true) {
    ArrowArray raw{};
    if (stream.get()->get_next(stream.get(), &raw) != 0) return std::nullopt;
    if (raw.release == nullptr) return arrays;
    arrays.push_back(OwnedArrowArray::take(&raw));
  }
}

// Whether every array is well formed and every text in it is UTF-8, as Arrow
// text must be; an array that is not is left to pandas and pyarrow to answer for.
bool readable(const std::vector<OwnedArrowArray>& chunks, ArrowTextLayout layout, std::uint64_t rows) {
  std::uint64_t cells = 0;
  for (const OwnedArrowArray& chunk : chunks) {
    const ArrowTextCells texts(*chunk.get(), layout);
    if (!texts.well_formed()) return false;
    for (std::int64_t i = 0; i < texts.size(); ++i) {
      const std::optional<std::string_view> text = texts[i];
      if (text && !valid_utf8(*text)) return false;
    }
    cells += static_cast<std::uint64_t>(texts.size());
  }
  return cells == rows;
}

}  // namespace

Result<std::optional<ArrowTextColumn>> ArrowTextColumn::of(PyObject* series, PyObject* dtype, std::uint64_t rows) {
  constexpr std::nullopt_t kNotRead = std::nullopt;
  Result<PyRef> missing = attribute_or_nothing(dtype, "na_value");
  if (!missing) return failure(std::move(missing.error()));
  if (!*missing) return kNotRead;
  Result<OwnedArrowStream> stream = arrow_stream(series);
  if (!stream) return failure(std::move(stream.error()));
  if (!*stream) return kNotRead;
  ArrowSchema raw_schema{};
  if (stream->get()->get_schema(stream->get(), &raw_schema) != 0) return kNotRead;
  const OwnedArrowSchema schema = OwnedArrowSchema::take(&raw_schema);
  if (schema->format == nullptr) return kNotRead;
  const std::optional<ArrowTextLayout> layout = arrow_text_layout(schema->format);
  if (!layout) return kNotRead;
  std::optional<std::vector<OwnedArrowArray>> chunks = stream_arrays(*stream);
  if (!chunks || !readable(*chunks, *layout, rows)) return kNotRead;
  return ArrowTextColumn(*layout, std::move(*chunks), std::move(*missing));
}

Result<void> ArrowTextColumn::read(ColumnReader& reader) const {
  // pandas' NaN for a missing text (the str dtype's) reads as that number, and
  // below the column's first text as its str(), "nan", with no Python code run;
  // any other missing value (pd.NA) is read as the cell it is.
  PyObject* missing = missing_.get();
  const bool missing_is_float = PyFloat_CheckExact(missing);
  std::uint64_t row = 0;
  for (const OwnedArrowArray& chunk : chunks_) {
    const ArrowTextCells cells(*chunk.get(), layout_);
    for (std::int64_t i = 0; i < cells.size(); ++i, ++row) {
      if (signal_check_due(row)) {
        if (auto checked = check_signals(); !checked) return checked;
      }
      if (const std::optional<std::string_view> text = cells[i]) [[likely]] {
        reader.add_text(*text);
      } else if (missing_is_float) {
        if (reader.is_text()) {
          reader.add_text("nan");
        } else {
          reader.add_number(PyFloat_AS_DOUBLE(missing));
        }
      } else if (!reader.add_cell(missing)) {
        return failure(std::move(reader).interruption());
      }
    }
  }
  return {};
}

}  // namespace kodara::py
