// Names the calling thread for debuggers and `ps -L`. Linux keeps at most 15 bytes of a
// name: longer names are cut (never inside a UTF-8 sequence).
#pragma once

#include <string_view>

namespace vl::platform {

void set_current_thread_name(std::string_view name);

}  // namespace vl::platform
