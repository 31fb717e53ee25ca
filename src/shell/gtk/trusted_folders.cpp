/*
 * Vets folders by type, owner and mode before web_view.cpp gives their paths to WebKit. Data and
 * cache folders may be created or tightened here, parents first; the module folder is only
 * inspected, never altered. A failure returns as text, on which make_web_context falls back to
 * ephemeral storage or to delivery by script.
 */
#include "shell/gtk/trusted_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/owner_only.hpp"

namespace vl::shell::gtk {
namespace {

namespace fs = std::filesystem;

// A real file or folder (no link) of this user or root that nobody else may write.
std::optional<std::string> unsafe_code_entry(const fs::path& path, bool folder) {
  struct stat info {};
  // lstat, not stat: a link is judged as itself and fails the type test below, whatever it points
  // to.
  if (::lstat(path.c_str(), &info) != 0) return fmt::format("{}: {}", path.string(), std::strerror(errno));
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return fmt::format("{} is not a plain {}", path.string(), folder ? "folder" : "file");
  if (auto ok = owner_only_entry(path, info); !ok) return ok.error();
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_private_folder(const fs::path& dir) {
  if (auto ok = owner_only_folder(dir.parent_path(), {.make_missing = true, .sticky_ok = true}); !ok) return ok;
  // EEXIST may also mean a file or a link; the open below turns those away.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  // The checks and fchmod below act on this descriptor, so they concern one folder even if the
  // name is changed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat info {};
  std::optional<std::string> why;
  // Ownership comes before mode: an own folder at 0755 leaves 0055 under the mask and is set to
  // 0700.
  if (::fstat(fd, &info) != 0) {
    why = fmt::format("{}: {}", dir.string(), std::strerror(errno));
  } else if (info.st_uid != ::getuid()) {
    why = fmt::format("{} belongs to another account", dir.string());
  } else if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    why = fmt::format("{}: {}", dir.string(), std::strerror(errno));
  }
  ::close(fd);
  if (why) return std::unexpected(*why);
  return {};
}

std::expected<fs::path, std::string> page_channel_folder(const fs::path& program_dir) {
  const fs::path dir = program_dir / "page_channel";
  if (auto ok = owner_only_folder(program_dir); !ok) return std::unexpected(ok.error());
  if (auto why = unsafe_code_entry(dir, true)) return std::unexpected(*why);
  if (auto why = unsafe_code_entry(dir / kPageChannelFile, false)) return std::unexpected(*why);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename() != kPageChannelFile)
      return std::unexpected(fmt::format("{} holds {} besides the channel", dir.string(), entry.path().filename().string()));
  }
  // A folder that cannot be opened gives an end iterator, so the loop is skipped and the error
  // surfaces here.
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  return dir;
}

}  // namespace vl::shell::gtk
