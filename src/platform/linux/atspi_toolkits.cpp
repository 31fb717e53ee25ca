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

// Whether the list of interface names at `field` names the text interface.
bool names_text_interface(DBusMessageIter* field) {
  if (dbus_message_iter_get_arg_type(field) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(field) != DBUS_TYPE_STRING) {
    return false;
  }
  DBusMessageIter names;
  dbus_message_iter_recurse(field, &names);
  for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING; dbus_message_iter_next(&names)) {
    const char* name = nullptr;
    dbus_message_iter_get_basic(&names, &name);
    if (name && std::string_view(name) == "org.a11y.atspi.Text") return true;
  }
  return false;
}

// One listed object: its reference first, its application's, its parent's, and its state set
// last, whatever the layout puts between them; its list of interfaces the first list of names
// after those, and its role the first number after that (both layouts have them so).
std::optional<CachedAccessible> cached_accessible_from(DBusMessageIter* item) {
  if (dbus_message_iter_get_arg_type(item) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter field;
  dbus_message_iter_recurse(item, &field);
  CachedAccessible out;
  std::optional<std::uint64_t> states;
  bool interfaces_seen = false, role_seen = false;
  for (int index = 0; dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INVALID; ++index) {
    if (index == 0 || index == 2) {
      auto path = reference_path(&field);
      if (!path) return std::nullopt;
      (index == 0 ? out.path : out.parent) = std::move(*path);
    } else if (!interfaces_seen && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_ARRAY &&
               dbus_message_iter_get_element_type(&field) == DBUS_TYPE_STRING) {
      interfaces_seen = true;
      out.has_text = names_text_interface(&field);
    } else if (interfaces_seen && !role_seen && dbus_message_iter_get_arg_type(&field) == DBUS_TYPE_UINT32) {
      role_seen = true;
      dbus_uint32_t role = 0;
      dbus_message_iter_get_basic(&field, &role);
      out.role = role < ATSPI_ROLE_LAST_DEFINED ? static_cast<AtspiRole>(role) : ATSPI_ROLE_INVALID;
    }
    states = state_bits(&field);
    dbus_message_iter_next(&field);
  }
  if (!states || out.path.empty()) return std::nullopt;
  out.states = *states;
  return out;
}

bool has(std::uint64_t states, AtspiStateType state) { return states >> state & 1; }

}  // namespace

bool is_text_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_TEXT: case ATSPI_ROLE_EDITBAR:
      return true;
    default:
      return is_document_role(role);
  }
}

bool is_document_role(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_PRESENTATION: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
      return true;
    default:
      return false;
  }
}

bool is_field(AtspiRole role, std::uint64_t states) {
  if (has(states, ATSPI_STATE_READ_ONLY)) return false;
  return has(states, ATSPI_STATE_EDITABLE) || is_text_role(role) || role == ATSPI_ROLE_PARAGRAPH ||
         role == ATSPI_ROLE_TERMINAL;
}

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
  std::vector<std::string> out, field;
  const auto take = [](std::vector<std::string>& to, std::vector<std::string>& path) {
    if (to.empty() || (path.size() > to.size() && std::equal(to.begin(), to.end(), path.begin()))) to = std::move(path);
  };
  for (const auto& object : objects) {
    if (!has(object.states, ATSPI_STATE_FOCUSED) || object.path == window) continue;
    auto path = path_to(object);
    if (path.empty()) continue;
    if (object.has_text && is_field(object.role, object.states)) {
      auto copy = path;
      take(field, copy);
    }
    take(out, path);
  }
  return field.empty() ? out : field;
}

bool embeds_other_processes(std::string_view toolkit) { return toolkit == "gtk"; }

bool places_windows_on_screen(std::string_view toolkit, std::string_view version) {
  if (toolkit != "GTK") return true;
  int major = 0;
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major < 4;
}

}  // namespace vl::platform
