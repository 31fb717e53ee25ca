// A second local account for tests that plant files where the program looks, as another user
// of the machine could: made with useradd the first time a test running as root asks for it.
// Tests that need it skip when they do not run as root.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vl::test {

struct OtherAccount {
  uid_t uid;
  gid_t gid;
};

inline std::optional<OtherAccount> other_account() {
  if (::getuid() != 0) return std::nullopt;
  constexpr const char* kName = "vl-other";
  if (::getpwnam(kName) == nullptr) {
    // Tests running side by side may both add it: the loser's failure is harmless.
    (void)std::system("useradd --system --no-create-home --shell /usr/sbin/nologin vl-other 2>/dev/null");
  }
  const passwd* entry = ::getpwnam(kName);
  if (entry == nullptr) return std::nullopt;
  return OtherAccount{entry->pw_uid, entry->pw_gid};
}

// For a row of a table that plants as the other account: true (and says so) when it must be
// skipped because there is none.
inline bool skip_without_other(const std::optional<OtherAccount>& other, bool needs_other, const char* row) {
  if (!needs_other || other) return false;
  std::printf("skipped \"%s\": needs root to act as another account\n", row);
  return true;
}

// Runs `command` with sh as `account`, without any of root's groups; true when it exits 0.
inline bool run_as(const OtherAccount& account, const std::string& command) {
  const std::string line = "setpriv --reuid=" + std::to_string(account.uid) + " --regid=" + std::to_string(account.gid) +
                           " --clear-groups sh -c '" + command + "'";
  return std::system(line.c_str()) == 0;
}

}  // namespace vl::test
