#pragma once

// Every process on the machine as /proc shows it, for tests that look for
// what a daemon left behind or started.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "tests/support/file_text.hpp"

namespace orvo::test_support {

struct ProcEntry {
  std::string name;  // the command name, between the parentheses
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// Zombies ('Z') and dead entries ('X') have ended, though they are listed.
inline bool has_ended(const ProcEntry& entry) { return entry.state == 'Z' || entry.state == 'X'; }

// By pid. A process that ends while the table is read is left out.
inline std::map<pid_t, ProcEntry> process_table() {
  std::map<pid_t, ProcEntry> found;
  std::error_code ignored;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ignored)) {
    const auto pid = dir.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(dir.path() / "stat");
    // The name may itself hold parentheses and spaces: it ends at the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcEntry entry;
    entry.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    if (!(rest >> entry.state >> entry.parent >> entry.group)) continue;
    found.emplace(static_cast<pid_t>(std::stol(pid)), std::move(entry));
  }
  return found;
}

}  // namespace orvo::test_support
