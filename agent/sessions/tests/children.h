// Test support: the running children of a process, by command name, read from /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kes::agent::sessions::testing {

inline std::multiset<std::string> ChildrenOf(long pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent && parent == pid && state != 'Z') names.insert(line.substr(open + 1, close - open - 1));
  }
  return names;
}

}  // namespace kes::agent::sessions::testing
