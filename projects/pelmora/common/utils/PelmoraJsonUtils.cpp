#include <projects/pelmora/common/utils/PelmoraJsonUtils.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("PelmoraJsonUtils");

namespace pelmora {

void handleJsonErrorMessage(const std::string& message, bool required) {
  if (required) {
    DOVU_FATAL("{}", message);
  }
  DOVU_LOGE("Error parsing JSON: {}", message);
}

template void tryGetJsonField<std::int64_t>(const nlohmann::json&, const std::string&, std::int64_t&, bool,
                                            const JsonErrorCallback&);
template void tryGetJsonField<std::string>(const nlohmann::json&, const std::string&, std::string&, bool,
                                           const JsonErrorCallback&);
template void tryGetJsonField<std::vector<std::string>>(const nlohmann::json&, const std::string&,
                                                        std::vector<std::string>&, bool, const JsonErrorCallback&);
template void tryGetJsonField<std::uint32_t>(const nlohmann::json&, const std::string&, std::uint32_t&, bool,
                                             const JsonErrorCallback&);
template void tryGetJsonField<float>(const nlohmann::json&, const std::string&, float&, bool,
                                     const JsonErrorCallback&);

} // namespace pelmora
