// Where the streaming recogniser connects: the service's own host (direct route, key
// probe, pre-warm) and the cloud proxy's host. Settings with defaults; tests point them
// at local mock servers without TLS.
#pragma once

#include <string>

namespace vl::volc {

struct VolcHosts {
  std::string service_host = "openspeech.bytedance.com";  // host[:port]
  std::string cloud_host = "api.vocalith.app";             // host[:port]
  bool tls = true;                                         // wss/https; false: ws/http
};

// "wss://<service host>/api/v3/sauc/bigmodel_async"
inline std::string volc_direct_endpoint(const VolcHosts& hosts = {}) {
  return (hosts.tls ? "wss://" : "ws://") + hosts.service_host + "/api/v3/sauc/bigmodel_async";
}
// "wss://<cloud host>/api/asr/ws"
inline std::string volc_cloud_endpoint(const VolcHosts& hosts = {}) {
  return (hosts.tls ? "wss://" : "ws://") + hosts.cloud_host + "/api/asr/ws";
}
// "https://<service host>/": the pre-warm's HEAD target.
inline std::string volc_prewarm_url(const VolcHosts& hosts = {}) {
  return (hosts.tls ? "https://" : "http://") + hosts.service_host + "/";
}

}  // namespace vl::volc
