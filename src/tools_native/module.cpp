// kodara_tools._native: its module definition, its execution step and PyInit__native.
#include <Python.h>

#include "python/method_exit.hpp"
#include "tools_native/learned_index_type.hpp"
#include "tools_native/running_union_type.hpp"

namespace kodara::tools {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

Result<PyRef> exec_module(PyObject* module) {
  auto type = learned_index_type();
  if (!type) return failure(std::move(type.error()));
  if (PyModule_AddType(module, *type) < 0) return failure(Error::fetch());
  auto running_union = running_union_type();
  if (!running_union) return failure(std::move(running_union.error()));
  if (PyModule_AddType(module, *running_union) < 0) return failure(Error::fetch());
  return PyRef::borrow(Py_None);
}

int native_exec(PyObject* module) {
  PyRef done;
  return run_guarded([&] { return exec_module(module); }, done) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The types live once per process, so they cannot be shared with other
    // interpreters: importing the module there is refused.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kodara_tools._native",
    .m_doc = "kodara's readers and learned maps, for kodara_tools.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace kodara::tools

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&kodara::tools::module_definition); }
