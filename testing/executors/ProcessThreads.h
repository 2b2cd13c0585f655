// The names of this process's threads as the kernel shows them
// (/proc/self/task/*/comm), for tests that check how threads are named.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace zelko::testing {

inline std::multiset<std::string> processThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return names;
  }
  while (auto* e = readdir(dir)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

} // namespace zelko::testing
