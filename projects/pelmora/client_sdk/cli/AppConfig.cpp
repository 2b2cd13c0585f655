#include <projects/pelmora/client_sdk/cli/AppConfig.h>

namespace pelmora::cli {
namespace {

// The streaming receiver's default mDNS host name, where the glasses stream to by default.
constexpr const char* kDefaultReceiverHostName = "vesk-zov2-receiver";

} // namespace

AppConfig createDefaultConfig() {
  AppConfig config;
  config.device_client_config.use_tls_v2 = true;
  config.recording_config.profile_name = "profile8";
  config.recording_manager_options.list_as_table = true;
  config.recording_manager_options.rename_from_metadata = true;
  config.http_streaming_config.profile_name = "mp_streaming_demo";
  config.http_streaming_config.streaming_interface = pelmora_proto::USB_NCM;
  auto& endpoint = config.http_streaming_config.advanced_config.endpoint;
  endpoint.url = std::string("https://") + kDefaultReceiverHostName + ".local:6768";
  endpoint.ca_root = streaming::CaRoot::ZORV_PROD;
  endpoint.verify_server_certificates = false;
  config.webrtc_streaming_config.profile_name = "mp_streaming_demo";
  config.webrtc_streaming_config.streaming_interface = pelmora_proto::WIFI_STA;
  config.webrtc_streaming_config.room = "default";
  config.wifi_hotspot_config.country_code = "00";
  return config;
}

} // namespace pelmora::cli
