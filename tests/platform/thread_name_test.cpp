/*
 * Checks that thread names are cut to the 15 bytes Linux allows, first in the pure cutting
 * function over a table of inputs, then by reading back what the kernel holds.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "platform/thread_name.hpp"

namespace vl::platform {
namespace {

TEST(ThreadName, TruncatesToFifteenBytesOnCharacterBoundaries) {
  struct Case {
    const char* name;
    // Not a C string: the input with an embedded NUL must keep the bytes after it.
    std::string input;
    std::string expected;
  };
  // Thirteen letters and a three-byte character make 16 bytes, so the whole character goes; after
  // twelve letters it ends at byte 15 and stays.
  const Case cases[] = {
      {"short name kept", "vl-pool", "vl-pool"},
      {"exactly fifteen bytes", "abcdefghijklmno", "abcdefghijklmno"},
      {"long ascii cut", "vocalith-wasapi-mic", "vocalith-wasapi"},
      {"empty", "", ""},
      {"three-byte character across the limit", "abcdefghijklm\xe8\xaf\xad", "abcdefghijklm"},
      {"three-byte character ending at the limit", "abcdefghijkl\xe8\xaf\xad" "x",
       "abcdefghijkl\xe8\xaf\xad"},
      {"four-byte character across the limit", "abcdefghijklmn\xf0\x9f\x8e\xa4",
       "abcdefghijklmn"},
      {"two-byte character across the limit", "abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},
      {"invalid run of continuation bytes cut where it falls",
       std::string(20, '\x80'), std::string(15, '\x80')},
      {"embedded NUL ends the name", std::string("abc\0defghijklmnopq", 18), "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_thread_name(c.input), c.expected);
  }
}

TEST(ThreadName, LongNameReachesTheKernel) {
  // pthread_setname_np refuses names over 15 bytes outright, so an uncut name would leave
  // the thread unnamed.
  std::string seen;
  // Renaming a short-lived thread leaves the test runner's own name alone, and join() finishes the
  // write to seen before it is compared.
  std::thread([&] {
    set_current_thread_name("vocalith-win32-hotkey");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  }).join();
  EXPECT_EQ(seen, "vocalith-win32-");
}

}  // namespace
}  // namespace vl::platform
