// Reading Arrow-held pandas text columns from their buffers.
#include "python/arrow_columns.hpp"

#include "lib/fault.hpp"
#include "lib/run_together.hpp"
#include "lib/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace kodara::py {
namespace {

constexpr std::nullopt_t kNotRead = std::nullopt;
constexpr bool kReadInOrder = true;
// A missing text's str(), a literal: held where it is for as long as the reading.
constexpr std::string_view kNanText = "nan";

// The result of calling `name` on `object` without arguments; nothing when it
// raises an ordinary error (the column is then read as before).
Result<PyRef> call_or_nothing(PyObject* object, const char* name) {
  PyRef result = PyRef::steal(PyObject_CallMethod(object, name, nullptr));
  if (!result) {
    KODARA_PASS_ON(ignore_pending_error());
  }
  return result;
}


// pyarrow's classes whose objects are trusted for what they say of memory:
// their attributes are pyarrow's own, which Python code cannot replace.
struct PyarrowTypes {
  PyRef chunked_array;
  PyRef buffer;
};

Result<std::optional<PyarrowTypes>> pyarrow_types() {
  Result<PyRef> pyarrow = loaded_module("pyarrow");
  KODARA_PASS_ON(pyarrow);
  if (!*pyarrow) return std::nullopt;
  Result<PyRef> chunked_array = attribute_or_nothing(pyarrow->get(), "ChunkedArray");
  KODARA_PASS_ON(chunked_array);
  Result<PyRef> buffer = attribute_or_nothing(pyarrow->get(), "Buffer");
  KODARA_PASS_ON(buffer);
  if (!*chunked_array || !*buffer) return std::nullopt;
  return PyarrowTypes{std::move(*chunked_array), std::move(*buffer)};
}

// The column's data as a pyarrow ChunkedArray: pandas hands it out without a copy.
Result<PyRef> chunked_array(PyObject* series, const PyarrowTypes& types) {
  Result<PyRef> array = attribute_or_nothing(series, "array");
  if (!array || !*array) return array;
  Result<PyRef> chunked = call_or_nothing(array->get(), "__arrow_array__");
  if (!chunked || !*chunked) return chunked;
  if (Py_TYPE(chunked->get()) != reinterpret_cast<PyTypeObject*>(types.chunked_array.get())) return PyRef();
  return chunked;
}

// A Python int as a signed 64-bit number; nothing when it is none.
std::optional<std::int64_t> int64_of(PyObject* object) {
  if (object == nullptr || !PyLong_CheckExact(object)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// The bytes held by buffer `buffer`, a pyarrow Buffer that lies at `address`.
Result<std::optional<std::int64_t>> buffer_size(PyObject* buffer, const void* address, const PyarrowTypes& types) {
  if (Py_TYPE(buffer) != reinterpret_cast<PyTypeObject*>(types.buffer.get())) return std::nullopt;
  Result<PyRef> at = attribute_or_nothing(buffer, "address");
  KODARA_PASS_ON(at);
  Result<PyRef> size = attribute_or_nothing(buffer, "size");
  KODARA_PASS_ON(size);
  const std::optional<std::int64_t> where = int64_of(at->get());
  const std::optional<std::int64_t> bytes = int64_of(size->get());
  if (!where || !bytes || *bytes < 0 || static_cast<std::uintptr_t>(*where) != reinterpret_cast<std::uintptr_t>(address)) {
    return std::nullopt;
  }
  return bytes;
}

// The bytes that each buffer of `array`, as exported from the pyarrow array
// `source`, holds: each buffer it has is the one of source.buffers() at the
// same place. A view array's last buffer, the sizes of its variadic buffers,
// is the exporter's own; its size is left at 0, as it is never read.
Result<std::optional<ArrowBufferSizes>> buffer_sizes(PyObject* source, const ArrowArray& array, bool views,
                                                     const PyarrowTypes& types) {
  Result<PyRef> buffers = call_or_nothing(source, "buffers");
  KODARA_PASS_ON(buffers);
  if (!*buffers || !PyList_CheckExact(buffers->get()) || array.n_buffers < 0 || array.buffers == nullptr) {
    return std::nullopt;
  }
  const std::int64_t described = views ? array.n_buffers - 1 : array.n_buffers;
  if (PyList_GET_SIZE(buffers->get()) != described) return std::nullopt;
  ArrowBufferSizes sizes(static_cast<std::size_t>(array.n_buffers), 0);
  for (std::int64_t i = 0; i < described; ++i) {
    if (array.buffers[i] == nullptr) continue;
    // A strong reference: the attribute lookups below may run Python code.
    PyRef buffer = PyRef::borrow(PyList_GET_ITEM(buffers->get(), i));
    Result<std::optional<std::int64_t>> size = buffer_size(buffer.get(), array.buffers[i], types);
    KODARA_PASS_ON(size);
    if (!*size) return std::nullopt;
    sizes[static_cast<std::size_t>(i)] = **size;
  }
  return sizes;
}

// The struct behind a capsule that pyarrow made, taken over; released when it is not.
template <class Struct>
ArrowOwned<Struct> take_capsule(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) return {};
  auto* raw = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (raw == nullptr || raw->release == nullptr) return {};
  return ArrowOwned<Struct>::take(raw);
}

// What the chunks of a column are: their text layout, or their indices' type
// and their dictionaries' text layout.
struct ChunkFormat {
  ArrowTextLayout layout;
  std::optional<ArrowIndexType> index_type;

  static std::optional<ChunkFormat> of(const ArrowSchema& schema) {
    if (schema.format == nullptr) return std::nullopt;
    if (const std::optional<ArrowTextLayout> layout = arrow_text_layout(schema.format)) {
      return ChunkFormat{*layout, std::nullopt};
    }
    const std::optional<ArrowIndexType> index_type = arrow_index_type(schema.format);
    const ArrowSchema* values = schema.dictionary;
    if (!index_type || values == nullptr || values->format == nullptr) return std::nullopt;
    const std::optional<ArrowTextLayout> layout = arrow_text_layout(values->format);
    if (!layout) return std::nullopt;
    return ChunkFormat{*layout, index_type};
  }
  bool operator==(const ChunkFormat&) const = default;
};

struct ExportedChunks {
  ChunkFormat format;
  std::vector<ArrowChunk> chunks;
};

// One chunk exported through the C data interface, with its buffers' sizes;
// nothing when it is not text or its buffers are not pyarrow's.
Result<std::optional<std::pair<ChunkFormat, ArrowChunk>>> exported_chunk(PyObject* chunk, const PyarrowTypes& types) {
  Result<PyRef> capsules = call_or_nothing(chunk, "__arrow_c_array__");
  KODARA_PASS_ON(capsules);
  if (!*capsules || !PyTuple_CheckExact(capsules->get()) || PyTuple_GET_SIZE(capsules->get()) != 2) {
    return std::nullopt;
  }
  const OwnedArrowSchema schema = take_capsule<ArrowSchema>(PyTuple_GET_ITEM(capsules->get(), 0), "arrow_schema");
  OwnedArrowArray array = take_capsule<ArrowArray>(PyTuple_GET_ITEM(capsules->get(), 1), "arrow_array");
  if (!schema || !array) return std::nullopt;
  const std::optional<ChunkFormat> format = ChunkFormat::of(*schema.get());
  if (!format) return std::nullopt;
  const bool views = format->layout == ArrowTextLayout::Utf8View;
  Result<std::optional<ArrowBufferSizes>> sizes = buffer_sizes(chunk, *array.get(), views && !format->index_type, types);
  KODARA_PASS_ON(sizes);
  if (!*sizes) return std::nullopt;
  ArrowBufferSizes dictionary_sizes;
  if (format->index_type) {
    if (array->dictionary == nullptr) return std::nullopt;
    Result<PyRef> dictionary = attribute_or_nothing(chunk, "dictionary");
    KODARA_PASS_ON(dictionary);
    if (!*dictionary) return std::nullopt;
    Result<std::optional<ArrowBufferSizes>> own = buffer_sizes(dictionary->get(), *array->dictionary, views, types);
    KODARA_PASS_ON(own);
    if (!*own) return std::nullopt;
    dictionary_sizes = std::move(**own);
  }
  return std::pair{*format, ArrowChunk{std::move(array), std::move(**sizes), std::move(dictionary_sizes), std::nullopt}};
}

// Every chunk of `chunked`, exported, when all are text of one format.
Result<std::optional<ExportedChunks>> exported_chunks(PyObject* chunked, const PyarrowTypes& types) {
  Result<PyRef> list = attribute_or_nothing(chunked, "chunks");
  KODARA_PASS_ON(list);
  if (!*list || !PyList_CheckExact(list->get())) return std::nullopt;
  std::optional<ChunkFormat> format;
  std::vector<ArrowChunk> chunks;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list->get()); ++i) {
    PyRef chunk = PyRef::borrow(PyList_GET_ITEM(list->get(), i));
    Result<std::optional<std::pair<ChunkFormat, ArrowChunk>>> exported = exported_chunk(chunk.get(), types);
    KODARA_PASS_ON(exported);
    if (!*exported || (format && !(*format == (*exported)->first))) return std::nullopt;
    format = (*exported)->first;
    chunks.push_back(std::move((*exported)->second));
  }
  if (!format) {
    // No chunk: nothing to read, whatever the type.
    return ExportedChunks{ChunkFormat{ArrowTextLayout::Utf8, std::nullopt}, {}};
  }
  return ExportedChunks{*format, std::move(chunks)};
}

