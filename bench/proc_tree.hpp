// Reading a process and its descendants from /proc: for the benchmarks that start the program
// and measure it from outside (start-up, the dictation road).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vl::bench {

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  long anon_kb = 0;
  int processes = 0;
};

// The fields of /proc/<pid>/stat after the command name, from the state on; empty when the
// process is gone.
inline std::vector<std::string> stat_fields(pid_t pid, std::string* name = nullptr) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The pid and every descendant, from the parent field of /proc/<pid>/stat.
inline std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = stat_fields(std::stoi(name));
    if (fields.size() > 1) children[std::stoi(fields[1])].push_back(std::stoi(name));
  }
  std::set<pid_t> tree{root};
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      if (tree.insert(c).second) todo.push_back(c);
    }
  }
  return tree;
}

inline Memory measure_memory(const std::set<pid_t>& pids) {
  Memory m;
  for (pid_t p : pids) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    bool any = false;
    while (std::getline(rollup, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      if (!(fields >> key >> value)) continue;
      if (key == "Rss:") m.rss_kb += value, any = true;
      if (key == "Pss:") m.pss_kb += value;
      if (key == "Anonymous:") m.anon_kb += value;
    }
    m.processes += any;
  }
  return m;
}

inline Memory measure_memory(pid_t root) { return measure_memory(process_tree(root)); }

// User plus system time of each process of the tree, in clock ticks, by process name.
inline std::map<std::string, long long> cpu_ticks_by_name(pid_t root) {
  std::map<std::string, long long> out;
  for (pid_t p : process_tree(root)) {
    std::string name;
    const auto fields = stat_fields(p, &name);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 here (the state is field 3).
    if (fields.size() > 12) out[name] += std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  return out;
}

inline long long cpu_ticks(pid_t root) {
  long long total = 0;
  for (const auto& [name, ticks] : cpu_ticks_by_name(root)) total += ticks;
  return total;
}

inline double ticks_per_second() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace vl::bench
