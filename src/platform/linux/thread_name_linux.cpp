// Thread names via pthread_setname_np, which refuses (ERANGE) anything over 15 bytes, so
// names are cut first; a cut inside a UTF-8 sequence would leave invalid text in tools.
#include <pthread.h>

#include "platform/linux/platform_linux.hpp"
#include "platform/thread_name.hpp"

namespace vl::platform {

std::string truncate_thread_name(std::string_view name) {
  constexpr size_t max_bytes = 15;
  name = name.substr(0, name.find('\0'));
  if (name.size() <= max_bytes) return std::string(name);
  auto is_continuation = [&](size_t i) {
    return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
  };
  // A UTF-8 sequence has at most three continuation bytes; a longer run is not UTF-8 and
  // is cut where it falls.
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0 && is_continuation(cut); ++back) --cut;
  if (is_continuation(cut)) cut = max_bytes;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), truncate_thread_name(name).c_str());
}

}  // namespace vl::platform