// Whether the cell is a text that is UTF-8, as Arrow text must be. A text
// outside its buffers is the column's ValueError.
Result<bool> utf8_text(const ArrowTextCell& cell, std::uint64_t column) {
  if (!cell) return failure(column_error(column, describe(cell.error())));
  return !*cell || valid_utf8(**cell);
}

// Whether the bytes are ASCII and, unless `read_in_order`, the offsets ascend:
// the whole of both buffers, read before any cell. A column's buffers are tens
// of megabytes where its rows are millions, so they are read in stretches
// shared by the pool, the calling thread among them. Cells that are read in
// order, each starting where the one before it ended, are checked to ascend
// as they are read, within the span checked here (see ArrowTextCells): the
// offsets need no pass of their own.
bool ascii_in_ascending_offsets(const ArrowTextCells& texts, std::string_view span, bool read_in_order) {
  constexpr std::size_t kStretchBytes = std::size_t{1} << 22;
  constexpr std::int64_t kStretchCells = std::int64_t{1} << 19;
  if (span.size() <= kStretchBytes && texts.size() <= kStretchCells) {
    return is_ascii(span) && (read_in_order || texts.offsets_ascend());
  }
  std::atomic<bool> holds = true;
  std::vector<std::function<void()>> stretches;
  for (std::size_t at = 0; at < span.size(); at += kStretchBytes) {
    const std::string_view stretch = span.substr(at, kStretchBytes);
    stretches.push_back([stretch, &holds] {
      if (!is_ascii(stretch)) holds.store(false, std::memory_order_relaxed);
    });
  }
  for (std::int64_t begin = 0; !read_in_order && begin < texts.size(); begin += kStretchCells) {
    const std::int64_t end = std::min(texts.size(), begin + kStretchCells);
    stretches.push_back([&texts, begin, end, &holds] {
      if (!texts.offsets_ascend(begin, end)) holds.store(false, std::memory_order_relaxed);
    });
  }
  run_together(stretches);
  return holds.load(std::memory_order_relaxed);
}

