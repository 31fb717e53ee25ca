// Any bytes the streaming service could send as one binary message.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "audio/volc_asr/volc_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto frame = vl::volc::read_volc_server_frame(message);
  if (auto* result = std::get_if<vl::volc::VolcResult>(&frame); result && result->payload) {
    (void)vl::volc::read_volc_result_text(*result->payload);
  }
  (void)vl::volc::gzip_decompress(message, 1u << 20);
  return 0;
}
