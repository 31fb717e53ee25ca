/*
 * Unpacks the JSON arguments of the provider commands, hands them to the operations that save,
 * probe or activate a provider, and turns the outcome back into an answer. Each command takes the
 * same path: read the arguments in order, stop at the first bad one, fetch the state, then run the
 * operation. The async ones are coroutines that take context and arguments by value, because they
 * go on after the call that started them has returned. The table builder binds the connection
 * options into the entries that need them.
 */
#include "commands/provider_commands.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"
#include "commands/command_groups.hpp"
#include "commands/refusal_banner.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

using TextAnswer = std::expected<std::string, std::string>;

// A text answer as the page receives it: a JSON string.
Answer text_answer(TextAnswer result) {
  // A failure keeps its plain text as the command's error; only a success is turned into JSON.
  if (!result) return std::unexpected(std::move(result.error()));
  return answer_json(Json(std::move(*result)));
}

std::expected<LLMProvider, std::string> read_llm_provider_arg(std::string_view cmd, const Json& args) {
  return read_arg_with<LLMProvider>(cmd, args, "provider", read_enum<LLMProvider>);
}

// The four values a polishing-provider card sends, in reading order.
struct LlmCardArgs {
  LLMProvider provider{};
  std::string base_url, model, api_key;
};

// Stops at the first argument that cannot be read, so a card with both a bad provider and a bad
// modelName is refused for the provider alone.
std::expected<LlmCardArgs, std::string> read_llm_card_args(std::string_view cmd, const Json& args) {
  LlmCardArgs out;
  auto provider = read_llm_provider_arg(cmd, args);
  if (!provider) return std::unexpected(provider.error());
  out.provider = *provider;
  // The first element spells out std::pair because the braced ones after it take their type from
  // it. Each pointer aims at a member of `out`, so one check serves all three texts.
  for (auto [key, field] : {std::pair{"baseUrl", &out.base_url}, {"modelName", &out.model}, {"apiKey", &out.api_key}}) {
    auto text = read_text(cmd, args, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return out;
}

Answer save_llm_provider_draft_command(const CommandContext& ctx, const Json& args) {
  constexpr std::string_view cmd = "save_llm_provider_draft";
  auto card = read_llm_card_args(cmd, args);
  if (!card) return std::unexpected(card.error());
  // Decides what an empty apiKey means for this save: with the flag set the stored key is kept,
  // otherwise it is removed. A typed key is not affected by the choice.
  auto keep = read_optional_flag(cmd, args, "keepStoredKey");
  if (!keep) return std::unexpected(keep.error());
  auto state = require_state(ctx, cmd);
  if (!state) return std::unexpected(state.error());
  if (auto saved = save_llm_provider_draft(ctx, *state, card->provider, card->base_url, card->model, card->api_key,
                                           *keep ? BlankKey::keeps : BlankKey::clears);
      !saved)
    return std::unexpected(std::move(saved.error()));
  return answer_null();
}

// Both measuring commands: `activate` also switches polishing to the provider on success.
asio::awaitable<Answer> llm_card_command(std::string_view cmd, bool activate, CommandContext ctx, Json args,
                                         LlmBenchmarkOptions options) {
  // `cmd` is only a view and must outlive the coroutine; it does because the table passes string
  // literals. The context and arguments are held by value in the coroutine's own frame.
  auto card = read_llm_card_args(cmd, args);
  if (!card) co_return std::unexpected(card.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  // The two operations must keep the same signature: this picks one as a function pointer, and the
  // single call below serves both.
  auto run = activate ? activate_llm_provider : benchmark_llm;
  // `state` stays in this frame until the operation has finished, so the shared state lives
  // through its waits.
  co_return text_answer(co_await run(ctx, *state, card->provider, std::move(card->base_url), std::move(card->model),
                                     std::move(card->api_key), options));
}

asio::awaitable<Answer> probe_seed_asr_command(CommandContext ctx, Json args, AsrProbeOptions options) {
  constexpr std::string_view cmd = "probe_seed_asr";
  auto key = read_text(cmd, args, "apiKey");
  if (!key) co_return std::unexpected(key.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  co_return text_answer(co_await run_seed_asr_probe(*state, std::move(*key), options));
}

// Takes no options: the endpoint comes from the call's own arguments, so ProviderCommandOptions
// does not reach this probe and the table names the function directly instead of binding it in a
// lambda.
asio::awaitable<Answer> probe_openai_asr_command(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "probe_openai_asr";
  auto base_url = read_text(cmd, args, "baseUrl");
  if (!base_url) co_return std::unexpected(base_url.error());
  auto model = read_text(cmd, args, "model");
  if (!model) co_return std::unexpected(model.error());
  auto key = read_text(cmd, args, "apiKey");
  if (!key) co_return std::unexpected(key.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  co_return text_answer(co_await run_openai_asr_probe(ctx, *state, std::move(*base_url), std::move(*model), std::move(*key)));
}

// The OpenAI endpoint and model are read whichever provider is chosen, so a failure to read either
// refuses the call even when another engine is being activated.
asio::awaitable<Answer> activate_asr_provider_command(CommandContext ctx, Json args, AsrProbeOptions options) {
  constexpr std::string_view cmd = "activate_asr_provider";
  auto provider = read_arg_with<AsrProvider>(cmd, args, "provider", read_enum<AsrProvider>);
  if (!provider) co_return std::unexpected(provider.error());
  auto key = read_text(cmd, args, "apiKey");
  if (!key) co_return std::unexpected(key.error());
  auto url = read_text(cmd, args, "openaiUrl");
  if (!url) co_return std::unexpected(url.error());
  auto model = read_text(cmd, args, "openaiModel");
  if (!model) co_return std::unexpected(model.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  co_return text_answer(co_await activate_asr_provider(ctx, *state, *provider, std::move(*key), std::move(*url),
                                                       std::move(*model), options));
}

asio::awaitable<Answer> distill_pasted_corpus_command(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "distill_pasted_corpus";
  // The argument name and the bound are repeated in this command's long_text_message entry in the
  // table; change both places together.
  auto corpus = read_long_text(cmd, args, "rawCorpus", kMaxBulkTextBytes);
  if (!corpus) {
    // The program's own bound on what was pasted is said as every over-long text is.
    say_refusal_in_banner(ctx, corpus.error());
    co_return std::unexpected(corpus.error());
  }
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  // A missing key or a failed request leaves the banner as it was: the page keeps the pasted
  // text and clears only its distilling mark, and the banner speaks only of a distillation
  // that went through.
  auto added = co_await distill_pasted_corpus(ctx, *state, std::move(*corpus));
  if (!added) co_return std::unexpected(std::move(added.error()));
  // Sent as formatted, without the JSON string wrapping of text_answer: a result of 3 goes out as
  // the bare text 3.
  co_return fmt::format("{}", *added);
}

}  // namespace

std::vector<CommandEntry> provider_command_entries(ProviderCommandOptions options) {
  // Each task gets its own copy of the options, so a running task never reads the table.
  auto card = [options](std::string_view cmd, bool activate) {
    // A plain function, not a coroutine: it fills llm_card_command's parameters from its captures
    // and returns the task. Awaiting inside this lambda instead would read the captures through
    // the closure, which would then have to outlive the task.
    return [cmd, activate, benchmark = options.benchmark](CommandContext ctx, Json args) {
      return llm_card_command(cmd, activate, std::move(ctx), std::move(args), benchmark);
    };
  };
  const auto probes = options.probes;
  // The kind must match the slot that is filled: a sync entry sets the first callable, an async
  // one leaves it as {} and sets the second. refusal_in_banner picks the body to wrap by the kind
  // alone.
  return {
      refusal_in_banner({"save_llm_provider_draft", CommandKind::sync, save_llm_provider_draft_command, {}}),
      {"benchmark_llm_provider", CommandKind::async, {}, card("benchmark_llm_provider", false)},
      {"activate_llm_provider", CommandKind::async, {}, card("activate_llm_provider", true)},
      {"probe_seed_asr", CommandKind::async, {},
       [probes](CommandContext ctx, Json args) { return probe_seed_asr_command(std::move(ctx), std::move(args), probes); }},
      {"probe_openai_asr", CommandKind::async, {}, probe_openai_asr_command},
      {"activate_asr_provider", CommandKind::async, {},
       [probes](CommandContext ctx, Json args) {
         return activate_asr_provider_command(std::move(ctx), std::move(args), probes);
       }},
      {"distill_pasted_corpus", CommandKind::async, {}, distill_pasted_corpus_command,
       long_text_message("rawCorpus", kMaxBulkTextBytes)},
  };
}

// Built once with the default options; the static vector backs the returned span for the rest of
// the run.
std::span<const CommandEntry> provider_commands() {
  static const std::vector<CommandEntry> entries = provider_command_entries({});
  return entries;
}

}  // namespace vl::commands