// Whether every text of a text array lies in its buffers (a ValueError names
// the column where one does not) and is UTF-8; an array that is not UTF-8 is
// left to pandas and pyarrow to answer for.
// `read_in_order`: the texts are read by ArrowTextCells::for_each within `span`.
Result<bool> readable_texts(const ArrowTextCells& texts, std::optional<std::string_view> span, bool read_in_order,
                            std::uint64_t column) {
  // Offsets that ascend within ASCII bytes give texts that are UTF-8 each.
  if (span && ascii_in_ascending_offsets(texts, *span, read_in_order)) return true;
  if (span && valid_utf8(*span)) {
    // The bytes are UTF-8 as a whole: so is each text, which lies in them as
    // the cells follow one another from the first's start to the last's end,
    // where it starts and ends between characters (a continuation byte is
    // never a character's first).
    const char* const span_end = span->data() + span->size();
    auto between_characters = [&](const char* at) {
      return at == span_end || (at < span_end && (static_cast<unsigned char>(*at) & 0xC0) != 0x80);
    };
    bool every_text = true;
    const std::optional<ArrowTextFault> fault =
        texts.for_each(0, texts.size(), [&](std::optional<std::string_view> text) {
          every_text = !text || text->empty() ||
                       (between_characters(text->data()) && between_characters(text->data() + text->size()));
          return every_text;
        });
    if (fault) return failure(column_error(column, describe(*fault)));
    if (every_text) return true;
  }
  bool utf8 = true;
  const std::optional<ArrowTextFault> fault = texts.for_each(0, texts.size(), [&](std::optional<std::string_view> text) {
    utf8 = !text || valid_utf8(*text);
    return utf8;
  });
  if (fault) return failure(column_error(column, describe(*fault)));
  return utf8;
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

// The runs of chunks that share a dictionary, each deciding which of its
// dictionary's texts the column takes.
std::vector<DictionaryRun> dictionary_runs(const std::vector<ArrowChunk>& chunks) {
  std::vector<DictionaryRun> runs;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const ArrowArray* dictionary = chunks[c].array->dictionary;
    if (!runs.empty() && same_array(dictionary, chunks[runs.back().first_chunk].array->dictionary)) {
      runs.back().end_chunk = c + 1;
    } else {
      runs.push_back(DictionaryRun{c, c + 1, true, {}});
    }
  }
  return runs;
}

