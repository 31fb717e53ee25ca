// The credential reads and writes of the provider commands, through the state's vault.
// A state built without a credential store reads empty and writes nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vl::state {
class AppState;
}

namespace vl::commands {

// What a blank key field sent with a card's settings means: the stored key is removed
// (the card's "保存", once the user has said to clear it), or kept (a save of the other
// settings alone, a probe or an activation sent with the field left empty, as it is after
// every save).
enum class BlankKey { clears, keeps };

// read_credential of `key`; empty without a store. Any thread, no lock held.
std::string vault_read(state::AppState& state, std::string_view key);

// write_credential of `key` (a blank value deletes it); a refused write is logged under
// `who` without the value and its text returned. Without a store nothing is written and
// nothing fails. Any thread.
std::expected<void, std::string> vault_write(state::AppState& state, std::string_view key,
                                             std::string_view value, std::string_view who);

}  // namespace vl::commands
