/*
 * Decides on the caller's thread whether a pre-warm is due, and leaves only the request itself to
 * the blocking pool.
 */
#include "audio/volc_asr/volc_prewarm.hpp"

#include <boost/asio/post.hpp>

#include "audio/volc_asr/volc_text.hpp"

namespace vl::volc {

bool claim_volc_prewarm(VolcPrewarmSlot& slot, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(slot.mutex);
  if (slot.at) {
    if (now < *slot.at) return false;
    // The cast drops the fraction: 24.9 s counts as 24 and is refused, 25.0 s passes.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *slot.at) < kVolcPrewarmInterval) return false;
  }
  slot.at = now;
  return true;
}

void prewarm_volc_service(const boost::asio::any_io_executor& blocking_pool, const VolcStreamContext& context,
                          std::string_view key, const VolcHosts& hosts) {
  if (trim_white(key).empty()) return;
  if (!claim_volc_prewarm(*context.last_prewarm, std::chrono::steady_clock::now())) return;
  auto client = context.prewarm_client;
  if (!client) return;
  // The lambda captures its own client and URL, because it may run after the caller's references
  // have ended.
  boost::asio::post(blocking_pool, [client, url = volc_prewarm_url(hosts)] {
    vl::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    (void)client->perform(request);
  });
}

}  // namespace vl::volc
