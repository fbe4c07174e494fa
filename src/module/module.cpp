// The kodara module: its definition, its execution step and PyInit_kodara.
#include <Python.h>

#include "module/encoder.hpp"
#include "python/method_exit.hpp"
#include "python/text.hpp"

namespace kodara {
namespace {

using py::Error;
using py::failure;
using py::PyRef;
using py::Result;

// The module's __all__ list: the existing one, or a new empty one set on the module.
Result<PyRef> all_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return failure(Error::fetch());
    PyErr_Clear();
    all = py::require(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return failure(Error::fetch());
    return all;
  }
  if (!PyList_Check(all.get())) return failure(py::not_an_instance(all.get(), "list"));
  return all;
}

Result<PyRef> exec_module(PyObject* module) {
  if (!PyModule_Check(module)) return failure(py::not_an_instance(module, "module"));
  auto type = encoder_type();
  KODARA_PASS_ON(type);
  PyRef name = py::require(PyUnicode_FromString("Encoder"));
  auto all = all_list(module);
  KODARA_PASS_ON(all);
  if (PyList_Append(all->get(), name.get()) < 0) {
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    throw Fault("could not append __name__ to __all__: " + py::describe_exception(raised.get()));
  }
  if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(*type)) < 0) {
    return failure(Error::fetch());
  }
  return PyRef::borrow(Py_None);
}

int kodara_exec(PyObject* module) {
  PyRef done;
  return run_guarded([&] { return exec_module(module); }, done) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kodara_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The Encoder type lives once per process, so it cannot be shared with
    // other interpreters: importing kodara there is refused.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kodara",
    .m_doc = "A Python module, written in C++, that encodes the text columns of tables as "
             "numeric labels and back.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace kodara

PyMODINIT_FUNC PyInit_kodara(void) { return PyModuleDef_Init(&kodara::module_definition); }
