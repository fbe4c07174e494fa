// Argument binding for kodara's entries.
#include "python/arguments.hpp"

#include <string>
#include <vector>

#include "python/text.hpp"

namespace kodara {
namespace {

using py::Error;
using py::failure;

// Matches the arguments of a call to the parameters of a Signature and words the TypeError when
// they do not fit. Both bind_arguments overloads place positional arguments first, then keywords,
// then check the required ones, and stop at the first failure; they differ in how the call
// delivers its arguments. The slots in `bound` carry the state between the steps: they must start
// null, and a filled one means the parameter was already given. The pointers stored there are
// borrowed from the caller.
Error too_many_positional(const Signature& signature, std::size_t given) {
  std::string message(signature.full_name);
  const std::size_t most = signature.parameters.size();
  if (signature.required == most) {
    message += " takes " + std::to_string(most);
  } else {
    // Two arguments to Encoder.__new__(), with 0 required of 1, give "takes from 0 to 1 positional
    // arguments but 2 were given".
    message += " takes from " + std::to_string(signature.required) + " to " + std::to_string(most);
  }
  message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
             " given";
  return Error::make(PyExc_TypeError, std::move(message));
}

Error keyword_error(const Signature& signature, const char* what, PyObject* name) {
  return Error::make(PyExc_TypeError, std::string(signature.full_name) + " " + what + " '" +
                                          py::utf8_text(name) + "'");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The test for two names comes first, because at i = 1 of 2 the last-name test would also hold
    // and add a comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out.append("'").append(names[i]).append("'");
  }
  return out;
}

// Expects at least one name; for `obj` alone the text ends in "missing 1 required positional
// argument: 'obj'".
Error missing_required(const Signature& signature, const std::vector<std::string_view>& names) {
  std::string message(signature.full_name);
  message += " missing " + std::to_string(names.size()) + " required positional " +
             (names.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(names);
  return Error::make(PyExc_TypeError, std::move(message));
}

// Returns the number of parameters when no name matches, so callers must compare with that before
// using the index.
std::size_t parameter_index(const Signature& signature, PyObject* name) {
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    const std::string_view parameter = signature.parameters[i];
    // This comparison raises no Python exception, so a mismatch leaves nothing to clear.
    if (PyUnicode_EqualToUTF8AndSize(name, parameter.data(),
                                     static_cast<Py_ssize_t>(parameter.size()))) {
      return i;
    }
  }
  return signature.parameters.size();
}

py::Result<void> bind_positional(const Signature& signature,
                                 std::span<PyObject* const> positional,
                                 std::span<PyObject*> bound) {
  // Checked before any write, as `bound` has just one slot per parameter.
  if (positional.size() > signature.parameters.size()) {
    return failure(too_many_positional(signature, positional.size()));
  }
  for (std::size_t i = 0; i < positional.size(); ++i) bound[i] = positional[i];
  return {};
}

py::Result<void> bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                              std::span<PyObject*> bound) {
  const std::size_t index = parameter_index(signature, name);
  if (index == signature.parameters.size()) {
    return failure(keyword_error(signature, "got an unexpected keyword argument", name));
  }
  // The slot may have been filled by position or by an earlier keyword: encode(a, obj=b) puts a in
  // slot 0 and then fails here.
  if (bound[index] != nullptr) {
    return failure(keyword_error(signature, "got multiple values for argument", name));
  }
  bound[index] = value;
  return {};
}

// Collects every missing name so that one error reports them all. Optional parameters stay null,
// for the entry to give them a meaning.
py::Result<void> check_required(const Signature& signature, std::span<PyObject*> bound) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(signature.parameters[i]);
  }
  if (!missing.empty()) return failure(missing_required(signature, missing));
  return {};
}

}  // namespace

py::Result<void> bind_arguments(const Signature& signature, std::span<PyObject* const> positional,
                                PyObject* keyword_names, PyObject* const* keyword_values,
                                std::span<PyObject*> bound) {
  if (auto done = bind_positional(signature, positional, bound); !done) return done;
  // The names tuple is null when the call has no keywords; otherwise keyword_values[i] belongs to
  // name i.
  const Py_ssize_t keywords = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    auto done = bind_keyword(signature, PyTuple_GET_ITEM(keyword_names, i), keyword_values[i], bound);
    if (!done) return done;
  }
  return check_required(signature, bound);
}

py::Result<void> bind_arguments(const Signature& signature, PyObject* args_tuple,
                                PyObject* kwargs_dict, std::span<PyObject*> bound) {
  // For a tuple this macro gives its own item array, so nothing is copied and `args_tuple` must
  // outlive the span.
  std::span<PyObject* const> positional(PySequence_Fast_ITEMS(args_tuple),
                                        static_cast<std::size_t>(PyTuple_GET_SIZE(args_tuple)));
  if (auto done = bind_positional(signature, positional, bound); !done) return done;
  if (kwargs_dict != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its references and needs the dict's keys unchanged during the walk;
    // bind_keyword only compares the name and stores the value.
    while (PyDict_Next(kwargs_dict, &position, &name, &value)) {
      auto done = bind_keyword(signature, name, value, bound);
      if (!done) return done;
    }
  }
  return check_required(signature, bound);
}

}  // namespace kodara
