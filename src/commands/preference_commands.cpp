#include "commands/command_groups.hpp"

namespace vl::commands {

std::span<const CommandEntry> preference_commands() { return {}; }

}  // namespace vl::commands