// The indices that the run's rows name, ascending, once each.
std::vector<std::int64_t> named_indices(const std::vector<ArrowChunk>& chunks, const DictionaryRun& run,
                                        ArrowIndexType type) {
  std::vector<std::int64_t> named;
  for (std::size_t c = run.first_chunk; c < run.end_chunk; ++c) {
    const ArrowIndexCells indices(*chunks[c].array.get(), type, chunks[c].sizes);
    for (std::int64_t i = 0; i < indices.size(); ++i) {
      if (const std::optional<std::int64_t> index = indices[i]) named.push_back(*index);
    }
  }
  std::ranges::sort(named);
  named.erase(std::ranges::unique(named).begin(), named.end());
  return named;
}

// Whether the run's dictionary and indices can be read, deciding which texts
// it gives: all of them, or, for a dictionary of more texts than the run has
// rows, those its rows name (time and memory then follow the rows). A null
// among those texts is a cell whose value pandas does not count as missing;
// such columns are left to pandas.
Result<bool> readable_run(const std::vector<ArrowChunk>& chunks, DictionaryRun& run, ChunkFormat format,
                          std::uint64_t column) {
  const ArrowChunk& first = chunks[run.first_chunk];
  const ArrowArray& dictionary = *first.array->dictionary;
  const ArrowTextCells texts(dictionary, format.layout, first.dictionary_sizes);
  if (!texts.well_formed()) return false;
  std::int64_t rows = 0;
  for (std::size_t c = run.first_chunk; c < run.end_chunk; ++c) {
    const ArrowIndexCells indices(*chunks[c].array.get(), *format.index_type, chunks[c].sizes);
    if (!indices.well_formed() || !indices.within(dictionary.length)) return false;
    rows += chunks[c].array->length;
  }
  run.every_text = dictionary.length <= rows;
  if (run.every_text) {
    if (has_null(dictionary)) return false;
    return readable_texts(texts, texts.span(), !kReadInOrder, column);  // read by index
  }
  run.named = named_indices(chunks, run, *format.index_type);
  for (const std::int64_t index : run.named) {
    const ArrowTextCell text = texts[index];
    if (text && !*text) return false;
    Result<bool> utf8 = utf8_text(text, column);
    if (!utf8 || !*utf8) return utf8;
  }
  return true;
}

