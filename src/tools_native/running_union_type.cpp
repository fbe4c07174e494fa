// RunningUnion: the running union of a table's pieces. Its struct, its
// construction, its methods, then its slots and type definition.
#include "tools_native/running_union_type.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fork_safety.hpp"
#include "lib/table_union.hpp"
#include "lib/table_union_bytes.hpp"
#include "python/arguments.hpp"
#include "python/fold_table.hpp"
#include "python/method_exit.hpp"
#include "python/numpy_api.hpp"
#include "python/py_ref.hpp"
#include "python/text.hpp"
#include "state/state_layout.hpp"
#include "tools_native/process_type.hpp"

namespace kodara::tools {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

// Folds the pieces of a table, in order, into one TableUnion, then gives out what it holds as
// bytes, texts, columns or an encoder's state. Each method that touches the table first takes a
// HeldTable, which marks the object busy and clears the mark when the call ends. The methods that
// fold also set `broken` before they change the table and clear it on success, so a failed fold
// shuts the object for good. Unions of separate pieces can travel through to_bytes() and
// from_bytes() and be joined by merge(), earlier one first.
struct RunningUnionObject {
  PyObject_HEAD
  TableUnion* table;  // owned
  // What a call does with the table while it is under way (null: nothing).
  // The Python objects a call makes may run code, the cells' own or a
  // finalizer's, that calls back into this object: that call is refused.
  const char* busy;
  // Set for good once a fold fails: the table then holds part of a piece.
  bool broken;
};

// Performs no type check. It fits the `self` of this type's methods; any other object, such as
// merge()'s argument, needs its type compared first.
RunningUnionObject* as_union(PyObject* self) noexcept { return reinterpret_cast<RunningUnionObject*>(self); }

// The number that ends each Signature equals the length of its name list and the number given to
// bind_tuple or bind_fastcall, so a new parameter changes all three. add() and add_and_code()
// share one name list but have Signatures of their own, each with its own method name.
constexpr std::string_view kNewParameters[] = {"width"};
constexpr Signature kNewSignature{"RunningUnion.__new__()", kNewParameters, 1};
constexpr std::string_view kAddParameters[] = {"table"};
constexpr Signature kAddSignature{"RunningUnion.add()", kAddParameters, 1};
constexpr Signature kAddAndCodeSignature{"RunningUnion.add_and_code()", kAddParameters, 1};
constexpr std::string_view kMergeParameters[] = {"later"};
constexpr Signature kMergeSignature{"RunningUnion.merge()", kMergeParameters, 1};
constexpr std::string_view kBytesParameters[] = {"data"};
constexpr Signature kFromBytesSignature{"RunningUnion.from_bytes()", kBytesParameters, 1};
constexpr std::string_view kPositionsParameters[] = {"positions"};
constexpr Signature kForgetSignature{"RunningUnion.forget()", kPositionsParameters, 1};
constexpr std::string_view kPositionParameters[] = {"position"};
constexpr Signature kTailTextsSignature{"RunningUnion.tail_texts()", kPositionParameters, 1};

// The table, held by one call until it returns: refused while another call
// holds it, or once a fold of it failed.
class HeldTable {
 public:
  // `busy` is tested before `broken` because both are set while a fold runs: a call coming back in
  // during add() then hears "the running union is being added to", not that a piece failed.
  // `doing` is stored as a bare pointer, so it must outlive the hold; the callers pass string
  // literals.
  static Result<HeldTable> of(PyObject* self, const char* doing) {
    RunningUnionObject* object = as_union(self);
    if (object->busy != nullptr) {
      return failure(Error::make(PyExc_RuntimeError, std::string("the running union is ") + object->busy));
    }
    if (object->broken) {
      return failure(Error::make(PyExc_RuntimeError, "the running union holds part of a piece that failed to read"));
    }
    object->busy = doing;
    return HeldTable(self);
  }
  // Returning the hold inside a Result moves it, and the source is destroyed straight after. The
  // move has to leave the source's `self_` empty, or that destructor would clear `busy` while the
  // call is still under way.
  HeldTable(HeldTable&& other) noexcept : self_(std::move(other.self_)) {}
  HeldTable& operator=(HeldTable&&) = delete;
  // Clears the mark on each way out, early returns included. Members are destroyed after this
  // body, so the reference in `self_` still keeps the object alive while `busy` is written, even
  // if it is the last one.
  ~HeldTable() {
    if (self_) as_union(self_.get())->busy = nullptr;
  }

