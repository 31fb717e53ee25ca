#include "platform/linux/atspi_toolkits.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace vl::platform {

namespace {

// The object path of an object reference (bus name, path) at `field`.
std::optional<std::string> reference_path(DBusMessageIter* field) {
  if (dbus_message_iter_get_arg_type(field) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter reference;
  dbus_message_iter_recurse(field, &reference);
  if (dbus_message_iter_get_arg_type(&reference) != DBUS_TYPE_STRING || !dbus_message_iter_next(&reference) ||
      dbus_message_iter_get_arg_type(&reference) != DBUS_TYPE_OBJECT_PATH) {
    return std::nullopt;
  }
  const char* path = nullptr;
  dbus_message_iter_get_basic(&reference, &path);
  return std::string(path ? path : "");
}

// The state set at `field` (an array of 32-bit words, the lowest states first).
std::optional<std::uint64_t> state_bits(DBusMessageIter* field) {
  if (dbus_message_iter_get_arg_type(field) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(field) != DBUS_TYPE_UINT32) {
    return std::nullopt;
  }
  DBusMessageIter words;
  dbus_message_iter_recurse(field, &words);
  std::uint64_t bits = 0;
  for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; shift += 32) {
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&words, &word);
    bits |= std::uint64_t{word} << shift;
    dbus_message_iter_next(&words);
  }
  return bits;
}

// One listed object: its reference first, its application's, its parent's, and its state set
// last, whatever the layout puts between them.
std::optional<CachedAccessible> cached_accessible_from(DBusMessageIter* item) {
  if (dbus_message_iter_get_arg_type(item) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter field;
  dbus_message_iter_recurse(item, &field);
  CachedAccessible out;
  std::optional<std::uint64_t> states;
  for (int index = 0; dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INVALID; ++index) {
    if (index == 0 || index == 2) {
      auto path = reference_path(&field);
      if (!path) return std::nullopt;
      (index == 0 ? out.path : out.parent) = std::move(*path);
    }
    states = state_bits(&field);
    dbus_message_iter_next(&field);
  }
  if (!states || out.path.empty()) return std::nullopt;
  out.states = *states;
  return out;
}

constexpr int kFocusedState = 12;  // ATSPI_STATE_FOCUSED

}  // namespace

std::optional<std::vector<CachedAccessible>> cached_accessibles_from(DBusMessage* reply, std::size_t limit) {
  DBusMessageIter args;
  if (!reply || dbus_message_get_type(reply) != DBUS_MESSAGE_TYPE_METHOD_RETURN || !dbus_message_iter_init(reply, &args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  DBusMessageIter items;
  dbus_message_iter_recurse(&args, &items);
  std::vector<CachedAccessible> out;
  while (out.size() < limit && dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
    auto item = cached_accessible_from(&items);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    dbus_message_iter_next(&items);
  }
  return out;
}

std::vector<std::string> focused_path_below(std::span<const CachedAccessible> objects, std::string_view window,
                                            int max_depth) {
  std::unordered_map<std::string_view, const CachedAccessible*> by_path;
  for (const auto& object : objects) by_path.emplace(object.path, &object);
  // From the window down to `object`, or empty when it is not below the window within the bound.
  const auto path_to = [&](const CachedAccessible& object) -> std::vector<std::string> {
    std::vector<std::string> path{object.path};
    for (const CachedAccessible* at = &object; static_cast<int>(path.size()) <= max_depth;) {
      if (at->parent == window) return {path.rbegin(), path.rend()};
      auto parent = by_path.find(at->parent);
      if (parent == by_path.end()) break;
      at = parent->second;
      path.push_back(at->path);
    }
    return {};
  };
  // The first focused object below the window, or the deepest focused one below it: a
  // widget is focused with the part of it that has the keyboard focus.
  std::vector<std::string> out;
  for (const auto& object : objects) {
    if (!(object.states >> kFocusedState & 1) || object.path == window) continue;
    auto path = path_to(object);
    if (path.empty()) continue;
    if (out.empty() || (path.size() > out.size() && std::equal(out.begin(), out.end(), path.begin()))) {
      out = std::move(path);
    }
  }
  return out;
}

bool places_windows_on_screen(std::string_view toolkit, std::string_view version) {
  if (toolkit != "GTK") return true;
  int major = 0;
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major < 4;
}

}  // namespace vl::platform
