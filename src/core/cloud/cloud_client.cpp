#include "core/cloud/cloud_client.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/http_clients.hpp"
#include "common/json.hpp"
#include "common/text_util.hpp"

namespace vl::cloud {
namespace {

using Err = std::unexpected<std::string>;

constexpr std::string_view kConnectText = "无法连接 Vocalith 云端服务：{}";

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string join(std::string_view base, std::string_view path) { return std::string(base) + std::string(path); }

using Reply = CloudReply;

std::expected<Reply, std::string> exchange(HttpRequest request) {
  request.headers.emplace_back("Content-Type", "application/json");
  return cloud_exchange(std::move(request));
}

HttpRequest post_json(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<HttpClient> make_cloud_client() {
  HttpClientConfig config;
  config.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCloudTimeout);
  return build_client_or_default(config);
}

std::expected<CloudReply, std::string> cloud_exchange(HttpRequest request) {
  std::optional<long> status;
  request.on_response_head = [&status](const HttpResponse& head) {
    status = head.status;
    return true;
  };
  auto response = make_cloud_client()->perform(request);
  if (response) return CloudReply{response->status, std::move(response->body)};
  // The status has come: a body cut off or still arriving when the time ran out is empty.
  if (status) return CloudReply{*status, {}};
  return Err(http_error_text(response.error(), "cloud_exchange"));
}

std::string cloud_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "cloud_device_id.txt";
  if (auto text = read_stored_file(path, 4096); text && is_valid_utf8(*text)) {
    auto trimmed = lexicon::trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  boost::uuids::random_generator generator;
  std::string id = "win-" + boost::uuids::to_string(generator());
  (void)write_file_atomic(path, id);
  return id;
}

std::string cloud_request_body(const std::map<std::string, std::string>& members) {
  nlohmann::json body = nlohmann::json::object();  // std::map keeps the names sorted
  for (const auto& [name, value] : members) body[name] = value;
  return json_dump(body);
}

std::expected<std::string, std::string> send_email_code(std::string_view base_url, std::string_view email) {
  auto reply = exchange(post_json(join(base_url, "/api/auth/email/send-code"),
                                  cloud_request_body({{"email", std::string(lexicon::trim_white_space(email))}})));
  if (!reply) return Err(fmt::format(kConnectText, reply.error()));
  if (!is_success(reply->status)) return Err(cloud_error_text(reply->status, reply->body));
  if (auto root = json_parse(reply->body); root && root->is_object()) {
    auto message = root->find("message");
    if (message != root->end() && message->is_string()) return clip_outside_text(message->get_ref<const std::string&>());
  }
  return std::string("验证码已发送至您的邮箱，请查收");
}

std::expected<CloudAuthSuccess, std::string> verify_email_code(std::string_view base_url, std::string_view device_id,
                                                               std::string_view email, std::string_view code) {
  auto body = cloud_request_body({{"code", std::string(lexicon::trim_white_space(code))},
                                  {"deviceId", std::string(device_id)},
                                  {"email", std::string(lexicon::trim_white_space(email))},
                                  {"platform", std::string(kCloudPlatform)}});
  auto reply = exchange(post_json(join(base_url, "/api/auth/email/verify"), std::move(body)));
  if (!reply) return Err(fmt::format(kConnectText, reply.error()));
  if (!is_success(reply->status)) return Err(cloud_error_text(reply->status, reply->body));
  auto record = read_auth_success(reply->body);
  if (!record) return Err(fmt::format("登录响应解析失败：{}", record.error()));
  return record;
}

std::expected<CloudGoogleStartResponse, std::string> start_google_login(std::string_view base_url,
                                                                        std::string_view device_id) {
  auto body = cloud_request_body({{"deviceId", std::string(device_id)}, {"platform", std::string(kCloudPlatform)}});
  auto reply = exchange(post_json(join(base_url, "/api/auth/google/start"), std::move(body)));
  if (!reply) return Err(fmt::format(kConnectText, reply.error()));
  if (!is_success(reply->status)) return Err(cloud_error_text(reply->status, reply->body));
  auto record = read_google_start(reply->body);
  if (!record) return Err(fmt::format("Google 登录初始化解析失败：{}", record.error()));
  return record;
}

std::expected<CloudGooglePollResponse, std::string> poll_google_login(std::string_view base_url,
                                                                      std::string_view session_id) {
  HttpRequest request;
  request.url = join(base_url, "/api/auth/google/poll") + "?session=" + form_encode(session_id);
  auto reply = exchange(std::move(request));
  if (!reply) return Err(fmt::format("轮询 Google 登录状态失败：{}", reply.error()));
  // The status decides before the body is looked at: a gone session is final.
  if (reply->status == 404) return CloudGooglePollResponse{"expired", std::nullopt, std::nullopt, "登录会话已过期"};
  auto record = read_google_poll(reply->body);
  if (!record) return Err(cloud_error_text(reply->status, reply->body));
  return record;
}

std::expected<CloudUserProfile, ProfileError> fetch_profile(std::string_view base_url, std::string_view token) {
  HttpRequest request;
  request.url = join(base_url, "/api/me");
  request.headers.emplace_back("Authorization", "Bearer " + std::string(lexicon::trim_white_space(token)));
  auto reply = exchange(std::move(request));
  if (!reply) return std::unexpected(ProfileError{fmt::format("无法获取云端账号状态：{}", reply.error()), false});
  if (!is_success(reply->status)) {
    auto text = cloud_error_text(reply->status, reply->body, token);
    // Only the service's own refusal ends the sign-in; a word inside a transport or parse
    // error says nothing about the login.
    bool refused = reply->status == 401 || text.find("失效") != std::string::npos ||
                   text.find("暂停") != std::string::npos;
    return std::unexpected(ProfileError{std::move(text), refused});
  }
  auto profile = read_me_response(reply->body);
  if (!profile) return std::unexpected(ProfileError{fmt::format("云端账号信息解析失败：{}", peer_text(profile.error(), {token})), false});
  return std::move(*profile);
}

}  // namespace vl::cloud
