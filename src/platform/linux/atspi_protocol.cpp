/*
 * Turns the questions and answers about the focused field into single lines of JSON and back, and
 * cuts and trims the texts they deal with. Each writer has a parser that reads the same keys, so a
 * key renamed on one side is silently read as its default on the other. The parsers refuse a line
 * that is no JSON object or has no unsigned id; other fields that are missing or of the wrong type
 * fall back to empty, false or zero. The text helpers share one path: decode to code points, cut,
 * encode again.
 */
#include "platform/linux/atspi_protocol.hpp"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/json.hpp"

namespace vl::platform {

namespace {

std::string_view ask_name(AccessibleAsk what) {
  switch (what) {
    case AccessibleAsk::selection: return "selection";
    case AccessibleAsk::element_text: return "element_text";
    case AccessibleAsk::caret_rect: return "caret_rect";
    case AccessibleAsk::element_rect: return "element_rect";
  }
  return "";
}

// Searches by way of ask_name, so both directions share one spelling. A new kind of question must
// also be added to this list, or its name is not recognised here.
std::optional<AccessibleAsk> ask_from(std::string_view name) {
  for (auto what : {AccessibleAsk::selection, AccessibleAsk::element_text, AccessibleAsk::caret_rect,
                    AccessibleAsk::element_rect}) {
    if (ask_name(what) == name) return what;
  }
  return std::nullopt;
}

Json rect_json(const std::optional<Rect>& r) {
  if (!r) return nullptr;
  return Json::array({r->left, r->top, r->right, r->bottom});
}

// All or nothing: one fractional or non-numeric element, or a count other than four, gives no
// rectangle. The order is left, top, right, bottom, as rect_json writes it.
std::optional<Rect> rect_from(const Json& j) {
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  for (const auto& v : j) {
    if (!v.is_number_integer()) return std::nullopt;
  }
  return Rect{j[0].get<std::int32_t>(), j[1].get<std::int32_t>(), j[2].get<std::int32_t>(), j[3].get<std::int32_t>()};
}

std::string string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool bool_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}
long long integer_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool is_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Does not fail on bad UTF-8: an invalid or cut-off sequence gives U+FFFD for its first byte, and
// decoding resumes at the next byte.
std::u32string decode(std::string_view s) {
  std::u32string out;
  const gchar* p = s.data();
  const gchar* stop = s.data() + s.size();
  while (p < stop) {
    gunichar c = g_utf8_get_char_validated(p, stop - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += U'\uFFFD';
      ++p;
      continue;
    }
    out += static_cast<char32_t>(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    // g_unichar_to_utf8 may write up to six bytes and adds no terminator, so the returned length
    // is what bounds the append.
    char buf[6];
    out.append(buf, g_unichar_to_utf8(c, buf));
  }
  return out;
}

}  // namespace

// Code points above U+FFFF count as two units and are never split: "a😀b" cut to 2 units gives "a",
// because the emoji would bring the count to 3; cut to 3 it gives "a😀".
std::string cut_to_utf16_units(std::string_view s, std::size_t units) {
  std::u32string cps = decode(s);
  std::size_t used = 0, keep = 0;
  for (; keep < cps.size(); ++keep) {
    const std::size_t width = cps[keep] > 0xFFFF ? 2 : 1;
    if (used + width > units) break;
    used += width;
  }
  // Text that fits goes back byte for byte, without the replacements decode makes.
  if (keep == cps.size()) return std::string(s);
  cps.resize(keep);
  return encode(cps);
}

std::string trimmed_text(std::string_view s) {
  auto cps = decode(s);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_space(cps[a])) ++a;
  while (b > a && is_space(cps[b - 1])) --b;
  return encode(std::u32string_view(cps).substr(a, b - a));
}

// Counts code points, not bytes: the last 2 of "añb" are "ñb", three bytes.
std::string last_chars(std::string_view s, std::size_t n) {
  auto cps = decode(s);
  if (cps.size() > n) cps.erase(0, cps.size() - n);
  return encode(cps);
}

std::string accessible_question_line(const AccessibleQuestion& q) {
  const Json line = {{"id", q.id},
                     {"ask", q.what ? ask_name(*q.what) : std::string_view()},
                     {"pid", static_cast<long long>(q.pid)},
                     {"until", std::chrono::duration_cast<std::chrono::milliseconds>(q.until.time_since_epoch()).count()},
                     {"first", q.first_of_dictation}};
  return json_dump(line) + "\n";
}

std::optional<AccessibleQuestion> parse_accessible_question(std::string_view line) {
  auto j = json_parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto id = j->find("id");
  if (id == j->end() || !id->is_number_unsigned()) return std::nullopt;
  AccessibleQuestion q;
  q.id = id->get<std::uint64_t>();
  q.what = ask_from(string_at(*j, "ask"));
  const long long pid = integer_at(*j, "pid");
  // Checked before the cast, so that a number too large for pid_t cannot wrap into some other
  // process's id.
  q.pid = pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
  // The question is still returned, without anything to ask, so its id remains available for a
  // reply.
  if (q.pid == 0) q.what.reset();
  // A missing or negative deadline becomes the clock's epoch.
  q.until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::max(integer_at(*j, "until"), 0LL)));
  q.first_of_dictation = bool_at(*j, "first");
  return q;
}

std::string accessible_answer_line(std::uint64_t id, const AccessibleAnswer& a) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["answered"] = a.answered;
  reply["selected"] = a.selection.selected_text;
  reply["element"] = a.selection.element_text;
  reply["takes"] = a.selection.takes_text;
  reply["none"] = a.selection.none_found;
  reply["unnamed"] = a.selection.focus_unnamed;
  // Null keeps "no text" apart from a text that is empty; the parser sets the text only for a
  // string.
  reply["text"] = a.text ? Json(*a.text) : Json(nullptr);
  reply["rect"] = rect_json(a.rect);
  reply["inwin"] = a.rect_in_window;
  return json_dump(reply) + "\n";
}

std::optional<std::pair<std::uint64_t, AccessibleAnswer>> parse_accessible_answer(std::string_view line) {
  auto reply = json_parse(line);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto id = reply->find("id");
  if (id == reply->end() || !id->is_number_unsigned()) return std::nullopt;
  AccessibleAnswer out;
  out.answered = bool_at(*reply, "answered");
  // Not sent in the line: having a well-formed reply at all is what sets it, even when "answered"
  // is false.
  out.reader_answered = true;
  out.selection.selected_text = string_at(*reply, "selected");
  out.selection.element_text = string_at(*reply, "element");
  out.selection.takes_text = bool_at(*reply, "takes");
  out.selection.none_found = string_at(*reply, "none");
  out.selection.focus_unnamed = bool_at(*reply, "unnamed");
  if (auto t = reply->find("text"); t != reply->end() && t->is_string()) out.text = t->get<std::string>();
  if (auto r = reply->find("rect"); r != reply->end()) out.rect = rect_from(*r);
  out.rect_in_window = bool_at(*reply, "inwin");
  return std::pair{id->get<std::uint64_t>(), std::move(out)};
}

}  // namespace vl::platform
