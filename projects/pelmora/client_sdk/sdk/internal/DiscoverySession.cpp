#include <projects/pelmora/client_sdk/sdk/internal/DiscoverySession.h>

#include <algorithm>
#include <future>
#include <set>

namespace pelmora::sdk::internal {

void DiscoverySession::addSource(Source source) {
  sources_.push_back(std::move(source));
}

std::vector<DiscoveredDevice> DiscoverySession::discover() const {
  std::vector<std::future<std::vector<DiscoveredDevice>>> running;
  running.reserve(sources_.size());
  for (const auto& source : sources_) {
    running.push_back(std::async(std::launch::async, source));
  }
  std::vector<DiscoveredDevice> result;
  std::set<std::string> seen;
  for (auto& future : running) {
    for (auto& device : future.get()) {
      if (device.identifier.empty() || !seen.insert(device.identifier).second) {
        continue;
      }
      result.push_back(std::move(device));
    }
  }
  std::sort(result.begin(), result.end(),
            [](const DiscoveredDevice& a, const DiscoveredDevice& b) { return a.identifier < b.identifier; });
  return result;
}

} // namespace pelmora::sdk::internal
