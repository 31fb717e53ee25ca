// Any bytes as history.json at start-up. Records the reader accepts must come back the same
// after a save and a second read; rejected bytes must survive in the backup.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fs.hpp"
#include "core/state/history.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = vl::state::parse_history(bytes);

  vl::fuzz::clear_scratch_folder();
  auto path = vl::fuzz::put_scratch_file("history.json", bytes);
  auto backup = vl::fuzz::scratch_folder() / "history.corrupt.bak.json";
  auto loaded = vl::state::load_history(path, backup);
  if (parsed) {
    if (loaded != *parsed) vl::fuzz::fail("the file read and the text read disagree");
  } else {
    auto kept = vl::read_file(backup);
    if (!loaded.empty()) vl::fuzz::fail("a rejected file left records");
    if (!kept || *kept != bytes) vl::fuzz::fail("rejected bytes were not kept in the backup");
    return 0;
  }

  auto again = vl::state::parse_history(vl::state::history_file_text(*parsed));
  if (!again) vl::fuzz::fail("a saved history was rejected");
  if (*again != *parsed) vl::fuzz::fail("a saved history came back different");
  return 0;
}
