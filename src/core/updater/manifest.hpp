// The version manifest the cloud service publishes at "/api/version": reading it strictly,
// writing it back in its fixed member order, and comparing release versions numerically.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vl::updater {

// The version this build reports and compares against.
inline constexpr std::string_view kProgramVersion = "0.5.7";

// Release notes travel in every state update while an update is offered; longer notes are
// cut to this many bytes (on a character boundary) and end in "…".
inline constexpr size_t kMaxReleaseNotesBytes = kMaxOutsideNotesBytes;

// An installer of one system. The manifest's "linux" member has the same record shape as its
// "windows" one.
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
  std::optional<WindowsReleaseAsset> windows;  // carried along: never fetched on this system
  std::optional<WindowsReleaseAsset> linux_asset;  // the member "linux": this system's installer
  bool operator==(const AppVersionManifest&) const = default;
};

// Reads a whole reply body; the error is the reader's description of the fault. Release
// notes longer than kMaxReleaseNotesBytes are cut; any other text longer than its bound
// (kMaxOutsideNameBytes, kMaxOutsideUrlBytes for the addresses) makes the manifest unreadable.
std::expected<AppVersionManifest, std::string> read_version_manifest(std::string_view body);

// All nine members in order ("windows", then "linux": null when absent, all six asset
// members otherwise).
Json version_manifest_to_json(const AppVersionManifest& manifest);
Json release_asset_to_json(const WindowsReleaseAsset& asset);
// null for none.
Json serialize_available_update(const std::optional<AppVersionManifest>& manifest);

// "v0.5.8-beta.1" -> [0, 5, 8]: leading v/V removed, text from the first "-" dropped, each
// dot-separated piece an unsigned 32-bit number or 0. Never empty.
std::vector<std::uint32_t> parse_version_parts(std::string_view text);
// True when `published` is numerically newer than `current` (missing places count as 0).
bool is_newer_version(std::string_view published, std::string_view current = kProgramVersion);

}  // namespace vl::updater
