// Reply bodies of the cloud account service and the version manifest: every reader, and a
// readable record must survive being written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cloud/cloud_records.hpp"
#include "core/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace vl;
  (void)cloud::cloud_error_text(500, body);
  (void)cloud::read_google_start(body);
  (void)cloud::read_google_poll(body);
  if (auto auth = cloud::read_auth_success(body)) {
    auto again = cloud::read_auth_success(json_dump(cloud::auth_success_to_json(*auth)));
    if (!again || !(again->user == auth->user)) std::abort();
  }
  if (auto profile = cloud::read_me_response(body)) (void)cloud::cloud_user_to_json(*profile);
  if (auto manifest = updater::read_version_manifest(body)) {
    auto again = updater::read_version_manifest(json_dump(updater::version_manifest_to_json(*manifest)));
    if (!again || !(*again == *manifest)) std::abort();
    (void)updater::is_newer_version(manifest->version);
  }
  return 0;
}
