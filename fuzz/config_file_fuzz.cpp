// Any bytes as config.json at start-up, through the reader and the migrations. The record
// the program starts with must come back the same after a save and a second start, and
// bytes it could not use must survive in the backup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "core/state/persistence.hpp"
#include "core/state/preferences.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The reader alone also serves command arguments, which never pass the file checks.
  bool usable = false;
  if (auto value = vl::json_parse(bytes)) {
    if (auto read = vl::state::read_preferences(*value)) {
      usable = true;
      auto back = vl::state::read_preferences(vl::state::preferences_to_json(*read));
      if (!back || *back != *read) vl::fuzz::fail("a record did not survive its own JSON form");
    }
  }

  vl::fuzz::clear_scratch_folder();
  auto path = vl::fuzz::put_scratch_file("config.json", bytes);
  auto backup = vl::fuzz::scratch_folder() / "config.corrupt.bak.json";
  const auto config = vl::state::load_preferences(path, backup);
  if (auto kept = vl::read_file(backup)) {
    if (*kept != bytes) vl::fuzz::fail("the backup differs from the file");
  } else if (!usable) {
    vl::fuzz::fail("an unusable file was not kept in the backup");
  }

  // Saved as the program saves it and read at the next start: nothing left to migrate.
  vl::fuzz::clear_scratch_folder();
  path = vl::fuzz::put_scratch_file("config.json", vl::state::preferences_file_text(config));
  if (vl::state::load_preferences(path, backup) != config) vl::fuzz::fail("a saved config came back different");
  if (vl::read_file(backup)) vl::fuzz::fail("a saved config was taken for a damaged one");
  return 0;
}
