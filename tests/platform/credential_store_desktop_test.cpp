// The libsecret backend against the session's real Secret Service (gnome-keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

// Items under `target` as the service lists them, whatever stored them.
int items_under(const std::string& target) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                            nullptr, nullptr);
  g_hash_table_unref(attributes);
  int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

TEST(SecretCredentialStore, StoresReadsReplacesAndDeletes) {
  const std::string target = "Vocalith/platform_desktop_test";
  auto store = make_secret_credential_store();
  ASSERT_TRUE(store->erase(target).has_value());

  auto missing = store->read(target);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, "");

  ASSERT_TRUE(store->write(target, "VocalithUser", "sk-first").has_value());
  EXPECT_EQ(store->read(target).value_or("?"), "sk-first");

  // Replacing keeps one item, and the bytes come back exactly, invalid UTF-8 included:
  // repairing them is the caller's business.
  const std::string raw("sk-\xff\xfe second \t", 14);
  ASSERT_TRUE(store->write(target, "VocalithUser", raw).has_value());
  EXPECT_EQ(store->read(target).value_or("?"), raw);
  EXPECT_EQ(items_under(target), 1);

  // Another key is a separate item.
  const std::string other = target + "_other";
  ASSERT_TRUE(store->write(other, "VocalithUser", "sk-other").has_value());
  EXPECT_EQ(store->read(target).value_or("?"), raw);

  ASSERT_TRUE(store->erase(target).has_value());
  EXPECT_EQ(store->read(target).value_or("?"), "");
  EXPECT_EQ(items_under(target), 0);
  EXPECT_TRUE(store->erase(target).has_value()) << "deleting a missing item succeeds";
  EXPECT_EQ(store->read(other).value_or("?"), "sk-other");
  ASSERT_TRUE(store->erase(other).has_value());
}

}  // namespace
}  // namespace vl::platform
