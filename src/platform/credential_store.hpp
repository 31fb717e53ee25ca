// The system's store of secrets (API keys, the sign-in token). Items are found by a target
// name ("Vocalith/<key>") and carry a user name. Secrets never touch a file of ours.
// Any thread may call; calls may block on the store's service.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vl::platform {

// Following a store's changes lasts as long as this handle: once it is destroyed no call
// of the watcher begins, and one already running has finished.
class CredentialWatch {
 public:
  virtual ~CredentialWatch() = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `target`; an empty text when there is none. Fails with a
  // user-facing text when the store cannot be reached.
  virtual std::expected<std::string, std::string> read(std::string_view target) = 0;
  // Stores (replaces) the secret under `target` for `user`. Fails when the store cannot be
  // reached or refuses; nothing is written anywhere else then.
  virtual std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                                 std::string_view secret) = 0;
  // Deletes the item under `target`; deleting a missing item succeeds.
  virtual std::expected<void, std::string> erase(std::string_view target) = 0;
  // Calls `changed` whenever an item may have been created, changed or deleted, by this
  // program or by any other, and whenever a collection was locked or unlocked. It names no
  // item (the store does not say what a deleted item was): the caller reads again what it
  // needs. Called on a thread of the store's own, with no lock of the store held; it must
  // not block. nullptr when this store cannot be followed: then nothing is ever called.
  virtual std::unique_ptr<CredentialWatch> watch(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

}  // namespace vl::platform
