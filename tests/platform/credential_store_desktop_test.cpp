// The libsecret backend against the session's real Secret Service (gnome-keyring).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

// Counts the watch's calls and lets the test wait for the next one.
struct ChangeCounter {
  std::mutex mutex;
  std::condition_variable bell;
  int calls = 0;

  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lock(mutex);
        ++calls;
      }
      bell.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // True once more than `seen` calls have come, within five seconds.
  bool wait_beyond(int seen) {
    std::unique_lock lock(mutex);
    return bell.wait_for(lock, std::chrono::seconds(5), [&] { return calls > seen; });
  }
};

TEST(SecretServiceWatch, HearsAnotherToolStoreReplaceAndClearAKey) {
  const std::string target = "Vocalith/platform_watch_test";
  (void)std::system(("secret-tool clear target " + target).c_str());  // fails when there is nothing to clear
  auto store = make_secret_credential_store({.change_settle = std::chrono::milliseconds(50)});
  ChangeCounter changes;
  auto watch = store->watch(changes.callback());
  ASSERT_NE(watch, nullptr);
  // The watch reaches the bus on a thread of its own; a change made before it subscribed
  // would go unheard, so the first store is repeated until one is heard.
  const std::string store_key =
      "printf sk-outside | secret-tool store --label=x target " + target + " user VocalithUser";
  bool heard = false;
  for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
    ASSERT_EQ(std::system(store_key.c_str()), 0);
    heard = changes.wait_beyond(0);
  }
  ASSERT_TRUE(heard) << "storing a key with secret-tool was not heard";
  EXPECT_EQ(store->read(target).value_or("?"), "sk-outside");

  struct Step {
    const char* name;
    std::string command;
    std::string read_after;
  };
  const Step steps[] = {
      {"replaced", "printf sk-again | secret-tool store --label=x target " + target + " user VocalithUser", "sk-again"},
      {"cleared", "secret-tool clear target " + target, ""},
  };
  for (const auto& step : steps) {
    // The burst of the step before has settled: a new call means this step was heard.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int seen = changes.count();
    ASSERT_EQ(std::system(step.command.c_str()), 0) << step.name;
    EXPECT_TRUE(changes.wait_beyond(seen)) << step.name;
    EXPECT_EQ(store->read(target).value_or("?"), step.read_after) << step.name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before_stop = changes.count();

  // Once the handle is gone nothing more is called.
  watch.reset();
  ASSERT_EQ(std::system(store_key.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(changes.count(), before_stop);
  ASSERT_TRUE(store->erase(target).has_value());
}

}  // namespace
}  // namespace vl::platform
