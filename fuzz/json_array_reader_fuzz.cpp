// Any bytes through the streaming array reader that lexicon.json and history.json are loaded
// with. Keeping every member and ignoring repeats, it must agree with a plain parse of the
// whole document (within the nesting bound): the same verdict and, element for element, the
// same values.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_array_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The plain parser accepts a leading byte-order mark; the files' readers refuse it first.
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  std::vector<vl::Json> streamed;
  vl::JsonArrayReader reader;
  reader.on_element = [&streamed](vl::Json&& element, std::string&) {
    streamed.push_back(std::move(element));
    return true;
  };
  auto read = vl::read_json_array(text, reader);
  auto whole = vl::json_parse(text);
  // Nesting past the stored files' bound is refused by the reader, which must count it as the
  // scan before a plain parse does.
  const bool is_array = whole && whole->is_array() && !vl::json_nested_deeper_than(text, vl::kMaxStoredJsonDepth);
  if (read.has_value() != is_array) vl::fuzz::fail("the streaming reader and a plain parse disagree");
  if (!is_array) return 0;
  if (read->elements != whole->size() || read->dropped != 0) vl::fuzz::fail("element count differs");
  for (std::size_t i = 0; i < streamed.size(); ++i)
    if (streamed[i] != (*whole)[i]) vl::fuzz::fail("an element differs from the plain parse");

  // Only the chosen members are built; the others are left out, nothing else changes.
  static constexpr std::string_view kKeep[] = {"id", "term"};
  std::size_t index = 0;
  vl::JsonArrayReader keep_some;
  keep_some.element_keys = kKeep;
  keep_some.on_element = [&](vl::Json&& element, std::string&) {
    vl::Json expected = (*whole)[index++];
    if (expected.is_object())
      for (auto it = expected.begin(); it != expected.end();)
        it = it.key() == "id" || it.key() == "term" ? std::next(it) : expected.erase(it);
    if (element != expected) vl::fuzz::fail("leaving members out changed the rest");
    return true;
  };
  if (!vl::read_json_array(text, keep_some)) vl::fuzz::fail("leaving members out failed the read");
  return 0;
}
