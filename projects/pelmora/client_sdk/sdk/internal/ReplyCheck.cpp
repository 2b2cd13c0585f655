#include <projects/pelmora/client_sdk/sdk/internal/ReplyCheck.h>

#include <projects/pelmora/proto/Envelope.h>

#include <google/protobuf/unknown_field_set.h>

#include <fmt/format.h>

namespace pelmora::sdk {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;

tl::unexpected<Error> toResponseError(const pelmora_proto::Response& reply) {
  auto error = pelmora::proto::replyError(reply);
  return tl::unexpected(Error{static_cast<ErrorCode>(error.code), std::move(error.message)});
}

namespace detail {

std::optional<Error> replyCodeError(const pelmora_proto::Response& reply) {
  if (reply.code() != pelmora_proto::SUCCESS) {
    return toResponseError(reply).value();
  }
  if (!reply.has_code()) {
    // The schema's enumeration is closed: a number it does not define lands
    // among the unknown fields and `code` reads SUCCESS.
    const auto& unknown = reply.unknown_fields();
    for (int i = 0; i < unknown.field_count(); ++i) {
      const auto& field = unknown.field(i);
      if (field.number() == pelmora_proto::Response::kCodeFieldNumber &&
          field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        return Error{ErrorCode::InternalError,
                     fmt::format("Unknown response code {}", static_cast<std::int64_t>(field.varint()))};
      }
    }
  }
  return std::nullopt;
}

Error undecodableBody(const pelmora_proto::Response& reply) {
  return Error{ErrorCode::InternalError, fmt::format("Failed to parse response body ({} bytes)", reply.body().size())};
}

} // namespace detail

} // namespace pelmora::sdk
