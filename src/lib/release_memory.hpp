// Letting a container's memory go before the container itself goes.
//
//   release_memory(hashes);  // not `hashes = {}`, which only empties it
//
// Assigning `{}` to a std::vector or std::basic_string picks the overload for an
// initializer list: the container is emptied but keeps its capacity, and so its
// memory, until it is destroyed.
#pragma once

#include <utility>

namespace kodara {

template <class Container>
void release_memory(Container& container) noexcept {
  Container().swap(container);
}

}  // namespace kodara
