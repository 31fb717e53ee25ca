// Pre-warming the recognition route's service ahead of use: a HEAD request whose answer
// is ignored, on the blocking pool, never reported. Also the entry point that picks the
// service from a copy of the recognition settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "audio/volc_asr/volc_endpoints.hpp"
#include "audio/volc_asr/volc_stream.hpp"
#include "common/http.hpp"
#include "common/settings_enums.hpp"

namespace vl::openai_asr {

inline constexpr std::chrono::milliseconds kPrewarmTimeout{3000};

// With a non-blank base URL, posts one HEAD to it (3 s, "Authorization: Bearer <key>" when
// the trimmed key is not empty) on `blocking_pool`. Returns at once; any thread.
void prewarm_openai_asr(const boost::asio::any_io_executor& blocking_pool, std::shared_ptr<vl::HttpClient> client,
                        std::string_view base_url, std::string_view key);

// The four fields of the recognition settings that pre-warming reads, copied by the caller
// under the settings lock.
struct PrewarmSettings {
  vl::AsrProvider asr_provider = vl::AsrProvider::volcSeedASR;
  std::string volc_speech_key;
  std::string openai_asr_base_url;
  std::string openai_asr_key;
};

// Pre-warms whichever service the provider uses: the streaming service (25 s rate limit,
// through the context's pre-warm client), the OpenAI-compatible endpoint (when a key is set
// or the endpoint is local, through `transcription_client`), or nothing for the local model.
void prewarm_volc_connection(const boost::asio::any_io_executor& blocking_pool, const PrewarmSettings& settings,
                             const vl::volc::VolcStreamContext& volc, std::shared_ptr<vl::HttpClient> transcription_client,
                             const vl::volc::VolcHosts& hosts = {});

}  // namespace vl::openai_asr
