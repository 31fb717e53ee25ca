// The cloud account's profile and the update on offer, as the state keeps them and the
// snapshot writes them. Filled by the cloud-account and update code; only written here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/json.hpp"

namespace vl::state {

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

struct WindowsReleaseAsset {
  std::string setup_url;
  std::string fallback_setup_url;
  std::string portable_url;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const WindowsReleaseAsset&) const = default;
};

struct AppVersionManifest {
  bool ok = false;
  std::string version;
  std::string tag;
  std::string name;
  std::string published_at;
  std::string release_notes;
  std::string release_url;
  std::optional<WindowsReleaseAsset> windows;
  bool operator==(const AppVersionManifest&) const = default;
};

// Objects with the members in their fixed order ("id", "email", "balanceCny", ...).
Json cloud_user_to_json(const CloudUserProfile& profile);
Json release_asset_to_json(const WindowsReleaseAsset& asset);
// "windows" is null when the manifest has no asset.
Json version_manifest_to_json(const AppVersionManifest& manifest);

}  // namespace vl::state
