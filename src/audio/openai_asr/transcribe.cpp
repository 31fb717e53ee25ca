/*
 * Uploads one WAV recording to an OpenAI-compatible endpoint and returns the text with the time
 * the answer took. transcribe_openai moves the work to the blocking pool, where
 * transcribe_openai_blocking settles address, model, language and prompt, sends them as a
 * multipart form and reads the reply. A failed transfer, a missing key or a status outside 200 to
 * 299 comes back as text in the std::expected.
 */
#include "audio/openai_asr/transcribe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "audio/volc_asr/volc_text.hpp"
#include "common/json.hpp"
#include "common/providers.hpp"

namespace vl::openai_asr {

namespace asio = boost::asio;
using vl::volc::trim_white;

namespace {

// Counted in Unicode characters, not bytes, and including the separators between terms.
constexpr size_t kPromptBudget = 380;
constexpr size_t kMinTermChars = 2, kMaxTermChars = 32;
constexpr size_t kErrorExcerptChars = 160;
constexpr double kTimeoutFloorSeconds = 4.0;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: the bytes of non-ASCII UTF-8 text can be negative as
  // char, and std::tolower is undefined for such values.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Looks at two ideograph ranges only, so a term written purely in kana or hangul does not count.
bool has_cjk_ideograph(std::string_view text) {
  for (char32_t c : vl::lexicon::decode_utf8(text)) {
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return true;
  }
  return false;
}

// The body as text: invalid UTF-8 replaced, white space trimmed.
std::string body_text(std::string_view body) { return std::string(trim_white(vl::sanitize_utf8(body))); }

// Tries the nested error message, then a top-level one, then an excerpt of the body. An empty
// message is passed over like a missing one, so the excerpt still gets its turn.
std::string error_detail(std::string_view body) {
  if (auto json = vl::json_parse(body)) {
    static const vl::Json::json_pointer error_message("/error/message");
    if (json->contains(error_message)) {
      const auto& message = (*json)[error_message];
      if (message.is_string() && !message.get_ref<const std::string&>().empty()) return message.get<std::string>();
    }
    if (json->is_object()) {
      auto message = json->find("message");
      if (message != json->end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
        return message->get<std::string>();
      }
    }
  }
  std::string text = body_text(body);
  // Cutting the decoded text keeps a multi-byte character from being split at the limit.
  return std::string(vl::lexicon::encode_utf8(vl::lexicon::decode_utf8(text).substr(0, kErrorExcerptChars)));
}

// An empty "text" string is still an answer and gives an empty transcript; a reply that is not
// JSON is taken whole as the transcript.
std::string transcript_of(std::string_view body) {
  if (auto json = vl::json_parse(body); json && json->is_object()) {
    auto text = json->find("text");
    if (text != json->end() && text->is_string()) return std::string(trim_white(text->get_ref<const std::string&>()));
  }
  return body_text(body);
}

}  // namespace

// Keeps the part before the region: "zh-CN" gives "zh", "en_US" gives "en" and " Auto " gives
// none, in which case the upload carries no language field.
std::optional<std::string> openai_language_code(std::optional<std::string_view> locale) {
  if (!locale) return std::nullopt;
  std::string_view text = trim_white(*locale);
  if (text.empty() || ascii_lower(text) == "auto") return std::nullopt;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    text = text.substr(0, dash);
  } else if (auto underscore = text.find('_'); underscore != std::string_view::npos) {
    text = text.substr(0, underscore);
  }
  return ascii_lower(text);
}

// A base ending in "/v1/" loses the slash and gains "/audio/transcriptions"; one without a version
// part gains "/v1" as well; one that already names the full path is kept. Matching uses a
// lower-case copy, so the result keeps the case of the input.
std::string openai_transcription_url(std::string_view base_url) {
  std::string base(trim_white(base_url));
  if (base.empty()) base = kDefaultBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string lower = ascii_lower(base);
  if (ends_with(lower, "/audio/transcriptions")) return base;
  if (ends_with(lower, "/v1") || lower.find("/v1/") != std::string::npos) return base + "/audio/transcriptions";
  return base + "/v1/audio/transcriptions";
}

