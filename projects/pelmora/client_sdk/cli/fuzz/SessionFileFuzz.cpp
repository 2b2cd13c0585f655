// Session files are read back by later runs and may have been edited by
// hand: any bytes must load without a crash, and whatever loads must save
// and load again unchanged.
#include <projects/pelmora/client_sdk/cli/SessionManager.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <libraries/logging/Log.h>

namespace {

namespace fs = std::filesystem;

const fs::path& workDir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "session_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    return fs::path(pattern);
  }();
  return dir;
}

bool same(const pelmora::cli::MultiDeviceSession& a, const pelmora::cli::MultiDeviceSession& b) {
  if (a.session_id != b.session_id || a.type != b.type || a.profile_name != b.profile_name ||
      a.streaming_cert_name != b.streaming_cert_name || a.broadcaster != b.broadcaster ||
      a.receivers != b.receivers || a.started_at != b.started_at || a.stopped_at != b.stopped_at ||
      a.devices.size() != b.devices.size()) {
    return false;
  }
  for (const auto& [serial, device] : a.devices) {
    auto other = b.devices.find(serial);
    if (other == b.devices.end() || other->second.recording_uuid != device.recording_uuid ||
        other->second.time_domain_mapping.has_value() != device.time_domain_mapping.has_value()) {
      return false;
    }
    if (device.time_domain_mapping) {
      const auto& x = *device.time_domain_mapping;
      const auto& y = *other->second.time_domain_mapping;
      if (x.mode != y.mode || x.channel_number != y.channel_number || x.broadcaster_id != y.broadcaster_id ||
          !(x.rate_hz == y.rate_hz || (x.rate_hz != x.rate_hz && y.rate_hz != y.rate_hz))) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    dovu::logging::setGlobalLogLevel(dovu::logging::Level::Disabled);
    return true;
  }();
  (void)quiet;
  const fs::path input = workDir() / "input.json";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  pelmora::cli::SessionManager store((workDir() / "store").string());
  auto session = store.loadSession(input.string());
  if (!session || !store.saveSession(*session)) {
    return 0;
  }
  auto again = store.getSession(session->session_id);
  if (!again || !same(*session, *again)) {
    std::abort();
  }
  store.deleteSession(session->session_id);
  return 0;
}
