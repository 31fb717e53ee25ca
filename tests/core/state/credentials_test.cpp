/*
 * Tests storing, reading and choosing API keys over a fake credential store that can be told to
 * fail. The helpers put a prefix on the short key name, so the tests write through them and
 * inspect the item under its full name, or plant an item there and read it back. Two tables then
 * cover which key a speech endpoint gets and which URLs count as local. No store is shared between
 * tests.
 */
#include "core/state/credentials.hpp"

#include <gtest/gtest.h>

#include "support/fake_platform.hpp"

namespace {

using namespace vl::state;
using vl::test::FakeCredentialStore;

TEST(CredentialVault, StoresTrimmedUnderTheTargetAndDeletesOnEmpty) {
  FakeCredentialStore store;
  EXPECT_EQ(read_credential(store, "openai_api_key"), "");

  ASSERT_TRUE(write_credential(store, "openai_api_key", " \t sk-1\r\n"));
  auto item = store.item("Vocalith/openai_api_key");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->secret, "sk-1");
  EXPECT_EQ(item->user, "VocalithUser");
  EXPECT_EQ(read_credential(store, "openai_api_key"), "sk-1");

  for (const char* empty : {"", "  \n"}) {
    // A value is stored afresh each round; otherwise the second empty input would find nothing to
    // delete and prove nothing.
    ASSERT_TRUE(write_credential(store, "openai_api_key", "sk-1"));
    ASSERT_TRUE(write_credential(store, "openai_api_key", empty));
    EXPECT_FALSE(store.item("Vocalith/openai_api_key").has_value()) << '"' << empty << '"';
    EXPECT_EQ(read_credential(store, "openai_api_key"), "");
  }
  EXPECT_TRUE(write_credential(store, "never_written", ""));  // deleting nothing is fine
}

TEST(CredentialVault, ForeignBytesAndFailuresReadAsAbsentOrRepaired) {
  FakeCredentialStore store;
  // The literal is split after \xff because e is a hex digit and would be read as part of the
  // escape. A lone 0xFF byte is not valid UTF-8, so it comes back as U+FFFD, the bytes EF BF BD.
  store.put("Vocalith/ark_api_key", "someone", " k\xff" "ey \n");
  EXPECT_EQ(read_credential(store, "ark_api_key"), "k\xEF\xBF\xBD" "ey");
  store.set_fail_reads(true);
  EXPECT_EQ(read_credential(store, "ark_api_key"), "");
}

TEST(CredentialVault, AFailedWriteIsReportedAndKeepsTheOldValue) {
  FakeCredentialStore store;
  ASSERT_TRUE(write_credential(store, "custom_api_key", "old"));
  store.set_fail_writes(true);
  auto r = write_credential(store, "custom_api_key", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(r.error().find("new"), std::string::npos);  // the secret is not in the message
  // An empty value means a delete, and a delete that fails must be reported too.
  EXPECT_FALSE(write_credential(store, "custom_api_key", "").has_value());
  store.set_fail_writes(false);
  EXPECT_EQ(read_credential(store, "custom_api_key"), "old");
}

TEST(CredentialVault, OpenaiAsrKeyResolution) {
  struct Case { const char* name; const char* override_key; const char* openai_key; const char* url; const char* expected; };
  const Case cases[] = {
      {"override wins", "ovr", "pk", "https://api.openai.com/v1", "ovr"},
      {"override wins on groq", "ovr", "pk", "https://api.groq.com/openai/v1", "ovr"},
      {"polishing key reused", "", "pk", "https://api.openai.com/v1", "pk"},
      {"never offered to groq", "", "pk", "https://API.GROQ.COM/openai/v1", ""},
      {"nothing stored", "", "", "https://api.openai.com/v1", ""},
  };
  for (const auto& c : cases) {
    FakeCredentialStore store;
    // An empty table entry means the key is absent, not stored as an empty string.
    if (*c.override_key) store.put("Vocalith/openai_asr_api_key", "VocalithUser", c.override_key);
    if (*c.openai_key) store.put("Vocalith/openai_api_key", "VocalithUser", c.openai_key);
    EXPECT_EQ(resolve_openai_asr_key(store, c.url), c.expected) << c.name;
  }
}

TEST(CredentialVault, LocalEndpoints) {
  struct Case { const char* url; bool local; };
  const Case cases[] = {
      {"HTTP://LOCALHOST:8080/v1", true},       {"http://127.0.0.1:11434/v1", true},
      {"http://0.0.0.0:9000", true},            {"http://mylocalhost.example/v1", true},
      {"http://192.168.1.20:8080/v1", false},   {"https://api.openai.com/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_endpoint(c.url), c.local) << c.url;
}

}  // namespace
