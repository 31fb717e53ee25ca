// Libraries the program loads when it first needs them rather than at its start: each one the
// loader does not have to map and relocate before the main window shortens the start.
#pragma once

#include <dlfcn.h>

namespace vl {

// The library `soname`, opened once and never closed; nullptr (the reason logged) when it
// cannot be.
void* open_shared_library(const char* soname);

// Looks the function `name` up in `library` into `fn`; false (logged) when it is missing.
bool bind_shared_function(void* library, void*& address, const char* name);

template <typename F>
bool bind_function(void* library, F*& fn, const char* name) {
  void* address = nullptr;
  const bool found = bind_shared_function(library, address, name);
  fn = reinterpret_cast<F*>(address);
  return found;
}

}  // namespace vl
