// Any bytes as history.json at start-up. Records the reader accepts must come back the same
// after a save and a second read; bytes not taken whole must survive in the backup; what the
// whole-file reader accepts the start-up reader reads without an error, taking the same
// records unless it left some out (an error in the file among what it leaves out).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fs.hpp"
#include "core/state/history.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = vl::state::parse_history(bytes);
  auto parsed = vl::state::parse_newest_history(bytes);
  if (whole && !parsed.error.empty()) vl::fuzz::fail("the start-up reader failed on a file the whole-file reader took");
  if (whole && !parsed.left_out && parsed.records != *whole) vl::fuzz::fail("the two readers took different records");
  if (!parsed.error.empty() && !parsed.left_out) vl::fuzz::fail("an error that left nothing out");

  vl::fuzz::clear_scratch_folder();
  auto path = vl::fuzz::put_scratch_file("history.json", bytes);
  auto backup = vl::fuzz::scratch_folder() / "history.corrupt.bak.json";
  auto loaded = vl::state::load_history(path, backup);
  if (parsed.left_out) {
    auto kept = vl::read_file(backup);
    if (!kept || *kept != bytes) vl::fuzz::fail("bytes not taken whole were not kept in the backup");
  }
  if (loaded != parsed.records) vl::fuzz::fail("the file read and the text read disagree");
  if (parsed.records.size() > vl::state::kHistoryLimit) vl::fuzz::fail("more records than the limit");

  auto again = vl::state::parse_history(vl::state::history_file_text(parsed.records));
  if (!again) vl::fuzz::fail("a saved history was rejected");
  if (*again != parsed.records) vl::fuzz::fail("a saved history came back different");
  return 0;
}