  TableUnion& table() const noexcept { return *as_union(self_.get())->table; }
  // Separate from the destructor on purpose: letting go of the hold must not clear `broken`, which
  // has to outlast a failed call.
  void set_broken(bool broken) const noexcept { as_union(self_.get())->broken = broken; }

 private:
  // Its own reference: the code a call runs may drop every other one.
  explicit HeldTable(PyObject* self) : self_(PyRef::borrow(self)) {}
  PyRef self_;
};

// A new RunningUnion object that owns `table`.
Result<PyRef> union_object(PyTypeObject* type, std::unique_ptr<TableUnion> table) {
  // The empty tuple is needed because object's tp_new refuses surplus arguments for a type that
  // overrides tp_new.
  PyRef no_arguments = py::require(PyTuple_New(0));
  PyRef object = PyRef::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
  if (!object) return failure(Error::fetch());
  RunningUnionObject* self = as_union(object.get());
  self->table = table.release();
  self->busy = nullptr;
  self->broken = false;
  return object;
}

PyObject* RunningUnion_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
    if (!bound) return failure(std::move(bound.error()));
    PyObject* width = (*bound)[0];
    // bool is refused as well, being a subclass of int.
    if (!PyLong_CheckExact(width)) {
      return failure(py::not_an_instance(width, "int").with_note("while processing 'width'"));
    }
    const std::uint64_t columns = PyLong_AsUnsignedLongLong(width);
    // Finds a negative width, or one of 2^64 and above, which sets OverflowError; the returned
    // 2^64 - 1 would by itself look like a valid width.
    if (PyErr_Occurred()) return failure(Error::fetch().with_note("while processing 'width'"));
    return union_object(type, std::make_unique<TableUnion>(columns));
  });
}

// The type is read before the memory goes and released last, since each instance holds a reference
// to its heap type.
void RunningUnion_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_union(self)->table;
  type->tp_free(self);
  Py_DECREF(type);
}

// A call with wrong arguments, or one refused by HeldTable::of, returns before `broken` is set and
// leaves the union usable. From there on, whatever failure fold_table reports leaves the mark
// standing, and later calls to add(), to_bytes(), rows and the rest are refused.
PyObject* RunningUnion_add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kAddSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    Result<HeldTable> held = HeldTable::of(self, "being added to");
    if (!held) return failure(std::move(held.error()));
    register_pool_fork_handler();  // Arrow columns may be read on the pool
    held->set_broken(true);       // until the fold is through
    Result<void> folded = py::fold_table((*bound)[0], held->table());
    if (!folded) return failure(std::move(folded.error()));
    held->set_broken(false);
    return PyRef::borrow(Py_None);
  });
}

// Column c's own codes as a uint32 array, a missing cell coded as the count
// of the column's texts.
PyRef codes_array(const large_vector<std::uint32_t>& codes, std::size_t texts) {
  npy_intp dims[1] = {static_cast<npy_intp>(codes.size())};
  PyRef array = py::require_array(PyArray_SimpleNew(1, dims, NPY_UINT32));
  auto* out = static_cast<std::uint32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  const auto missing = static_cast<std::uint32_t>(texts);
  for (std::size_t row = 0; row < codes.size(); ++row) {
    const std::uint32_t code = codes[row];
    // A code equal to `texts` would be mistaken for a missing cell in the result, so codes are
    // checked against the count before they are written.
    expect(code == py::kMissingCode || code < texts, "RunningUnion: a code beyond the column's texts");
    out[row] = code == py::kMissingCode ? missing : code;
  }
  return array;
}

