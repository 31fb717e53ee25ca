// Warnings kept back from the log until their caller is ready for them. The quit saves every
// file it owes before it writes a single log line: the log may be a pipe nobody reads, which
// holds the first line for good, and a save behind that line would be lost with the process.
#pragma once

#include <string>
#include <vector>

namespace vl {

// Owned by one thread at a time; the lines keep the order they were added in.
class HeldWarnings {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Logs every warning held, in order, and forgets them. It may wait for the log's reader.
  void log();

 private:
  std::vector<std::string> lines_;
};

// Logs `line` as a warning at once, or adds it to `held` when one is given.
void warn_or_hold(HeldWarnings* held, std::string line);

}  // namespace vl
