#include "common/target_app.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "common/text.hpp"

namespace vl::polish {

namespace {

constexpr std::array<std::string_view, 13> kTerminalNames{
    "windowsterminal", "wt.exe", "powershell", "pwsh", "cmd.exe", "conhost", "mintty",
    "alacritty", "wezterm", "hyper", "warp", "ghostty", "terminal"};
constexpr std::array<std::string_view, 17> kChatNames{
    "wechat", "weixin", "微信", "qq.exe", "tim.exe", "feishu", "lark", "飞书", "dingtalk",
    "钉钉", "wxwork", "企业微信", "slack", "discord", "telegram", "whatsapp", "teams"};
constexpr std::array<std::string_view, 9> kMailOrDocNames{
    "outlook", "winword", "word", "wps.exe", "foxmail", "thunderbird", "mail", "gmail",
    "docs.google"};
constexpr std::array<std::string_view, 15> kCodeEditorNames{
    "code.exe", "vscode", "cursor", "antigravity", "windsurf", "idea64", "pycharm", "webstorm",
    "clion", "goland", "rider", "devenv", "zed", "sublime_text", "notepad++"};

// The Linux programs of each scene. A part may occur anywhere in a name; a whole name must
// be the name itself (short names such as "st" or "code" occur inside many others). The
// names compared are the executable's, the process's and both words of the window class,
// never the title.
struct LinuxNames {
  std::span<const std::string_view> parts;
  std::span<const std::string_view> whole;
};

constexpr std::string_view kLinuxTerminalParts[]{
    "terminal", "xterm", "rxvt", "kitty", "konsole", "tilix", "terminator", "alacritty", "wezterm", "ghostty",
    "termite", "terminology", "cool-retro-term", "guake", "yakuake", "org.gnome.console", "ptyxis"};
constexpr std::string_view kLinuxTerminalWhole[]{"st", "st-256color", "foot", "footclient", "kgx", "tilda",
                                                  "sakura", "eterm", "aterm", "mlterm", "rio", "contour"};
constexpr std::string_view kLinuxChatParts[]{
    "signal-desktop", "element-desktop", "hexchat", "pidgin", "mattermost", "zulip", "skypeforlinux",
    "rocket.chat", "ferdium", "konversation", "quassel", "gajim", "nheko", "fractal", "neochat"};
constexpr std::string_view kLinuxChatWhole[]{"qq", "linuxqq", "element", "signal", "polari", "dino"};
constexpr std::string_view kLinuxMailOrDocParts[]{
    "evolution", "geary", "betterbird", "sylpheed", "balsa", "trojita", "libreoffice-writer", "abiword"};
constexpr std::string_view kLinuxMailOrDocWhole[]{"wps"};
constexpr std::string_view kLinuxCodeEditorParts[]{
    "codium", "code-oss", "code-insiders", "jetbrains-", "phpstorm", "rubymine", "datagrip", "rustrover",
    "android-studio", "qtcreator", "kdevelop", "gnome-builder", "geany", "neovide", "lapce"};
constexpr std::string_view kLinuxCodeEditorWhole[]{"code", "idea", "idea.sh", "studio", "studio.sh", "kate",
                                                    "emacs", "gvim", "zed-editor"};

constexpr LinuxNames kLinuxTerminals{kLinuxTerminalParts, kLinuxTerminalWhole};
constexpr LinuxNames kLinuxChats{kLinuxChatParts, kLinuxChatWhole};
constexpr LinuxNames kLinuxMailOrDocs{kLinuxMailOrDocParts, kLinuxMailOrDocWhole};
constexpr LinuxNames kLinuxCodeEditors{kLinuxCodeEditorParts, kLinuxCodeEditorWhole};

bool is_linux_app(const SessionContext& t, const LinuxNames& names) {
  std::vector<std::string> candidates{lower(t.exe_name), lower(t.process_name)};
  const std::string window_class = lower(t.window_class);
  for (std::size_t start = 0; start < window_class.size();) {
    const auto end = std::min(window_class.find(' ', start), window_class.size());
    if (end > start) candidates.push_back(window_class.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& name : candidates) {
    if (name.empty()) continue;
    for (std::string_view part : names.parts)
      if (name.find(part) != std::string::npos) return true;
    for (std::string_view whole : names.whole)
      if (name == whole) return true;
  }
  return false;
}

std::string app_text(const SessionContext& t) { return lower(t.exe_name) + " " + lower(t.process_name); }
std::string app_and_title_text(const SessionContext& t) { return app_text(t) + " " + lower(t.window_title); }

bool contains_any(std::string_view text, const auto& names) {
  for (std::string_view name : names)
    if (text.find(name) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool is_terminal_app(const SessionContext& t) {
  return contains_any(app_text(t), kTerminalNames) || is_linux_app(t, kLinuxTerminals);
}
bool is_chat_app(const SessionContext& t) {
  return contains_any(app_and_title_text(t), kChatNames) || is_linux_app(t, kLinuxChats);
}
bool is_mail_or_doc_app(const SessionContext& t) {
  return contains_any(app_and_title_text(t), kMailOrDocNames) || is_linux_app(t, kLinuxMailOrDocs);
}
bool is_code_editor_app(const SessionContext& t) {
  return contains_any(app_text(t), kCodeEditorNames) || is_linux_app(t, kLinuxCodeEditors);
}

}  // namespace vl::polish
