// Server-sent-event bytes from a language-model server, cut at arbitrary chunk boundaries,
// through the line reader and both dialects' fragment rules and the fragment clean-up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/polish/sse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is cut into chunks.
  const size_t step = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  vl::polish::SseLineReader reader;
  std::string gathered;
  for (size_t at = 0; at < bytes.size(); at += step) {
    reader.feed(bytes.substr(at, step), [&](std::string_view payload) {
      for (auto rule : {&vl::polish::openai_fragment, &vl::polish::anthropic_fragment}) {
        auto fragment = rule(payload);
        if (fragment.kind == vl::polish::FragmentKind::text)
          gathered += vl::polish::clean_polish_delta(fragment.text, gathered, data[0] & 1);
      }
      return gathered.size() < (1u << 20);
    });
  }
  return 0;
}
