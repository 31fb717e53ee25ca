// The cloud account service's calls: e-mail code, code verification, Google sign-in start
// and poll, and the profile. Each call builds its own HTTP client (15 s for the whole
// exchange), sends compact JSON, and turns a refused request into the user's text. The calls
// block: run them on the blocking pool. Nothing here touches the application state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud_records.hpp"
#include "common/http.hpp"

namespace vl::cloud {

// Where the service lives unless the state was built with another base (tests do).
inline constexpr std::string_view kDefaultCloudBaseUrl = "https://api.vocalith.app";
// The platform the service is told about; its protocol knows this value only.
inline constexpr std::string_view kCloudPlatform = "windows";
inline constexpr std::chrono::seconds kCloudTimeout{15};

// A client for one account call: 15 s per request in all; default settings when that fails.
std::shared_ptr<HttpClient> make_cloud_client();

// A reply of the cloud service: its status and its body as text.
struct CloudReply {
  long status = 0;
  std::string body;
};

// Sends one request with a fresh client from make_cloud_client. Once the status has come,
// a body that fails to arrive (cut off, or still coming when the 15 s run out) is taken as
// empty, so the status is never hidden. The error is the transport's description of a
// failure before the status.
std::expected<CloudReply, std::string> cloud_exchange(HttpRequest request);

// The installation's id from "cloud_device_id.txt" in `data_dir` (trimmed); a new
// "win-<uuid4>" when the file is missing, unreadable or blank, stored for next time (a
// failed store is ignored). Reads the file on every call. Never fails.
std::string cloud_device_id(const std::filesystem::path& data_dir);

// A request body: members in ascending order of their names, compact.
std::string cloud_request_body(const std::map<std::string, std::string>& members);

// Success text of a sent code: the reply's "message" when it is a text, else the default.
std::expected<std::string, std::string> send_email_code(std::string_view base_url, std::string_view email);
// The verify reply as received. Address and code are sent trimmed.
std::expected<CloudAuthSuccess, std::string> verify_email_code(std::string_view base_url, std::string_view device_id,
                                                               std::string_view email, std::string_view code);
std::expected<CloudGoogleStartResponse, std::string> start_google_login(std::string_view base_url,
                                                                        std::string_view device_id);
// A 404 is the "expired" reply; any other status whose body reads as a poll reply is used.
std::expected<CloudGooglePollResponse, std::string> poll_google_login(std::string_view base_url,
                                                                      std::string_view session_id);

// Why a profile refresh failed, and whether the service refused the login itself (a 401, or
// a refusal whose message says the login expired or the account is suspended) so the
// sign-in must end. A connection or parse failure never ends it.
struct ProfileError {
  std::string text;
  bool login_refused = false;
};
std::expected<CloudUserProfile, ProfileError> fetch_profile(std::string_view base_url, std::string_view token);

}  // namespace vl::cloud
