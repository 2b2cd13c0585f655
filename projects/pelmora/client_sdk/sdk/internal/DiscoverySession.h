// Runs several device discovery sources at once and merges what they found:
// the first source to report an identifier wins, the result is sorted.
//
//   DiscoverySession session;
//   session.addSource([] { return std::vector<DiscoveredDevice>{{"SER1", 0, "usb"}}; });
//   auto devices = session.discover();
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelmora::sdk::internal {

struct DiscoveredDevice {
  std::string identifier; // empty: dropped
  std::int32_t category = 0;
  std::string detail;
};

class DiscoverySession {
 public:
  using Source = std::function<std::vector<DiscoveredDevice>()>;

  void addSource(Source source);
  // Every source on its own thread; returns once all have ended. A source's
  // exception is rethrown after the other sources have been waited for.
  std::vector<DiscoveredDevice> discover() const;

 private:
  std::vector<Source> sources_;
};

} // namespace pelmora::sdk::internal
