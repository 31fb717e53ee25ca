#include "audio/volc_asr/volc_text.hpp"

namespace vl::volc {

std::string_view last_scalars(std::string_view text, size_t count) {
  size_t at = text.size();
  // Step back over whole scalars: a lead byte is any byte that is not 10xxxxxx.
  while (at > 0 && count > 0) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;
  }
  return text.substr(at);
}

}  // namespace vl::volc
