/*
 * Reads a release manifest from strict JSON, writes it back out, and decides whether a published
 * version is newer than the running one. Reading and writing use the same member names, and both
 * platforms' installers share one asset type. Version comparison stands apart from the manifest:
 * it turns two texts into lists of numbers and compares them part by part.
 */
#include "core/updater/manifest.hpp"

#include <charconv>

#include "core/cloud/strict_json.hpp"
#include "common/text_util.hpp"

namespace vl::updater {
namespace {

using Err = std::unexpected<std::string>;
using cloud::MemberReader;

// Serves both the Windows and the Linux member; `record` tells the reader which one it is. Missing
// texts default to empty and a missing size to 0, so it is plan_installer that later refuses an
// asset without a usable URL or hash.
std::expected<WindowsReleaseAsset, std::string> read_asset(const Json& value, std::string_view record) {
  auto reader = MemberReader::of(value, record);
  if (!reader) return Err(reader.error());
  WindowsReleaseAsset a;
  VL_READ_MEMBER(a.setup_url, reader->text_or("setupUrl", "", kMaxOutsideUrlBytes));
  VL_READ_MEMBER(a.fallback_setup_url, reader->text_or("fallbackSetupUrl", "", kMaxOutsideUrlBytes));
  VL_READ_MEMBER(a.portable_url, reader->text_or("portableUrl", "", kMaxOutsideUrlBytes));
  VL_READ_MEMBER(a.file_name, reader->text_or("fileName", "", kMaxOutsideNameBytes));
  VL_READ_MEMBER(a.size_bytes, reader->u64_or("sizeBytes", 0));
  VL_READ_MEMBER(a.sha256, reader->text_or("sha256", "", kMaxOutsideNameBytes));
  return a;
}

// Cut at the bound, never inside a UTF-8 sequence, and marked as cut.
std::string bounded_notes(std::string notes) {
  if (notes.size() <= kMaxReleaseNotesBytes) return notes;
  // notes[end] is the first byte to be dropped. If it is a continuation byte, the cut would split
  // a character, so it moves back to that character's lead byte. With a bound of 10 and a
  // three-byte character at 9 to 11, the cut lands at 9.
  size_t end = kMaxReleaseNotesBytes;
  while (end > 0 && (static_cast<unsigned char>(notes[end]) & 0xC0) == 0x80) --end;
  notes.resize(end);
  // The mark is added after the cut, so the result may exceed the bound by its three UTF-8 bytes.
  return notes + "…";
}

std::uint32_t read_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be digits that fit 32 bits; "12a", "4294967296" and an empty piece all
  // count as 0, so an odd version text never fails.
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

std::expected<AppVersionManifest, std::string> read_version_manifest(std::string_view body) {
  auto root = cloud::parse_strict(body);
  if (!root) return Err(root.error());
  auto reader = MemberReader::of(*root, "struct AppVersionManifest");
  if (!reader) return Err(reader.error());
  AppVersionManifest m;
  VL_READ_MEMBER(m.ok, reader->boolean_or("ok", false));
  VL_READ_MEMBER(m.version, reader->text("version", kMaxOutsideNameBytes));
  VL_READ_MEMBER(m.tag, reader->text("tag", kMaxOutsideNameBytes));
  VL_READ_MEMBER(m.name, reader->text_or("name", "", kMaxOutsideNameBytes));
  VL_READ_MEMBER(m.published_at, reader->text_or("publishedAt", "", kMaxOutsideNameBytes));
  // Read without a length limit and cut afterwards, so overlong notes are shortened instead of
  // costing the whole manifest.
  VL_READ_MEMBER(m.release_notes, reader->text_or("releaseNotes", "", cloud::kAnyLength));
  VL_READ_MEMBER(m.release_url, reader->text_or("releaseUrl", "", kMaxOutsideUrlBytes));
  m.release_notes = bounded_notes(std::move(m.release_notes));
  const Json* windows = nullptr;
  VL_READ_MEMBER(windows, reader->nullable_object("windows"));
  if (windows) VL_READ_MEMBER(m.windows, read_asset(*windows, "struct WindowsReleaseAsset"));
  const Json* linux_asset = nullptr;
  VL_READ_MEMBER(linux_asset, reader->nullable_object("linux"));
  if (linux_asset) VL_READ_MEMBER(m.linux_asset, read_asset(*linux_asset, "struct LinuxReleaseAsset"));
  return m;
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
  // An absent installer is written as null rather than left out, so both platform members are
  // present in the output.
  out["windows"] = m.windows ? release_asset_to_json(*m.windows) : Json(nullptr);
  out["linux"] = m.linux_asset ? release_asset_to_json(*m.linux_asset) : Json(nullptr);
  return out;
}

Json serialize_available_update(const std::optional<AppVersionManifest>& manifest) {
  return manifest ? version_manifest_to_json(*manifest) : Json(nullptr);
}

std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
  text = lexicon::trim_white_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Everything from the first dash is dropped: "v1.2.0-beta.3" becomes "1.2.0" and gives 1, 2, 0.
  // Without a dash, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('-'));
  std::vector<std::uint32_t> parts;
  while (true) {
    auto dot = text.find('.');
    // The last piece has no dot after it, and npos then takes the rest. Empty text still yields
    // one part, 0, so the list is never empty.
    parts.push_back(read_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer_version(std::string_view published, std::string_view current) {
  auto a = parse_version_parts(published);
  auto b = parse_version_parts(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, which puts
    // 0.10.0 above 0.9.9, and the first difference decides.
    std::uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace vl::updater
