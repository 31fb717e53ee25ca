#include "common/shared_library.hpp"

#include <spdlog/spdlog.h>

namespace vl {

void* open_shared_library(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) spdlog::error("{} cannot be loaded: {}", soname, dlerror());
  return library;
}

bool bind_shared_function(void* library, void*& address, const char* name) {
  address = dlsym(library, name);
  if (!address) spdlog::error("{} is missing from its library", name);
  return address != nullptr;
}

}  // namespace vl
