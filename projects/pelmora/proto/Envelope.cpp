#include <projects/pelmora/proto/Envelope.h>

#include <projects/pelmora/proto/Schema.h>

namespace pelmora::proto {

pelmora_proto::Request makeRequest(pelmora_proto::Method method, std::uint64_t counterValue,
                                   std::string body) {
  pelmora_proto::Request request;
  request.set_version(kEnvelopeVersion);
  request.set_method(method);
  request.set_seq(static_cast<std::uint32_t>(counterValue));
  // The glasses cannot tell an empty body from a missing one, and the wire
  // form of every operation without request fields is the envelope alone.
  if (!body.empty()) {
    request.set_body(std::move(body));
  }
  return request;
}

std::string serializeEnvelope(const google::protobuf::MessageLite& envelope) {
  std::string out(envelope.ByteSizeLong(), '\0');
  // The buffer was sized from ByteSizeLong, so the only failure mode of the
  // array form (a short buffer) cannot happen; a partial message still writes.
  envelope.SerializePartialToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

ReplyError replyError(const pelmora_proto::Response& reply) {
  if (!reply.has_body()) {
    return ReplyError{0, "Unknown response error."};
  }
  pelmora_proto::ErrorDetails details;
  // A body that lacks `code` or breaks off still yields what it carried.
  details.ParsePartialFromString(reply.body());
  ReplyError error;
  if (details.has_code_v2() && details.code_v2() == pelmora_proto::error::TREL_IN_DEEP_SLEEP) {
    error.code = kDeepSleepErrorCode;
  } else {
    error.code = static_cast<std::int32_t>(details.code());
  }
  error.message = details.debug_details();
  return error;
}

} // namespace pelmora::proto
