/*
 * Chooses which recognition service to contact ahead of use and, for the OpenAI-compatible one,
 * posts a job that sends a HEAD request and drops the result. The job owns its client, address and
 * key, so the caller's strings may go away once the call returns.
 */
#include "audio/openai_asr/prewarm.hpp"

#include <boost/asio/post.hpp>

#include "audio/volc_asr/volc_prewarm.hpp"
#include "audio/volc_asr/volc_text.hpp"
#include "common/providers.hpp"

namespace vl::openai_asr {

void prewarm_openai_asr(const boost::asio::any_io_executor& blocking_pool, std::shared_ptr<vl::HttpClient> client,
                        std::string_view base_url, std::string_view key) {
  std::string url(vl::volc::trim_white(base_url));
  // A blank address sends nothing: the default address that uploads fall back to is not filled in
  // here.
  if (url.empty() || !client) return;
  boost::asio::post(blocking_pool, [client = std::move(client), url = std::move(url),
                                    key = std::string(vl::volc::trim_white(key))] {
    vl::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.timeout = kPrewarmTimeout;
    // The client refuses a key that could split the header block; the task just ends.
    if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + key);
    (void)client->perform(request);
    // Runs whether or not the request succeeded, since its result is not looked at.
    client->prepare_forms();
  });
}

void prewarm_volc_connection(const boost::asio::any_io_executor& blocking_pool, const PrewarmSettings& settings,
                             const vl::volc::VolcStreamContext& volc, std::shared_ptr<vl::HttpClient> transcription_client,
                             const vl::volc::VolcHosts& hosts) {
  switch (settings.asr_provider) {
    case vl::AsrProvider::volcSeedASR:
      vl::volc::prewarm_volc_service(blocking_pool, volc, settings.volc_speech_key, hosts);
      break;
    case vl::AsrProvider::openAIWhisper:
      // Matches the rule in transcribe_openai_blocking, which refuses an upload without a key
      // unless the endpoint is local.
      if (!vl::volc::is_blank(settings.openai_asr_key) || vl::polish::is_local_endpoint(settings.openai_asr_base_url)) {
        prewarm_openai_asr(blocking_pool, std::move(transcription_client), settings.openai_asr_base_url,
                           settings.openai_asr_key);
      }
      break;
    case vl::AsrProvider::localSenseVoice:
      break;
  }
}

}  // namespace vl::openai_asr
