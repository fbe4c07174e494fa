// The Encoder type, read top to bottom: the object, what its methods do, the
// entries that bind their arguments and take their access to the state, the
// method table, the slots and the definition the type is made from.
#include "module/encoder.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/encoder_state.hpp"
#include "lib/fork_safety.hpp"
#include "module/access_flag.hpp"
#include "python/arguments.hpp"
#include "python/build_output.hpp"
#include "python/input_table.hpp"
#include "python/method_exit.hpp"
#include "python/text.hpp"
#include "python/text_objects.hpp"
#include "state/state_layout.hpp"

namespace kodara {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

// ---------------------------------------------------------------------------
// The object

struct EncoderObject {
  PyObject_HEAD
  // What the last encode or restored pickle learned; its maps are replaced
  // whole, never edited.
  Encoder state;
  // Many calls that read `state` and `texts`, or one that replaces them; a
  // call that finds the other kind under way is refused, never made to wait.
  AccessFlag access_flag;
  // The str of each learned text, found in the table encode read or made on
  // first use; it refers to `state`'s maps and is reset whenever they are.
  py::TextObjects texts;
};

EncoderObject* as_encoder(PyObject* self) noexcept { return reinterpret_cast<EncoderObject*>(self); }

// ---------------------------------------------------------------------------
// What the methods do, once their arguments are bound and their access taken

// The strategy named by `encoding`: None, absent or exactly "label".
Result<EncodingStrategy> strategy_from_argument(PyObject* encoding) {
  if (encoding == nullptr || encoding == Py_None) return EncodingStrategy::Label;
  if (!PyUnicode_Check(encoding)) {
    return failure(py::not_an_instance(encoding, "str").with_note("while processing 'encoding'"));
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(encoding, &size);
  if (text == nullptr) return failure(Error::fetch().with_note("while processing 'encoding'"));
  std::string_view name(text, static_cast<std::size_t>(size));
  if (name != "label") {
    return failure(Error::make(PyExc_ValueError,
                               std::string(name) + " is not a supported encoding strategy for strings!"));
  }
  return EncodingStrategy::Label;
}

Result<PyRef> new_encoder(PyTypeObject* type, EncodingStrategy strategy) {
  PyRef no_arguments = py::require(PyTuple_New(0));
  PyRef object = PyRef::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
  if (!object) return failure(Error::fetch());
  EncoderObject* encoder = as_encoder(object.get());
  new (&encoder->state) Encoder{.encoding_info = nullptr, .encoding_strat = strategy};
  new (&encoder->access_flag) AccessFlag();
  new (&encoder->texts) py::TextObjects();
  return object;
}

// The text column positions as a new list of ints, or None when nothing was fitted.
PyRef text_columns_of(const Encoder& state) {
  if (!state.encoding_info) return PyRef::borrow(Py_None);
  const auto& columns = state.encoding_info->string_columns;
  PyRef list = py::require(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    py::require(PyLong_FromUnsignedLongLong(columns[i])).release());
  }
  return list;
}

Result<PyRef> encode_impl(EncoderObject* self, PyObject* obj) {
  register_pool_fork_handler();
  auto table = py::read_for_encode(obj);
  KODARA_PASS_ON(table);
  self->texts.reset(nullptr);
  self->state.replace_encoding_info(std::move(table->info));
  self->texts.reset(self->state.encoding_info.get(), std::move(table->taken_texts));
  auto result = py::build_encoded_output(std::move(table->numbers), std::move(table->column_names));
  KODARA_PASS_ON(result);
  PyRef text_columns = text_columns_of(self->state);
  return py::require(PyTuple_Pack(2, result->get(), text_columns.get()));
}

Result<PyRef> decode_impl(EncoderObject* self, PyObject* obj) {
  register_pool_fork_handler();
  auto table = py::read_for_decode(obj);
  KODARA_PASS_ON(table);
  // Without learned maps, decode gives what encode would.
  if (!self->state.encoding_info) {
    return py::build_encoded_output(std::move(table->numbers), std::move(table->column_names));
  }
  return py::build_decoded_output(std::move(table->numbers), std::move(table->column_names),
                                  *self->state.encoding_info, self->texts);
}

Result<PyRef> getstate_impl(EncoderObject* self) {
  const std::size_t size = state_size(self->state);
  PyRef bytes = py::require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  write_state(self->state, std::span<std::byte>(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size));
  return bytes;
}

Result<PyRef> setstate_impl(EncoderObject* self, PyObject* state) {
  if (!PyBytes_Check(state)) {
    return failure(py::not_an_instance(state, "bytes").with_note("while processing 'state'"));
  }
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(state)),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(state)));
  std::expected<Encoder, std::string> restored = read_state(bytes);
  if (!restored) {
    return failure(Error::make(PyExc_ValueError, "failed to unpickle Encoder: " + restored.error()));
  }
  self->texts.reset(nullptr);
  self->state.replace_encoding_info(std::move(restored->encoding_info));
  self->state.encoding_strat = restored->encoding_strat;
  self->texts.reset(self->state.encoding_info.get());
  return PyRef::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// The entries

