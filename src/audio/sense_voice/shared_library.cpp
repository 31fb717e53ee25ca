/*
 * Holds a dlopen handle with a single owner: open() produces it, a move passes it on and leaves
 * null behind, and the destructor closes it, so one dlclose matches each successful dlopen.
 */
#include "audio/sense_voice/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace vl::sense_voice {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& path) {
  // Clears any earlier error, so the text read after a failed dlopen belongs to this call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(why ? std::string(why) : "dlopen failed: " + path.string());
  }
  return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_) dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void* SharedLibrary::raw_symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace vl::sense_voice
