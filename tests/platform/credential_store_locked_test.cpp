// The libsecret backend when the keyring is locked. Runs in a desktop session of its own,
// because the keyring cannot be unlocked again without someone answering a prompt.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>

#include "platform/linux/platform_linux.hpp"
#include "platform/secret_items.hpp"

namespace vl::platform {
namespace {

bool lock_default_keyring() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return false;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  return locked;
}

TEST(SecretCredentialStore, LockedKeyringFailsInsteadOfPromptingOrPretending) {
  const std::string target = "Vocalith/platform_locked_test";
  auto store = make_secret_credential_store();
  ASSERT_TRUE(store->write(target, "VocalithUser", "sk-kept").has_value());
  ASSERT_TRUE(lock_default_keyring());

  // A read must neither wait for an unlock prompt nor look like a missing key.
  EXPECT_FALSE(store->read(target).has_value());
  // A delete that cannot happen is no success.
  EXPECT_FALSE(store->erase(target).has_value());
  EXPECT_EQ(test::secret_items_under(target), 1);
}

}  // namespace
}  // namespace vl::platform
