#include "lib/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/owner_only.hpp"

namespace vl::lib {
namespace {

std::expected<std::filesystem::path, std::string> config_home() {
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/') return std::filesystem::path(dir);
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  return std::unexpected("无法确定设置文件夹：XDG_CONFIG_HOME 与 HOME 均未设置");
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("无法获取程序路径：{}", ec.message()));
  return path;
}

}  // namespace

std::string autostart_exec_line(const std::filesystem::path& executable) {
  // First the Exec quoting rules, then the escapes of a desktop-entry string value; a
  // literal % must be doubled so it is not taken for a field code.
  std::string quoted = "\"";
  for (char c : executable.native()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --minimized";
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<void, std::string> set_launch_at_login_in(const std::filesystem::path& config_home,
                                                       const std::filesystem::path& executable, bool enabled) {
  const auto dir = config_home / "autostart";
  const auto file = dir / kAutostartFileName;
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(file, ec);  // a missing entry is what was asked for
    return {};
  }
  // The desktop runs whatever the entry says at every login: in a folder another account
  // may change, that account could put its own command there.
  if (auto own = owner_only_folder(dir, {.make_missing = true}); !own)
    return std::unexpected(fmt::format("未开启开机自启：{}，其他用户可借此篡改启动项", own.error()));
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Vocalith\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      autostart_exec_line(executable));
  static SaveMutex save_mutex;
  std::lock_guard lock(save_mutex);
  auto written = write_file_atomic(file, entry);
  if (!written) return std::unexpected(fmt::format("写入开机自启失败：{}", written.error()));
  return {};
}

std::expected<void, std::string> set_launch_at_login(bool enabled) {
  auto home = config_home();
  if (!home) return std::unexpected(home.error());
  if (!enabled) return set_launch_at_login_in(*home, {}, false);
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  return set_launch_at_login_in(*home, *exe, true);
}

}  // namespace vl::lib
