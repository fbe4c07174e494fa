// Binding the arguments of kodara's entries to their parameters, with the
// messages Python users know from functions defined in Python.
//
//   static constexpr Signature kEncode{"Encoder.encode()", {"obj"}, 1};
//   auto bound = bind_fastcall<1>(kEncode, args, nargsf, kwnames);
//   PyObject* obj = (*bound)[0];   // borrowed; nullptr when not given
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "python/error.hpp"

namespace kodara {

// Every parameter may come by position or by keyword; the first `required`
// ones must be given.
struct Signature {
  std::string_view full_name;
  std::span<const std::string_view> parameters;
  std::size_t required;
};

// Fills `bound` (one borrowed slot per parameter, nullptr when absent).
py::Result<void> bind_arguments(const Signature& signature, std::span<PyObject* const> positional,
                                PyObject* keyword_names, PyObject* const* keyword_values,
                                std::span<PyObject*> bound);

py::Result<void> bind_arguments(const Signature& signature, PyObject* args_tuple,
                                PyObject* kwargs_dict, std::span<PyObject*> bound);

// For METH_FASTCALL | METH_KEYWORDS entries.
template <std::size_t N>
py::Result<std::array<PyObject*, N>> bind_fastcall(const Signature& signature,
                                                   PyObject* const* args, Py_ssize_t nargsf,
                                                   PyObject* kwnames) {
  std::array<PyObject*, N> bound{};
  const auto count = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  auto done = bind_arguments(signature, std::span<PyObject* const>(args, count), kwnames,
                             args + count, bound);
  KODARA_PASS_ON(done);
  return bound;
}

// For tp_new, which gets a tuple and a dict.
template <std::size_t N>
py::Result<std::array<PyObject*, N>> bind_tuple(const Signature& signature, PyObject* args,
                                                PyObject* kwargs) {
  std::array<PyObject*, N> bound{};
  auto done = bind_arguments(signature, args, kwargs, bound);
  KODARA_PASS_ON(done);
  return bound;
}

}  // namespace kodara
