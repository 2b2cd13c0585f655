// Runs the Python reader of the schema (proto_peer.py) on a batch of cases.
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelmora::proto::testing {

// The Python interpreter, or empty when there is none to run.
inline std::string pythonExecutable() {
  const char* fromEnv = std::getenv("VESK_PYTHON");
  std::string python = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : "/usr/bin/python3";
  return ::access(python.c_str(), X_OK) == 0 ? python : std::string();
}

// The generated Python modules: beside the test executable, which lives in
// the build directory of this library (ctest does not always pass
// VESK_BINARY_DIR through).
inline std::string pythonModuleDir() {
  if (const char* binary = std::getenv("VESK_BINARY_DIR")) {
    return std::string(binary) + "/projects/pelmora/proto/python";
  }
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "python").string();
}

// Sends `cases` to the peer and returns its results; nullopt when it failed.
inline std::optional<nlohmann::json> runPythonPeer(const nlohmann::json& cases) {
  const char* source = std::getenv("VESK_SOURCE_DIR");
  if (source == nullptr) {
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("pelmora_proto_peer_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto in = dir / "cases.json";
  auto out = dir / "results.json";
  std::ofstream(in) << cases.dump();
  // The pure-Python form of the library shares no code with the C++ one
  // under test.
  std::string command = "PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python '" + pythonExecutable() + "' '" + source +
                        "/projects/pelmora/proto/test/proto_peer.py' '" + pythonModuleDir() +
                        "' < '" + in.string() + "' > '" +
                        out.string() + "'";
  int rc = std::system(command.c_str());
  std::optional<nlohmann::json> results;
  if (rc == 0) {
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    results = nlohmann::json::parse(text.str(), nullptr, false);
    if (results->is_discarded()) {
      results.reset();
    }
  }
  fs::remove_all(dir);
  return results;
}

// The pure-Python reader treats a proto3 float or double holding -0.0 as
// unset (it tests the value, not its bits) while the C++ reader keeps it:
// clear such fields before comparing the two prints.
inline void clearNegativeZeros(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* reflection = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
          clearNegativeZeros(*reflection->MutableRepeatedMessage(&m, f, i));
        }
      } else {
        clearNegativeZeros(*reflection->MutableMessage(&m, f));
      }
      continue;
    }
    if (f->is_repeated() || f->has_presence()) {
      continue;
    }
    double value = 1;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      value = reflection->GetDouble(m, f);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
      value = reflection->GetFloat(m, f);
    }
    if (value == 0 && std::signbit(value)) {
      reflection->ClearField(&m, f);
    }
  }
}

inline std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string fromHex(std::string_view hex) {
  std::string out;
  std::string clean;
  for (char c : hex) {
    if (c != ' ') {
      clean += c;
    }
  }
  for (std::size_t i = 0; i + 1 < clean.size(); i += 2) {
    out += static_cast<char>(std::stoi(clean.substr(i, 2), nullptr, 16));
  }
  return out;
}

} // namespace pelmora::proto::testing