PyObject* RunningUnion_add_and_code(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kAddAndCodeSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    Result<HeldTable> held = HeldTable::of(self, "being added to");
    if (!held) return failure(std::move(held.error()));
    register_pool_fork_handler();  // Arrow columns may be read on the pool
    held->set_broken(true);       // until the fold is through
    Result<py::PieceCodes> codes = py::fold_and_code_table((*bound)[0], held->table());
    if (!codes) return failure(std::move(codes.error()));
    // The fold is complete here, so the mark goes before any result object is made. If making the
    // arrays or the dict then fails, the piece stays in the union and the union stays usable;
    // adding the same piece again would count its rows twice.
    held->set_broken(false);
    // The hold lasts to the end of the lambda, which this reference needs: objects made below may
    // run code that calls back in, and such a call must not change the columns.
    const TableUnion& table = held->table();
    PyRef coded = py::require(PyDict_New());
    for (std::size_t c = 0; c < codes->size(); ++c) {
      // A column without codes gets no entry, so the dict's keys may have gaps.
      if (!(*codes)[c]) continue;
      // The count covers the tail texts of all pieces so far, not just this one's, so the code for
      // a missing cell differs between pieces. If the tail has 3 texts after one piece, 3 means
      // missing there; once the next piece adds a text, 3 is that text and 4 means missing. That
      // is why the count is returned beside each array.
      const std::size_t texts = table.columns[c].tail.size();
      PyRef array = codes_array(*(*codes)[c], texts);
      PyRef count = py::require(PyLong_FromSize_t(texts));
      PyRef pair = py::require(PyTuple_Pack(2, array.get(), count.get()));
      PyRef position = py::require(PyLong_FromSize_t(c));
      // PyDict_SetItem and PyTuple_Pack take references of their own, so the PyRefs here still
      // drop theirs, unlike with PyList_SET_ITEM.
      if (PyDict_SetItem(coded.get(), position.get(), pair.get()) < 0) py::fail_expectation();
    }
    return coded;
  });
}

// Declared ahead because tail_texts() uses it before its definition.
PyRef str_list(const DistinctTexts& texts);

// Holds both unions for the whole call. If the second cannot be held, returning destroys the first
// hold and this union is free again.
PyObject* RunningUnion_merge(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kMergeSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    PyObject* later = (*bound)[0];
    // Compared before HeldTable::of casts `later` to the struct. An exact comparison loses
    // nothing, as the type cannot be derived from.
    if (!Py_IS_TYPE(later, Py_TYPE(self))) {
      return failure(py::not_an_instance(later, "RunningUnion").with_note("while processing 'later'"));
    }
    // Without this test the second hold would find the object busy and report "being merged into",
    // which hides the real mistake.
    if (later == self) return failure(Error::make(PyExc_ValueError, "a running union cannot follow itself"));
    Result<HeldTable> held = HeldTable::of(self, "being merged into");
    if (!held) return failure(std::move(held.error()));
    Result<HeldTable> next = HeldTable::of(later, "being merged");
    if (!next) return failure(std::move(next.error()));
    // Tested before `broken` is set, so unions of different widths are refused with both left as
    // they were.
    if (held->table().columns.size() != next->table().columns.size()) {
      return failure(Error::make(PyExc_ValueError, "the later union has " + std::to_string(next->table().columns.size()) +
                                                       " columns, but this one has " +
                                                       std::to_string(held->table().columns.size())));
    }
    // Just this union is marked, since it is the one being filled. merge_union returns no result
    // to test, so the mark stays only if the call is left by an exception.
    held->set_broken(true);  // until the merge is through
    merge_union(held->table(), next->table());
    held->set_broken(false);
    return PyRef::borrow(Py_None);
  });
}

// The size is worked out first and the same table written afterwards, with the hold in between:
// creating the bytes object may run code, and a table changed at that moment would no longer fit
// the size.
PyObject* RunningUnion_to_bytes(PyObject* self, PyObject* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    const std::size_t size = union_bytes_size(held->table());
    // Given a null source, Python leaves the contents uninitialised, so the writer has to fill all
    // `size` bytes.
    PyRef bytes = py::require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    write_union_bytes(held->table(),
                      std::span<std::byte>(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size));
    return bytes;
  });
}

// A class method, so the first argument is the type and not an instance. No hold is taken because
// no union exists until the bytes have been read; a failed read raises ValueError and creates no
// object.
PyObject* RunningUnion_from_bytes(PyObject* type, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kFromBytesSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    PyObject* data = (*bound)[0];
    if (!PyBytes_CheckExact(data)) return failure(py::not_an_instance(data, "bytes").with_note("while processing 'data'"));
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data)),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    std::expected<TableUnion, std::string> table = read_union_bytes(bytes);
    if (!table) return failure(Error::make(PyExc_ValueError, "the running union cannot be read: " + table.error()));
    return union_object(reinterpret_cast<PyTypeObject*>(type), std::make_unique<TableUnion>(std::move(*table)));
  });
}

