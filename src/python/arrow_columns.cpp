// Reading Arrow-held pandas text columns from their buffers.
#include "python/arrow_columns.hpp"

#include "lib/fault.hpp"
#include "lib/utf8.hpp"

#include <limits>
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

// Whether a text array is well formed and every text in it is UTF-8, as Arrow
// text must be; an array that is not is left to pandas and pyarrow to answer for.
bool readable_texts(const ArrowArray& array, ArrowTextLayout layout) {
  const ArrowTextCells texts(array, layout);
  if (!texts.well_formed()) return false;
  if (const std::optional<std::string_view> span = texts.span(); span && valid_utf8(*span)) {
    // The bytes are UTF-8 as a whole: each text is, where it starts and ends
    // between characters (a continuation byte is never a character's first).
    auto between_characters = [&](const char* at) {
      return at == span->data() + span->size() || (static_cast<unsigned char>(*at) & 0xC0) != 0x80;
    };
    bool every_text = true;
    for (std::int64_t i = 0; i < texts.size() && every_text; ++i) {
      const std::optional<std::string_view> text = texts[i];
      every_text = !text || text->empty() ||
                   (between_characters(text->data()) && between_characters(text->data() + text->size()));
    }
    if (every_text) return true;
  }
  for (std::int64_t i = 0; i < texts.size(); ++i) {
    const std::optional<std::string_view> text = texts[i];
    if (text && !valid_utf8(*text)) return false;
  }
  return true;
}

bool has_null(const ArrowArray& array) noexcept {
  if (array.null_count == 0 || array.buffers[0] == nullptr) return false;
  for (std::int64_t i = 0; i < array.length; ++i) {
    if (arrow_cell_is_null(array, array.offset + i)) return true;
  }
  return false;
}

// Whether two dictionaries are the same array: chunks of one column often
// share theirs, which is then read once.
bool same_array(const ArrowArray* a, const ArrowArray* b) noexcept {
  if (a == nullptr || b == nullptr) return false;
  if (a->length != b->length || a->offset != b->offset || a->n_buffers != b->n_buffers) return false;
  for (std::int64_t i = 0; i < a->n_buffers; ++i) {
    if (a->buffers[i] != b->buffers[i]) return false;
  }
  return true;
}

// Whether every array is readable, and together they hold `rows` cells (and
// their dictionaries fewer texts than a column's entries can number).
bool readable(const std::vector<OwnedArrowArray>& chunks, ArrowTextLayout layout,
              std::optional<ArrowIndexType> index_type, std::uint64_t rows) {
  constexpr auto kMaxEntries = static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max() - 2);
  std::uint64_t cells = 0;
  std::uint64_t entries = 0;
  const ArrowArray* previous_dictionary = nullptr;
  for (const OwnedArrowArray& chunk : chunks) {
    if (index_type) {
      const ArrowArray* dictionary = chunk->dictionary;
      if (dictionary == nullptr) return false;
      if (!same_array(dictionary, previous_dictionary)) {
        // A null inside a dictionary is a cell whose value pandas does not
        // count as missing; such columns are left to pandas to give their cells.
        if (!readable_texts(*dictionary, layout) || has_null(*dictionary)) return false;
        entries += static_cast<std::uint64_t>(dictionary->length);
        if (entries > kMaxEntries) return false;
      }
      if (!ArrowIndexCells(*chunk.get(), *index_type).well_formed(dictionary->length)) return false;
      previous_dictionary = dictionary;
    } else if (!readable_texts(*chunk.get(), layout)) {
      return false;
    }
    cells += static_cast<std::uint64_t>(chunk->length);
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
  std::optional<ArrowTextLayout> layout = arrow_text_layout(schema->format);
  std::optional<ArrowIndexType> index_type;
  if (!layout) {
    index_type = arrow_index_type(schema->format);
    const ArrowSchema* values = schema->dictionary;
    if (!index_type || values == nullptr || values->format == nullptr) return kNotRead;
    layout = arrow_text_layout(values->format);
    if (!layout) return kNotRead;
  }
  std::optional<std::vector<OwnedArrowArray>> chunks = stream_arrays(*stream);
  if (!chunks || !readable(*chunks, *layout, index_type, rows)) return kNotRead;
  return ArrowTextColumn(*layout, index_type, std::move(*chunks), std::move(*missing));
}

Result<void> ArrowTextColumn::read(ColumnReader& reader) const {
  return index_type_ ? read_entries(reader) : read_texts(reader);
}

// pandas' NaN for a missing text (the str dtype's) reads as that number, and
// below the column's first text as its str(), "nan", with no Python code run;
// any other missing value (pd.NA) is read as the cell it is.
bool ArrowTextColumn::add_missing(ColumnReader& reader, std::optional<std::uint32_t> nan_entry) const {
  PyObject* missing = missing_.get();
  if (!PyFloat_CheckExact(missing)) return reader.add_cell(missing);
  if (!reader.is_text()) {
    reader.add_number(PyFloat_AS_DOUBLE(missing));
  } else if (nan_entry) {
    reader.add_entry(*nan_entry);
  } else {
    reader.add_text("nan");
  }
  return true;
}

Result<void> ArrowTextColumn::read_texts(ColumnReader& reader) const {
  std::uint64_t row = 0;
  for (const OwnedArrowArray& chunk : chunks_) {
    const ArrowTextCells cells(*chunk.get(), layout_);
    for (std::int64_t i = 0; i < cells.size(); ++i, ++row) {
      if (signal_check_due(row)) {
        if (auto checked = check_signals(); !checked) return checked;
      }
      if (const std::optional<std::string_view> text = cells[i]) [[likely]] {
        reader.add_borrowed_text(*text);  // the chunks live until the column is fitted
      } else if (!add_missing(reader, std::nullopt)) {
        return failure(std::move(reader).interruption());
      }
    }
  }
  return {};
}

Result<void> ArrowTextColumn::read_entries(ColumnReader& reader) const {
  // Every chunk's dictionary becomes entries once; a dictionary shared with the
  // chunk before is not repeated.
  TextColumn entries;
  std::vector<std::size_t> first;  // per chunk, the entry of its dictionary's first text
  const ArrowArray* previous = nullptr;
  for (const OwnedArrowArray& chunk : chunks_) {
    const ArrowArray* dictionary = chunk->dictionary;
    if (same_array(dictionary, previous)) {
      first.push_back(first.back());
      continue;
    }
    first.push_back(entries.size());
    const ArrowTextCells texts(*dictionary, layout_);
    for (std::int64_t i = 0; i < texts.size(); ++i) entries.push_back_borrowed(texts[i].value_or(std::string_view("", 0)));
    previous = dictionary;
  }
  expect(entries.size() < std::numeric_limits<std::uint32_t>::max() - 1,
         "ArrowTextColumn: more dictionary texts than entries can number");
  const auto nan_entry = static_cast<std::uint32_t>(entries.size());
  entries.push_back("nan");
  reader.keep_as_entries(std::move(entries));
  std::uint64_t row = 0;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    const ArrowIndexCells indices(*chunks_[c].get(), *index_type_);
    for (std::int64_t i = 0; i < indices.size(); ++i, ++row) {
      if (signal_check_due(row)) {
        if (auto checked = check_signals(); !checked) return checked;
      }
      if (const std::optional<std::int64_t> index = indices[i]) [[likely]] {
        reader.add_entry(static_cast<std::uint32_t>(first[c] + static_cast<std::uint64_t>(*index)));
      } else if (!add_missing(reader, nan_entry)) {
        return failure(std::move(reader).interruption());
      }
    }
  }
  return {};
}

}  // namespace kodara::py
