/*
 * Runs the lexicon and speech-key commands by name with JSON arguments and checks what they leave
 * behind. A test seeds the lexicon, the fake credential store or the preferences, calls run(),
 * then compares the reply, the status banner, the emission count and the stored state. Cases of
 * one table share the fixture's state and fakes, so several loops first reset whatever could let a
 * case pass on the result of the one before it. Refused calls are checked for what they must leave
 * untouched as well as for their text.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "commands/command_fixture.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/credentials.hpp"

namespace {

using vl::Json;
using vl::lexicon::LexiconCategory;
using vl::lexicon::LexiconEntry;

// The helpers read through the live store, so they show what the last command left in memory, in
// the store's own order; the tests compare that order too.
struct LexiconCommands : vl::test::CommandFixture {
  std::vector<LexiconEntry> entries() { return state->lexicon->entries(); }
  std::vector<std::string> terms() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.term);
    return out;
  }
  // lexicon.json holds exactly what memory holds.
  void expect_file_matches(const char* name) {
    // Compares whole texts, so a difference in entry order or in any serialized field fails, not
    // only a missing term.
    EXPECT_EQ(file_text(state->lexicon->path()), vl::lexicon::serialize_lexicon(entries())) << name;
  }
  // Replaces the whole lexicon with entries of known ids. Each entry is built by
  // new_lexicon_entry() and then has its id overwritten, which lets a test give two entries the
  // same id.
  void seed(std::vector<std::pair<std::string, std::string>> id_terms) {
    std::vector<LexiconEntry> list;
    for (auto& [id, term] : id_terms) {
      auto entry = vl::lexicon::new_lexicon_entry(term, {}, term, LexiconCategory::ProjectTech, 5);
      entry.id = id;
      list.push_back(std::move(entry));
    }
    state->lexicon->replace_entries(std::move(list));
    // With the file gone, its presence after a command shows that this command wrote it.
    std::filesystem::remove(state->lexicon->path());
  }
};

// The key is trimmed before it is stored, and a key of white space only removes the stored one.
// The banner depends on the provider in use: the same save reads as taking effect on the streaming
// route and as merely stored on another.
TEST_F(LexiconCommands, SaveVolcSpeechKeyBanners) {
  struct Case {
    const char* name;
    const char* key;
    vl::AsrProvider provider;
    std::string stored;  // read back afterwards
    std::string banner;
  };
  const Case cases[] = {
      {"own key on the streaming route", "  vk-1 \n", vl::AsrProvider::volcSeedASR, "vk-1",
       "✅ 您自己的豆包 Seed-ASR 2.0 密钥已保存并生效"},
      {"key while another route is on", "vk-2", vl::AsrProvider::openAIWhisper, "vk-2",
       "💾 豆包自有密钥已保存（点击「校验并切换」启用）"},
      {"white space clears", " \t ", vl::AsrProvider::volcSeedASR, "", "已清空豆包语音密钥"},
  };
  for (const auto& c : cases) {
    // The lock is a temporary that ends with this statement, so it is not held while run()
    // executes the command.
    state->inner.lock()->preferences.asr_provider = c.provider;
    const auto before_emits = emitted();
    auto reply = run("save_volc_speech_key", {{"apiKey", c.key}});
    EXPECT_EQ(reply.payload, "null") << c.name;
    EXPECT_EQ(vl::state::read_credential(*fakes.credentials, "volc_speech_api_key"), c.stored) << c.name;
    // The running engine has its own recognition settings; a key that reached only the credential
    // store would leave it on the old one.
    EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, c.stored) << c.name;
    EXPECT_EQ(banner(), c.banner) << c.name;
    EXPECT_EQ(reply.emitted_before, before_emits + 1) << c.name;
    // Saving a key must not select the provider it belongs to: the second case stays on
    // openAIWhisper.
    EXPECT_EQ(preferences().asr_provider, c.provider) << c.name;
  }
}

// Covers both ways of changing the key, a new value and an empty one that asks for removal. When
// the store refuses, the reply and the banner carry the store's own text and the old key stays.
TEST_F(LexiconCommands, RefusedKeyWriteIsNotReportedAsSaved) {
  ASSERT_TRUE(state->platform.credentials->write("Vocalith/volc_speech_api_key", "VocalithUser", "old-key"));
  // Has to follow the write above, which would otherwise be refused as well and leave no old key
  // to check.
  fakes.credentials->set_fail_writes(true);
  for (const char* key : {"new-key", ""}) {
    // Both passes expect the same banner text, so without clearing it the second could pass on
    // what the first one left.
    state->inner.lock()->status_banner.clear();
    const auto before = emitted();
    auto reply = run("save_volc_speech_key", {{"apiKey", key}});
    EXPECT_FALSE(reply.ok) << key;
    EXPECT_EQ(reply.payload, vl::test::FakeCredentialStore::unreachable_text) << key;
    EXPECT_EQ(banner(), reply.payload) << key;
    EXPECT_EQ(emitted(), before + 1) << key << ": said once";
    EXPECT_EQ(fakes.credentials->item("Vocalith/volc_speech_api_key")->secret, "old-key") << key;
  }
}

// Feeds commands one bad argument at a time. The lexicon, its file, the credentials and the
// sandbox text are compared once after the loop, since no case may change them; a failure there
// does not tell which case was to blame.
TEST_F(LexiconCommands, ArgumentErrorsStoreNothing) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::string error;
    // Set where the expected text stops after the colon, leaving the wording of the detail open.
    // The other rows compare the whole message, including its numbers.
    bool prefix_only = false;
  };
  // Valid apart from the absent weight. The missing-weight case uses it as it is; cases about
  // another argument add a weight of 5 first, so that only one thing is wrong.
  const Json entry = {{"term", "Vocalith"}, {"aliases", Json::array()}, {"category", "项目/技术"}};
  // Takes args by value and returns the changed copy, so `entry` stays as it was and calls can be
  // nested to set several keys.
  auto with = [](Json args, const char* key, Json value) {
    args[key] = std::move(value);
    return args;
  };
  // Many sizes sit one past a bound: 65 bytes for an id, 4097 for a term, (64 << 10) + 1 = 65537
  // for sandbox text, (8 << 20) + 1 = 8388609 for imports. Alias bytes are summed over the list:
  // "ok" plus 16 << 20 bytes is reported as 16777218, and two aliases of 3000 fail as 6000 though
  // either would fit alone. Of the broken UTF-8 texts, \xC3 lacks its continuation byte, \xFF and
  // \xFE occur in no valid text, and \xED\xA0\x80 encodes a surrogate.
  const Case cases[] = {
      {"fractional weight", "upsert_lexicon_entry", with(entry, "weight", 8.5),
       "invalid args `weight` for command `upsert_lexicon_entry`: ", true},
      {"weight above range", "upsert_lexicon_entry", with(entry, "weight", 2147483648LL),
       "invalid args `weight` for command `upsert_lexicon_entry`: ", true},
      {"missing weight", "upsert_lexicon_entry", entry,
       "invalid args `weight` for command `upsert_lexicon_entry`: command upsert_lexicon_entry missing required key "
       "weight"},
      {"unknown category", "upsert_lexicon_entry", with(with(entry, "weight", 5), "category", "项目"),
       "invalid args `category` for command `upsert_lexicon_entry`: ", true},
      {"aliases not texts", "upsert_lexicon_entry", with(with(entry, "weight", 5), "aliases", Json::array({1})),
       "invalid args `aliases` for command `upsert_lexicon_entry`: ", true},
      {"bulk with unknown category", "bulk_import_lexicon_lines", {{"rawText", "Alpha,Beta"}, {"category", "x"}},
       "invalid args `category` for command `bulk_import_lexicon_lines`: ", true},
      {"ids not a list", "remove_lexicon_batch", {{"ids", "a"}},
       "invalid args `ids` for command `remove_lexicon_batch`: ", true},
      {"more ids than the lexicon can hold", "remove_lexicon_batch",
       {{"ids", std::vector<std::string>(vl::lexicon::kMaxLexiconEntries + 1, "a")}},
       "「词条编号」过多（200001 个，上限 200000 个），未被采用"},
      {"an id longer than any entry's", "remove_lexicon_batch", {{"ids", {"a", std::string(65, 'i')}}},
       "「词条编号」过长（65 字节，上限 64 字节），未被采用"},
      {"missing folder", "import_lexicon_from_folder", Json::object(),
       "invalid args `folderPath` for command `import_lexicon_from_folder`: command import_lexicon_from_folder "
       "missing required key folderPath"},
      {"keep flag not a boolean", "save_openai_asr_config",
       {{"baseUrl", ""}, {"model", ""}, {"apiKey", ""}, {"keepStoredKey", "yes"}},
       "invalid args `keepStoredKey` for command `save_openai_asr_config`: ", true},
      {"missing api key", "save_openai_asr_config", {{"baseUrl", ""}, {"model", ""}},
       "invalid args `apiKey` for command `save_openai_asr_config`: command save_openai_asr_config missing required "
       "key apiKey"},
      {"term one byte over the bound", "upsert_lexicon_entry", with(with(entry, "weight", 5), "term", std::string(4097, 't')),
       "「标准词」过长（4097 字节，上限 4096 字节），未被采用"},
      {"term with broken UTF-8", "upsert_lexicon_entry", with(with(entry, "weight", 5), "term", "Voca\xC3lith"),
       "invalid args `term` for command `upsert_lexicon_entry`: invalid value: a string that is not valid UTF-8"},
      {"16 MiB alias", "upsert_lexicon_entry",
       with(with(entry, "weight", 5), "aliases", Json::array({"ok", std::string(16 << 20, 'a')})),
       "「误听词」过长（16777218 字节，上限 4096 字节），未被采用"},
      {"new term over the bound", "update_lexicon_entry",
       {{"id", "a"}, {"newTerm", std::string(5000, 'x')}, {"newAliases", Json::array()}, {"newCategory", "项目/技术"},
        {"newWeight", 5}},
       "「标准词」过长（5000 字节，上限 4096 字节），未被采用"},
      {"key over the bound", "save_volc_speech_key", {{"apiKey", std::string(16 << 20, 'k')}},
       "「API Key」过长（16777216 字节，上限 4096 字节），未被采用"},
      {"pasted key of 5,000 characters", "save_openai_asr_config",
       {{"baseUrl", ""}, {"model", ""}, {"apiKey", std::string(5000, 'k')}},
       "「API Key」过长（5000 字节，上限 4096 字节），未被采用"},
      {"key with broken UTF-8", "save_volc_speech_key", {{"apiKey", "sk-\xFF\xFE"}},
       "invalid args `apiKey` for command `save_volc_speech_key`: invalid value: a string that is not valid UTF-8"},
      {"model key with broken UTF-8", "save_openai_asr_config",
       {{"baseUrl", ""}, {"model", ""}, {"apiKey", "\xED\xA0\x80"}},
       "invalid args `apiKey` for command `save_openai_asr_config`: invalid value: a string that is not valid UTF-8"},
      {"sandbox text over its bound", "set_sandbox_text", {{"text", std::string((64 << 10) + 1, 's')}},
       "「文本」过长（65537 字节，上限 65536 字节），未被采用"},
      {"import text over its bound", "bulk_import_lexicon_lines",
       {{"rawText", std::string((8 << 20) + 1, 'x')}, {"category", "项目/技术"}},
       "「导入文本」过长（8388609 字节，上限 8388608 字节），未被采用"},
      {"import text of control characters over its bound", "bulk_import_lexicon_lines",
       {{"rawText", std::string((8 << 20) + 1, '\x01')}, {"category", "项目/技术"}},
       "「导入文本」过长（8388609 字节，上限 8388608 字节），未被采用"},
      {"2,000 aliases", "upsert_lexicon_entry",
       with(with(entry, "weight", 5), "aliases", Json(std::vector<std::string>(2000, "alias"))),
       "「误听词」过多（2000 个，上限 64 个），未被采用"},
      {"aliases over the bytes all told", "upsert_lexicon_entry",
       with(with(entry, "weight", 5), "aliases", Json::array({std::string(3000, 'a'), std::string(3000, 'b')})),
       "「误听词」过长（6000 字节，上限 4096 字节），未被采用"},
      {"new aliases one over the count", "update_lexicon_entry",
       {{"id", "a"}, {"newTerm", "x"}, {"newAliases", Json(std::vector<std::string>(65, "a"))}, {"newCategory", "项目/技术"},
        {"newWeight", 5}},
       "「误听词」过多（65 个，上限 64 个），未被采用"},
      {"provider key over the bound", "save_llm_provider_draft",
       {{"provider", "openai"}, {"baseUrl", ""}, {"modelName", ""}, {"apiKey", std::string(5000, 'k')}},
       "「API Key」过长（5000 字节，上限 4096 字节），未被采用"},
      {"corpus over its bound", "distill_pasted_corpus", {{"rawCorpus", std::string((8 << 20) + 1, 'c')}},
       "「待提纯文本」过长（8388609 字节，上限 8388608 字节），未被采用"},
      {"folder path over the bound", "import_lexicon_from_folder", {{"folderPath", std::string(4097, 'p')}},
       "「文件夹路径」过长（4097 字节，上限 4096 字节），未被采用"},
  };
  // Removed up front so that the existence check after the loop catches a write by any of the
  // cases.
  std::filesystem::remove(state->lexicon->path());
  const auto before = entries();
  std::size_t said = 0;
  // expect_refused() returns how many emissions to count for its case. The sum is held against the
  // real total below, so an extra emission in any case shows up there.
  for (const auto& c : cases) said += expect_refused(c.cmd, c.args, c.error, c.prefix_only, c.name);
  EXPECT_EQ(entries(), before);
  EXPECT_FALSE(std::filesystem::exists(state->lexicon->path()));
  EXPECT_EQ(emitted(), said);
  // Several rows carry an API key that is too long or malformed; an item under either name would
  // mean part of such a call had been stored before it was refused.
  EXPECT_FALSE(fakes.credentials->item("Vocalith/volc_speech_api_key"));
  EXPECT_FALSE(fakes.credentials->item("Vocalith/openai_asr_api_key"));
  EXPECT_EQ(state->inner.lock()->sandbox_text, "");
}

// The accepting side of the alias limits: 64 aliases and 4096 bytes are reached at the same time
// and must still be stored unchanged and in order.
TEST_F(LexiconCommands, AliasesUpToTheirBoundsAreStored) {
  std::vector<std::string> aliases;
  // Two digits plus 62 letters make 64 bytes, and 64 of those make 4096. The leading number keeps
  // the aliases distinct, so dropping duplicates could not shorten the list.
  for (int i = 0; i < 64; ++i) aliases.push_back(fmt::format("{:02}", i) + std::string(62, 'a'));  // 4096 bytes in all
  auto reply = run("upsert_lexicon_entry", {{"term", "Zephyrine"}, {"aliases", aliases}, {"category", "项目/技术"}, {"weight", 5}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  const auto all = entries();
  auto stored = std::find_if(all.begin(), all.end(), [](const LexiconEntry& e) { return e.term == "Zephyrine"; });
  // Stops the test here if the term is absent, because the next line dereferences the iterator.
  ASSERT_NE(stored, all.end());
  EXPECT_EQ(stored->aliases, aliases);
  expect_file_matches("at the bounds");
}

// Each case starts from Alpha, Beta, Alpha with ids a, b, a. A command that has nothing to change
// still answers null and emits once; what differs is whether the file is written.
TEST_F(LexiconCommands, EditsAndRemovalsPersistAndEmit) {
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::vector<std::string> terms;  // afterwards
    // Not the same as "something changed": removing an id that no entry has still writes the file,
    // while an empty batch, a blank new term and a one-character term do not.
    bool file_written;
  };
  // A new term is trimmed and goes to the front, and a weight of -1 is accepted. Removal by id
  // takes out both entries that share "a" and compares case, so "A" matches nothing. Repeating "b"
  // in a batch is harmless.
  const Case cases[] = {
      {"upsert a new term", "upsert_lexicon_entry",
       {{"term", " Kubernetes "}, {"aliases", {"库伯"}}, {"category", "项目/技术"}, {"weight", -1}},
       {"Kubernetes", "Alpha", "Beta", "Alpha"}, true},
      {"one-character term stores nothing", "upsert_lexicon_entry",
       {{"term", " 我 "}, {"aliases", Json::array()}, {"category", "人名/称呼"}, {"weight", 5}},
       {"Alpha", "Beta", "Alpha"}, false},
      {"edit an entry", "update_lexicon_entry",
       {{"id", "b"}, {"newTerm", "Gamma"}, {"newAliases", Json::array()}, {"newCategory", "标的/商业"}, {"newWeight", 9}},
       {"Alpha", "Gamma", "Alpha"}, true},
      {"blank new term changes nothing", "update_lexicon_entry",
       {{"id", "b"}, {"newTerm", "  "}, {"newAliases", Json::array()}, {"newCategory", "标的/商业"}, {"newWeight", 9}},
       {"Alpha", "Beta", "Alpha"}, false},
      {"id two entries share", "remove_lexicon_entry", {{"id", "a"}}, {"Beta"}, true},
      {"id no entry has", "remove_lexicon_entry", {{"id", "zzz"}}, {"Alpha", "Beta", "Alpha"}, true},
      {"id differing in case", "remove_lexicon_entry", {{"id", "A"}}, {"Alpha", "Beta", "Alpha"}, true},
      {"batch with a repeated id", "remove_lexicon_batch", {{"ids", {"b", "b"}}}, {"Alpha", "Alpha"}, true},
      {"empty batch", "remove_lexicon_batch", {{"ids", Json::array()}}, {"Alpha", "Beta", "Alpha"}, false},
  };
  for (const auto& c : cases) {
    // Seeding again also deletes the file, so file_written is judged for this case alone.
    seed({{"a", "Alpha"}, {"b", "Beta"}, {"a", "Alpha"}});
    const auto before_emits = emitted();
    auto reply = run(c.cmd, c.args);
    EXPECT_EQ(reply.payload, "null") << c.name;
    EXPECT_EQ(terms(), c.terms) << c.name;
    EXPECT_EQ(std::filesystem::exists(state->lexicon->path()), c.file_written) << c.name;
    if (c.file_written) expect_file_matches(c.name);
    EXPECT_EQ(reply.emitted_before, before_emits + 1) << c.name;
  }
}

// Every selected entry goes in one call, however many the user selected; aliases keep their
// own bound of 64.
TEST_F(LexiconCommands, BatchRemovalTakesEverySelectedEntry) {
  // 65 is one more than the alias bound, so it would be refused if that bound were applied to ids;
  // 5000 is far beyond it.
  for (const std::size_t count : {std::size_t{65}, std::size_t{5000}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::string, std::string>> seeded;
    std::vector<std::string> ids;
    // Creates one entry more than is selected. For a count of 65 the entries are T0 to T65 and the
    // ids cover T0 to T64, so exactly T65 must survive.
    for (std::size_t i = 0; i < count + 1; ++i) {
      // The throwaway entry is made only for its generated id, so the batch carries ids of the
      // form the program itself produces.
      seeded.emplace_back(vl::lexicon::new_lexicon_entry("x", {}, "", LexiconCategory::Memo, 1).id, fmt::format("T{}", i));
      if (i < count) ids.push_back(seeded.back().first);
    }
    seed(seeded);
    auto reply = run("remove_lexicon_batch", {{"ids", ids}});
    ASSERT_TRUE(reply.ok) << reply.payload.substr(0, 200);
    EXPECT_EQ(terms(), std::vector<std::string>{fmt::format("T{}", count)});
    expect_file_matches("batch");
  }
}

// A full lexicon refuses a new term but still accepts changes to a term it holds, since those do
// not make it grow.
TEST_F(LexiconCommands, AddingToAFullLexiconSaysSo) {
  std::vector<LexiconEntry> full(vl::lexicon::kMaxLexiconEntries);
  // Sets only id and term and leaves the other fields at their defaults; the index i gives both,
  // so entry 5 is known to be T5.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = {.id = std::to_string(i), .term = fmt::format("T{}", i)};
  state->lexicon->replace_entries(std::move(full));
  const auto before = emitted();
  auto reply = run("upsert_lexicon_entry", {{"term", "Kubernetes"}, {"aliases", Json::array()}, {"category", "项目/技术"}, {"weight", 8}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "词库已满（最多 200000 个词条），请先删除不用的词条");
  EXPECT_EQ(banner(), reply.payload);
  EXPECT_EQ(emitted(), before + 1);
  // "t5" matches the stored "T5" regardless of case, so this is an update. The entry keeps its
  // place at index 5, which the last check relies on.
  reply = run("upsert_lexicon_entry", {{"term", "t5"}, {"aliases", {"tee"}}, {"category", "项目/技术"}, {"weight", 8}});
  EXPECT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(entries()[5].aliases, std::vector<std::string>{"tee"});
}

TEST_F(LexiconCommands, ImportsAnswerTheirCountAndBanner) {
  seed({});
  // Full-width comma, enumeration comma, line break and semicolon all separate terms. Of the five
  // pieces, the one-character "x" is dropped and the second Alpha adds nothing, which leaves 3.
  auto reply = run("bulk_import_lexicon_lines", {{"rawText", "Alpha，Beta、x\nGamma;Alpha"}, {"category", "纪要/备忘"}});
  EXPECT_EQ(reply.payload, "3");
  EXPECT_EQ(banner(), "直接批量导入 3 个词条");
  EXPECT_EQ(reply.emitted_before, 1u);
  expect_file_matches("bulk");
  for (const auto& e : entries()) EXPECT_EQ(e.category, LexiconCategory::Memo) << e.term;

  auto notes = dir.path / "notes";
  std::filesystem::create_directories(notes);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the import reads it. Orion and quark_db occur twice each and are the 2 terms expected;
  // words that occur once add nothing.
  std::ofstream(notes / "a.md") << "**Orion** and `quark_db` met Orion; `quark_db` again\n";
  reply = run("import_lexicon_from_folder", {{"folderPath", notes.string()}});
  EXPECT_EQ(reply.payload, "2");
  EXPECT_EQ(banner(), "扫描文件夹完成：新增 2 个高频词条");
  expect_file_matches("folder");

  // A folder that does not exist counts as a scan that found nothing: the reply is 0 with the
  // usual banner, not an error.
  reply = run("import_lexicon_from_folder", {{"folderPath", (dir.path / "missing").string()}});
  EXPECT_EQ(reply.payload, "0");
  EXPECT_EQ(banner(), "扫描文件夹完成：新增 0 个高频词条");

  // The fake desktop has no browser profiles.
  const auto before = entries();
  reply = run("import_lexicon_from_browsers", Json::object());
  EXPECT_EQ(reply.payload, "0");
  EXPECT_EQ(banner(), "已从本机 Edge / Chrome 浏览历史只读提取 0 个高频专有词");
  EXPECT_EQ(entries(), before);
}

// The model is sent blank in each case, so the stored one is the default that goes with the
// endpoint. A blank endpoint is itself replaced by a default, and endpoint and key are trimmed.
TEST_F(LexiconCommands, SaveOpenaiAsrConfigStoresEndpointModelAndKeyAndSaysWhatHappened) {
  struct Case {
    const char* name;
    std::string base_url, key;
    // When false the argument is left out altogether, so those rows also show that an empty key
    // field removes the key by default.
    bool keep;  // keepStoredKey sent
    std::string stored_url, stored_model, stored_key;
    std::string banner;
  };
  const Case cases[] = {
      {"Groq key", " https://api.groq.com/openai/v1 ", " gk ", false, "https://api.groq.com/openai/v1",
       "whisper-large-v3-turbo", "gk", "✅ Groq Whisper（whisper-large-v3-turbo）配置已保存"},
      {"empty field removes the key", "", "", false, "https://api.openai.com/v1", "gpt-4o-mini-transcribe", "",
       "已清空「OpenAI 语音大模型」API Key；接口与模型（gpt-4o-mini-transcribe）已保存"},
      {"empty field on this machine, which needs no key", "http://127.0.0.1:8000/v1", " ", false,
       "http://127.0.0.1:8000/v1", "gpt-4o-mini-transcribe", "",
       "✅ OpenAI 语音大模型（gpt-4o-mini-transcribe）配置已保存"},
      {"empty field keeping the stored key", "https://api.groq.com/openai/v1", "", true,
       "https://api.groq.com/openai/v1", "whisper-large-v3-turbo", "old-key",
       "✅ Groq Whisper（whisper-large-v3-turbo）配置已保存"},
      {"a typed key replaces the stored one all the same", "", "nk", true, "https://api.openai.com/v1",
       "gpt-4o-mini-transcribe", "nk", "✅ OpenAI 语音大模型（gpt-4o-mini-transcribe）配置已保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case: an empty stored_key then means the command removed it, and
    // "old-key" means it was kept.
    ASSERT_TRUE(state->platform.credentials->write("Vocalith/openai_asr_api_key", "VocalithUser", "old-key"));
    vl::Json args{{"baseUrl", c.base_url}, {"model", ""}, {"apiKey", c.key}};
    if (c.keep) args["keepStoredKey"] = true;
    auto reply = run("save_openai_asr_config", args);
    EXPECT_EQ(reply.payload, "null");
    EXPECT_EQ(preferences().openai_asr_base_url, c.stored_url);
    EXPECT_EQ(preferences().openai_asr_model, c.stored_model);
    EXPECT_EQ(vl::state::read_credential(*fakes.credentials, "openai_asr_api_key"), c.stored_key);
    EXPECT_EQ(banner(), c.banner);
    // Saving these settings must not switch recognition over to them.
    EXPECT_EQ(preferences().asr_provider, vl::AsrProvider::volcSeedASR);
  }
}

// The settings save is not all or nothing: the call fails and the old key stays, yet the endpoint
// sent with it is stored.
TEST_F(LexiconCommands, RefusedOpenaiKeyWriteIsNotReportedAsSaved) {
  ASSERT_TRUE(state->platform.credentials->write("Vocalith/openai_asr_api_key", "VocalithUser", "old-key"));
  fakes.credentials->set_fail_writes(true);
  auto reply = run("save_openai_asr_config",
                   {{"baseUrl", "https://api.groq.com/openai/v1"}, {"model", ""}, {"apiKey", "new-key"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, vl::test::FakeCredentialStore::unreachable_text);
  EXPECT_EQ(banner(), reply.payload);
  EXPECT_EQ(fakes.credentials->item("Vocalith/openai_asr_api_key")->secret, "old-key");
  // The endpoint and model are separate settings and are kept.
  EXPECT_EQ(preferences().openai_asr_base_url, "https://api.groq.com/openai/v1");
}

}  // namespace
