#include "core/cloud/cloud_records.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "core/cloud/strict_json.hpp"
#include "common/json.hpp"

namespace vl::cloud {
namespace {

using Err = std::unexpected<std::string>;

Json amount(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// True when every character is Unicode white space (an empty text included).
bool is_blank(std::string_view text) {
  int32_t i = 0, length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::expected<CloudUserProfile, std::string> read_cloud_user(const Json& value) {
  auto reader = MemberReader::of(value, "struct CloudUserProfile");
  if (!reader) return Err(reader.error());
  CloudUserProfile p;
  VL_READ_MEMBER(p.id, reader->text("id", kMaxOutsideNameBytes));
  VL_READ_MEMBER(p.email, reader->text("email", kMaxOutsideNameBytes));
  VL_READ_MEMBER(p.balance_cny, reader->number("balanceCny"));
  VL_READ_MEMBER(p.balance_micro_cny, reader->i64_or("balanceMicroCny", 0));
  VL_READ_MEMBER(p.total_used_cny, reader->number_or("totalUsedCny", 0.0));
  VL_READ_MEMBER(p.asr_seconds_used, reader->i64_or("asrSecondsUsed", 0));
  VL_READ_MEMBER(p.llm_requests_used, reader->i64_or("llmRequestsUsed", 0));
  VL_READ_MEMBER(p.is_banned, reader->boolean_or("isBanned", false));
  return p;
}

std::expected<CloudAuthSuccess, std::string> read_auth_success(std::string_view body) {
  auto root = parse_strict(body);
  if (!root) return Err(root.error());
  auto reader = MemberReader::of(*root, "struct CloudAuthSuccess");
  if (!reader) return Err(reader.error());
  CloudAuthSuccess r;
  VL_READ_MEMBER(r.ok, reader->boolean("ok"));
  VL_READ_MEMBER(r.token, reader->text("token", kMaxOutsideTokenBytes));
  VL_READ_MEMBER(r.is_new, reader->boolean_or("isNew", false));
  const Json* user = nullptr;
  VL_READ_MEMBER(user, reader->object("user"));
  VL_READ_MEMBER(r.user, read_cloud_user(*user));
  return r;
}

std::expected<CloudUserProfile, std::string> read_me_response(std::string_view body) {
  auto root = parse_strict(body);
  if (!root) return Err(root.error());
  auto reader = MemberReader::of(*root, "struct CloudMeResp");
  if (!reader) return Err(reader.error());
  const Json* user = nullptr;
  VL_READ_MEMBER(user, reader->object("user"));
  return read_cloud_user(*user);
}

std::expected<CloudGoogleStartResponse, std::string> read_google_start(std::string_view body) {
  auto root = parse_strict(body);
  if (!root) return Err(root.error());
  auto reader = MemberReader::of(*root, "struct CloudGoogleStartResponse");
  if (!reader) return Err(reader.error());
  CloudGoogleStartResponse r;
  VL_READ_MEMBER(r.ok, reader->boolean("ok"));
  VL_READ_MEMBER(r.session_id, reader->text("sessionId", kMaxOutsideNameBytes));
  VL_READ_MEMBER(r.auth_url, reader->text("authUrl", kMaxOutsideUrlBytes));
  return r;
}

std::expected<CloudGooglePollResponse, std::string> read_google_poll(std::string_view body) {
  auto root = parse_strict(body);
  if (!root) return Err(root.error());
  auto reader = MemberReader::of(*root, "struct CloudGooglePollResponse");
  if (!reader) return Err(reader.error());
  CloudGooglePollResponse r;
  VL_READ_MEMBER(r.status, reader->text("status", kMaxOutsideNameBytes));
  VL_READ_MEMBER(r.token, reader->nullable_text("token", kMaxOutsideTokenBytes));
  const Json* user = nullptr;
  VL_READ_MEMBER(user, reader->nullable_object("user"));
  if (user) VL_READ_MEMBER(r.user, read_cloud_user(*user));
  VL_READ_MEMBER(r.error, reader->nullable_text("error", kAnyLength));
  // A message for the user, shown as a message: cut, not refused.
  if (r.error) r.error = clip_outside_text(*r.error);
  return r;
}

Json cloud_user_to_json(const CloudUserProfile& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["email"] = p.email;
  out["balanceCny"] = amount(p.balance_cny);
  out["balanceMicroCny"] = p.balance_micro_cny;
  out["totalUsedCny"] = amount(p.total_used_cny);
  out["asrSecondsUsed"] = p.asr_seconds_used;
  out["llmRequestsUsed"] = p.llm_requests_used;
  out["isBanned"] = p.is_banned;
  return out;
}

Json auth_success_to_json(const CloudAuthSuccess& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["token"] = r.token;
  out["isNew"] = r.is_new;
  out["user"] = cloud_user_to_json(r.user);
  return out;
}

Json google_start_to_json(const CloudGoogleStartResponse& r) {
  Json out = Json::object();
  out["ok"] = r.ok;
  out["sessionId"] = r.session_id;
  out["authUrl"] = r.auth_url;
  return out;
}

Json google_poll_to_json(const CloudGooglePollResponse& r) {
  Json out = Json::object();
  out["status"] = r.status;
  out["token"] = r.token ? Json(*r.token) : Json(nullptr);
  out["user"] = r.user ? cloud_user_to_json(*r.user) : Json(nullptr);
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return out;
}

std::string cloud_error_text(long status, std::string_view body, std::string_view token) {
  auto fallback = [status] { return fmt::format("云端服务返回 HTTP {}", status); };
  auto root = parse_strict(body);
  if (!root) return fallback();
  auto reader = MemberReader::of(*root, "struct CloudErrResp");
  if (!reader) return fallback();
  auto error = reader->nullable_text("error", kAnyLength);
  auto message = reader->nullable_text("message", kAnyLength);
  if (!error || !message) return fallback();
  const std::optional<std::string>& chosen = *error ? *error : *message;
  if (!chosen || is_blank(*chosen)) return fallback();
  return peer_text(*chosen, {token});
}

}  // namespace vl::cloud
