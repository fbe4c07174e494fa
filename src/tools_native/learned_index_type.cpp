// LearnedIndex: an encoder's learned texts, read from its pickled state once,
// and the coding of tables with them. Its struct, its construction, its
// methods, then its slots and type definition.
#include "tools_native/learned_index_type.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fork_safety.hpp"
#include "lib/learned_index.hpp"
#include "python/arguments.hpp"
#include "python/code_table.hpp"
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

// Turns an encoder's pickled state into a Python object that gives codes for tables or lists of
// texts. Construction decodes the bytes into an Encoder, builds a LearnedIndex from it and moves
// that into the object's own memory; the Encoder is then dropped. From there the methods read the
// index: code() hands it to the table reader, while codes_of() looks up one column and probes it
// block by block. Since no method shown writes to the index, calls need no order among themselves.
// Arguments are checked by exact type before they are used, and failures travel back as Results to
// leave_method.
struct LearnedIndexObject {
  PyObject_HEAD
  LearnedIndex index;  // never changed once made: calls share it, re-entered ones too
};

// The cast holds because PyObject_HEAD comes first in the struct, so both pointers have the same
// address. Nothing here checks the type: callers pass the `self` of this type's own slots and
// methods, or an object just made from it.
LearnedIndexObject* as_learned_index(PyObject* self) noexcept { return reinterpret_cast<LearnedIndexObject*>(self); }

// Each parameter list is tied to three other places: the number in its Signature, the number in
// the bind_tuple or bind_fastcall call, and the order in which the bound array is unpacked.
// code(), for example, has six names, a 6 in its Signature and bind_fastcall<6>. Change them
// together, or a value reaches the wrong variable.
constexpr std::string_view kNewParameters[] = {"state"};
constexpr Signature kNewSignature{"LearnedIndex.__new__()", kNewParameters, 1};
constexpr std::string_view kCodeParameters[] = {"table", "unknown", "order", "checked_after", "labelled", "text_before"};
constexpr Signature kCodeSignature{"LearnedIndex.code()", kCodeParameters, 6};
constexpr std::string_view kCodesOfParameters[] = {"position", "texts"};
constexpr Signature kCodesOfSignature{"LearnedIndex.codes_of()", kCodesOfParameters, 2};

// PyBytes_Check lets subclasses of bytes through too. Two steps can refuse the state, the decoding
// of its bytes and the building of the index from the decoded encoder, and both raise a ValueError
// with the same opening words. The encoder is a local that dies on return, so the index must hold
// whatever it needs by itself.
Result<LearnedIndex> index_of_state(PyObject* state) {
  if (!PyBytes_Check(state)) return failure(py::not_an_instance(state, "bytes").with_note("while processing 'state'"));
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(state)));
  std::expected<Encoder, std::string> encoder = read_state(bytes);
  if (!encoder) return failure(Error::make(PyExc_ValueError, "the state cannot be read: " + encoder.error()));
  std::expected<LearnedIndex, std::string> index = LearnedIndex::of(*encoder);
  if (!index) return failure(Error::make(PyExc_ValueError, "the state cannot be read: " + index.error()));
  // Moved out, so the learned texts are not copied on the way into the Result.
  return std::move(*index);
}

// The index is built in full before the object is allocated. Were it the other way round, a state
// that cannot be read would leave an object whose `index` was never constructed, and
// LearnedIndex_dealloc would run a destructor on it.
PyObject* LearnedIndex_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
    if (!bound) return failure(std::move(bound.error()));
    Result<LearnedIndex> index = index_of_state((*bound)[0]);
    if (!index) return failure(std::move(index.error()));
    // object's own tp_new raises TypeError on surplus arguments when a type overrides tp_new, as
    // this one does, so it gets an empty tuple rather than `args`.
    PyRef no_arguments = py::require(PyTuple_New(0));
    PyRef object = PyRef::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
    if (!object) return failure(Error::fetch());
    // tp_new hands back zeroed memory and runs no C++ constructor. Placement new starts the
    // index's lifetime there, and the explicit destructor call in LearnedIndex_dealloc ends it.
    new (&as_learned_index(object.get())->index) LearnedIndex(std::move(*index));
    return object;
  });
}

// An instance of a heap type holds a reference to its type, which has to be given back here. The
// type is read first because `self` is gone after tp_free, and the DECREF comes last because it
// may free the type whose tp_free was just called.
void LearnedIndex_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_learned_index(self)->index.~LearnedIndex();
  type->tp_free(self);
  Py_DECREF(type);
}

// PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference it is given, hence
// release(). The list is not handed out until the loop has filled each slot.
PyRef int_list(std::span<const std::uint64_t> values) {
  PyRef list = py::require(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::require(PyLong_FromUnsignedLongLong(values[i])).release());
  }
  return list;
}

// A list of ints that are column positions.
Result<std::vector<std::uint64_t>> positions_of(PyObject* list, const char* parameter) {
  const std::string note = std::string("while processing '") + parameter + "'";
  if (!PyList_CheckExact(list)) return failure(py::not_an_instance(list, "list").with_note(note));
  // The size is taken once, and the loop below runs to that size.
  std::vector<std::uint64_t> positions(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    // The exact check also refuses True and False, whose type is a subclass of int.
    if (!PyLong_CheckExact(item)) return failure(py::not_an_instance(item, "int").with_note(note));
    positions[i] = PyLong_AsUnsignedLongLong(item);
    // The return value alone cannot signal failure: 2^64 - 1 is both a valid result and what the
    // call returns on error. A negative int or one of 2^64 and above sets OverflowError, which is
    // what this finds.
    if (PyErr_Occurred()) return failure(Error::fetch().with_note(note));
  }
  return positions;
}

// Gathers three arguments of code() into one ReadingOrder, stopping at the first that is wrong.
// None for `order` leaves `columns` as it was constructed; `checked_after` and `text_before` have
// no such None form. Whether a position exists in the table is not tested here.
Result<py::ReadingOrder> reading_order_of(PyObject* order, PyObject* checked_after, PyObject* text_before) {
  py::ReadingOrder reading;
  if (order != Py_None) {
    Result<std::vector<std::uint64_t>> columns = positions_of(order, "order");
    if (!columns) return failure(std::move(columns.error()));
    reading.columns = std::move(*columns);
  }
  if (!PyLong_CheckExact(checked_after)) {
    return failure(py::not_an_instance(checked_after, "int").with_note("while processing 'checked_after'"));
  }
  reading.checked_after = PyLong_AsUnsignedLongLong(checked_after);
  if (PyErr_Occurred()) return failure(Error::fetch().with_note("while processing 'checked_after'"));
  Result<std::vector<std::uint64_t>> after_text = positions_of(text_before, "text_before");
  if (!after_text) return failure(std::move(after_text.error()));
  reading.text_before = std::move(*after_text);
  return reading;
}

// The scalar arguments and lists are converted before the table is touched, so a wrong one is
// reported without a cell being read. `unknown` must be a float exactly: 0 is refused where 0.0 is
// accepted.
Result<PyRef> code_impl(PyObject* self, PyObject* table, PyObject* unknown, PyObject* order, PyObject* checked_after,
                        PyObject* labelled, PyObject* text_before) {
  if (!PyFloat_CheckExact(unknown)) {
    return failure(py::not_an_instance(unknown, "float").with_note("while processing 'unknown'"));
  }
  Result<py::ReadingOrder> reading = reading_order_of(order, checked_after, text_before);
  if (!reading) return failure(std::move(reading.error()));
  if (!PyBool_Check(labelled)) {
    return failure(py::not_an_instance(labelled, "bool").with_note("while processing 'labelled'"));
  }
  // PyBool_Check has passed, so `labelled` is one of the two singletons and comparing pointers is
  // enough.
  const py::ResultKind kind = labelled == Py_True ? py::ResultKind::AsEncode : py::ResultKind::Array;
  // The cells' code may drop every other reference to this index while it is read.
  const PyRef keep = PyRef::borrow(self);
  register_pool_fork_handler();  // Arrow columns may be read on the pool
  return py::code_table(table, as_learned_index(self)->index, PyFloat_AS_DOUBLE(unknown), *reading, kind);
}

PyObject* LearnedIndex_code(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<6>(kCodeSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    // The names follow the order of kCodeParameters, since the bound arguments are unpacked by
    // position.
    const auto [table, unknown, order, checked_after, labelled, text_before] = *bound;
    return code_impl(self, table, unknown, order, checked_after, labelled, text_before);
  });
}

