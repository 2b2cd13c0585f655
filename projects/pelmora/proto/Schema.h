// The second-generation control protocol schema, as one include.
//
// Include this header rather than the generated *.pb.h files: the profile
// enumeration OptionalBool declares TRUE and FALSE in package scope, which C
// libraries used beside the protocol (D-Bus, GLib) define as macros. This
// header hides such macros while the generated declarations are read and
// restores them afterwards, so it may come before or after those libraries.
// Code that names the two values next to those libraries uses
// kOptionalBoolTrue / kOptionalBoolFalse instead.
//
//   #include <projects/pelmora/proto/Schema.h>
//   pelmora_proto::Request request;
//   request.set_method(pelmora_proto::HMD_STATUS);
#pragma once

#pragma push_macro("TRUE")
#pragma push_macro("FALSE")
#undef TRUE
#undef FALSE
// The generated headers name deprecated enumerators in their own constants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <projects/pelmora/proto/vesk_pelmora_error_codes_v2.pb.h>
#include <projects/pelmora/proto/vesk_pelmora_recording_profiles.pb.h>
#include <projects/pelmora/proto/vesk_pelmora.pb.h>

namespace pelmora::proto {

inline constexpr pelmora_proto::OptionalBool kOptionalBoolUndefined = pelmora_proto::OB_UNDEFINED;
inline constexpr pelmora_proto::OptionalBool kOptionalBoolTrue = pelmora_proto::TRUE;
inline constexpr pelmora_proto::OptionalBool kOptionalBoolFalse = pelmora_proto::FALSE;

} // namespace pelmora::proto

#pragma GCC diagnostic pop
#pragma pop_macro("FALSE")
#pragma pop_macro("TRUE")

namespace google::protobuf {
class FileDescriptor;
}

namespace pelmora::proto {

// The descriptor of "vesk_pelmora.proto" (its two imports are registered with
// it). Calling it makes sure the schema's objects are linked into a program
// that otherwise only looks types up by name, and builds the descriptors.
const google::protobuf::FileDescriptor* schemaFile();

} // namespace pelmora::proto
