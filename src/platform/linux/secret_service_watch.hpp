// Following the Secret Service's own change signals on the session bus, so that a key added,
// replaced or removed with another keyring tool (Seahorse, secret-tool), or a keyring locked
// or unlocked, is noticed while the program runs instead of at its next start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/credential_store.hpp"

namespace vl::platform {

// Subscribes, on a thread and GLib main context of its own, to every collection's
// ItemCreated, ItemChanged and ItemDeleted, to their property changes (Locked among them)
// and to the service's collection signals. A burst of signals (one store by another tool
// sends three or four) becomes one call of `changed`, `settle` after the first of them.
// Never blocks the caller: the session bus is reached on the watch's own thread; without one
// the watch calls nothing. Destroying the handle ends the subscriptions and the thread.
std::unique_ptr<CredentialWatch> make_secret_service_watch(std::function<void()> changed,
                                                           std::chrono::milliseconds settle);

}  // namespace vl::platform
