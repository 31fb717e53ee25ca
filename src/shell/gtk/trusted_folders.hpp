// Folders the shell hands to WebKit: the web views' data and cache folders, and the folder of
// the page channel module that WebKit loads into the pages' processes. Each is checked so that
// another account on the machine can neither have planted it nor swap it afterwards: a folder
// above it that someone else may write lets them rename it away and put their own in its
// place. Plain POSIX; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl::shell::gtk {

inline constexpr const char* kPageChannelFile = "libvocalith-page-channel.so";

// Makes `dir` (missing folders on the way with mode 0700) and checks it: a real folder (not a
// link) of this user, closed to everyone else (an own folder that is not is closed), with
// every folder above it this user's or root's and writable by nobody else (owner_only.hpp:
// its private group may; a sticky folder such as /tmp may be open to all). The reason in
// plain words when it is not usable; nothing is made then below the first folder that failed.
std::expected<void, std::string> open_private_folder(const std::filesystem::path& dir);

// `program_dir`/page_channel when WebKit may be pointed at it. WebKit loads every module in
// that folder, so it must hold the channel alone; the folder, the channel and every folder
// above them must pass owner_only.hpp's check. Otherwise the reason.
std::expected<std::filesystem::path, std::string> page_channel_folder(const std::filesystem::path& program_dir);

}  // namespace vl::shell::gtk
