// Reply envelopes from the glasses: any bytes parse (or fail) without
// crashing, and a failed reply always yields an error code by the rule.
#include <projects/pelmora/proto/Envelope.h>
#include <projects/pelmora/proto/Schema.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelmora_proto::Response reply;
  reply.ParsePartialFromArray(data, static_cast<int>(size));
  auto error = pelmora::proto::replyError(reply);
  if (!reply.has_body() && error.message != "Unknown response error.") {
    std::abort();
  }
  // The bytes as an error body directly, and written back.
  pelmora_proto::Response asBody;
  asBody.set_code(pelmora_proto::FAIL);
  asBody.set_body(std::string(reinterpret_cast<const char*>(data), size));
  auto direct = pelmora::proto::replyError(asBody);
  if (direct.code == pelmora::proto::kDeepSleepErrorCode) {
    pelmora_proto::ErrorDetails details;
    details.ParsePartialFromString(asBody.body());
    if (!details.has_code_v2()) {
      std::abort();
    }
  }
  (void)pelmora::proto::serializeEnvelope(reply);
  return 0;
}
