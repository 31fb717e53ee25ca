// The libsecret backend when the keyring is locked. Runs in a desktop session of its own,
// because the keyring cannot be unlocked again without someone answering a prompt.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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
  // The lock is announced: a program that holds keys in memory must hear of it.
  std::mutex mutex;
  std::condition_variable bell;
  int changes = 0;
  auto watch = store->watch([&] {
    {
      std::lock_guard lock(mutex);
      ++changes;
    }
    bell.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watch subscribes on its own thread
  {
    // The write's own announcement has settled before the lock.
    std::lock_guard lock(mutex);
    changes = 0;
  }
  ASSERT_TRUE(lock_default_keyring());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(bell.wait_for(lock, std::chrono::seconds(5), [&] { return changes > 0; }))
        << "locking the keyring was not heard";
  }

  // A read must neither wait for an unlock prompt nor look like a missing key, and it says
  // why in the user's language.
  auto read = store->read(target);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "系统密钥环已锁定，解锁后即可使用其中保存的 Key");
  // A delete that cannot happen is no success.
  auto erased = store->erase(target);
  ASSERT_FALSE(erased.has_value());
  EXPECT_TRUE(erased.error().starts_with("系统密钥环")) << erased.error();
  EXPECT_EQ(test::secret_items_under(target), 1);
}

}  // namespace
}  // namespace vl::platform
