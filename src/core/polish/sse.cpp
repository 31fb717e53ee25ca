#include "core/polish/sse.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

void erase_all(std::string& text, std::string_view what) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

std::optional<std::string> string_at(const Json& doc, const char* pointer) {
  try {  // a payload of the wrong shape is just an event without a fragment
    const Json::json_pointer ptr(pointer);
    if (!doc.contains(ptr)) return std::nullopt;
    const Json& value = doc.at(ptr);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

char32_t last_char(std::string_view text) {
  // Only the last character is decoded: the gathered text grows with every fragment.
  size_t start = text.size();
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  auto cps = to_code_points(text.substr(start));
  return cps.empty() ? 0 : cps.back();
}

char32_t first_char(std::string_view text) {
  auto cps = to_code_points(text.substr(0, 4));
  return cps.empty() ? 0 : cps.front();
}

}  // namespace

std::optional<std::string> sse_data_payload(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  return trim(line.substr(5));
}

bool SseLineReader::feed(std::string_view bytes,
                         const std::function<bool(std::string_view)>& on_payload) {
  if (too_long_) return false;
  buffer_.append(bytes);
  size_t start = 0;
  bool go_on = true;
  // Only the bytes that came since the last call can hold a line feed: a line that arrives in
  // a thousand chunks is not searched a thousand times over.
  for (size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    if (nl - start > kMaxSseLineBytes) return refuse_line();
    std::string line = trim(sanitize_utf8(std::string_view(buffer_).substr(start, nl - start)));
    start = nl + 1;
    if (auto payload = sse_data_payload(line); payload && !on_payload(*payload)) {
      go_on = false;
      break;
    }
  }
  buffer_.erase(0, start);
  scanned_ = go_on ? buffer_.size() : 0;
  if (go_on && buffer_.size() > kMaxSseLineBytes) return refuse_line();
  return go_on;
}

bool SseLineReader::refuse_line() {
  // No event is that long: the server is broken or hostile, and the buffer would grow until
  // the client's time-out.
  too_long_ = true;
  std::string().swap(buffer_);
  scanned_ = 0;
  return false;
}

SseFragment openai_fragment(std::string_view payload) {
  if (payload == "[DONE]") return {FragmentKind::done, {}};
  auto doc = json_parse(payload);
  if (!doc) return {};
  if (auto text = string_at(*doc, "/choices/0/delta/content")) return {FragmentKind::text, *text};
  return {};
}

SseFragment anthropic_fragment(std::string_view payload) {
  auto doc = json_parse(payload);
  if (!doc || !doc->is_object()) return {};
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string() || *type != "content_block_delta") return {};
  if (auto text = string_at(*doc, "/delta/text")) return {FragmentKind::text, *text};
  return {};
}

std::string clean_polish_delta(std::string_view fragment, std::string_view gathered,
                               bool pangu_spacing) {
  std::string out(fragment);
  erase_all(out, "<raw_speech>");
  erase_all(out, "</raw_speech>");
  if (out.empty() || !pangu_spacing || gathered.empty()) return out;
  char32_t p = last_char(gathered);
  char32_t c = first_char(out);
  if ((is_cjk_basic(p) && is_ascii_alnum(c)) || ((is_ascii_alnum(p) || p == '%') && is_cjk_basic(c)))
    return " " + out;
  return out;
}

}  // namespace vl::polish
