// The accessibility reader's own process (vocalith-accessibility-reader, started by
// AccessibilityReader in atspi_reader.hpp): the AT-SPI client calls about the focused element,
// one question at a time, on its only GLib thread. A question is answered in three steps,
// each in a file of its own: the calls with their bounds (atspi_calls.hpp), the search for the
// focused field (atspi_field_search.hpp), and the read of that field (atspi_field_reads.hpp).
//
// Every question is bounded, whatever the application asked about claims: at most
// kMaxChildren children of one object and kMaxObjects objects are looked at, the search for
// the focused object gives up after a fixed budget, and the question is dropped as soon as
// the program has stopped waiting for it (its wait has passed, or another question or the
// end of the program has arrived). A question cut short by a bound is answered as not
// answered, so the program leaves that application alone for the rest of the dictation; only
// the looks below and beside a focused object that is not a field with text, for the field it
// stands for, end otherwise: cut short, the focused object itself is the answer, and the next
// question looks again (twice cut short in a row, not until the focus moves or the next
// dictation begins).
//
// An answer is read from an object that has the focus when the read ends: one that has lost it
// by then (the user has moved on to another field meanwhile) is looked for afresh, once.
//
// The reader never outlives the program: a thread of its own sees the program's end of the
// socket close (the program ending for any reason, at any moment) and ends the process, even
// in the middle of a call.
#pragma once

#include <span>
#include <string>

namespace vl::platform {

// Answers questions on standard input (a socket to the program) until it closes, on standard
// output. `args`: the call time-out in milliseconds may come first. Returns the exit status.
int run_accessibility_reader(std::span<const std::string> args);

}  // namespace vl::platform