// The runs of a column of dictionaries, when every one can be read and they
// give fewer texts than a column's entries can number.
Result<std::optional<std::vector<DictionaryRun>>> readable_runs(const std::vector<ArrowChunk>& chunks,
                                                                ChunkFormat format, std::uint64_t column) {
  constexpr auto kMaxEntries = static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max() - 2);
  std::vector<DictionaryRun> runs = dictionary_runs(chunks);
  std::uint64_t entries = 0;
  for (DictionaryRun& run : runs) {
    Result<bool> readable = readable_run(chunks, run, format, column);
    KODARA_PASS_ON(readable);
    if (!*readable) return std::nullopt;
    const ArrowArray& dictionary = *chunks[run.first_chunk].array->dictionary;
    entries += run.every_text ? static_cast<std::uint64_t>(dictionary.length) : run.named.size();
    if (entries > kMaxEntries) return std::nullopt;
  }
  return runs;
}

// Whether every chunk can be read, and together they hold `rows` cells.
Result<bool> readable_chunks(std::vector<ArrowChunk>& chunks, ChunkFormat format, std::uint64_t rows,
                             std::uint64_t column) {
  std::uint64_t cells = 0;
  for (ArrowChunk& chunk : chunks) {
    if (chunk.array->dictionary != nullptr && !format.index_type) return false;
    if (!format.index_type) {
      const ArrowTextCells texts(*chunk.array.get(), format.layout, chunk.sizes);
      if (!texts.well_formed()) return false;
      // Read once: the span checked is the span the cells are read within.
      chunk.checked_span = texts.span_range();
      const std::optional<std::string_view> span =
          chunk.checked_span ? std::optional(texts.span_of(*chunk.checked_span)) : std::nullopt;
      Result<bool> readable = readable_texts(texts, span, kReadInOrder, column);
      if (!readable || !*readable) return readable;
    } else if (chunk.array->dictionary == nullptr) {
      return false;
    }
    cells += static_cast<std::uint64_t>(chunk.array->length);
  }
  return cells == rows;
}

}  // namespace

Result<std::optional<ArrowTextColumn>> ArrowTextColumn::of(PyObject* series, PyObject* dtype, std::uint64_t rows,
                                                           std::uint64_t column) {
  Result<PyRef> missing = attribute_or_nothing(dtype, "na_value");
  KODARA_PASS_ON(missing);
  if (!*missing) return kNotRead;
  Result<std::optional<PyarrowTypes>> types = pyarrow_types();
  KODARA_PASS_ON(types);
  if (!*types) return kNotRead;
  Result<PyRef> chunked = chunked_array(series, **types);
  KODARA_PASS_ON(chunked);
  if (!*chunked) return kNotRead;
  // pyarrow's own check of every chunk, at a constant cost each: among other
  // things, that the offsets end within the data, which a file read without
  // checks may not give. Its error is the column's.
  if (PyRef checked = PyRef::steal(PyObject_CallMethod(chunked->get(), "validate", nullptr)); !checked) {
    return failure(Error::fetch());
  }
  Result<std::optional<ExportedChunks>> exported = exported_chunks(chunked->get(), **types);
  KODARA_PASS_ON(exported);
  if (!*exported) return kNotRead;
  const ChunkFormat format = (*exported)->format;
  std::vector<ArrowChunk>& chunks = (*exported)->chunks;
  Result<bool> readable = readable_chunks(chunks, format, rows, column);
  KODARA_PASS_ON(readable);
  if (!*readable) return kNotRead;
  std::vector<DictionaryRun> runs;
  if (format.index_type) {
    Result<std::optional<std::vector<DictionaryRun>>> readable_dictionaries = readable_runs(chunks, format, column);
    KODARA_PASS_ON(readable_dictionaries);
    if (!*readable_dictionaries) return kNotRead;
    runs = std::move(**readable_dictionaries);
  }
  return ArrowTextColumn(format.layout, format.index_type, std::move(chunks), std::move(runs), std::move(*missing),
                         column);
}

