#include "shell/gtk/single_instance.hpp"

#include <gtest/gtest.h>

#include "core/state/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using vl::shell::gtk::claim_single_instance;

// A runtime folder as the session gives it: private to the user.
struct PrivateDir : vl::test::TempDir {
  PrivateDir() { std::filesystem::permissions(path, std::filesystem::perms::owner_all); }
};

TEST(SingleInstance, TheSecondClaimHandsItsArgumentsOver) {
  PrivateDir dir;
  auto first = claim_single_instance(dir.path, "app.test", {{"vocalith"}, "/"}, 200ms);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());

  const vl::shell::gtk::InstanceMessage sent{{"/usr/bin/vocalith", "--minimized", "名字 with blanks"}, "/home/u"};
  auto second = claim_single_instance(dir.path, "app.test", sent, 200ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value()) << "the second process must end";

  auto got = (*first)->accept_message(500ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->cwd, sent.cwd);
  EXPECT_FALSE((*first)->accept_message(50ms)) << "nothing else waits";
}

TEST(SingleInstance, AReleasedGuardLetsTheNextProcessBeFirst) {
  PrivateDir dir;
  {
    auto first = claim_single_instance(dir.path, "app.test", {}, 200ms);
    ASSERT_TRUE(first && first->has_value());
  }
  // The socket file is gone with the guard; a stale one would be replaced anyway.
  auto again = claim_single_instance(dir.path, "app.test", {}, 200ms);
  ASSERT_TRUE(again && again->has_value());
}

TEST(SingleInstance, AHolderThatNeverListensIsAnError) {
  PrivateDir dir;
  auto first = claim_single_instance(dir.path, "app.test", {}, 200ms);
  ASSERT_TRUE(first && first->has_value());
  // Same lock, but the socket is gone: the new process must not start a second instance.
  std::filesystem::remove(dir.path / "app.test.sock");
  auto second = claim_single_instance(dir.path, "app.test", {}, 100ms);
  EXPECT_FALSE(second);
}

}  // namespace

namespace {

TEST(SingleInstance, AFolderOthersCanWriteIsRefused) {
  PrivateDir dir;
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  EXPECT_FALSE(claim_single_instance(dir.path, "app.test", {}, 100ms));
  EXPECT_FALSE(claim_single_instance(dir.path / "missing", "app.test", {}, 100ms));
}

}  // namespace
