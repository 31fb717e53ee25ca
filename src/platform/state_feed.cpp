#include "platform/state_feed.hpp"

#include "common/json.hpp"

namespace vl::shell {
namespace {

bool same_value(const StateMember& a, const StateMember& b) {
  return a.value == b.value || (a.value && b.value && *a.value == *b.value);
}

bool same_keys(const StateMembers& a, const StateMembers& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key) return false;
  return true;
}

std::size_t object_size(const StateMembers& members) {
  std::size_t size = 2;
  for (const auto& m : members) size += m.key.size() + (m.value ? m.value->size() : 4) + 4;
  return size;
}

void append_member(std::string& out, const StateMember& m, bool first) {
  if (!first) out += ',';
  out += '"';
  out += m.key;
  out += "\":";
  out += m.value ? std::string_view(*m.value) : std::string_view("null");
}

}  // namespace

void append_state_members(std::string& out, const StateMembers& members) {
  out.reserve(out.size() + object_size(members));
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) append_member(out, members[i], i == 0);
  out += '}';
}

std::string join_state_members(const StateMembers& members) {
  std::string out;
  append_state_members(out, members);
  return out;
}

std::string StateFeed::message(std::string_view event, const StateMembers& members) {
  // Written straight into the message: a whole state can be hundreds of kilobytes.
  std::string out = R"({"t":"e","e":)" + json_dump(Json(std::string(event)));
  auto it = sent_.find(event);
  if (it == sent_.end() || !same_keys(it->second, members)) {
    out += R"(,"s":)";
    append_state_members(out, members);
  } else {
    std::vector<const StateMember*> changed;
    std::size_t size = out.size() + 8;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (same_value(it->second[i], members[i])) continue;
      changed.push_back(&members[i]);
      size += members[i].key.size() + (members[i].value ? members[i].value->size() : 4) + 4;
    }
    out.reserve(size);
    out += R"(,"d":{)";
    for (std::size_t i = 0; i < changed.size(); ++i) append_member(out, *changed[i], i == 0);
    out += '}';
  }
  out += '}';
  if (it == sent_.end()) {
    sent_.emplace(std::string(event), members);
  } else {
    it->second = members;
  }
  return out;
}

void StateFeed::forget(std::string_view event) {
  if (auto it = sent_.find(event); it != sent_.end()) sent_.erase(it);
}

}  // namespace vl::shell
