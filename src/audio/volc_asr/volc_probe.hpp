// The key probe: one WebSocket connection to the streaming service with the user's key,
// a minimal request and 100 ms of silence, timed to the service's first message. The
// state layer stores the key, counts the lexicon and sets the banner around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/volc_asr/volc_endpoints.hpp"

namespace vl::volc {

inline constexpr const char* kVolcProbeNoKey = "请先粘贴豆包语音 API Key";

struct VolcProbeOptions {
  VolcHosts hosts;                                  // the endpoint when none is given
  std::chrono::milliseconds connect_timeout{5000};  // TCP + TLS + upgrade
  std::chrono::milliseconds first_frame_timeout{5000};
  std::chrono::milliseconds close_wait{1000};
  std::string ca_file;  // the only trusted roots for wss; empty: the system's
};

// Milliseconds from the start of the connection to the first server message (a ping
// included), or the user's error text. Runs on the caller's executor; holds no lock.
boost::asio::awaitable<std::expected<uint64_t, std::string>> volc_handshake_probe(std::string key, std::string url,
                                                                                  VolcProbeOptions options = {});

// "⚡ 豆包 Seed-ASR 2.0 连通成功：首帧 {ms}ms" for the status banner.
std::string volc_probe_banner_text(uint64_t elapsed_ms);
// The probe's result text; `lexicon_entries` is capped at the 65 hot words a request carries.
std::string volc_probe_success_text(uint64_t elapsed_ms, size_t lexicon_entries);

}  // namespace vl::volc
