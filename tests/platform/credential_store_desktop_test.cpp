// The libsecret backend against the session's real Secret Service (gnome-keyring).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/platform_linux.hpp"
#include "platform/secret_items.hpp"

namespace vl::platform {
namespace {

using test::secret_items_under;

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
  EXPECT_EQ(secret_items_under(target), 1);

  // Another key is a separate item.
  const std::string other = target + "_other";
  ASSERT_TRUE(store->write(other, "VocalithUser", "sk-other").has_value());
  EXPECT_EQ(store->read(target).value_or("?"), raw);

  ASSERT_TRUE(store->erase(target).has_value());
  EXPECT_EQ(store->read(target).value_or("?"), "");
  EXPECT_EQ(secret_items_under(target), 0);
  EXPECT_TRUE(store->erase(target).has_value()) << "deleting a missing item succeeds";
  EXPECT_EQ(store->read(other).value_or("?"), "sk-other");
  ASSERT_TRUE(store->erase(other).has_value());
}

TEST(SecretCredentialStore, ThreadsUseTheStoreAtTheSameTime) {
  // The snapshot builder and the command handlers read and write from different threads.
  auto store = make_secret_credential_store();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string target = "Vocalith/platform_thread_" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        const std::string secret = "sk-" + std::to_string(t) + "-" + std::to_string(i);
        if (!store->write(target, "VocalithUser", secret)) ++failures;
        if (store->read(target).value_or("") != secret) ++failures;
      }
      if (!store->erase(target)) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vl::platform
