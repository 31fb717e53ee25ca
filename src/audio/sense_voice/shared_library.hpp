// One foreign library opened at run time (dlopen), with typed look-ups of its functions.
// Move-only: the library is closed when its last owner goes away.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl::sense_voice {

class SharedLibrary {
 public:
  // Opens the library at this full path (RTLD_NOW | RTLD_LOCAL). Fails with dlerror()'s text.
  static std::expected<SharedLibrary, std::string> open(const std::filesystem::path& path);

  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }

  // The function `name` as a pointer of type Fn*, or nullptr when the library lacks it.
  // Any thread; the pointer is valid while this object lives.
  template <class Fn>
  Fn* symbol(const char* name) const {
    return reinterpret_cast<Fn*>(raw_symbol(name));
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* raw_symbol(const char* name) const;
  void* handle_ = nullptr;
};

}  // namespace vl::sense_voice