Result<void> ArrowTextColumn::read(ColumnReader& reader) const {
  ReadOutcome outcome = index_type_ ? read_entries<kOnCallingThread>(reader) : read_texts<kOnCallingThread>(reader);
  if (outcome) return {};
  if (std::string* fault = std::get_if<std::string>(&outcome.error())) return failure(column_error(column_, *fault));
  return failure(std::get<Error>(std::move(outcome.error())));
}

bool ArrowTextColumn::reads_without_python() const noexcept {
  return missing_ && PyFloat_CheckExact(missing_.get());
}

std::optional<std::string> ArrowTextColumn::read_on_worker(ColumnReader& reader) const {
  expect(reads_without_python(), "ArrowTextColumn::read_on_worker: a column whose missing cells run Python code");
  ReadOutcome outcome = index_type_ ? read_entries<kOnWorker>(reader) : read_texts<kOnWorker>(reader);
  if (outcome) return std::nullopt;
  // Only a fault of the buffers stops a worker: no Python code runs there.
  return std::get<std::string>(std::move(outcome.error()));
}

// pandas' NaN for a missing text (the str dtype's) reads as that number, and
// below the column's first text as its str(), "nan", with no Python code run;
// any other missing value (pd.NA) is read as the cell it is.
bool ArrowTextColumn::add_missing(ColumnReader& reader, std::optional<std::uint32_t> nan_entry) const {
  PyObject* missing = missing_.get();
  if (!PyFloat_CheckExact(missing)) return reader.add_cell(missing);  // never on a worker: see reads_without_python()
  if (!reader.is_text()) {
    reader.add_number(PyFloat_AS_DOUBLE(missing));
  } else if (nan_entry) {
    reader.add_entry(*nan_entry);
  } else {
    reader.add_borrowed_text(kNanText);
  }
  return true;
}

template <bool OnWorker>
ArrowTextColumn::ReadOutcome ArrowTextColumn::read_texts(ColumnReader& reader) const {
  [[maybe_unused]] std::uint64_t row = 0;
  const bool missing_is_nan = PyFloat_CheckExact(missing_.get());
  for (const ArrowChunk& chunk : chunks_) {
    const ArrowTextCells cells = chunk.checked_span
                                     ? ArrowTextCells(*chunk.array.get(), layout_, chunk.sizes, *chunk.checked_span)
                                     : ArrowTextCells(*chunk.array.get(), layout_, chunk.sizes);
    std::int64_t i = 0;
    while (i < cells.size()) {
      // A worker reads a chunk at once; the calling thread up to the next row where signals are checked.
      std::int64_t block = cells.size() - i;
      if constexpr (!OnWorker) {
        if (signal_check_due(row)) {
          if (auto checked = check_signals(); !checked) return std::unexpected(std::move(checked.error()));
        }
        block = std::min(block, static_cast<std::int64_t>(rows_to_signal_check(row)));
      }
      bool interrupted = false;
      ColumnReader::BorrowedRun run;
      ColumnReader::RunRoom room = reader.open_run(run, static_cast<std::size_t>(block));
      // Inlined into the loop over the cells, where a call per cell would cost more than the cell.
      auto add = [&](ColumnReader::RunRoom& in_loop, std::optional<std::string_view> text)
                     __attribute__((always_inline)) {
        if (text) [[likely]] {
          reader.add_to_run(run, in_loop, *text);  // the chunks live until the column is fitted
          return true;
        }
        if (missing_is_nan && reader.is_text()) {
          reader.add_to_run(run, in_loop, kNanText);  // as add_missing() takes it, in the run
          return true;
        }
        interrupted = !reader.add_other_to_run(run, in_loop, [&] { return add_missing(reader, std::nullopt); });
        return !interrupted;
      };
      const std::optional<ArrowTextFault> fault = cells.for_each(i, i + block, room, add);
      reader.close_run(room);
      if (fault) [[unlikely]] return std::unexpected(std::string(describe(*fault)));
      if (interrupted) return std::unexpected(std::move(reader).interruption());
      i += block;
      row += static_cast<std::uint64_t>(block);
    }
  }
  return {};
}

