// kodara_tools._native: its module definition and PyInit__native.
#include <Python.h>

namespace kodara::tools {
namespace {

PyModuleDef_Slot module_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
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
