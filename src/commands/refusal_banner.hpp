// The pages keep no error lines of their own: a command invoked from a screen that refuses
// what the user typed, pasted or chose (a text over its bound, a full lexicon, a keyring that
// would not store a key) says so in the status banner, as the program's other outcomes do, so
// no refusal passes without a word.
#pragma once

#include "commands/dispatcher.hpp"

namespace vl::commands {

// `entry` whose failure also becomes the status banner's text (which emits "state-changed"),
// unless the body has already put that text there. A malformed call (an argument error,
// which no page makes) is answered as it was, with the banner left alone.
CommandEntry refusal_in_banner(CommandEntry entry);

// The same for one refusal of a body that says only some of its failures in the banner.
void say_refusal_in_banner(const CommandContext& ctx, const std::string& refusal);

}  // namespace vl::commands
