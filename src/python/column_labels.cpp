// The column labels of a DataFrame, as texts.
#include "python/column_labels.hpp"

#include "python/py_ref.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

// Calls `label_text(item)` -> Result<std::string> for every item of a sequence.
template <class LabelText>
Result<std::vector<std::string>> read_labels(PyObject* labels, LabelText&& label_text) {
  // A str is itself a sequence of one-character strs, so "ab" would otherwise be read as the two
  // labels "a" and "b".
  if (PyUnicode_Check(labels)) {
    return failure(Error::make(PyExc_TypeError, "a str cannot be taken as a list of column labels"));
  }
  if (!PySequence_Check(labels)) return failure(not_an_instance(labels, "Sequence"));
  PyRef iterator = PyRef::steal(PyObject_GetIter(labels));
  if (!iterator) return failure(Error::fetch());
  std::vector<std::string> texts;
  while (PyRef label = PyRef::steal(PyIter_Next(iterator.get()))) {
    Result<std::string> text = label_text(label.get());
    KODARA_PASS_ON(text);
    texts.push_back(std::move(*text));
  }
  // PyIter_Next gives null both at the end and when iterating raises; only the pending error tells
  // them apart, and without this test a broken iteration would pass for a shorter list.
  if (PyErr_Occurred()) return failure(Error::fetch());
  return texts;
}

Result<std::string> str_label(PyObject* label) {
  if (!PyUnicode_Check(label)) return failure(not_an_instance(label, "str"));
  return utf8_text(label);
}

Result<std::string> integer_label(PyObject* label) {
  const long long value = PyLong_AsLongLong(label);
  // -1 is also a valid label, so it means failure only with an error pending, as for an integer
  // beyond 64 bits.
  if (value == -1 && PyErr_Occurred()) return failure(Error::fetch());
  return std::to_string(value);
}

}  // namespace

// The two readings never mix: for the labels "a" and 1 the first fails at 1 and its "a" is
// dropped, then the second fails at "a".
Result<std::vector<std::string>> read_column_labels(PyObject* frame) {
  PyRef columns = PyRef::steal(PyObject_GetAttrString(frame, "columns"));
  if (!columns) return failure(Error::fetch());
  auto texts = read_labels(columns.get(), str_label);
  if (texts) return texts;
  // Labels that are not all texts are read again as integers.
  KODARA_PASS_ON(ignore(std::move(texts.error())));
  PyRef listed = PyRef::steal(PyObject_CallMethod(columns.get(), "tolist", nullptr));
  if (!listed) return failure(Error::fetch());
  return read_labels(listed.get(), integer_label);
}

}  // namespace kodara::py
