/*
 * Builds the JSON objects for the account profile and the update manifest, copying fields
 * unchanged under camelCase keys, with the manifest nesting the release asset's object inside its
 * own.
 */
#include "core/state/cloud_records.hpp"

namespace vl::state {

Json cloud_user_to_json(const CloudUserProfile& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["email"] = p.email;
  // Both balance fields are copied as they stand; neither is computed from the other here, so code
  // that changes one must keep the other in step.
  out["balanceCny"] = p.balance_cny;
  out["balanceMicroCny"] = p.balance_micro_cny;
  out["totalUsedCny"] = p.total_used_cny;
  out["asrSecondsUsed"] = p.asr_seconds_used;
  out["llmRequestsUsed"] = p.llm_requests_used;
  out["isBanned"] = p.is_banned;
  return out;
}

Json release_asset_to_json(const WindowsReleaseAsset& a) {
  Json out = Json::object();
  out["setupUrl"] = a.setup_url;
  out["fallbackSetupUrl"] = a.fallback_setup_url;
  out["portableUrl"] = a.portable_url;
  out["fileName"] = a.file_name;
  out["sizeBytes"] = a.size_bytes;
  out["sha256"] = a.sha256;
  return out;
}

Json version_manifest_to_json(const AppVersionManifest& m) {
  Json out = Json::object();
  out["ok"] = m.ok;
  out["version"] = m.version;
  out["tag"] = m.tag;
  out["name"] = m.name;
  out["publishedAt"] = m.published_at;
  out["releaseNotes"] = m.release_notes;
  out["releaseUrl"] = m.release_url;
  // The key is written even without a Windows asset, with null as its value, so a reader tests for
  // null and not for a missing key.
  out["windows"] = m.windows ? release_asset_to_json(*m.windows) : Json(nullptr);
  return out;
}

}  // namespace vl::state
