// Outside text that becomes lexicon terms: a pasted list, a note file in a scanned folder, a
// browser page title and a language model's distillation answer. Whatever they add must be
// saved and read back unchanged at the next start.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/lexicon/browser_import.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/lexicon_import.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/polish/distill.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::lexicon;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Only note files arrive as raw bytes; pasted text, titles and answers reach these readers
  // as UTF-8 already (JSON, a filtered database read, a parsed stream).
  const std::string text = vl::sanitize_utf8(bytes);
  vl::fuzz::clear_scratch_folder();
  LexiconStore store(vl::fuzz::scratch_folder() / "lexicon.json");
  store.replace_entries(default_lexicon_entries());

  (void)bulk_import_lexicon_lines(store, text, LexiconCategory::Memo);

  std::filesystem::create_directory(vl::fuzz::scratch_folder() / "notes");
  vl::fuzz::put_scratch_file("notes/meeting.md", bytes);
  TermCounts counts;
  std::size_t files_read = 0;
  extract_folder_terms(vl::fuzz::scratch_folder() / "notes", counts, files_read);
  std::vector<LexiconCandidate> found;
  for (auto& term : counts.top(1, 120)) found.push_back({std::move(term), {}, LexiconCategory::Memo});
  for (auto& term : split_title_terms(text)) found.push_back({std::move(term), {}, LexiconCategory::BrowserFrequent});
  (void)merge_lexicon_candidates(store, found);

  (void)merge_lexicon_candidates(store, vl::polish::parse_distilled_terms(text));

  LexiconStore again(store.path());
  if (load_lexicon(again) != LexiconLoadOutcome::Loaded) vl::fuzz::fail("an imported lexicon did not load whole");
  if (again.entries() != store.entries()) vl::fuzz::fail("an imported lexicon came back different");
  return 0;
}
