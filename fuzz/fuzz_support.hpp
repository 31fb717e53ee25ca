// What the fuzz targets share: the report of a broken property, and a private folder for
// targets whose parser reads a file, made once per process under $TMPDIR (scripts/fuzz points
// it into memory) and removed at a normal exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vl::fuzz {

// Reports a broken property and aborts, so libFuzzer keeps the input as a finding.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// The process's folder; aborts when it cannot be made, since no run would mean anything.
// Never destroyed, so the exit hook can still use it.
inline const std::filesystem::path& scratch_folder() {
  static const auto* folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = base && *base ? base : "/tmp";
    pattern += "/vocalith-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return new std::filesystem::path(pattern);
  }();
  static const bool hooked = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  }) == 0;
  (void)hooked;
  return *folder;
}

// Replaces the file `name` in the scratch folder with `bytes` and returns its path; aborts
// when the bytes cannot be written.
inline std::filesystem::path put_scratch_file(std::string_view name, std::string_view bytes) {
  auto path = scratch_folder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::perror("put_scratch_file");
    std::abort();
  }
  return path;
}

// Removes every file of the scratch folder, so one run's leftovers (a backup) cannot steer
// the next one.
inline void clear_scratch_folder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_folder(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace vl::fuzz
