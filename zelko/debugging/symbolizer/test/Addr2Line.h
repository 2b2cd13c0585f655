// Test helper: the independent answer of binutils' addr2line for addresses
// of an executable, and the fixture programs built for the symbolizer tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <zelko/Demangle.h>

namespace zelko::symbolizer::testing {

struct LineInfo {
  std::string function;
  std::string file;  // "??" when unknown
  uint64_t line = 0;
};

inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  ::pclose(p);
  return out;
}

// One chain per address (innermost first), as `addr2line -a -f -i -C` gives it.
// binutils' addr2line does not read split DWARF; LLVM's speaks the same
// command line and output format and does.
inline std::vector<std::vector<LineInfo>> addr2line(const std::string& exe,
                                                    const std::vector<uint64_t>& addrs,
                                                    const char* tool = "addr2line") {
  std::string cmd = std::string(tool) + " -a -f -i -C -e '" + exe + "'";
  char hex[32];
  for (uint64_t a : addrs) {
    std::snprintf(hex, sizeof(hex), " 0x%llx", static_cast<unsigned long long>(a));
    cmd += hex;
  }
  std::string out = runCommand(cmd);
  std::vector<std::vector<LineInfo>> result;
  size_t pos = 0;
  std::vector<std::string> lines;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      nl = out.size();
    }
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (size_t i = 0; i < lines.size();) {
    if (lines[i].rfind("0x", 0) == 0) {
      result.emplace_back();
      ++i;
      continue;
    }
    if (i + 1 >= lines.size() || result.empty()) {
      break;
    }
    LineInfo li;
    li.function = lines[i];
    std::string loc = lines[i + 1];
    size_t disc = loc.find(" (discriminator");
    if (disc != std::string::npos) {
      loc.resize(disc);
    }
    size_t colon = loc.rfind(':');
    li.file = loc.substr(0, colon);
    li.line = colon == std::string::npos ? 0 : std::strtoull(loc.c_str() + colon + 1, nullptr, 10);
    result.back().push_back(li);
    i += 2;
  }
  return result;
}

// The part of a demangled name before its parameter list.
inline std::string baseName(const std::string& name) {
  return name.substr(0, name.find('('));
}

inline std::string fixturePath(const std::string& variant) {
  return std::string(VESK_TEST_BINARY_DIR) + "/zelko/symbolizer_fixtures/" + variant + "/InlineChain";
}

inline std::string crashFixturePath() {
  return std::string(VESK_TEST_BINARY_DIR) + "/zelko/zelko_symbolizer_crash_fixture";
}

} // namespace zelko::symbolizer::testing
