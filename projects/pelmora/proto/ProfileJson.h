// The JSON form of recording profiles and the rules of the user profile list.
//
// Profiles reach users as the standard protocol-buffer JSON mapping of
// RecordingProfile / DataFlowProfileList. Two readers exist:
//  - a session's custom profile file is read leniently (unknown keys ignored);
//  - a file that adds to or replaces the glasses' user list is first
//    normalised (every "__type" member dropped at any depth, re-written as
//    compact JSON) and then read strictly (unknown keys are errors).
// Enum names must match exactly in both. Failures come back as ProfileError
// with the SDK code 19 (operation not allowed) and the message users see.
//
//   auto text = pelmora::proto::readProfileFile(path);             // normalised
//   auto added = text ? pelmora::proto::parseNewProfiles(*text) : tl::make_unexpected(text.error());
//   auto request = pelmora::proto::makeAddProfilesRequest(listReply, *added);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace pelmora_proto {
class RecordingProfile;
class DataFlowProfileListResponse;
class SetDataFlowProfilesRequest;
} // namespace pelmora_proto

namespace pelmora::proto {

// The SDK code of every profile-list failure (operation not allowed).
inline constexpr std::int32_t kProfileErrorCode = 19;

struct ProfileError {
  std::int32_t code = kProfileErrorCode;
  std::string message;
};

template <typename T>
using ProfileResult = tl::expected<T, ProfileError>;

// Reads the custom profile file of a session start into `out`, unknown keys
// ignored. Errors: "Failed to parse custom profile JSON (<status>) <message>",
// where a missing file is status 5 "File does not exist: <path>" and an
// unreadable one status 13 "Failed to open file: <path>".
ProfileResult<void> readCustomProfileFile(const std::string& path,
                                          pelmora_proto::RecordingProfile& out);

// The same lenient parse from text already in memory.
ProfileResult<void> parseCustomProfileJson(std::string_view json,
                                           pelmora_proto::RecordingProfile& out);

// Parses `json` with a general JSON reader, drops every member named "__type"
// at any depth (inside arrays too) and returns the document as compact text.
// Error: "Failed to parse profile JSON: <reader message>".
ProfileResult<std::string> normalizeProfileJson(std::string_view json);

// Reads a user-list profile file and normalises it. Errors: "Profile JSON file
// does not exist: <path>", "Failed to open profile JSON file: <path>", or
// those of normalizeProfileJson.
ProfileResult<std::string> readProfileFile(const std::string& path);

// The profiles that normalised text adds: one RecordingProfile, or else the
// `profiles` of a DataFlowProfileList, each parsed strictly. Every profile
// needs a non-empty name and a list at least one profile.
ProfileResult<std::vector<pelmora_proto::RecordingProfile>> parseNewProfiles(
    std::string_view normalizedJson);

// SET_DATA_FLOW_PROFILES body that appends `added` to the glasses' current
// user list (`hash` kept; an absent list counts as empty). A name already in
// the user list fails with "Profile '<name>' already exists on device"; the
// cloud and native lists and the new profiles among themselves are not checked.
ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeAddProfilesRequest(
    const pelmora_proto::DataFlowProfileListResponse& current,
    const std::vector<pelmora_proto::RecordingProfile>& added);

// SET_DATA_FLOW_PROFILES body without every user profile named `name` (order
// and `hash` kept); "Profile '<name>' not found in user profiles" when none is.
ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeRemoveProfileRequest(
    const pelmora_proto::DataFlowProfileListResponse& current, std::string_view name);

// SET_DATA_FLOW_PROFILES body whose user list is normalised text parsed
// strictly as a DataFlowProfileList; no name is checked. Error: "Failed to
// parse user profile JSON (<status>) <message>".
ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeReplaceProfilesRequest(
    std::string_view normalizedJson);

// A profile as indented JSON with lower-camel-case keys, default values left
// out and enum values by name. Error: "Failed to convert profile to JSON: <message>".
ProfileResult<std::string> printProfile(const pelmora_proto::RecordingProfile& profile);

// The first profile named `name` in the user, then cloud, then native list,
// printed by printProfile. Error: "Profile '<name>' not found in
// user/cloud/native profiles".
ProfileResult<std::string> findProfileJson(const pelmora_proto::DataFlowProfileListResponse& lists,
                                           std::string_view name);

} // namespace pelmora::proto
