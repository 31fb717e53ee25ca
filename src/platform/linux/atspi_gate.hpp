// Where the program's AT-SPI client calls may run.
//
// The process's own accessibility bridge (GTK's atk-bridge, which answers other programs'
// questions about the program's windows) uses the same libatspi and the same D-Bus
// connection as the client calls, and libatspi is not thread-safe. The bridge is driven by
// the default GLib main context, on the GTK thread. A client call made on any other thread
// dispatches that connection's queued messages once its reply arrives, running the bridge
// and libatspi's own handlers there while the GTK thread may be inside them too; that
// corrupted the heap ("malloc(): unaligned fastbin chunk detected"). So every client call
// runs where the bridge runs, never beside it.
#pragma once

#include <chrono>
#include <functional>

namespace vl::platform {

// Runs `job` where libatspi may be used: on the thread that runs the default main context
// (inside its loop, between the bridge's own work), or on the calling thread, owning that
// context, when no thread runs it (before the GTK loop starts, in programs without one).
// Jobs never overlap. Returns false, without running the job, when the running loop did not
// take it within `wait_limit` (a busy or finished loop); once the job has started, waits
// for it to end. The job must bound its own time: on the GTK thread it holds up the windows.
// Any thread; from within a job it runs the new job at once.
bool run_atspi_job(const std::function<void()>& job, std::chrono::milliseconds wait_limit);

}  // namespace vl::platform