// Accepts 0 up to width - 1: for a width of 3, position 2 passes and 3 raises IndexError. Negative
// positions do not count from the end as in a Python list; they raise OverflowError in the
// conversion.
Result<std::uint64_t> position_of(PyObject* position, std::size_t width) {
  if (!PyLong_CheckExact(position)) {
    return failure(py::not_an_instance(position, "int").with_note("while processing 'position'"));
  }
  const std::uint64_t at = PyLong_AsUnsignedLongLong(position);
  if (PyErr_Occurred()) return failure(Error::fetch().with_note("while processing 'position'"));
  if (at >= width) {
    return failure(Error::make(PyExc_IndexError, "column " + std::to_string(at) + " of a union of " +
                                                     std::to_string(width) + " columns"));
  }
  return at;
}

// Columns that no later use asks about: what they hold is let go.
PyObject* RunningUnion_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kForgetSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    PyObject* positions = (*bound)[0];
    if (!PyList_CheckExact(positions)) {
      return failure(py::not_an_instance(positions, "list").with_note("while processing 'positions'"));
    }
    Result<HeldTable> held = HeldTable::of(self, "being changed");
    if (!held) return failure(std::move(held.error()));
    TableUnion& table = held->table();
    // Positions are all checked before any column is emptied, so one bad entry leaves the union
    // unchanged.
    std::vector<std::uint64_t> forgotten;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions); ++i) {
      Result<std::uint64_t> at = position_of(PyList_GET_ITEM(positions, i), table.columns.size());
      if (!at) return failure(std::move(at.error()));
      forgotten.push_back(*at);
    }
    // The column is replaced by an empty one rather than erased, so the others keep their
    // positions and the width still matches in merge(). A position listed twice is merely emptied
    // twice. The row count stays as it was.
    for (const std::uint64_t at : forgotten) table.columns[at] = ColumnUnion{};
    return PyRef::borrow(Py_None);
  });
}

// What finds the texts of the union's sets is let go, the texts kept: for a
// union that is only sent or merged into another from here on.
PyObject* RunningUnion_shrink(PyObject* self, PyObject* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being changed");
    if (!held) return failure(std::move(held.error()));
    for (ColumnUnion& column : held->table().columns) column.drop_slots();
    return PyRef::borrow(Py_None);
  });
}

// A column's tail texts as one str of them joined by NUL characters, with
// their count, or as a list of str where a text holds NUL itself.
PyObject* RunningUnion_tail_texts(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kTailTextsSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    Result<std::uint64_t> at = position_of((*bound)[0], held->table().columns.size());
    if (!at) return failure(std::move(at.error()));
    const DistinctTexts& tail = held->table().columns[*at].tail;
    std::string joined;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      if (tail[i].find('\0') != std::string_view::npos) return str_list(tail);
      // The separator goes before each text but the first, which also keeps empty texts: "a", "",
      // "b" become "a\0\0b" with a count of 3.
      if (i != 0) joined.push_back('\0');
      joined.append(tail[i]);
    }
    PyRef text = py::new_str(joined);
    // The count tells no texts from one empty text, as both join to "": the first gives ("", 0)
    // and the second ("", 1).
    PyRef count = py::require(PyLong_FromSize_t(tail.size()));
    return py::require(PyTuple_Pack(2, text.get(), count.get()));
  });
}

// PyList_SET_ITEM takes over the new str's reference, so it is released to the list. The place of
// a text in the list is its index in the set, which for the tail is the code add_and_code() gives.
PyRef str_list(const DistinctTexts& texts) {
  PyRef list = py::require(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t at = 0; at < texts.size(); ++at) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(at), py::new_str(texts[at]).release());
  }
  return list;
}

