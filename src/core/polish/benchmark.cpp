/*
 * Prepares, runs and words one timed request to a language model provider. The plan settles model,
 * address and key before any network use and carries an error when the key is missing; measuring
 * refuses such a plan, otherwise streams the answer and passes the timings to the report. Failures
 * travel as text in the returned value.
 */
#include "core/polish/benchmark.hpp"

#include <fmt/format.h>

#include "core/polish/prompts.hpp"
#include "common/providers.hpp"
#include "common/text.hpp"

namespace vl::polish {

BenchmarkPlan plan_llm_benchmark(LLMProvider provider, std::string_view base_url,
                                 std::string_view model, std::string_view typed_key,
                                 std::string_view stored_key) {
  const ProviderInfo& info = provider_info(provider);
  BenchmarkPlan plan{.provider = provider};
  plan.model = trim(model);
  // The test follows the trim, so a field holding only spaces also takes the provider's default.
  if (plan.model.empty()) plan.model = info.default_model;
  plan.base_url = trim(base_url);
  if (plan.base_url.empty()) plan.base_url = info.default_base_url;
  std::string typed = trim(typed_key);
  if (!typed.empty()) {
    // Copied before the move on the next line empties `typed`. A stored key in use leaves
    // key_to_store unset, so it is not written back.
    plan.key_to_store = typed;
    plan.api_key = std::move(typed);
  } else {
    plan.api_key = trim(stored_key);
  }
  // A local endpoint may go without a key. The other fields stay filled in even when the error is
  // set.
  if (plan.api_key.empty() && !is_local_endpoint(plan.base_url))
    plan.error = "当前勾选模型尚未填入 API Key，请先粘贴密钥并点击「保存」";
  return plan;
}

BenchmarkReport benchmark_report(LLMProvider provider, std::string_view model,
                                 std::uint64_t first_token_ms, std::uint64_t total_ms,
                                 std::string_view answer) {
  // Zero stands for no first-token time, and the total replaces it: 0 and 900 report 900 for both.
  const std::uint64_t first = first_token_ms != 0 ? first_token_ms : total_ms;
  std::string sample;
  // Going byte by byte cannot split a character, since a line feed byte never occurs inside a
  // multi-byte UTF-8 sequence.
  for (char c : answer) {
    if (c == '\n')
      sample += " ↵ ";
    else
      sample += c;
  }
  return {fmt::format("⚡ 实测通过（{}）：首字 TTFT {}ms · 总耗时 {}ms · 样例：「{}」", model, first,
                      total_ms, sample),
          fmt::format("⚡ {} 实测成功：首字 TTFT {}ms", provider_info(provider).label, first)};
}

std::expected<BenchmarkReport, std::string> measure_llm_benchmark(const BenchmarkPlan& plan,
                                                                  const LlmClients& clients,
                                                                  bool pangu_spacing) {
  if (plan.error) return std::unexpected(*plan.error);
  const auto start = std::chrono::steady_clock::now();
  CompletionRequest request{.base_url = plan.base_url,
                            .model = plan.model,
                            .api_key = plan.api_key,
                            .system_prompt = std::string(kFormatterPrompt),
                            .user_message = std::string(kBenchmarkUserMessage),
                            .max_tokens = kBenchmarkMaxTokens,
                            .provider = plan.provider,
                            .pangu_spacing = pangu_spacing};
  auto answer = stream_llm_completion(request, clients);
  if (!answer) return std::unexpected(answer.error());
  // Read once the whole answer has arrived, so the total spans building the request and the
  // complete stream, in whole milliseconds rounded down.
  const auto total = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return benchmark_report(plan.provider, plan.model, answer->first_token_ms, total, answer->text);
}

}  // namespace vl::polish
