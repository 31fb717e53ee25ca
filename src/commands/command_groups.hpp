// The command bodies grouped by what they change; command_table() joins the groups.
#pragma once

#include <span>

#include "commands/dispatcher.hpp"

namespace vl::commands {

// Preferences, shortcut capture, sandbox text and the other small settings commands.
std::span<const CommandEntry> preference_commands();
// Key saving and lexicon edits and imports.
std::span<const CommandEntry> lexicon_commands();
// Recognition and polishing providers: drafts, probes, benchmarks, activation.
std::span<const CommandEntry> provider_commands();
// Dictations started and cancelled from the page.
std::span<const CommandEntry> dictation_commands();
// Cloud account sign-in, channel and profile; update check and install.
std::span<const CommandEntry> cloud_commands();

}  // namespace vl::commands
