// The web UI and icons carried inside the executable (generated at build time from ui/dist,
// or from placeholder pages while the UI has not been built). Paths are relative to the
// UI's root, e.g. "index.html", "assets/index-abc.js", "icons/128x128.png".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vl::shell::gtk {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedAsset> embedded_assets();
// The asset at `path` (no leading slash); nullptr when there is none.
const EmbeddedAsset* find_asset(std::string_view path);
// The MIME type by file extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace vl::shell::gtk