// The NumPy type character of each machine type, by NumberColumn::Type.
constexpr char kTypeChars[DistinctNumbers::kTypes] = {'?', 'b', 'B', 'h', 'H', 'i', 'I', 'q', 'Q', 'f', 'd'};
// Bytes per value, in the same order as kTypeChars: both are indexed by the same type number, so
// they have to be reordered together. The array bound catches an entry too many but not one too
// few, which would be filled with zero.
constexpr std::size_t kTypeSizes[DistinctNumbers::kTypes] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// [(type character, the values' bytes), ...] for the types that hold values.
PyRef number_list(DistinctNumbers& numbers) {
  PyRef list = py::require(PyList_New(0));
  for (std::size_t type = 0; type < DistinctNumbers::kTypes; ++type) {
    const std::span<const std::uint64_t> values = numbers.values(static_cast<NumberColumn::Type>(type));
    // Types without values are left out, so a column that holds no numbers gives an empty list.
    if (values.empty()) continue;
    const std::size_t size = kTypeSizes[type];
    PyRef bytes = py::require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size() * size)));
    char* out = PyBytes_AS_STRING(bytes.get());
    // Each value's bytes as they were read: the first bytes of its word.
    for (std::size_t at = 0; at < values.size(); ++at) std::memcpy(out + at * size, &values[at], size);
    // The length is given because kTypeChars is an array of single characters with no terminating
    // NUL.
    PyRef character = py::new_str(std::string_view(&kTypeChars[type], 1));
    PyRef pair = py::require(PyTuple_Pack(2, character.get(), bytes.get()));
    if (PyList_Append(list.get(), pair.get()) < 0) py::fail_expectation();
  }
  return list;
}

// Row 0 is a real answer, so a missing row has to be None and not a number.
PyRef optional_row(const std::optional<std::uint64_t>& row) {
  if (!row) return PyRef::borrow(Py_None);
  return py::require(PyLong_FromUnsignedLongLong(*row));
}

// {position: (first, head_positional, head_str, tail, head_numbers, tail_numbers)}
PyObject* RunningUnion_columns(PyObject* self, PyObject* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    TableUnion* table = &held->table();
    PyRef columns = py::require(PyDict_New());
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
      ColumnUnion& column = table->columns[c];
      PyRef first = optional_row(column.first);
      PyRef head_positional = str_list(column.head_positional);
      PyRef head_str = str_list(column.head_str);
      PyRef tail = str_list(column.tail);
      PyRef head_numbers = number_list(column.head_numbers);
      PyRef tail_numbers = number_list(column.tail_numbers);
      // The order is the one the docstring promises, and callers unpack by position.
      PyRef entry = py::require(PyTuple_Pack(6, first.get(), head_positional.get(), head_str.get(), tail.get(),
                                             head_numbers.get(), tail_numbers.get()));
      PyRef position = py::require(PyLong_FromSize_t(c));
      if (PyDict_SetItem(columns.get(), position.get(), entry.get()) < 0) py::fail_expectation();
    }
    return columns;
  });
}

// The pickled state of the encoder that one encode of the pieces learns; None
// where a text column holds numbers read as values.
PyObject* RunningUnion_state(PyObject* self, PyObject* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    TableUnion* table = &held->table();
    std::unique_ptr<EncodingInfo> info = union_encoding_info(*table);
    // A null `info` is an answer, not an error, and becomes None.
    if (!info) return PyRef::borrow(Py_None);
    Encoder encoder;
    encoder.replace_encoding_info(std::move(info));
    // The size must come from the same unchanged encoder that is then written, since write_state
    // expects a buffer of exactly that many bytes.
    const std::size_t size = state_size(encoder);
    PyRef bytes = py::require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    write_state(encoder, std::span<std::byte>(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size));
    return bytes;
  });
}

// Even this plain number is read under a hold, so code that runs during a fold gets a RuntimeError
// instead of a count from a half-added piece. For the same reason it raises once a fold has
// failed.
PyObject* RunningUnion_rows(PyObject* self, void* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    TableUnion* table = &held->table();
    return py::require(PyLong_FromUnsignedLongLong(table->rows));
  });
}

// Columns without a text are skipped, so the keys are the positions of the text columns. A column
// emptied by forget() drops out too.
PyObject* RunningUnion_firsts(PyObject* self, void* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    Result<HeldTable> held = HeldTable::of(self, "being read");
    if (!held) return failure(std::move(held.error()));
    TableUnion* table = &held->table();
    PyRef firsts = py::require(PyDict_New());
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
      const std::optional<std::uint64_t>& first = table->columns[c].first;
      if (!first) continue;
      PyRef position = py::require(PyLong_FromSize_t(c));
      PyRef row = optional_row(first);
      if (PyDict_SetItem(firsts.get(), position.get(), row.get()) < 0) py::fail_expectation();
    }
    return firsts;
  });
}

