// The rules a reply envelope passes before its body is used: a failure code
// becomes the glasses' error, and a code the schema does not define is an
// error too, never a success.
#pragma once

#include <optional>

#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/pelmora/proto/Schema.h>

namespace pelmora::sdk {

// The error of a reply whose code is not SUCCESS: "Unknown response error."
// (code 0) without a body, else the body's ErrorDetails code (204 when
// code_v2 says the glasses sleep) and debug_details.
tl::unexpected<vesk::sdk::Error<vesk::sdk::ErrorCode>> toResponseError(const pelmora_proto::Response& reply);

namespace detail {

using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;

// The error of a reply that is not a plain success: a failure code, or a
// code number the schema does not define (never taken for SUCCESS).
std::optional<Error> replyCodeError(const pelmora_proto::Response& reply);
// InternalError for a reply body that is not valid wire data of its message.
Error undecodableBody(const pelmora_proto::Response& reply);

} // namespace detail

} // namespace pelmora::sdk
