// Shared by the lexicon tests: a fresh folder per test, file helpers, readable entries.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"

namespace vl::lexicon::test {

// Gives its owner a new folder and deletes it with everything inside when the object is destroyed,
// so it must outlive all use of its paths.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vl_lexicon_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text can be read back at
  // once. Binary mode keeps line endings as given.
  std::ofstream(path, std::ios::binary) << text;
}

// The terms of a list, in order.
inline std::vector<std::string> terms_of(const std::vector<LexiconEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.term);
  return out;
}

// A lexicon at its capacity, with the terms "t0", "t1", … in that order.
inline std::vector<LexiconEntry> full_lexicon() {
  std::vector<LexiconEntry> full(kMaxLexiconEntries);
  // Fields not named here, phonetic_key among them, take their defaults.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = {.id = std::to_string(i), .term = "t" + std::to_string(i)};
  return full;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vl::lexicon::test

namespace vl::lexicon {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// LexiconEntry.
inline void PrintTo(const LexiconEntry& e, std::ostream* os) {
  *os << "{" << e.id << ", " << e.term << ", [";
  for (const auto& a : e.aliases) *os << a << ";";
  *os << "], " << e.phonetic_key << ", " << category_label(e.category) << ", w" << e.weight << ", h"
      << e.hit_count << ", " << format_created_at(e.created_at) << "}";
}
}  // namespace vl::lexicon
