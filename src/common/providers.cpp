/*
 * Looks up provider rows in a fixed table and sorts base URLs by substring and suffix tests. Those
 * tests run on a lower-cased URL, because the fragments they search for are lower case.
 * check_request_url works apart from them: it parses the URL and returns the reason for a refusal.
 * Nothing here keeps state between calls.
 */
#include "common/providers.hpp"

#include <boost/url/parse.hpp>

#include <array>

#include "common/text.hpp"

namespace vl::polish {

namespace {

// Indexed by the numeric value of LLMProvider, so the rows must stay in enumerator order: gemini
// is 4 and takes the fifth row. A forgotten row would still compile and leave empty strings at the
// end.
constexpr std::array<ProviderInfo, 7> kProviders{{
    {"DeepSeek", "deepseek_api_key", "https://api.deepseek.com/v1", "deepseek-flash"},
    {"火山方舟", "ark_api_key", "https://ark.cn-beijing.volces.com/api/v3",
     "doubao-seed-2-1-lite-260915"},
    {"阿里百炼", "dashscope_api_key", "https://dashscope.aliyuncs.com/compatible-mode/v1",
     "qwen-flash"},
    {"OpenAI", "openai_api_key", "https://api.openai.com/v1", "gpt-4.1-mini"},
    {"Gemini", "gemini_api_key", "https://generativelanguage.googleapis.com/v1beta/openai",
     "gemini-3.8-flash"},
    {"Claude", "anthropic_api_key", "https://api.anthropic.com/v1", "claude-haiku-5-5"},
    {"自定义接口", "custom_api_key", "https://api.siliconflow.cn/v1", "deepseek-ai/DeepSeek-V3"},
}};

// Each of these is also in kDomesticFragments, so a local endpoint counts as domestic too.
constexpr std::array<std::string_view, 3> kLocalHosts{"localhost", "127.0.0.1", "0.0.0.0"};

// Mainland-China providers first, then this machine.
constexpr std::array<std::string_view, 12> kDomesticFragments{
    "deepseek.com", kArkApiDomain, "volcengine.com", "aliyuncs.com", "siliconflow.cn",
    "bigmodel.cn",  "moonshot.cn", "minimax.chat",   "minimaxi.com", "localhost",
    "127.0.0.1",    "0.0.0.0"};

bool contains_any(std::string_view text, auto const& fragments) {
  for (std::string_view f : fragments)
    if (text.find(f) != std::string_view::npos) return true;
  return false;
}

}  // namespace

const ProviderInfo& provider_info(LLMProvider provider) {
  return kProviders[static_cast<size_t>(provider)];
}

bool is_domestic_endpoint(std::string_view base_url) {
  return contains_any(lower(base_url), kDomesticFragments);
}

bool is_local_endpoint(std::string_view base_url) {
  return contains_any(lower(base_url), kLocalHosts);
}

bool is_anthropic_endpoint(std::string_view base_url) {
  // Trimmed because a trailing blank would defeat the suffix test below.
  std::string u = lower(trim(base_url));
  if (u.find(kAnthropicApiDomain) != std::string::npos) return true;
  return u.size() > 8 && u.ends_with("/messages");
}

std::expected<void, std::string> check_request_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("接口地址无效：" + std::string(url));
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return std::unexpected("接口地址必须以 http:// 或 https:// 开头：" + std::string(url));
  // A URL with three slashes after the scheme still parses, but its host is empty.
  if (parsed->host().empty()) return std::unexpected("接口地址缺少主机名：" + std::string(url));
  return {};
}

}  // namespace vl::polish
