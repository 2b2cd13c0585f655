// Reply bytes from the glasses through the controller's reply rules: the
// envelope parse, the code check (failure details included) and the typed
// body decode with its conversions. Nothing may crash, and a reply whose
// code is not plain SUCCESS must never pass as a success.
#include <projects/pelmora/client_sdk/sdk/internal/ReplyCheck.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmora_proto::Response reply;
  if (!reply.ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  auto failed = pelmora::sdk::detail::replyCodeError(reply);
  if (!failed && reply.code() != pelmora_proto::SUCCESS) {
    std::abort();
  }
  if (failed || !reply.has_body()) {
    return 0;
  }
  pelmora_proto::HmdStatusResponse status;
  if (status.ParsePartialFromString(reply.body())) {
    (void)pelmora::sdk::toDeviceStatus(status);
  }
  pelmora_proto::HmdVersionResponse version;
  if (version.ParsePartialFromString(reply.body())) {
    (void)pelmora::sdk::toDeviceInfo(version);
  }
  pelmora_proto::WifiStatusResponse wifi;
  if (wifi.ParsePartialFromString(reply.body())) {
    (void)pelmora::sdk::toWifiStatus(wifi);
  }
  pelmora_proto::DataFlowProfileListResponse profiles;
  if (profiles.ParsePartialFromString(reply.body())) {
    (void)pelmora::sdk::toPublicRecordingProfileList(profiles);
  }
  return 0;
}
