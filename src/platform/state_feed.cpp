/*
 * Builds the JSON text that brings a page's copy of a state object up to date. StateFeed::message
 * compares the new members with those held in sent_ and writes either the whole object or only the
 * changed members, with an array spliced by splice_elements where that is short. It then remembers
 * the new members, so messages must reach the page in the order they were built, and forget must
 * be called once the page has lost its copy. Remembered members share their texts with the caller,
 * so unchanged values are recognised by pointer.
 */
#include "platform/state_feed.hpp"

#include <unordered_map>

#include "common/json.hpp"

namespace vl::shell {
namespace {

using Elements = std::vector<std::shared_ptr<const std::string>>;

// Texts are read only where the pointers differ; no element may be null.
bool same_elements(const Elements& a, const Elements& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && *a[i] != *b[i]) return false;
  return true;
}

// A member that switches between plain text and elements counts as changed, even if both spell the
// same JSON.
bool same_value(const StateMember& a, const StateMember& b) {
  if (a.elements || b.elements)
    return a.elements && b.elements && (a.elements == b.elements || same_elements(*a.elements, *b.elements));
  return a.value == b.value || (a.value && b.value && *a.value == *b.value);
}

// Order counts too, because message() pairs old and new members by index.
bool same_keys(const StateMembers& a, const StateMembers& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key) return false;
  return true;
}

// One comma is counted per element, so a non-empty array comes out a byte too large: elements of 3
// and 5 bytes give 2 + 2 + 8 = 12 for 11 written.
std::size_t value_size(const StateMember& m) {
  if (!m.elements) return m.value ? m.value->size() : 4;
  std::size_t size = 2 + m.elements->size();
  for (const auto& e : *m.elements) size += e->size();
  return size;
}

std::size_t object_size(const StateMembers& members) {
  std::size_t size = 2;
  for (const auto& m : members) size += m.key.size() + value_size(m) + 4;
  return size;
}

void append_value(std::string& out, const StateMember& m) {
  if (!m.elements) {
    out += m.value ? std::string_view(*m.value) : std::string_view("null");
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < m.elements->size(); ++i) {
    if (i > 0) out += ',';
    out += *(*m.elements)[i];
  }
  out += ']';
}

// The key is written unescaped, so it must hold no quote, backslash or control character.
void append_key(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_member(std::string& out, const StateMember& m, bool first) {
  append_key(out, m.key, first);
  append_value(out, m);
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

// With A,B,C,D held and A,C,D,N now, the result is [0,1,2,4,[N]]: A opens slice 0 to 1, C is found
// one place further and opens 2 to 3, D extends that to 4, and N is written out as text.
std::optional<std::string> splice_elements(const Elements& held, const Elements& now, std::size_t limit) {
  // Each element is looked for where the one before it came from and a few places further
  // (a removal); only past a few misses anywhere (a sort moved many), through an index built
  // then. A moved element missed before that is sent as a new one.
  constexpr std::size_t kLookAhead = 4;
  constexpr std::size_t kMissesBeforeIndex = 16;
  std::size_t misses = 0;
  std::unordered_map<const std::string*, std::size_t> position;
  std::string out = "[";
  enum class Run { none, slice, fresh } run = Run::none;
  // `to` outlives its slice, so after a run of new elements the search resumes where the last
  // slice ended.
  std::size_t from = 0, to = 0;
  auto close = [&] {
    if (run == Run::slice) {
      if (out.size() > 1) out += ',';
      out += std::to_string(from);
      out += ',';
      out += std::to_string(to);
    } else if (run == Run::fresh) {
      out += ']';
    }
    run = Run::none;
  };
  for (const auto& element : now) {
    std::optional<std::size_t> found;
    for (std::size_t j = to; j < held.size() && j <= to + kLookAhead && !found; ++j)
      if (held[j] == element) found = j;
    if (!found && !held.empty() && ++misses > kMissesBeforeIndex) {
      // Built at the 17th miss; a repeated element keeps its first position.
      if (position.empty())
        for (std::size_t j = 0; j < held.size(); ++j) position.try_emplace(held[j].get(), j);
      if (auto it = position.find(element.get()); it != position.end()) found = it->second;
    }
    if (found && run == Run::slice && *found == to) {
      ++to;
    } else if (found) {
      close();
      run = Run::slice;
      from = *found;
      to = from + 1;
    } else {
      if (run != Run::fresh) {
        close();
        out += out.size() > 1 ? ",[" : "[";
        run = Run::fresh;
      } else {
        out += ',';
      }
      out += *element;
      if (out.size() > limit) return std::nullopt;
    }
  }
  close();
  out += ']';
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::string StateFeed::message(std::string_view event, const StateMembers& members) {
  // Written straight into the message: a whole state can be megabytes.
  std::string out = R"({"t":"e","e":)" + json_dump(Json(std::string(event)));
  auto it = sent_.find(event);
  if (it == sent_.end() || !same_keys(it->second, members)) {
    out += R"(,"s":)";
    append_state_members(out, members);
  } else {
    std::vector<const StateMember*> changed;
    std::vector<std::pair<const StateMember*, std::string>> spliced;
    std::size_t size = out.size() + 16;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const StateMember& before = it->second[i];
      const StateMember& now = members[i];
      if (same_value(before, now)) continue;
      if (before.elements && now.elements) {
        const std::size_t whole = value_size(now);
        // A splice longer than half the array is dropped and the array goes whole into "d". So
        // does an emptied one: its size is 2, the limit 1, and "[]" takes 2 bytes.
        if (auto splice = splice_elements(*before.elements, *now.elements, whole / 2)) {
          size += now.key.size() + splice->size() + 4;
          spliced.emplace_back(&now, std::move(*splice));
          continue;
        }
      }
      changed.push_back(&now);
      size += now.key.size() + value_size(now) + 4;
    }
    out.reserve(size);
    out += R"(,"d":{)";
    for (std::size_t i = 0; i < changed.size(); ++i) append_member(out, *changed[i], i == 0);
    out += '}';
    if (!spliced.empty()) {
      out += R"(,"x":{)";
      for (std::size_t i = 0; i < spliced.size(); ++i) {
        append_key(out, spliced[i].first->key, i == 0);
        out += spliced[i].second;
      }
      out += '}';
    }
  }
  out += '}';
  if (it == sent_.end()) {
    sent_.emplace(std::string(event), members);
  } else {
    // Replaced even when nothing changed, so the next comparison meets the newest pointers.
    it->second = members;
  }
  return out;
}

void StateFeed::forget(std::string_view event) {
  if (auto it = sent_.find(event); it != sent_.end()) sent_.erase(it);
}

}  // namespace vl::shell
