// The methods of Encoder: each entry binds its arguments, takes its access to
// the state and hands the work to its *_impl function; leave_method turns what
// comes back into a result, an exception or an InternalFault.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/fork_safety.hpp"
#include "module/access_flag.hpp"
#include "python/arguments.hpp"
#include "module/encoder_object.hpp"
#include "module/encoder_type.hpp"
#include "python/method_exit.hpp"
#include "python/build_output.hpp"
#include "python/input_table.hpp"
#include "state/state_layout.hpp"

namespace kodara {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

// Encode learns maps from a table and stores them in the object; decode uses them to turn labels
// back into text, and the pickle pair writes them out as bytes and restores them. Encode and
// setstate replace the maps and so take exclusive access, while decode and getstate leave them in
// place and share it. The str cache in `texts` refers to the maps in `state`, so both writers
// clear the cache, swap the maps and attach the cache again, in that order. The table at the end
// is what the type object is built from.
constexpr std::string_view kObjParameters[] = {"obj"};
constexpr std::string_view kStateParameters[] = {"state"};
// The 1 is how many leading parameters must be given, so a call without `obj` fails while binding,
// before any access is taken.
constexpr Signature kEncodeSignature{"Encoder.encode()", kObjParameters, 1};
constexpr Signature kDecodeSignature{"Encoder.decode()", kObjParameters, 1};
constexpr Signature kSetStateSignature{"Encoder.__setstate__()", kStateParameters, 1};

// The text column positions as a new list of ints, or None when nothing was fitted.
PyRef text_columns_of(const Encoder& state) {
  if (!state.encoding_info) return PyRef::borrow(Py_None);
  const auto& columns = state.encoding_info->string_columns;
  PyRef list = py::require(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence the release(); the list is new, so no older
    // item is overwritten.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    py::require(PyLong_FromUnsignedLongLong(columns[i])).release());
  }
  return list;
}

// The whole table is read before the object is touched, so refused input leaves the earlier maps
// in place. Once the maps are swapped, a failure in building the output does not bring the old
// ones back.
Result<PyRef> encode_impl(EncoderObject* self, PyObject* obj) {
  register_pool_fork_handler();
  auto table = py::read_for_encode(obj);
  if (!table) return failure(std::move(table.error()));
  // The cache must let go of the old maps before they are replaced, or it would refer to freed
  // ones.
  self->texts.reset(nullptr);
  self->state.replace_encoding_info(std::move(table->info));
  // The pointer is taken from `state` after the swap, because `table->info` has been moved from by
  // then.
  self->texts.reset(self->state.encoding_info.get(), std::move(table->taken_texts));
  auto result = py::build_encoded_output(std::move(table->numbers), std::move(table->column_names));
  if (!result) return failure(std::move(result.error()));
  PyRef text_columns = text_columns_of(self->state);
  // PyTuple_Pack takes references of its own, so both locals still drop theirs on return.
  return py::require(PyTuple_Pack(2, result->get(), text_columns.get()));
}

// The input is read before the maps are looked at, so an unreadable table fails the same way on a
// new and on a fitted object.
Result<PyRef> decode_impl(EncoderObject* self, PyObject* obj) {
  register_pool_fork_handler();
  auto table = py::read_for_decode(obj);
  if (!table) return failure(std::move(table.error()));
  // Without learned maps, decode gives what encode would.
  if (!self->state.encoding_info) {
    return py::build_encoded_output(std::move(table->numbers), std::move(table->column_names));
  }
  // The maps are lent by reference; the shared access held by the entry keeps encode and setstate
  // from replacing them meanwhile.
  return py::build_decoded_output(std::move(table->numbers), std::move(table->column_names),
                                  *self->state.encoding_info, self->texts);
}

// Measures first, then writes straight into a bytes object of that size. Both steps must see the
// same state, which the entry's shared access ensures.
Result<PyRef> getstate_impl(EncoderObject* self) {
  const std::size_t size = state_size(self->state);
  // A null source leaves the contents uninitialized, to be filled by write_state before anyone
  // else sees the object.
  PyRef bytes = py::require(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  write_state(self->state, std::span<std::byte>(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(bytes.get())), size));
  return bytes;
}

// The bytes are parsed into a separate Encoder first, so a pickle that fails to parse leaves the
// object as it was.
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
  // Only the maps are passed here, as a pickle brings no str objects to reuse.
  self->texts.reset(self->state.encoding_info.get());
  return PyRef::borrow(Py_None);
}

// Binding comes first, so a badly formed call never claims the object. `access` stays in scope
// until encode_impl has returned.
PyObject* Encoder_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kEncodeSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    auto access = acquire_exclusive(as_encoder(self)->access_flag);
    if (!access) return failure(std::move(access.error()));
    return encode_impl(as_encoder(self), (*bound)[0]);
  });
}

PyObject* Encoder_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kDecodeSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    auto access = acquire_shared(as_encoder(self)->access_flag);
    if (!access) return failure(std::move(access.error()));
    return decode_impl(as_encoder(self), (*bound)[0]);
  });
}

// METH_NOARGS passes no arguments, so there is nothing to bind and access is the first step.
PyObject* Encoder_getstate(PyObject* self, PyObject* /*unused*/) {
  return leave_method([&]() -> Result<PyRef> {
    auto access = acquire_shared(as_encoder(self)->access_flag);
    if (!access) return failure(std::move(access.error()));
    return getstate_impl(as_encoder(self));
  });
}

PyObject* Encoder_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return leave_method([&]() -> Result<PyRef> {
    auto bound = bind_fastcall<1>(kSetStateSignature, args, nargsf, kwnames);
    if (!bound) return failure(std::move(bound.error()));
    auto access = acquire_exclusive(as_encoder(self)->access_flag);
    if (!access) return failure(std::move(access.error()));
    return setstate_impl(as_encoder(self), (*bound)[0]);
  });
}

// The cast hides the real signature from the compiler, so the flags beside each table entry must
// match it: Python picks the calling convention from them alone.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The null entry ends the table. Python takes the text before each "--" as the method's signature
// for introspection.
PyMethodDef methods[] = {
    {"encode", as_cfunction(Encoder_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, obj)\n--\n\n"},
    {"decode", as_cfunction(Encoder_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, obj)\n--\n\n"},
    {"__getstate__", as_cfunction(Encoder_getstate), METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", as_cfunction(Encoder_setstate), METH_FASTCALL | METH_KEYWORDS,
     "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The array has static storage, which the type needs because its method descriptors keep pointing
// at these entries.
PyMethodDef* encoder_methods() noexcept { return methods; }

}  // namespace kodara
