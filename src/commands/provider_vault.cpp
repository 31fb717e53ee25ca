/*
 * Lets the provider commands use the credential store without checking that there is one, and both
 * logs and returns a refused write, so the caller still decides what to tell the user.
 */
#include "commands/provider_vault.hpp"

#include <spdlog/spdlog.h>

#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"

namespace vl::commands {

// A caller cannot tell a state without a store from a read that came back empty.
std::string vault_read(state::AppState& state, std::string_view key) {
  if (!state.platform.credentials) return {};
  return state::read_credential(*state.platform.credentials, key);
}

std::expected<void, std::string> vault_write(state::AppState& state, std::string_view key,
                                             std::string_view value, std::string_view who) {
  if (!state.platform.credentials) return {};
  auto written = state::write_credential(*state.platform.credentials, key, value);
  if (!written) spdlog::warn("{}: credential {} not written: {}", who, key, written.error());
  return written;
}

}  // namespace vl::commands