template <bool OnWorker>
ArrowTextColumn::ReadOutcome ArrowTextColumn::read_entries(ColumnReader& reader) const {
  // Each run's texts become entries once: all of its dictionary's, or those
  // its rows named when the column was checked.
  TextColumn entries;
  std::vector<std::size_t> first;  // per run, the entry of its first text
  for (const DictionaryRun& run : runs_) {
    first.push_back(entries.size());
    const ArrowChunk& chunk = chunks_[run.first_chunk];
    const ArrowTextCells texts(*chunk.array->dictionary, layout_, chunk.dictionary_sizes);
    auto add = [&](std::int64_t index) -> ReadOutcome {
      const ArrowTextCell text = texts[index];
      if (!text) return std::unexpected(std::string(describe(text.error())));
      entries.push_back_borrowed(text->value_or(std::string_view("", 0)));
      return {};
    };
    if (run.every_text) {
      for (std::int64_t i = 0; i < texts.size(); ++i) {
        if (auto added = add(i); !added) return added;
      }
    } else {
      for (const std::int64_t index : run.named) {
        if (auto added = add(index); !added) return added;
      }
    }
  }
  expect(entries.size() < std::numeric_limits<std::uint32_t>::max() - 1,
         "ArrowTextColumn: more dictionary texts than entries can number");
  const auto nan_entry = static_cast<std::uint32_t>(entries.size());
  entries.push_back("nan");
  reader.keep_as_entries(std::move(entries));
  [[maybe_unused]] std::uint64_t row = 0;
  for (std::size_t r = 0; r < runs_.size(); ++r) {
    const DictionaryRun& run = runs_[r];
    const std::int64_t texts = chunks_[run.first_chunk].array->dictionary->length;
    for (std::size_t c = run.first_chunk; c < run.end_chunk; ++c) {
      const ArrowIndexCells indices(*chunks_[c].array.get(), *index_type_, chunks_[c].sizes);
      for (std::int64_t i = 0; i < indices.size(); ++i, ++row) {
        if constexpr (!OnWorker) {
          if (signal_check_due(row)) {
            if (auto checked = check_signals(); !checked) return std::unexpected(std::move(checked.error()));
          }
        }
        const std::optional<std::int64_t> index = indices[i];
        if (!index) [[unlikely]] {
          if (!add_missing(reader, nan_entry)) return std::unexpected(std::move(reader).interruption());
          continue;
        }
        if (*index < 0 || *index >= texts) [[unlikely]] {
          return std::unexpected(std::string("an Arrow dictionary index names no text of its dictionary"));
        }
        std::int64_t entry = *index;
        if (!run.every_text) {
          const auto named = std::ranges::lower_bound(run.named, *index);
          if (named == run.named.end() || *named != *index) [[unlikely]] {
            return std::unexpected(std::string("Arrow dictionary indices changed while the column was read"));
          }
          entry = named - run.named.begin();
        }
        reader.add_entry(static_cast<std::uint32_t>(first[r] + static_cast<std::uint64_t>(entry)));
      }
    }
  }
  return {};
}

}  // namespace kodara::py