constexpr std::string_view kNewParameters[] = {"encoding"};
constexpr std::string_view kObjParameters[] = {"obj"};
constexpr std::string_view kStateParameters[] = {"state"};
constexpr Signature kNewSignature{"Encoder.__new__()", kNewParameters, 0};
constexpr Signature kEncodeSignature{"Encoder.encode()", kObjParameters, 1};
constexpr Signature kDecodeSignature{"Encoder.decode()", kObjParameters, 1};
constexpr Signature kGetStateSignature{"Encoder.__getstate__()", {}, 0};
constexpr Signature kSetStateSignature{"Encoder.__setstate__()", kStateParameters, 1};

PyObject* Encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
    KODARA_PASS_ON(bound);
    auto strategy = strategy_from_argument((*bound)[0]);
    KODARA_PASS_ON(strategy);
    return new_encoder(type, *strategy);
  });
}

void Encoder_dealloc(PyObject* self) {
  EncoderObject* encoder = as_encoder(self);
  PyTypeObject* type = Py_TYPE(self);
  encoder->texts.~TextObjects();
  encoder->state.~Encoder();
  encoder->access_flag.~AccessFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// Every method: bind the arguments `signature` names, take the access its
// kind needs, then hand the object and the arguments to `impl`; leave_method
// turns what comes back into a result, an exception or an InternalFault. A
// method of no parameters is METH_NOARGS, the others METH_FASTCALL.
template <const Signature& signature, AccessKind kind, auto impl>
struct Entry {
  static constexpr std::size_t kParameters = signature.parameters.size();

  static Result<PyRef> call_with(PyObject* self, const std::array<PyObject*, kParameters>& bound) {
    auto access = acquire<kind>(as_encoder(self)->access_flag);
    KODARA_PASS_ON(access);
    return std::apply([self](auto... arguments) { return impl(as_encoder(self), arguments...); }, bound);
  }

  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return leave_method([&]() -> Result<PyRef> {
      auto bound = bind_fastcall<kParameters>(signature, args, nargsf, kwnames);
      KODARA_PASS_ON(bound);
      return call_with(self, *bound);
    });
  }

  static PyObject* noargs(PyObject* self, PyObject* /*unused*/) {
    return leave_method([&]() -> Result<PyRef> { return call_with(self, {}); });
  }

  static PyMethodDef method(const char* name, const char* doc) {
    if constexpr (kParameters == 0) {
      return {name, noargs, METH_NOARGS, doc};
    } else {
      return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall)),
              METH_FASTCALL | METH_KEYWORDS, doc};
    }
  }
};

// ---------------------------------------------------------------------------
// The method table, the slots and the type's definition

PyMethodDef encoder_methods[] = {
    Entry<kEncodeSignature, AccessKind::Exclusive, encode_impl>::method(
        "encode", "encode($self, obj)\n--\n\n"),
    Entry<kDecodeSignature, AccessKind::Shared, decode_impl>::method(
        "decode", "decode($self, obj)\n--\n\n"),
    Entry<kGetStateSignature, AccessKind::Shared, getstate_impl>::method(
        "__getstate__", "__getstate__($self)\n--\n\n"),
    Entry<kSetStateSignature, AccessKind::Exclusive, setstate_impl>::method(
        "__setstate__", "__setstate__($self, state)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Encoder(encoding=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Encoder_new)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(Encoder_dealloc)},
    {0, nullptr},
};

PyType_Spec encoder_definition = {
    .name = "kodara.Encoder",
    .basicsize = static_cast<int>(sizeof(EncoderObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = encoder_slots,
};

constinit std::atomic<PyTypeObject*> encoder_type_cell{nullptr};

Result<PyTypeObject*> create_encoder_type() {
  PyObject* type = PyType_FromSpec(&encoder_definition);
  if (type == nullptr) {
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Encoder");
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    PyException_SetCause(raised.get(), cause.release());
    PyErr_SetRaisedException(raised.release());
    return failure(Error::fetch());
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

Result<PyTypeObject*> encoder_type() {
  if (PyTypeObject* type = encoder_type_cell.load(std::memory_order_acquire)) return type;
  auto created = create_encoder_type();
  if (!created) return created;
  // The cell keeps the type until the process ends; a thread that lost the race drops its own.
  PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(*created));
  PyTypeObject* expected = nullptr;
  if (!encoder_type_cell.compare_exchange_strong(expected, *created, std::memory_order_acq_rel)) {
    return expected;
  }
  owned.release();
  return *created;
}

}  // namespace kodara
