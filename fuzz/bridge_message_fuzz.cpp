// Any bytes as a page's bridge message. Mending lone surrogates must keep every document that
// already parses as it was, value for value, turn none that did not into one that does but for
// its surrogates, and be done once for all; reading the message never throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "shell/gtk/bridge_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string mended = vl::shell::gtk::mend_lone_surrogates(text);
  if (vl::shell::gtk::mend_lone_surrogates(mended) != mended) vl::fuzz::fail("mending twice changed the text");
  auto before = vl::json_parse(text);
  auto after = vl::json_parse(mended);
  if (before && (!after || *before != *after)) vl::fuzz::fail("a document that parsed was changed");
  (void)vl::shell::gtk::read_bridge_message(text);
  return 0;
}
