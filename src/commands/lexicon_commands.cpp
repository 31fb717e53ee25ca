// Saving the recognition keys and the lexicon commands: single edits, removals and the three
// bulk imports. The edits and the three imports run on the blocking pool: an import may merge
// a hundred thousand terms or query a large browser history, and every change rewrites a
// lexicon.json of that size. The key saving runs on the event-loop thread. All report
// through the status banner and the "state-changed" snapshot.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "commands/args.hpp"
#include "commands/command_groups.hpp"
#include "commands/openai_asr_config.hpp"
#include "commands/refusal_banner.hpp"
#include "core/lexicon/browser_import.hpp"
#include "core/state/blocking_job.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/lexicon_import.hpp"
#include "core/state/app_state.hpp"
#include "core/state/blocking_job.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {
namespace asio = boost::asio;
namespace {

// Ids name entries the page was sent: as many as the lexicon can hold, each as short as the
// store keeps them. Aliases keep their own, much smaller bounds.
constexpr TextListBounds kIdListBounds{lexicon::kMaxLexiconEntries, lexicon::kMaxEntryIdBytes,
                                       lexicon::kMaxLexiconEntries * lexicon::kMaxEntryIdBytes};
// Each id is quoted and followed by a comma in the message.
constexpr MessageBound kIdListMessage{
    2 * (kIdListBounds.total_bytes + 3 * kIdListBounds.items) + kMaxMessageBytes, "ids", kIdListBounds.total_bytes};

std::expected<lexicon::LexiconCategory, std::string> json_to_category(const Json& value) {
  auto label = json_to_text(value);
  if (!label) return std::unexpected(label.error());
  return lexicon::category_from_label(*label);
}

std::expected<lexicon::LexiconCategory, std::string> read_category(std::string_view cmd, const Json& args,
                                                                   std::string_view key) {
  return read_arg_with<lexicon::LexiconCategory>(cmd, args, key, json_to_category);
}

Answer answer_count(std::size_t count) { return answer_json(Json(count)); }

Answer save_volc_speech_key(const CommandContext& ctx, const Json& args) {
  auto api_key = read_text("save_volc_speech_key", args, "apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  auto state = require_state(ctx, "save_volc_speech_key");
  if (!state) return std::unexpected(state.error());
  if (!(*state)->platform.credentials) return std::unexpected(std::string("系统密钥环不可用，未能保存 Key"));
  auto& store = *(*state)->platform.credentials;
  // A refused write keeps the old key; reporting from the read-back alone would call that
  // old key "saved", so the refusal itself is what the user sees.
  if (auto written = state::write_credential(store, state::kVolcSpeechKey, *api_key); !written) {
    state::set_status_banner(**state, written.error());
    return std::unexpected(written.error());
  }
  state::refresh_recognition_settings(**state);
  const bool cleared = state::read_credential(store, state::kVolcSpeechKey).empty();
  const AsrProvider provider = (*state)->inner.lock()->preferences.asr_provider;
  std::string_view banner = "✅ 您自己的豆包 Seed-ASR 2.0 密钥已保存并生效";
  if (cleared) {
    banner = "已清空豆包语音密钥";
  } else if (provider != AsrProvider::volcSeedASR) {
    banner = "💾 豆包自有密钥已保存（点击「校验并切换」启用）";
  }
  state::set_status_banner_text(**state, banner);
  return answer_null();
}

Answer save_openai_asr_config(const CommandContext& ctx, const Json& args) {
  constexpr std::string_view cmd = "save_openai_asr_config";
  auto base_url = read_text(cmd, args, "baseUrl");
  if (!base_url) return std::unexpected(base_url.error());
  auto model = read_text(cmd, args, "model");
  if (!model) return std::unexpected(model.error());
  auto api_key = read_text(cmd, args, "apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  auto keep = read_optional_flag(cmd, args, "keepStoredKey");
  if (!keep) return std::unexpected(keep.error());
  auto state = require_state(ctx, cmd);
  if (!state) return std::unexpected(state.error());
  // A refused key is the answer too, so the page keeps it in its field.
  auto saved = apply_openai_asr_config(*state, ctx.hooks, *base_url, *model, *api_key,
                                       *keep ? BlankKey::keeps : BlankKey::clears);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return answer_null();
}

// A lexicon edit saves lexicon.json, which for a large lexicon is tens of megabytes: the edit
// runs on the blocking pool, and the snapshot is emitted once it is saved.
template <class Job>
asio::awaitable<Answer> edit_then_emit(const CommandContext& ctx, std::shared_ptr<state::AppState> state,
                                       const Job& job) {
  std::optional<std::string> refusal = co_await state::run_blocking(ctx.blocking, job);
  if (refusal) co_return std::unexpected(std::move(*refusal));
  state::emit_state_changed(*state);
  co_return answer_null();
}

asio::awaitable<Answer> upsert_lexicon_entry(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "upsert_lexicon_entry";
  auto term = read_text(cmd, args, "term");
  if (!term) co_return std::unexpected(term.error());
  auto aliases = read_text_list(cmd, args, "aliases");
  if (!aliases) co_return std::unexpected(aliases.error());
  auto category = read_category(cmd, args, "category");
  if (!category) co_return std::unexpected(category.error());
  auto weight = read_i32(cmd, args, "weight");
  if (!weight) co_return std::unexpected(weight.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  auto job = [store = (*state)->lexicon, term = std::move(*term), aliases = std::move(*aliases), category = *category,
              weight = *weight]() -> std::optional<std::string> {
    if (lexicon::upsert_lexicon_term(*store, term, aliases, category, weight)) return std::nullopt;
    return fmt::format("词库已满（最多 {} 个词条），请先删除不用的词条", lexicon::kMaxLexiconEntries);
  };
  co_return co_await edit_then_emit(ctx, *state, job);
}

asio::awaitable<Answer> update_lexicon_entry(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "update_lexicon_entry";
  auto id = read_text(cmd, args, "id");
  if (!id) co_return std::unexpected(id.error());
  auto term = read_text(cmd, args, "newTerm");
  if (!term) co_return std::unexpected(term.error());
  auto aliases = read_text_list(cmd, args, "newAliases");
  if (!aliases) co_return std::unexpected(aliases.error());
  auto category = read_category(cmd, args, "newCategory");
  if (!category) co_return std::unexpected(category.error());
  auto weight = read_i32(cmd, args, "newWeight");
  if (!weight) co_return std::unexpected(weight.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  auto job = [store = (*state)->lexicon, id = std::move(*id), term = std::move(*term), aliases = std::move(*aliases),
              category = *category, weight = *weight]() -> std::optional<std::string> {
    (void)lexicon::update_lexicon_entry(*store, id, term, aliases, category, weight);
    return std::nullopt;
  };
  co_return co_await edit_then_emit(ctx, *state, job);
}

asio::awaitable<Answer> remove_lexicon_entry(CommandContext ctx, Json args) {
  auto id = read_text("remove_lexicon_entry", args, "id");
  if (!id) co_return std::unexpected(id.error());
  auto state = require_state(ctx, "remove_lexicon_entry");
  if (!state) co_return std::unexpected(state.error());
  // Saves also when no entry had the id, so the file always matches what the page shows.
  auto job = [store = (*state)->lexicon, id = std::move(*id)]() -> std::optional<std::string> {
    (void)lexicon::remove_lexicon_entries(*store, {id});
    return std::nullopt;
  };
  co_return co_await edit_then_emit(ctx, *state, job);
}

asio::awaitable<Answer> remove_lexicon_batch(CommandContext ctx, Json args) {
  auto ids = read_text_list("remove_lexicon_batch", args, "ids", kIdListBounds);
  if (!ids) co_return std::unexpected(ids.error());
  auto state = require_state(ctx, "remove_lexicon_batch");
  if (!state) co_return std::unexpected(state.error());
  auto job = [store = (*state)->lexicon, ids = std::move(*ids)]() -> std::optional<std::string> {
    if (!ids.empty()) (void)lexicon::remove_lexicon_entries(*store, ids);
    return std::nullopt;
  };
  co_return co_await edit_then_emit(ctx, *state, job);
}

// Shows the import's banner, or leaves the failed save's, and answers its count.
Answer report_import(state::AppState& state, lexicon::LexiconImportResult result) {
  state::announce_saved_change(state, result.saved, std::move(result.banner));
  return answer_count(result.added);
}

asio::awaitable<Answer> bulk_import_lexicon_lines(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "bulk_import_lexicon_lines";
  auto raw_text = read_long_text(cmd, args, "rawText", kMaxBulkTextBytes);
  if (!raw_text) co_return std::unexpected(raw_text.error());
  auto category = read_category(cmd, args, "category");
  if (!category) co_return std::unexpected(category.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  auto job = [store = (*state)->lexicon, text = std::move(*raw_text), category = *category] {
    return lexicon::bulk_import_lexicon_lines(*store, text, category);
  };
  auto result = co_await state::run_blocking(ctx.blocking, job);
  co_return report_import(**state, std::move(result));
}

asio::awaitable<Answer> import_lexicon_from_folder(CommandContext ctx, Json args) {
  auto folder = read_text("import_lexicon_from_folder", args, "folderPath");
  if (!folder) co_return std::unexpected(folder.error());
  auto state = require_state(ctx, "import_lexicon_from_folder");
  if (!state) co_return std::unexpected(state.error());
  auto job = [store = (*state)->lexicon, folder = std::filesystem::path(*folder)] {
    return lexicon::import_lexicon_from_folder(*store, folder);
  };
  auto result = co_await state::run_blocking(ctx.blocking, job);
  co_return report_import(**state, std::move(result));
}

// A task: copying and querying a large history takes seconds, which the event loop (and the
// dictation it serves) must not wait for.
boost::asio::awaitable<Answer> import_lexicon_from_browsers(CommandContext ctx, Json) {
  auto state = require_state(ctx, "import_lexicon_from_browsers");
  if (!state) co_return std::unexpected(state.error());
  auto app = *state;
  auto job = [app] {
    lexicon::LexiconImportResult result{0, fmt::format("已从本机 Edge / Chrome 浏览历史只读提取 {} 个高频专有词", 0)};
    const auto& folders = app->platform.folders;
    if (auto where = folders ? lexicon::browser_import_folders(*folders) : std::nullopt)
      result = lexicon::import_lexicon_from_browsers(*app->lexicon, *where);
    return result;
  };
  auto result = co_await state::run_blocking(ctx.blocking, job);
  co_return report_import(*app, std::move(result));
}

}  // namespace

std::span<const CommandEntry> lexicon_commands() {
  static const std::vector<CommandEntry> commands{
      refusal_in_banner({"save_volc_speech_key", CommandKind::sync, save_volc_speech_key, {}}),
      refusal_in_banner({"save_openai_asr_config", CommandKind::sync, save_openai_asr_config, {}}),
      refusal_in_banner({"upsert_lexicon_entry", CommandKind::async, {}, upsert_lexicon_entry}),
      refusal_in_banner({"update_lexicon_entry", CommandKind::async, {}, update_lexicon_entry}),
      refusal_in_banner({"remove_lexicon_entry", CommandKind::async, {}, remove_lexicon_entry}),
      refusal_in_banner({"remove_lexicon_batch", CommandKind::async, {}, remove_lexicon_batch, kIdListMessage}),
      refusal_in_banner({"bulk_import_lexicon_lines", CommandKind::async, {}, bulk_import_lexicon_lines,
                         long_text_message("rawText", kMaxBulkTextBytes)}),
      refusal_in_banner({"import_lexicon_from_folder", CommandKind::async, {}, import_lexicon_from_folder}),
      {"import_lexicon_from_browsers", CommandKind::async, {}, import_lexicon_from_browsers},
  };
  return commands;
}

}  // namespace vl::commands
