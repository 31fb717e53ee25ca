/*
 * Checks how preferences are read from JSON, written back, migrated at startup and recovered from
 * damaged files. The reader tests hand parsed JSON to the read functions and look at the value or
 * the error text. The startup tests write config.json into a temporary directory and let
 * load_preferences do the whole path: parse, read, migrate, and copy an unusable file to the
 * backup path. Two baselines must be kept apart: a plain LLMConfig has an empty provider_models,
 * while default_preferences() already holds the deepseek entry.
 */
#include "core/state/persistence.hpp"
#include "core/state/preferences.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/fs.hpp"
#include "support/deep_json.hpp"
#include "test_util.hpp"

namespace {

using vl::Json;
using namespace vl::state;

// Throws on text that is not JSON, so the tables using it need well-formed input; broken text is
// tested through load_preferences instead.
Json parse(const char* text) { return vl::json_parse(text).value(); }

// Takes each name of E through both accepted spellings, the plain string "rightAlt" and the object
// {"rightAlt": null}, and expects the same enumerator back.
template <class E>
void expect_names_round_trip() {
  for (std::size_t i = 0; i < vl::EnumNames<E>::names.size(); ++i) {
    // Relies on the enumerators being numbered from 0 in the order of the names table; a gap or
    // another order would pair names with wrong values.
    auto value = static_cast<E>(i);
    auto name = vl::enum_name(value);
    EXPECT_EQ(vl::read_enum<E>(Json(name)).value(), value) << name;
    Json object = Json::object();
    object[std::string(name)] = nullptr;
    EXPECT_EQ(vl::read_enum<E>(object).value(), value) << name;
  }
}

// The enumerations are listed by hand, so a new one is covered only once it gets its own line
// here.
TEST(Enumerations, EveryNameReadsBackAsItsVariant) {
  expect_names_round_trip<vl::AsrProvider>();
  expect_names_round_trip<vl::LLMProvider>();
  expect_names_round_trip<vl::FormattingStyle>();
  expect_names_round_trip<vl::TriggerKey>();
  expect_names_round_trip<vl::TriggerBehavior>();
  expect_names_round_trip<vl::DictationMode>();
}

// A name must match exactly, including case and spacing. The object form needs exactly one member,
// a known name, with null as its value. Numbers are refused even when, like 0, they would be a
// valid index.
TEST(Enumerations, ReadingRejectsAnythingButAnExactName) {
  struct Case { const char* name; const char* json; bool ok; };
  const Case cases[] = {
      {"string", R"("rightAlt")", true},
      {"unit object", R"({"rightAlt": null})", true},
      {"capitalised", R"("RightAlt")", false},
      {"padded", R"(" rightAlt")", false},
      {"object holding a value", R"({"rightAlt": 1})", false},
      {"empty object", R"({})", false},
      {"two members", R"({"rightAlt": null, "f2": null})", false},
      {"unknown object key", R"({"nope": null})", false},
      {"number", "0", false},
      {"null", "null", false},
      {"array", R"(["rightAlt"])", false},
  };
  for (const auto& c : cases) {
    auto r = vl::read_enum<vl::TriggerKey>(parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // The reader must say why it refused, though the wording is left open here.
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
}

// A hot key can be an object or an array in the order vkCode, modifiers, label. Unknown object
// members are skipped, but an array must have exactly three elements.
TEST(CustomHotkey, ReadingRules) {
  // message_part must occur somewhere in the error text; it is read for refused rows only.
  struct Case { const char* name; const char* json; bool ok; const char* message_part; };
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. 32.0 is refused although
  // its value is whole, because it is written as a fraction. With both vkCode and modifiers
  // missing, the error names vkCode, the first in order.
  const Case cases[] = {
      {"object", R"({"vkCode": 32, "modifiers": 5, "label": "Ctrl + Shift + Space", "x": 1})", true, ""},
      {"array", R"([32, 5, "Ctrl + Shift + Space"])", true, ""},
      {"all four modifiers kept", R"({"vkCode": 32, "modifiers": 15, "label": "whatever"})", true, ""},
      {"short array", "[32, 5]", false, "struct CustomHotkeySpec with 3 elements"},
      {"long array", R"([32, 5, "a", 1])", false, "CustomHotkeySpec"},
      {"label missing", R"({"vkCode": 32, "modifiers": 5})", false, "label"},
      {"first missing reported", R"({"label": "x"})", false, "vkCode"},
      {"negative", R"({"vkCode": -1, "modifiers": 5, "label": "x"})", false, "vkCode"},
      {"too large", R"({"vkCode": 4294967296, "modifiers": 5, "label": "x"})", false, "vkCode"},
      {"fraction", R"({"vkCode": 32.0, "modifiers": 5, "label": "x"})", false, "vkCode"},
      {"label not text", R"({"vkCode": 32, "modifiers": 5, "label": 3})", false, "label"},
      {"string", R"("Ctrl")", false, "struct CustomHotkeySpec"},
  };
  for (const auto& c : cases) {
    auto r = vl::read_custom_hotkey_spec(parse(c.json));
    // An assertion that ends the test, because the error is read next and exists only when reading
    // failed.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // The label is kept as written and not rebuilt from the key and modifiers, so "whatever"
  // survives beside modifiers 15.
  auto spec = vl::read_custom_hotkey_spec(parse(R"({"vkCode": 32, "modifiers": 15, "label": "whatever"})")).value();
  EXPECT_EQ(spec.modifiers, 15u);
  EXPECT_EQ(spec.label, "whatever");
  // The array's values are also the defaults of CustomHotkeySpec, so one comparison checks all
  // three positions.
  EXPECT_EQ(vl::read_custom_hotkey_spec(parse(R"([32, 5, "Ctrl + Shift + Space"])")).value(), vl::CustomHotkeySpec{});
}

// Absent and unknown members are harmless, but a present member of the wrong type or with an
// unknown name rejects the whole record, null included.
TEST(ReadPreferences, MembersDefaultsAndRejections) {
  LLMConfig field_defaults;  // what a reader takes for absent members
  struct Case { const char* name; const char* json; bool ok; };
  // The record has 26 members in its written order, so the 27-element array is one too long; its
  // first 26 elements fit their places.
  const Case cases[] = {
      {"empty object", "{}", true},
      {"empty array", "[]", true},
      {"unknown member skipped", R"({"theme": 3})", true},
      {"null provider", R"({"selectedProvider": null})", false},
      {"boolean as string", R"({"minimizeToTray": "true"})", false},
      {"model not text", R"({"providerModels": {"deepseek": 5}})", false},
      {"unknown provider", R"({"selectedProvider": "mistral"})", false},
      {"number at top", "3", false},
      {"27 elements", "[\"deepseek\",\"u\",\"m\",\"c\",{},\"structured\",\"volcSeedASR\",\"u\",\"m\",true,"
                      "false,true,true,true,true,true,true,\"auto\",false,\"rightAlt\",[32,5,\"l\"],"
                      "\"tapToggle\",true,false,false,false,0]", false},
  };
  for (const auto& c : cases) {
    auto r = read_preferences(parse(c.json));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      // The accepted rows set no known member, so each must equal the plain defaults.
      EXPECT_EQ(*r, field_defaults) << c.name;
    }
  }
  // The error names the record type when the top-level value is wrong, and the member when a
  // single one is.
  EXPECT_NE(read_preferences(parse("3")).error().find("struct LLMConfig"), std::string::npos);
  EXPECT_NE(read_preferences(parse(R"({"minimizeToTray": "true"})")).error().find("minimizeToTray"),
            std::string::npos);

  // Unlike the hot-key array, a preferences array may be short: the three elements fill the first
  // three members in written order and the rest keep their defaults.
  auto prefix = read_preferences(parse(R"(["openai", "https://example.test/v1", "gpt-x"])")).value();
  EXPECT_EQ(prefix.selected_provider, vl::LLMProvider::openai);
  EXPECT_EQ(prefix.base_url, "https://example.test/v1");
  EXPECT_EQ(prefix.model_name, "gpt-x");
  EXPECT_TRUE(prefix.provider_models.empty());
  EXPECT_EQ(prefix.trigger_key, vl::TriggerKey::rightAlt);
}

// Changes members of several kinds (enumeration, map, nested record, flag, text) so that one lost
// in writing or reading shows up. It calls read_preferences directly, so no migration alters the
// record between the two steps.
TEST(ReadPreferences, WrittenRecordReadsBackTheSame) {
  LLMConfig c = default_preferences();
  c.selected_provider = vl::LLMProvider::anthropic;
  c.provider_models["gemini"] = "g";
  c.trigger_key = vl::TriggerKey::custom;
  c.custom_hotkey = {0x71, 3, "Ctrl + Alt + F2"};
  c.use_official_cloud_trial = true;
  c.speech_locale = "en-US";
  EXPECT_EQ(read_preferences(parse(preferences_file_text(c).c_str())).value(), c);
  EXPECT_EQ(read_preferences(parse(preferences_file_text(default_preferences()).c_str())).value(),
            default_preferences());
}

// Fixes the file format itself: member order, names, two-space indentation and no line break after
// the last brace. A new or renamed member has to be added here as well.
TEST(ConfigFile, DefaultPreferencesByteForByte) {
  const std::string expected =
      "{\n"
      "  \"selectedProvider\": \"deepseek\",\n"
      "  \"baseURL\": \"https://api.deepseek.com/v1\",\n"
      "  \"modelName\": \"deepseek-flash\",\n"
      "  \"customBaseURL\": \"https://api.siliconflow.cn/v1\",\n"
      "  \"providerModels\": {\n"
      "    \"deepseek\": \"deepseek-flash\"\n"
      "  },\n"
      "  \"formattingStyle\": \"structured\",\n"
      "  \"asrProvider\": \"volcSeedASR\",\n"
      "  \"openAIASRBaseURL\": \"https://api.openai.com/v1\",\n"
      "  \"openAIASRModel\": \"gpt-4o-mini-transcribe\",\n"
      "  \"enableVolcSeedASR\": true,\n"
      "  \"enableLiveInlineTyping\": false,\n"
      "  \"enableFastBypassForShortPhrases\": true,\n"
      "  \"stripTrailingPeriodInChatApps\": true,\n"
      "  \"enablePanguSpacing\": true,\n"
      "  \"enableWhisperAGC\": true,\n"
      "  \"enableAutoLearn\": true,\n"
      "  \"enableAutoMuteDuringDictation\": true,\n"
      "  \"speechLocale\": \"auto\",\n"
      "  \"speechLocaleExplicitlySet\": false,\n"
      "  \"triggerKey\": \"rightAlt\",\n"
      "  \"customHotkey\": {\n"
      "    \"vkCode\": 32,\n"
      "    \"modifiers\": 5,\n"
      "    \"label\": \"Ctrl + Shift + Space\"\n"
      "  },\n"
      "  \"triggerBehavior\": \"tapToggle\",\n"
      "  \"minimizeToTray\": true,\n"
      "  \"launchAtLogin\": false,\n"
      "  \"onboardingCompleted\": false,\n"
      "  \"useOfficialCloudTrial\": false\n"
      "}";
  EXPECT_EQ(preferences_file_text(default_preferences()), expected);
}

// Covers what the default record cannot show: characters that need escaping and a map without
// entries.
TEST(ConfigFile, EscapesAndEmptyMap) {
  LLMConfig c;  // providerModels empty
  // The \x01 escape ends at the slash; a hexadecimal digit in that place would be read as part of
  // it.
  c.custom_hotkey.label = "a\"b\\c\td\x01/中文";
  std::string text = preferences_file_text(c);
  // An empty map stays on one line, without a break between its braces.
  EXPECT_NE(text.find("  \"providerModels\": {},\n"), std::string::npos);
  EXPECT_NE(text.find(R"("label": "a\"b\\c\td\u0001/中文")"), std::string::npos) << text;
}

// Each row's file text goes through load_preferences, and its edits turn a plain LLMConfig into
// the expected result.
TEST(StartupMigrations, Table) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(LLMConfig&)> expect;  // edits the defaults into the expected record
  };
  auto base = [](LLMConfig& c) {  // what "{}" migrates to
    c.provider_models["deepseek"] = "deepseek-flash";
  };
  // With no asrProvider in the file, a false enableVolcSeedASR selects localSenseVoice; with one,
  // the provider wins and the switch is set to match. Blank recognition URLs and models fall back
  // to defaults, but a non-blank URL keeps its spaces. The locale is trimmed, and zh-CN becomes
  // auto unless speechLocaleExplicitlySet is true.
  const Case cases[] = {
      {"empty object", "{}", base},
      {"legacy switch off", R"({"enableVolcSeedASR": false})",
       [&](LLMConfig& c) { base(c); c.asr_provider = vl::AsrProvider::localSenseVoice; c.enable_volc_seed_asr = false; }},
      {"switch follows provider", R"({"asrProvider": "openAIWhisper", "enableVolcSeedASR": true})",
       [&](LLMConfig& c) { base(c); c.asr_provider = vl::AsrProvider::openAIWhisper; c.enable_volc_seed_asr = false; }},
      {"legacy switch of another type", R"({"enableVolcSeedASR": "no"})", base},
      {"rejected record still migrated", R"({"selectedProvider": "mistral", "enableVolcSeedASR": false})",
       [&](LLMConfig& c) { base(c); c.asr_provider = vl::AsrProvider::localSenseVoice; c.enable_volc_seed_asr = false; }},
      {"old default model", R"({"selectedProvider": "openai", "modelName": "deepseek-chat"})",
       [](LLMConfig& c) { c.selected_provider = vl::LLMProvider::openai; c.model_name = "gpt-4.1-mini";
                          // The map entry goes under the selected provider, with no deepseek entry
                          // beside it, so this row does not call base.
                          c.provider_models["openai"] = "gpt-4.1-mini"; }},
      {"empty model", R"({"selectedProvider": "custom", "modelName": ""})",
       [](LLMConfig& c) { c.selected_provider = vl::LLMProvider::custom; c.model_name = "deepseek-ai/DeepSeek-V3";
                          // An empty model name gets the selected provider's default, whereas the
                          // single space in the next row counts as a name and is kept.
                          c.provider_models["custom"] = "deepseek-ai/DeepSeek-V3"; }},
      {"space model kept", R"({"modelName": " "})",
       [](LLMConfig& c) { c.model_name = " "; c.provider_models["deepseek"] = " "; }},
      {"blank asr url and model", R"({"openAIASRBaseURL": " \t", "openAIASRModel": "\u3000"})", base},
      {"asr url kept untrimmed", R"({"openAIASRBaseURL": " http://x "})",
       [&](LLMConfig& c) { base(c); c.openai_asr_base_url = " http://x "; }},
      {"old zh-CN default", R"({"speechLocale": " zh-CN "})", base},
      {"chosen zh-CN", R"({"speechLocale": " zh-CN ", "speechLocaleExplicitlySet": true})",
       [&](LLMConfig& c) { base(c); c.speech_locale = "zh-CN"; c.speech_locale_explicitly_set = true; }},
      {"en-US stays", R"({"speechLocale": "en-US"})", [&](LLMConfig& c) { base(c); c.speech_locale = "en-US"; }},
      {"blank locale", R"({"speechLocale": "  "})", base},
      {"model map entry replaced", R"({"providerModels": {"deepseek": "old", "openai": "o"}})",
       [](LLMConfig& c) { c.provider_models = {{"deepseek", "deepseek-flash"}, {"openai", "o"}}; }},
  };
  for (const auto& c : cases) {
    // A new directory per row, so no config or backup of an earlier row can be found.
    vl::test::TempDir dir;
    auto path = dir.path / "config.json";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is loaded.
    std::ofstream(path) << c.file;
    // Starts from LLMConfig rather than default_preferences(), whose map already holds deepseek;
    // the openai and custom rows would then expect an entry too many.
    LLMConfig expected;
    c.expect(expected);
    EXPECT_EQ(load_preferences(path, dir.path / "config.corrupt.bak.json"), expected) << c.name;
  }
}

// A missing file is the normal first start and leaves no backup; a file that exists but cannot be
// used is copied byte for byte, and the defaults are returned.
TEST(StartupMigrations, UnusableFilesGiveUnmigratedDefaultsAndBrokenOnesAreKept) {
  // nullopt means no file is created, which differs from a file with empty content.
  struct Case { const char* name; std::optional<std::string> file; bool backed_up; };
  // The last row puts kMaxStoredJsonDepth arrays inside an object, and the object itself adds the
  // one level that goes past the bound.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not JSON", std::string("{\"selectedProvider\": "), true},
      {"not UTF-8", std::string("{\"baseURL\": \"\xff\"}"), true},
      {"byte-order mark", std::string("\xEF\xBB\xBF{}"), true},
      {"arrays nested 200,000 deep", vl::test::deep_arrays(200000), true},
      {"objects nested 200,000 deep", vl::test::deep_objects(200000), true},
      {"a member nested 200,000 deep", "{\"theme\":" + vl::test::deep_arrays(200000) + "}", true},
      {"a member one level past the bound", "{\"theme\":" + vl::test::deep_arrays(vl::kMaxStoredJsonDepth) + "}",
       true},
  };
  for (const auto& c : cases) {
    vl::test::TempDir dir;
    auto path = dir.path / "config.json";
    auto backup = dir.path / "config.corrupt.bak.json";
    // Binary mode keeps the bytes as given, which the comparison with the backup below depends on.
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    EXPECT_EQ(load_preferences(path, backup), default_preferences()) << c.name;
    EXPECT_EQ(std::filesystem::exists(backup), c.backed_up) << c.name;
    if (c.backed_up) {
      EXPECT_EQ(vl::read_file(backup).value(), *c.file) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value()) << c.name;  // never rewritten
  }
  // A parsed but rejected record is kept too.
  vl::test::TempDir dir;
  // Valid JSON, but the capital R makes the name unknown, so the record is refused by the reader
  // and not by the parser.
  std::ofstream(dir.path / "config.json") << R"({"triggerKey": "RightAlt"})";
  load_preferences(dir.path / "config.json", dir.path / "bak.json");
  EXPECT_EQ(vl::read_file(dir.path / "bak.json").value(), R"({"triggerKey": "RightAlt"})");
}

// Texts far beyond any URL or model name are refused where outside text becomes preferences;
// in config.json only the oversized members give way, the rest of the file is kept.
TEST(ReadPreferences, OversizedTextsAreRefusedAndDroppedAlone) {
  // One byte over the limit, while fits is exactly at it; together they show that the limit itself
  // is still allowed.
  const std::string huge(kMaxPreferenceTextBytes + 1, 'x');
  const std::string fits(kMaxPreferenceTextBytes, 'x');
  Json many_models = Json::object();
  // The <= is deliberate: counting from 0 up to and including kMaxProviderModels makes one entry
  // more than allowed.
  for (std::size_t i = 0; i <= kMaxProviderModels; ++i) many_models["p" + std::to_string(i)] = "m";
  struct Case {
    const char* name;
    Json record;
    bool ok;
  };
  // The limit holds for map keys as well as values, for the label nested in the hot key, and for
  // the array form. The provider-count row has only short texts, so the number of entries alone
  // must refuse it.
  const Case cases[] = {
      {"base URL at the limit", Json{{"baseURL", fits}}, true},
      {"base URL over the limit", Json{{"baseURL", huge}}, false},
      {"model name", Json{{"modelName", huge}}, false},
      {"recognition endpoint", Json{{"openAIASRBaseURL", huge}}, false},
      {"provider model", Json{{"providerModels", Json{{"deepseek", huge}}}}, false},
      {"provider id", Json{{"providerModels", Json{{huge, "m"}}}}, false},
      {"too many provider models", Json{{"providerModels", many_models}}, false},
      {"hot-key label", Json{{"customHotkey", Json{{"vkCode", 32}, {"modifiers", 5}, {"label", huge}}}}, false},
      {"array form", Json::array({"deepseek", huge}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_preferences(c.record);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // Looks for the word "invalid" and not for the member's name, so one check serves all the
      // refused rows.
      EXPECT_NE(r.error().find("invalid"), std::string::npos) << r.error();
    }
  }

  vl::test::TempDir dir;
  // Starts from a complete valid record, so the two oversized texts set below are the only reason
  // for the reader to refuse it.
  Json file = preferences_to_json(default_preferences());
  file["baseURL"] = huge;
  // This and the trigger key differ from the defaults, so finding them after loading proves that
  // the file was not simply replaced by defaults.
  file["modelName"] = "kept-model";
  file["customHotkey"]["label"] = huge;
  file["triggerKey"] = "f2";
  std::ofstream(dir.path / "config.json", std::ios::binary) << vl::json_dump(file);
  const LLMConfig loaded = load_preferences(dir.path / "config.json", dir.path / "bak.json");
  EXPECT_EQ(loaded.base_url, LLMConfig{}.base_url);
  // vkCode and modifiers were left at their default values in the file, so the whole hot key can
  // be compared with the default one.
  EXPECT_EQ(loaded.custom_hotkey, LLMConfig{}.custom_hotkey);
  EXPECT_EQ(loaded.model_name, "kept-model");
  EXPECT_EQ(loaded.trigger_key, vl::TriggerKey::f2);
  // Dropping members loses data, so the full text, oversized parts included, must be in the backup
  // even though loading gave a usable record.
  EXPECT_EQ(vl::read_file(dir.path / "bak.json").value(), vl::json_dump(file));  // the original is kept
}

}  // namespace
