// Building request envelopes and turning failed replies into error codes.
//
// Every control exchange is one Request envelope and one Response envelope.
// The device controller fills the request from the operation's method, its own
// request counter and the serialized typed request; a reply whose code is not
// SUCCESS becomes an error code and message by the rule in replyError.
//
//   auto request = pelmora::proto::makeRequest(pelmora_proto::HMD_STATUS, counter++, {});
//   std::string wire = pelmora::proto::serializeEnvelope(request);
//   ...
//   if (reply.code() != pelmora_proto::SUCCESS) { auto error = pelmora::proto::replyError(reply); }
#pragma once

#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}
namespace pelmora_proto {
class Request;
class Response;
enum Method : int;
} // namespace pelmora_proto

namespace pelmora::proto {

// The envelope version the client always writes.
inline constexpr std::uint32_t kEnvelopeVersion = 1;
// The error code of a reply whose second-version code says the glasses sleep.
inline constexpr std::int32_t kDeepSleepErrorCode = 204;

// A request envelope: version 1, the method, seq = the low 32 bits of
// `counterValue`, and `body` only when the serialized typed request is not
// empty (a request with no field set goes without a body). compress_response
// is never set.
pelmora_proto::Request makeRequest(pelmora_proto::Method method, std::uint64_t counterValue,
                                   std::string body);

// Serializes an envelope (or any message) into a buffer of exactly its
// ByteSizeLong() bytes, in one pass. Required fields are not checked.
std::string serializeEnvelope(const google::protobuf::MessageLite& envelope);

// The error that a failed reply carries.
struct ReplyError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const ReplyError&) const = default;
};

// The error of a reply whose code is not SUCCESS (FAIL and FAIL_RETRY alike):
// no body gives code 0 and "Unknown response error."; otherwise the body is
// read as ErrorDetails without checking the outcome of the parse, the code is
// 204 when code_v2 is present and equals 204 and `code` in every other case,
// and the message is debug_details (empty when absent).
ReplyError replyError(const pelmora_proto::Response& reply);

} // namespace pelmora::proto
