// Where the program keeps its files: the per-user roaming and local data folders, the
// per-user cache folder and the temporary folder. On Linux these are the XDG base directories.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace vl::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The per-user settings folder ($XDG_CONFIG_HOME, else ~/.config); nullopt when unknown.
  virtual std::optional<std::filesystem::path> roaming_data() const = 0;
  // The per-user data folder ($XDG_DATA_HOME, else ~/.local/share); nullopt when unknown.
  virtual std::optional<std::filesystem::path> local_data() const = 0;
  // The per-user cache folder ($XDG_CACHE_HOME, else ~/.cache); nullopt when unknown.
  virtual std::optional<std::filesystem::path> cache() const = 0;
  // The temporary folder ($TMPDIR, else /tmp); never fails.
  virtual std::filesystem::path temp() const = 0;
};

}  // namespace vl::platform
