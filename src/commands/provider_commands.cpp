#include "commands/command_groups.hpp"

namespace vl::commands {

std::span<const CommandEntry> provider_commands() { return {}; }

}  // namespace vl::commands