// How many texts `texts` (see texts_of) holds; a list's are checked by texts_of.
Result<std::size_t> count_of(PyObject* texts) {
  // For a list this is its length, whatever it holds. For a pair it is the count the caller
  // claims, which texts_of later compares with the number of texts it finds.
  if (PyList_CheckExact(texts)) return static_cast<std::size_t>(PyList_GET_SIZE(texts));
  if (!PyTuple_CheckExact(texts) || PyTuple_GET_SIZE(texts) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(texts, 0)) ||
      !PyLong_CheckExact(PyTuple_GET_ITEM(texts, 1))) {
    return failure(Error::make(PyExc_TypeError, "expected a list of str or a (str, int) pair")
                       .with_note("while processing 'texts'"));
  }
  const std::size_t count = PyLong_AsSize_t(PyTuple_GET_ITEM(texts, 1));
  if (PyErr_Occurred()) return failure(Error::fetch().with_note("while processing 'texts'"));
  return count;
}

// The UTF-8 of each of `texts`: a list of str, or a pair (joined, count) of
// `count` texts joined by NUL characters into one str. Views into the strs
// (held by the caller) or into `owned`.
Result<std::vector<std::string_view>> texts_of(PyObject* texts, std::deque<std::string>& owned) {
  constexpr const char* kNote = "while processing 'texts'";
  std::vector<std::string_view> views;
  const auto utf8_of = [&](PyObject* str) {
    if (const std::optional<std::string_view> plain = py::plain_utf8(str)) return *plain;
    return std::string_view(owned.emplace_back(py::utf8_text(str)));
  };
  if (PyList_CheckExact(texts)) {
    views.reserve(static_cast<std::size_t>(PyList_GET_SIZE(texts)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
      PyObject* text = PyList_GET_ITEM(texts, i);
      if (!PyUnicode_CheckExact(text)) return failure(py::not_an_instance(text, "str").with_note(kNote));
      views.push_back(utf8_of(text));
    }
    return views;
  }
  Result<std::size_t> count = count_of(texts);
  if (!count) return failure(std::move(count.error()));
  // Splitting "" gives one empty text, not none, so a count of zero has to be settled before the
  // split.
  if (*count == 0) return views;
  std::string_view joined = utf8_of(PyTuple_GET_ITEM(texts, 0));
  views.reserve(*count);
  // A zero byte occurs in UTF-8 just where the text has a NUL character, so a byte search finds
  // the separators. With "a\0\0b" and a count of 3, the first NUL at 1 gives "a", the next at 0
  // gives "", and "b" is left for the push after the loop.
  for (std::size_t end; (end = joined.find('\0')) != std::string_view::npos; joined.remove_prefix(end + 1)) {
    views.push_back(joined.substr(0, end));
  }
  views.push_back(joined);
  // A text that itself holds NUL would be cut in two and raise this number, so such texts have to
  // come as a list.
  if (views.size() != *count) {
    return failure(Error::make(PyExc_ValueError, "the joined texts are " + std::to_string(views.size()) +
                                                     ", not " + std::to_string(*count)).with_note(kNote));
  }
  return views;
}

// The codes of `texts` in `column` into `out`, NaN for a text it did not
// learn. The slots of a block of texts are asked of memory before the first
// is probed.
void codes_in(const LearnedColumn& column, std::span<const std::string_view> texts, std::span<double> out) {
  constexpr std::size_t kBlock = 16;
  expect(out.size() == texts.size(), "codes_in: as many codes as texts");
  std::array<std::uint64_t, kBlock> hashes;
  for (std::size_t begin = 0; begin < texts.size(); begin += kBlock) {
    const std::size_t end = std::min(texts.size(), begin + kBlock);
    for (std::size_t i = begin; i < end; ++i) {
      hashes[i - begin] = column.hash_of(texts[i]);
      column.prefetch(hashes[i - begin]);
    }
    for (std::size_t i = begin; i < end; ++i) {
      const std::optional<Code> code = column.code_of(texts[i], hashes[i - begin]);
      // Codes become doubles so that NaN can stand beside them in one array.
      out[i] = code ? static_cast<double>(*code) : std::numeric_limits<double>::quiet_NaN();
    }
  }
}

PyObject* LearnedIndex_codes_of(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<2>(kCodesOfSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    const auto [position, texts] = *bound;
    if (!PyLong_CheckExact(position)) {
      return failure(py::not_an_instance(position, "int").with_note("while processing 'position'"));
    }
    const std::uint64_t at = PyLong_AsUnsignedLongLong(position);
    if (PyErr_Occurred()) return failure(Error::fetch().with_note("while processing 'position'"));
    const LearnedColumn* column = as_learned_index(self)->index.column(at);
    // A position the index has no column for, whether beyond the table or of a column without
    // learned texts, ends here.
    if (column == nullptr) {
      return failure(Error::make(PyExc_ValueError, "column " + std::to_string(at) + " was not learned as text"));
    }
    // Made before the texts are viewed: nothing is made while the views are held.
    Result<std::size_t> count = count_of(texts);
    if (!count) return failure(std::move(count.error()));
    // NumPy's C functions are reached through a table of pointers loaded at run time, so this must
    // precede the first PyArray call.
    py::ensure_numpy_api();
    npy_intp dims[1] = {static_cast<npy_intp>(*count)};
    PyRef codes = py::require_array(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    std::deque<std::string> owned;
    Result<std::vector<std::string_view>> views = texts_of(texts, owned);
    if (!views) return failure(std::move(views.error()));
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(codes.get())));
    // `out` is as long as count_of said, and codes_in expects the views to match it. For a pair
    // texts_of has compared the two already; for a list both numbers are its length, read at two
    // moments.
    codes_in(*column, *views, std::span<double>(out, *count));
    return codes;
  });
}

