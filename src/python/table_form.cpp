// What kind of table an input is, and its shape.
#include "python/table_form.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "python/py_ref.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

// Writes straight to the file descriptor, so a replaced sys.stdout does not see the line. A short
// write drops the bytes already sent and loops for the rest.
void write_stdout_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    // A failed write is dropped, so table_kind still returns its TypeError.
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Result<TableKind> table_kind(PyObject* obj) {
  // The name is the object's own type's, without module or bases: an ndarray subclass called Grid
  // is unsupported.
  PyRef name_object = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name_object) return failure(Error::fetch());
  std::string name = utf8_text(name_object.get());
  if (name == "ndarray" || name == "memmap") return TableKind::Array;
  if (name == "DataFrame") return TableKind::DataFrame;
  write_stdout_line(name);
  return failure(Error::make(PyExc_TypeError, "Unsupported type: '" + name +
                                                  "'. Supported types are: numpy.ndarray, pandas.DataFrame"));
}

namespace {

std::uint64_t shape_extent(PyObject* extent) {
  if (!PyLong_Check(extent)) {
    fail_expectation("TypeError: '" + type_qualname(extent) + "' object is not an instance of 'int'");
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(extent);
  // The all-ones value is both a valid extent and the error return, so only a pending error tells
  // them apart; -1 leaves an OverflowError and ends here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_expectation();
  return value;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> table_shape(PyObject* obj) {
  PyRef shape = PyRef::steal(PyObject_GetAttrString(obj, "shape"));
  if (!shape) {
    // An interrupt taken during the lookup goes back to the caller as an error; any other failure
    // faults.
    if (auto stop = take_interrupt()) return failure(std::move(*stop));
    fail_expectation();
  }
  if (!PyTuple_Check(shape.get())) {
    fail_expectation("TypeError: '" + type_qualname(shape.get()) + "' object is not an instance of 'tuple'");
  }
  // Must precede the reads below, since PyTuple_GET_ITEM checks no bounds.
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    fail_expectation("ValueError: expected a shape of 2 dimensions, found " +
                     std::to_string(PyTuple_GET_SIZE(shape.get())));
  }
  // The items are borrowed from `shape`, which must outlive both reads.
  return std::pair{shape_extent(PyTuple_GET_ITEM(shape.get(), 0)), shape_extent(PyTuple_GET_ITEM(shape.get(), 1))};
}

}  // namespace kodara::py
