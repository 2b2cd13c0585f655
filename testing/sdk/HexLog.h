// What the Python peers of the tests received: they append each request to a
// log file as one line of hex, which this reads back as bytes, in order.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::testing {

inline std::vector<std::string> readHexLog(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string hex;
  while (std::getline(in, hex)) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(bytes);
  }
  return out;
}

// A number for the next temporary file name of a peer in this process.
inline int nextPeerFileNumber() {
  static int n = 0;
  return n++;
}

} // namespace vesk::testing
