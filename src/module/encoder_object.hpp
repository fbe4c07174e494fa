// The memory layout of an Encoder instance.
#pragma once

#include <Python.h>

#include "lib/encoder_state.hpp"
#include "module/access_flag.hpp"
#include "python/text_objects.hpp"

namespace kodara {

struct EncoderObject {
  PyObject_HEAD
  Encoder state;            // what the last encode or restored pickle learned
  AccessFlag access_flag;   // guards `state` and `texts` across calls, threads and re-entry
  py::TextObjects texts;    // the str of each learned text, replaced with `state`'s maps
};

inline EncoderObject* as_encoder(PyObject* self) noexcept {
  return reinterpret_cast<EncoderObject*>(self);
}

}  // namespace kodara
