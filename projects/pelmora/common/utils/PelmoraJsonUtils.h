// Reading named members of a JSON object without exceptions for the common
// case of a missing key: the reader reports the miss through a callback and
// leaves the caller's default in place. A member of the wrong JSON type still
// raises the JSON library's type error.
//
//   std::string name = "none";
//   pelmora::tryGetJsonField(doc, "name", name, false, pelmora::handleJsonErrorMessage);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmora {

using JsonErrorCallback = std::function<void(const std::string& message, bool required)>;

// Logs "Error parsing JSON: {}" on "PelmoraJsonUtils"; with `required` set the
// process ends through the fatal log path instead.
void handleJsonErrorMessage(const std::string& message, bool required);

// Stores json[key] converted to T in `out` when `json` is an object holding
// `key`; otherwise leaves `out` unchanged and calls `onError` with
// "Key <key> doesn't exist in json!". Throws nlohmann::json::type_error when
// the member has another JSON type.
template <typename T>
void tryGetJsonField(const nlohmann::json& json, const std::string& key, T& out, bool required,
                     const JsonErrorCallback& onError) {
  if (json.is_object()) {
    auto it = json.find(key);
    if (it != json.end()) {
      out = it->template get<T>();
      return;
    }
  }
  if (onError) {
    onError("Key " + key + " doesn't exist in json!", required);
  }
}

extern template void tryGetJsonField<std::int64_t>(const nlohmann::json&, const std::string&, std::int64_t&, bool,
                                                   const JsonErrorCallback&);
extern template void tryGetJsonField<std::string>(const nlohmann::json&, const std::string&, std::string&, bool,
                                                  const JsonErrorCallback&);
extern template void tryGetJsonField<std::vector<std::string>>(const nlohmann::json&, const std::string&,
                                                               std::vector<std::string>&, bool,
                                                               const JsonErrorCallback&);
extern template void tryGetJsonField<std::uint32_t>(const nlohmann::json&, const std::string&, std::uint32_t&, bool,
                                                    const JsonErrorCallback&);
extern template void tryGetJsonField<float>(const nlohmann::json&, const std::string&, float&, bool,
                                            const JsonErrorCallback&);

} // namespace pelmora
