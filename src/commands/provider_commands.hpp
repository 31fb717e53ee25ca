// The provider commands' table with its connection settings made explicit, so tests can
// point the probes at local servers and shorten the waits; command_table() uses the defaults.
#pragma once

#include <vector>

#include "commands/asr_provider_ops.hpp"
#include "commands/dispatcher.hpp"
#include "commands/llm_provider_ops.hpp"

namespace vl::commands {

struct ProviderCommandOptions {
  LlmBenchmarkOptions benchmark;
  AsrProbeOptions probes;
};

// save_llm_provider_draft, benchmark_llm_provider, activate_llm_provider, probe_seed_asr,
// probe_openai_asr, activate_asr_provider and distill_pasted_corpus, using `options`.
std::vector<CommandEntry> provider_command_entries(ProviderCommandOptions options);

}  // namespace vl::commands
