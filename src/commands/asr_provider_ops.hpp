// The work behind the settings page's recognition-engine cards: the Doubao key probe, the
// OpenAI-compatible upload probe, and the activation of one of the three engines. Each probe
// stores a typed key first and sets the banner on success; failures are the user's texts
// and change nothing further.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "audio/volc_asr/volc_probe.hpp"
#include "commands/dispatcher.hpp"
#include "common/settings_enums.hpp"

namespace vl::commands {

inline constexpr std::string_view kLocalModelMissingText =
    "本机 SenseVoice 离线模型尚未下载就绪，请先点击下载 886MB 离线满血模型";
inline constexpr std::string_view kLocalRuntimeMissingText =
    "未检测到 libsherpa-onnx-c-api.so 运行时库，请使用官方安装包或运行 scripts/setup";
inline constexpr std::string_view kLocalActivatedText = "⚡ 本机 886MB SenseVoice FP32 离线模型已启用";

// Where and how patiently the probes connect; tests point them at local mock servers.
struct AsrProbeOptions {
  volc::VolcProbeOptions volc;
};

// Stores a key that is not blank as the Doubao key (and rebuilds the recognition settings),
// then probes the stored key; a key the store refused is not probed: the refusal is the
// banner and the answer. Success: the banner and the answer text with the lexicon's
// hot-word count. A task on the runtime; no lock held across the probe.
boost::asio::awaitable<std::expected<std::string, std::string>> run_seed_asr_probe(
    std::shared_ptr<state::AppState> state, std::string api_key, AsrProbeOptions options = {});

// Stores a key that is not blank as the OpenAI-compatible recognition key (and rebuilds the
// recognition settings), then uploads the probe tone to `base_url` with `model` as given,
// using that key, else the stored recognition key, else (not for Groq) the OpenAI
// polishing key; a key the store refused ends the probe with the refusal (banner and
// answer). Success: the banner and the answer text. Endpoint and model are not stored.
// A task on ctx.runtime; the upload runs on ctx.blocking.
boost::asio::awaitable<std::expected<std::string, std::string>> run_openai_asr_probe(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string base_url, std::string model,
    std::string api_key);

// Checks `provider` (the key probe, the saved endpoint's upload probe, or the local model
// and runtime being installed) and on success makes it the one engine through
// apply_preference_change, sets the activation banner (unless config.json could not be
// saved: its failure's banner stands) and answers. A local model or runtime
// that is there but refused (others could change it) is answered with that refusal, not as
// missing. A failed check leaves
// asrProvider and enableVolcSeedASR as they were. A blank `api_key` keeps the key stored for
// the engine and checks that one. A task on ctx.runtime.
boost::asio::awaitable<std::expected<std::string, std::string>> activate_asr_provider(
    CommandContext ctx, std::shared_ptr<state::AppState> state, AsrProvider provider, std::string api_key,
    std::string openai_url, std::string openai_model, AsrProbeOptions options = {});

}  // namespace vl::commands
