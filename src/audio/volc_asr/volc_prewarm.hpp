// Pre-warming the streaming service: one HEAD request whose answer is ignored opens a
// pooled connection shortly before a dictation is likely, at most once every 25 s.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "audio/volc_asr/volc_endpoints.hpp"
#include "audio/volc_asr/volc_stream.hpp"

namespace vl::volc {

inline constexpr std::chrono::seconds kVolcPrewarmInterval{25};

// Claims the pre-warm at `now`: false when the last one was fewer than 25 whole seconds
// ago (or the clock reads earlier than it); otherwise records `now` and returns true.
bool claim_volc_prewarm(VolcPrewarmSlot& slot, std::chrono::steady_clock::time_point now);

// With a non-blank key and the 25 s claim won, posts one HEAD to the service's root on
// `blocking_pool` through the context's pre-warm client. Never blocks, never reports.
void prewarm_volc_service(const boost::asio::any_io_executor& blocking_pool, const VolcStreamContext& context,
                          std::string_view key, const VolcHosts& hosts = {});

}  // namespace vl::volc
