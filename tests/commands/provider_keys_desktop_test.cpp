// The provider commands' key paths on the real Secret Service (run inside
// scripts/with-desktop): what the unit tests check against the fake store, once for real —
// a saved draft's key lands in the keyring, the snapshot follows from memory, a later
// start-up finds it, a save that keeps it leaves it there, and clearing deletes the item.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/state/snapshot.hpp"
#include "platform/linux/platform_linux.hpp"
#include "platform/secret_items.hpp"
#include "provider_test_support.hpp"

namespace vl::commands {
namespace {

// A keyring daemon started with the session can take seconds over its first answer on a slow
// machine; these tests are about what start-up reads, not how soon.
state::StateOptions patient_start() { return {.credential_cache = {.startup_wait = std::chrono::seconds(20)}}; }

Json card(std::string_view provider, std::string key) {
  return {{"provider", provider}, {"baseUrl", ""}, {"modelName", ""}, {"apiKey", std::move(key)}};
}

class RealKeyring : public test::ProviderBench {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    state = state::AppState::create(platform::make_linux_platform(), patient_start());
    state->app_handle.replace(handle);
  }
  bool snapshot_has_openai_key() {
    std::string out;
    EXPECT_TRUE(state::serialize_snapshot(state::build_snapshot(*state), out));
    return json_parse(out).value()["savedProviderKeys"]["openai"].get<bool>();
  }
};

TEST_F(RealKeyring, DraftKeyIsStoredShownAndCleared) {
  ASSERT_TRUE(state->credential_cache->loaded());
  const std::string target = "Vocalith/openai_api_key";

  auto saved = call("save_llm_provider_draft", card("openai", " sk-desktop \n"));
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(banner(), "💾 「OpenAI GPT」密钥与模型已安全保存");
  EXPECT_EQ(platform::test::secret_items_under(target), 1);
  EXPECT_TRUE(snapshot_has_openai_key());
  {
    // A later start-up reads it from the keyring.
    auto again = state::AppState::create(platform::make_linux_platform(), patient_start());
    EXPECT_EQ(state::read_credential(*again->platform.credentials, "openai_api_key"), "sk-desktop");
  }

  // The model alone saved again, with the key field blank: the key stays in the keyring.
  Json model_only = card("openai", "");
  model_only["keepStoredKey"] = true;
  auto kept = call("save_llm_provider_draft", model_only);
  ASSERT_TRUE(kept.ok) << kept.payload;
  EXPECT_EQ(kept.payload, "null");
  EXPECT_EQ(banner(), "💾 「OpenAI GPT」密钥与模型已安全保存");
  EXPECT_EQ(platform::test::secret_items_under(target), 1);
  EXPECT_TRUE(snapshot_has_openai_key());

  auto cleared = call("save_llm_provider_draft", card("openai", " "));
  ASSERT_TRUE(cleared.ok) << cleared.payload;
  EXPECT_EQ(banner(), "已清空「OpenAI」API Key");
  EXPECT_EQ(platform::test::secret_items_under(target), 0);
  EXPECT_FALSE(snapshot_has_openai_key());
}

}  // namespace
}  // namespace vl::commands