PyObject* LearnedIndex_positions(PyObject* self, void* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> { return int_list(as_learned_index(self)->index.positions()); });
}

// Sizes come out in the order of positions(), so entry i of `sizes` belongs to entry i of
// `positions`. The column pointer is used without a null test because the position comes from the
// index itself.
PyObject* LearnedIndex_sizes(PyObject* self, void* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    const LearnedIndex& index = as_learned_index(self)->index;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(index.positions().size());
    for (const ColumnIndex position : index.positions()) sizes.push_back(index.column(position)->size());
    return int_list(sizes);
  });
}

// as_cfunction casts each function's real signature away, so the flags alone tell Python how to
// call it: METH_FASTCALL | METH_KEYWORDS must stay paired with the (self, args, nargsf, kwnames)
// form. The docstring part before "--" is what Python shows as the call's signature.
PyMethodDef methods[] = {
    {"code", as_cfunction(LearnedIndex_code), METH_FASTCALL | METH_KEYWORDS,
     "code($self, table, unknown, order, checked_after, labelled, text_before)\n--\n\n"
     "The codes of `table` as encode would give them, with the learned texts' codes in the\n"
     "learned columns and `unknown` for other texts; its columns are read in `order` (None:\n"
     "ascending), and checked for text outside the learned columns once `checked_after`\n"
     "of them are. Unless `labelled`, the float64 array alone, a DataFrame's labels unread.\n"
     "The learned columns in the list `text_before` are read as if a text came before them."},
    {"codes_of", as_cfunction(LearnedIndex_codes_of), METH_FASTCALL | METH_KEYWORDS,
     "codes_of($self, position, texts)\n--\n\n"
     "The codes of `texts` in the learned column at `position`, float64, NaN for a text it did\n"
     "not learn: `texts` is a list of str, or a pair (joined, count) of `count` texts joined by\n"
     "NUL characters into one str."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only: assigning to it raises AttributeError.
PyGetSetDef getters[] = {
    {"positions", LearnedIndex_positions, nullptr, "The learned text columns' positions, ascending.", nullptr},
    {"sizes", LearnedIndex_sizes, nullptr, "How many texts each of them learned, by position.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// constinit makes the compiler refuse any initialisation at run time, so the cell is null before
// any code can ask for the type.
constinit std::atomic<PyTypeObject*> learned_index_type_cell{nullptr};

// The tables are static because the type made from them keeps pointing to its method and getter
// entries. Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot derive from the type.
PyType_Spec& learned_index_definition() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("LearnedIndex(state)\n--\n\n"
                                    "The learned texts of the encoder whose pickled state is `state`, each\n"
                                    "column's found by one keyed-hash probe.")},
      {Py_tp_new, reinterpret_cast<void*>(LearnedIndex_new)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getters},
      {Py_tp_dealloc, reinterpret_cast<void*>(LearnedIndex_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec definition = {
      .name = "kodara_tools._native.LearnedIndex",
      .basicsize = static_cast<int>(sizeof(LearnedIndexObject)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  return definition;
}

}  // namespace

Result<PyTypeObject*> learned_index_type() {
  return type_of_process(learned_index_type_cell, learned_index_definition());
}

}  // namespace kodara::tools
