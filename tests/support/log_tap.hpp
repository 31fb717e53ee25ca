// The one way into the lines of the program's default logger for the tests that watch them.
// A logger walks its list of sinks with no lock, so a sink added to or removed from that list
// while another thread logs could break the walk. One distributing sink goes into the list
// before main, while no other thread can log; watches come and go through it, under its lock.
#pragma once

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace vl::test {

// The default logger's distributing sink: add_sink and remove_sink take the lock each line is
// written under, so a sink removed is never called again once remove_sink returns, and the
// sinks added here see one line at a time. A test that replaces the default logger leaves it
// behind.
inline spdlog::sinks::dist_sink_mt& log_tap() {
  static const auto tap = [] {
    auto made = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::default_logger()->sinks().push_back(made);
    return made;
  }();
  return *tap;
}

namespace detail {
// Puts the tap in place during static initialisation, before the tests start any thread.
inline const bool kLogTapInPlace = (log_tap(), true);
}  // namespace detail

}  // namespace vl::test
