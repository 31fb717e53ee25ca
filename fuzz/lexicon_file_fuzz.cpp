// Any bytes as lexicon.json at start-up. Whatever load_lexicon keeps must come back the same
// after a save and a second start, and bytes it cannot use in full must survive in the backup.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "fuzz_support.hpp"

namespace {

using vl::lexicon::LexiconLoadOutcome;

// A fixed stand-in for a missing "createdAt", so both loads agree.
const vl::lexicon::TimePoint kNow{std::chrono::seconds(1'700'000'000)};

bool is_empty_array(std::string_view text) {
  auto parsed = vl::json_parse(text);
  return parsed && parsed->is_array() && parsed->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vl::fuzz::clear_scratch_folder();
  auto path = vl::fuzz::put_scratch_file("lexicon.json", bytes);
  auto backup = vl::fuzz::scratch_folder() / std::string(vl::lexicon::kLexiconBackupName);

  vl::lexicon::LexiconStore store(path);
  const auto outcome = vl::lexicon::load_lexicon(store, kNow);
  const auto entries = store.entries();
  if (entries.empty()) vl::fuzz::fail("a load left the lexicon empty");

  auto kept = vl::read_file(backup);
  switch (outcome) {
    case LexiconLoadOutcome::Loaded:
    case LexiconLoadOutcome::DefaultsSaved:
      break;
    case LexiconLoadOutcome::LoadedSomeSkipped:
    case LexiconLoadOutcome::DefaultsUnreadable:
      if (!kept || *kept != bytes) vl::fuzz::fail("unused bytes were not kept in the backup");
      break;
    case LexiconLoadOutcome::DefaultsCorrupt:
      if (kept ? *kept != bytes : !is_empty_array(bytes)) vl::fuzz::fail("corrupt bytes were not kept in the backup");
      break;
  }
  if (outcome != LexiconLoadOutcome::Loaded && outcome != LexiconLoadOutcome::LoadedSomeSkipped) return 0;

  // What was kept, saved and read again at the next start.
  if (!vl::lexicon::save_lexicon(store)) vl::fuzz::fail("save_lexicon failed");
  vl::lexicon::LexiconStore again(path);
  if (vl::lexicon::load_lexicon(again, kNow) != LexiconLoadOutcome::Loaded) vl::fuzz::fail("a saved lexicon did not load whole");
  if (again.entries() != entries) vl::fuzz::fail("a saved lexicon came back different");
  return 0;
}
