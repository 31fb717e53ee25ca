// The records the cloud account service sends and the program writes back: the profile,
// the e-mail sign-in reply, the profile reply, the Google sign-in start and poll replies and
// the body of a refused request. Reading is strict (see strict_json.hpp); writing keeps each
// record's member order, which the pages rely on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vl::cloud {

struct CloudUserProfile {
  std::string id;
  std::string email;
  double balance_cny = 0.0;
  std::int64_t balance_micro_cny = 0;
  double total_used_cny = 0.0;
  std::int64_t asr_seconds_used = 0;
  std::int64_t llm_requests_used = 0;
  bool is_banned = false;
  bool operator==(const CloudUserProfile&) const = default;
};

struct CloudAuthSuccess {
  bool ok = false;
  std::string token;
  bool is_new = false;
  CloudUserProfile user;
};

struct CloudGoogleStartResponse {
  bool ok = false;
  std::string session_id;
  std::string auth_url;
};

struct CloudGooglePollResponse {
  std::string status;
  std::optional<std::string> token;
  std::optional<CloudUserProfile> user;
  std::optional<std::string> error;
};

// Readers of a whole reply body; the error is the reader's description of the fault.
std::expected<CloudAuthSuccess, std::string> read_auth_success(std::string_view body);
std::expected<CloudUserProfile, std::string> read_me_response(std::string_view body);  // its "user"
std::expected<CloudGoogleStartResponse, std::string> read_google_start(std::string_view body);
std::expected<CloudGooglePollResponse, std::string> read_google_poll(std::string_view body);
// One profile object inside a parsed reply.
std::expected<CloudUserProfile, std::string> read_cloud_user(const Json& value);

// Writers, members in the records' fixed order. Non-finite amounts are written as null.
Json cloud_user_to_json(const CloudUserProfile& profile);
// `token` is written as given: the commands blank it before it reaches a page.
Json auth_success_to_json(const CloudAuthSuccess& reply);
Json google_start_to_json(const CloudGoogleStartResponse& reply);
Json google_poll_to_json(const CloudGooglePollResponse& reply);

// The text shown for a refused request: the body's non-blank "error", else its non-blank
// "message" (unchanged but for `token`, the login token sent with the request, which is
// hidden, and its length, which is cut), else "云端服务返回 HTTP {status}". Never fails.
std::string cloud_error_text(long status, std::string_view body, std::string_view token = {});

}  // namespace vl::cloud
