// Encoder: its construction, its release and the type object that ties them
// to the method table.
#include "module/encoder_type.hpp"

#include <array>
#include <atomic>
#include <new>
#include <string>
#include <string_view>

#include "python/arguments.hpp"
#include "module/encoder_object.hpp"
#include "python/method_exit.hpp"
#include "python/text.hpp"

namespace kodara {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

// Makes the Encoder type once per process and holds the functions Python calls to create and free
// its instances. Creation binds the one optional argument, resolves it to a strategy and
// constructs the C++ members inside memory Python allocated; release destroys them by hand before
// that memory goes back. The type is built on demand by encoder_type() and published through an
// atomic cell, so racing threads end up with the same object.
constexpr std::string_view kNewParameters[] = {"encoding"};
// With 0 required, `Encoder()` leaves the slot null, which strategy_from_argument reads as Label.
constexpr Signature kNewSignature{"Encoder.__new__()", kNewParameters, 0};

// The strategy named by `encoding`: None, absent or exactly "label".
Result<EncodingStrategy> strategy_from_argument(PyObject* encoding) {
  if (encoding == nullptr || encoding == Py_None) return EncodingStrategy::Label;
  if (!PyUnicode_Check(encoding)) {
    return failure(py::not_an_instance(encoding, "str").with_note("while processing 'encoding'"));
  }
  Py_ssize_t size = 0;
  // The size is in bytes and the buffer belongs to the str. Keeping the size means an embedded NUL
  // counts: "label\0x" is 7 bytes and is refused. A lone surrogate has no UTF-8 form and gives
  // null with an exception set.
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
  // The base tp_new gets an empty tuple because object's own would reject the `encoding` argument.
  PyRef no_arguments = py::require(PyTuple_New(0));
  PyRef object = PyRef::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
  if (!object) return failure(Error::fetch());
  EncoderObject* encoder = as_encoder(object.get());
  // Python's allocation runs no C++ constructors. All three members must be constructed before the
  // object can be released, since Encoder_dealloc destroys them unconditionally.
  new (&encoder->state) Encoder{.encoding_info = nullptr, .encoding_strat = strategy};
  new (&encoder->access_flag) AccessFlag();
  new (&encoder->texts) py::TextObjects();
  return object;
}

PyObject* Encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_tuple<1>(kNewSignature, args, kwargs);
    if (!bound) return failure(std::move(bound.error()));
    auto strategy = strategy_from_argument((*bound)[0]);
    if (!strategy) return failure(std::move(strategy.error()));
    return new_encoder(type, *strategy);
  });
}

// `texts` goes first because it refers to the maps that `state` owns. The type is read before
// tp_free, after which `self` is gone, and its reference is dropped last because each instance of
// a heap type holds one.
void Encoder_dealloc(PyObject* self) {
  EncoderObject* encoder = as_encoder(self);
  PyTypeObject* type = Py_TYPE(self);
  encoder->texts.~TextObjects();
  encoder->state.~Encoder();
  encoder->access_flag.~AccessFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

constinit std::atomic<PyTypeObject*> encoder_type_cell{nullptr};

Result<PyTypeObject*> create_encoder_type() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Encoder(encoding=None)\n--\n\n")},
      {Py_tp_new, reinterpret_cast<void*>(Encoder_new)},
      {Py_tp_methods, encoder_methods()},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(Encoder_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      .name = "kodara.Encoder",
      .basicsize = static_cast<int>(sizeof(EncoderObject)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // The first exception is taken out before the RuntimeError is set, so it can become that
    // error's cause. PyException_SetCause and PyErr_SetRaisedException both take over the
    // reference they are given.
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
  // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
  // also sees the finished type.
  if (PyTypeObject* type = encoder_type_cell.load(std::memory_order_acquire)) return type;
  auto created = create_encoder_type();
  // A failure is not stored, so the next call tries again.
  if (!created) return created;
  // The cell keeps the type until the process ends; a thread that lost the race drops its own.
  PyRef owned = PyRef::steal(reinterpret_cast<PyObject*>(*created));
  // The exchange succeeds only while the cell is null; otherwise it writes the winner's pointer
  // into `expected`.
  PyTypeObject* expected = nullptr;
  if (!encoder_type_cell.compare_exchange_strong(expected, *created, std::memory_order_acq_rel)) {
    return expected;
  }
  // The cell now owns this reference; without the release, `owned` would drop it on return.
  owned.release();
  return *created;
}

}  // namespace kodara
