// XDG base directories. Variables are read at every call so a test session that points
// them elsewhere is honoured; relative values are ignored, as the XDG rules ask, so the
// program never writes its files relative to whatever folder it was started in.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

class XdgKnownFolders : public KnownFolders {
 public:
  explicit XdgKnownFolders(EnvLookup env) : env_(std::move(env)) {}

  std::optional<std::filesystem::path> roaming_data() const override {
    return base("XDG_CONFIG_HOME", ".config");
  }
  std::optional<std::filesystem::path> local_data() const override {
    return base("XDG_DATA_HOME", ".local/share");
  }
  std::optional<std::filesystem::path> cache() const override { return base("XDG_CACHE_HOME", ".cache"); }
  std::filesystem::path temp() const override {
    if (auto dir = absolute_var("TMPDIR")) return *dir;
    return "/tmp";
  }

 private:
  std::optional<std::filesystem::path> absolute_var(const char* name) const {
    const char* value = env_(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
  }

  std::optional<std::filesystem::path> home() const {
    if (auto dir = absolute_var("HOME")) return dir;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }

  std::optional<std::filesystem::path> base(const char* var, const char* fallback) const {
    if (auto dir = absolute_var(var)) return dir;
    if (auto dir = home()) return *dir / fallback;
    return std::nullopt;
  }

  EnvLookup env_;
};

}  // namespace

std::shared_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env) {
  if (!env) env = [](const char* name) -> const char* { return std::getenv(name); };
  return std::make_shared<XdgKnownFolders>(std::move(env));
}

}  // namespace vl::platform