// Earlier words win, so the caller's order is the priority. With 32-character terms the first
// costs 32 and each later one 34: eleven make 372, and a twelfth would reach 406 and ends the
// list.
std::string build_openai_prompt(std::span<const std::string> hot_words, bool english) {
  std::vector<std::string> accepted;
  std::unordered_set<std::string> seen;
  size_t total = 0;
  for (const auto& word : hot_words) {
    std::string_view term = trim_white(word);
    size_t chars = vl::volc::scalar_count(term);
    if (chars < kMinTermChars || chars > kMaxTermChars) continue;
    if (english && has_cjk_ideograph(term)) continue;
    // Comes after the length and script checks, so only usable terms are remembered. Of terms
    // differing only in case, the first spelling is kept.
    if (!seen.insert(vl::volc::to_lower_unicode(term)).second) continue;
    size_t next = total + chars + (accepted.empty() ? 0 : 2);
    // Ends the search instead of skipping the word: shorter words further down are not tried.
    if (next > kPromptBudget) break;
    total = next;
    accepted.emplace_back(term);
  }
  return fmt::format("{}", fmt::join(accepted, ", "));
}

std::expected<Transcription, std::string> transcribe_openai_blocking(const vl::HttpClient& client,
                                                                     TranscribeRequest request) {
  std::string url = openai_transcription_url(request.base_url);
  std::string key(trim_white(request.api_key));
  // Refused before anything is sent; only a local endpoint may go without a key.
  if (key.empty() && !vl::polish::is_local_endpoint(request.base_url)) return std::unexpected(kNoKeyText);
  std::string model(trim_white(request.model));
  if (model.empty()) model = kDefaultModel;

  auto language = openai_language_code(request.speech_locale);
  vl::HttpRequest http;
  http.method = "POST";
  http.url = std::move(url);
  http.multipart.push_back({"model", model, {}, {}});
  http.multipart.push_back({"response_format", "json", {}, {}});
  http.multipart.push_back({"temperature", "0", {}, {}});
  if (language) http.multipart.push_back({"language", *language, {}, {}});
  // "en-GB" has already become "en" here, so ideograph terms are left out for it; with no language
  // given they stay in.
  std::string prompt = build_openai_prompt(request.hot_words, language == "en");
  if (!prompt.empty()) http.multipart.push_back({"prompt", std::move(prompt), {}, {}});
  http.multipart.push_back({"file", std::move(request.wav), "speech.wav", "audio/wav"});
  if (!key.empty()) http.headers.emplace_back("Authorization", "Bearer " + key);
  // NaN needs its own test because std::max would hand it back, and converting it to an integer is
  // undefined. A request for 1 s becomes 4 s.
  double seconds = std::isnan(request.timeout_seconds) ? kTimeoutFloorSeconds
                                                       : std::max(request.timeout_seconds, kTimeoutFloorSeconds);
  // The one-day cap keeps a huge or infinite value within the integer's range.
  http.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000.0));

  http.stop = request.stop;
  using Clock = std::chrono::steady_clock;
  // Set when the response head arrives. It ends the measured time and also tells a failed upload
  // from an answer that broke off while being read.
  std::optional<Clock::time_point> head_at;
  http.on_head = [&head_at](long) {
    head_at = Clock::now();
    return true;
  };
  auto sent_at = Clock::now();
  auto response = client.perform(http);
  if (!response) {
    const std::string said = http_error_text(response.error(), "transcribe_openai");
    if (head_at) return std::unexpected(fmt::format("读取语音响应失败：{}", said));
    return std::unexpected(fmt::format("上传语音失败：{}", said));
  }
  // Reading the body is not counted when the head was seen; otherwise the time runs until perform
  // has returned.
  auto elapsed = head_at.value_or(Clock::now()) - sent_at;
  uint64_t elapsed_ms =
      elapsed.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (response->status < 200 || response->status > 299) {
    std::string detail = vl::peer_text(error_detail(response->body), {key});
    if (detail.empty()) return std::unexpected(fmt::format("HTTP {}", response->status));
    return std::unexpected(fmt::format("HTTP {}：{}", response->status, detail));
  }
  return Transcription{transcript_of(response->body), elapsed_ms};
}

namespace {

// A free function, not a lambda: the frame owns its arguments for the whole transfer.
asio::awaitable<std::expected<Transcription, std::string>> transcribe_here(std::shared_ptr<vl::HttpClient> client,
                                                                           TranscribeRequest request) {
  co_return transcribe_openai_blocking(*client, std::move(request));
}

}  // namespace

asio::awaitable<std::expected<Transcription, std::string>> transcribe_openai(
    asio::any_io_executor blocking_pool, std::shared_ptr<vl::HttpClient> client, TranscribeRequest request) {
  // The transfer occupies one pool thread until it ends, while the awaiting coroutine is suspended
  // and later resumes on its own executor.
  co_return co_await asio::co_spawn(blocking_pool, transcribe_here(std::move(client), std::move(request)),
                                    asio::use_awaitable);
}

}  // namespace vl::openai_asr
