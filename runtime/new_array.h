// Arrays from the heap that give null, never an exception, when they cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace zelk {

// new (std::nothrow) T[count], and null as well for a count whose bytes exceed PTRDIFF_MAX: for
// such a count GCC's new[] throws std::bad_array_new_length even when asked not to throw, and an
// exception must not leave an exported operation (a 32-bit build reaches that count with 2^31
// bytes, a list of 600 million floats, say).
template <class T>
T* NewArrayOrNull(std::size_t count) {
  if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) return nullptr;
  return new (std::nothrow) T[count];
}

}  // namespace zelk
