// The system's store of secrets (API keys, the sign-in token). Items are found by a target
// name ("Vocalith/<key>") and carry a user name. Secrets never touch a file of ours.
// Any thread may call; calls may block on the store's service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vl::platform {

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
};

}  // namespace vl::platform