// The flags must match each function's real parameters, which as_cfunction hides from the
// compiler. METH_NOARGS functions still receive a second argument, hence their unused parameter,
// and METH_CLASS is what makes from_bytes() receive the type first.
PyMethodDef methods[] = {
    {"add", as_cfunction(RunningUnion_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, table)\n--\n\n"
     "Folds `table` (an array or DataFrame, read as encode reads it) in as the rows after\n"
     "those added so far."},
    {"add_and_code", as_cfunction(RunningUnion_add_and_code), METH_FASTCALL | METH_KEYWORDS,
     "add_and_code($self, table)\n--\n\n"
     "add(), and the table's own codes: {position: (codes, count)} for each column whose cells\n"
     "are text from the table's first row on, row r holding the column's text tail[codes[r]]\n"
     "(see columns()), a missing cell coded as count, the number of its tail texts."},
    {"merge", as_cfunction(RunningUnion_merge), METH_FASTCALL | METH_KEYWORDS,
     "merge($self, later)\n--\n\n"
     "Folds the union `later`, of the rows after these, in; `later` is not changed."},
    {"to_bytes", as_cfunction(RunningUnion_to_bytes), METH_NOARGS,
     "to_bytes($self)\n--\n\n"
     "What the union holds, as bytes that from_bytes() reads back (in a process of this version)."},
    {"from_bytes", as_cfunction(RunningUnion_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($type, data)\n--\n\n"
     "The union that to_bytes() gave `data` of."},
    {"forget", as_cfunction(RunningUnion_forget), METH_FASTCALL | METH_KEYWORDS,
     "forget($self, positions)\n--\n\n"
     "Empties the columns at `positions`, as if they held nothing."},
    {"shrink", as_cfunction(RunningUnion_shrink), METH_NOARGS,
     "shrink($self)\n--\n\n"
     "Lets go of what finds the texts in the union's sets, keeping the texts (it is made again\n"
     "when the union next takes a text): for a union that is only sent or merged from here on."},
    {"tail_texts", as_cfunction(RunningUnion_tail_texts), METH_FASTCALL | METH_KEYWORDS,
     "tail_texts($self, position)\n--\n\n"
     "Column `position`'s texts from its first text on, in the order the union met them: as\n"
     "(joined, count), `count` texts joined by NUL characters into one str, or a list of str\n"
     "where a text holds NUL."},
    {"columns", as_cfunction(RunningUnion_columns), METH_NOARGS,
     "columns($self)\n--\n\n"
     "Per column position: (first, head_positional, head_str, tail, head_numbers, tail_numbers),\n"
     "the row of its first text (None), the lists of texts above it written positionally and by\n"
     "str(), the texts from it on, and the numbers read as values above and below it, as\n"
     "(NumPy type character, bytes) pairs."},
    {"state", as_cfunction(RunningUnion_state), METH_NOARGS,
     "state($self)\n--\n\n"
     "The pickled state of the encoder that one encode of the pieces learns, or None where a\n"
     "text column holds numbers read as values."},
    {nullptr, nullptr, 0, nullptr},
};

// With null setters both attributes are read-only. Each read computes its value anew, so a dict
// from first_texts does not follow later additions.
PyGetSetDef getters[] = {
    {"rows", RunningUnion_rows, nullptr, "The rows added so far.", nullptr},
    {"first_texts", RunningUnion_firsts, nullptr, "Per text column, the row of its first text.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Null until the first request; type_of_process then stores the finished type in it. constinit
// guarantees it starts that way without any code having to run first.
constinit std::atomic<PyTypeObject*> running_union_type_cell{nullptr};

// Static storage keeps the method and getter tables' descriptions around for the type that refers
// to them. `basicsize` covers the whole struct, so tp_new allocates room for `table`, `busy` and
// `broken` behind the object header.
PyType_Spec& running_union_definition() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("RunningUnion(width)\n--\n\n"
                                    "What the pieces of a table of `width` columns teach an encoder, added\n"
                                    "in table order.")},
      {Py_tp_new, reinterpret_cast<void*>(RunningUnion_new)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getters},
      {Py_tp_dealloc, reinterpret_cast<void*>(RunningUnion_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec definition = {
      .name = "kodara_tools._native.RunningUnion",
      .basicsize = static_cast<int>(sizeof(RunningUnionObject)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  return definition;
}

}  // namespace

// Called when the module is executed. Later calls return the stored type without building another,
// so merge()'s comparison of types holds across repeated imports in one process.
Result<PyTypeObject*> running_union_type() {
  return type_of_process(running_union_type_cell, running_union_definition());
}

}  // namespace kodara::tools
