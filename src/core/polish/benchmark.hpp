// The provider benchmark behind the settings page: one polishing request with the
// formatter prompt and a fixed sample, timed to the first fragment and to the end. The
// command layer owns the vault, the preferences and the banner; this module decides and
// measures. Wiring, in order:
//   plan = plan_llm_benchmark(provider, base, model, typed_key, read_credential(key name));
//   if plan.key_to_store: write_credential(provider_info(p).credential_key, *plan.key_to_store)
//   if !plan.ok: fail with plan.error (no banner)
//   prewarm_llm_connection(...); wait kBenchmarkPause on a timer; then on the blocking pool
//   measure_llm_benchmark(...); on success set the banner, answer the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_clients.hpp"
#include "core/polish/llm_stream.hpp"

namespace vl::polish {

inline constexpr std::chrono::milliseconds kBenchmarkPause{160};
inline constexpr std::uint64_t kBenchmarkMaxTokens = 120;

struct BenchmarkPlan {
  LLMProvider provider = LLMProvider::deepseek;
  std::string base_url;  // typed and trimmed, else the provider's default
  std::string model;     // typed and trimmed, else the provider's default
  std::string api_key;   // typed and trimmed, else the stored one trimmed
  std::optional<std::string> key_to_store;  // the typed key, stored even if the test fails
  std::optional<std::string> error;         // set when no request may be made
};

// Steps before any request: defaults, key choice, the missing-key refusal.
BenchmarkPlan plan_llm_benchmark(LLMProvider provider, std::string_view base_url,
                                 std::string_view model, std::string_view typed_key,
                                 std::string_view stored_key);

struct BenchmarkReport {
  std::string message;  // the command's answer
  std::string banner;   // the status banner to set
};

// Runs and times the request (blocking; the blocking pool). Failure: the texts of
// stream_llm_completion, unchanged.
std::expected<BenchmarkReport, std::string> measure_llm_benchmark(const BenchmarkPlan& plan,
                                                                  const LlmClients& clients,
                                                                  bool pangu_spacing);

// The two success texts from measured values; the sample shows line feeds as " ↵ ".
BenchmarkReport benchmark_report(LLMProvider provider, std::string_view model,
                                 std::uint64_t first_token_ms, std::uint64_t total_ms,
                                 std::string_view answer);

}  // namespace vl::polish
