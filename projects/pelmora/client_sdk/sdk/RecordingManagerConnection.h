// Where the glasses' recording-manager service is reached, and the seam
// through which its client is made: the controller works out host, port and
// client certificate, and the installed factory builds the client.
//
//   pelmora::sdk::setRecordingClientFactory([](const RecordingClientParams& p) { return makeClient(p); });
#pragma once

#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelmora::sdk {

struct RecordingClientParams {
  std::string host;
  std::uint16_t port = 0;
  pelmora::RecordingClientWrapper::Options options;
  std::string certPath; // empty: no client certificate
  std::string keyPath;
};

using RecordingClientFactory =
    std::function<std::shared_ptr<pelmora::RecordingClientWrapper>(const RecordingClientParams&)>;

// Replaces the process-wide factory; an empty one makes connections without
// a recording client.
void setRecordingClientFactory(RecordingClientFactory factory);

} // namespace pelmora::sdk
