// Saving the OpenAI-compatible recognition settings (endpoint, model, key) that the settings
// page's card holds; shared by the save command and the engine's activation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/provider_vault.hpp"

namespace vl::commands {

// The endpoint and model stored for the card's texts: each trimmed; a blank endpoint is
// OpenAI's "/v1" endpoint; a blank model is "whisper-large-v3-turbo" for a Groq endpoint and
// "gpt-4o-mini-transcribe" otherwise. Pure.
struct OpenaiAsrTarget {
  std::string base_url;
  std::string model;
  bool groq = false;
};
OpenaiAsrTarget openai_asr_target(std::string_view base_url, std::string_view model);

// Writes the key under "openai_asr_api_key" (blank: as `blank` says), stores endpoint and
// model through apply_preference_change, then sets the banner: "配置已保存", or, when a blank
// field removed the key (and the endpoint is not on this machine, which needs none), that the
// key was cleared. When the credential store refuses the key, endpoint and model are still
// stored but the banner and the result carry the store's error text instead, so a key that
// was not kept never reads as saved. A config.json that could not be saved sets no banner of
// its own: its failure's banner stands. Any thread holding no state lock (it writes config.json).
std::expected<void, std::string> apply_openai_asr_config(const std::shared_ptr<state::AppState>& state,
                                                         const CommandHooks& hooks, std::string_view base_url,
                                                         std::string_view model, std::string_view api_key,
                                                         BlankKey blank);

}  // namespace vl::commands
