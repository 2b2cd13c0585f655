#include <projects/pelmora/client_sdk/sdk/SdkConfigs.h>

#include <random>

namespace pelmora::sdk {

std::uint32_t generateTimeDomainMappingBroadcasterId() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> ids(1, std::numeric_limits<std::uint32_t>::max());
  return ids(generator);
}

} // namespace pelmora::sdk
