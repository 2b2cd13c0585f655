#include <projects/pelmora/proto/ProfileJson.h>

#include <projects/pelmora/proto/Schema.h>

#include <libraries/logging/Log.h>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

DOVU_LOG_CHANNEL("ProtobufJsonUtils");

namespace pelmora::proto {
namespace {

namespace pbutil = google::protobuf::util;

// The protocol-buffer reader gives up far earlier; the cap only keeps our own
// walk and the compact writer (which recurses) off deep stacks.
constexpr std::size_t kMaxJsonDepth = 1000;

// Status codes as the protocol-buffer utilities number them.
constexpr int kStatusNotFound = 5;
constexpr int kStatusInternal = 13;

tl::unexpected<ProfileError> fail(std::string message) {
  return tl::make_unexpected(ProfileError{kProfileErrorCode, std::move(message)});
}

std::string statusText(int code, std::string_view message) {
  std::string out = "(";
  out += std::to_string(code);
  out += ") ";
  out += message;
  return out;
}

std::string statusText(const pbutil::Status& status) {
  return statusText(static_cast<int>(status.code()), status.message().as_string());
}

pbutil::JsonParseOptions lenientOptions() {
  pbutil::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  return options;
}

pbutil::JsonParseOptions strictOptions() {
  pbutil::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  return options;
}

// Reads a whole file; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& out) {
  std::error_code ec;
  // A directory opens as a stream on Linux and then reads as nothing.
  if (std::filesystem::is_directory(path, ec)) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return false;
  }
  out = std::move(buffer).str();
  return true;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Drops "__type" members everywhere, without recursion; false when the
// document nests deeper than kMaxJsonDepth.
bool stripTypeMembers(nlohmann::json& root) {
  std::vector<std::pair<nlohmann::json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxJsonDepth) {
      return false;
    }
    if (node->is_object()) {
      node->erase("__type");
      for (auto& [key, value] : node->items()) {
        if (value.is_structured()) {
          pending.emplace_back(&value, depth + 1);
        }
      }
    } else if (node->is_array()) {
      for (auto& value : *node) {
        if (value.is_structured()) {
          pending.emplace_back(&value, depth + 1);
        }
      }
    }
  }
  return true;
}

const pelmora_proto::DataFlowProfileList& userList(
    const pelmora_proto::DataFlowProfileListResponse& current) {
  // An absent user list reads as the empty default instance.
  return current.user();
}

} // namespace

ProfileResult<void> parseCustomProfileJson(std::string_view json,
                                           pelmora_proto::RecordingProfile& out) {
  auto status = pbutil::JsonStringToMessage(json, &out, lenientOptions());
  if (!status.ok()) {
    return fail("Failed to parse custom profile JSON " + statusText(status));
  }
  return {};
}

ProfileResult<void> readCustomProfileFile(const std::string& path,
                                          pelmora_proto::RecordingProfile& out) {
  if (!fileExists(path)) {
    DOVU_LOGE("File does not exist: {}", path);
    return fail("Failed to parse custom profile JSON " +
                statusText(kStatusNotFound, "File does not exist: " + path));
  }
  std::string text;
  if (!readWhole(path, text)) {
    DOVU_LOGE("Failed to open file: {}", path);
    return fail("Failed to parse custom profile JSON " +
                statusText(kStatusInternal, "Failed to open file: " + path));
  }
  return parseCustomProfileJson(text, out);
}

ProfileResult<std::string> normalizeProfileJson(std::string_view json) {
  try {
    auto document = nlohmann::json::parse(json.begin(), json.end());
    if (!stripTypeMembers(document)) {
      return fail("Failed to parse profile JSON: document nests deeper than " +
                  std::to_string(kMaxJsonDepth) + " levels");
    }
    return document.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Failed to parse profile JSON: ") + e.what());
  }
}

ProfileResult<std::string> readProfileFile(const std::string& path) {
  if (!fileExists(path)) {
    return fail("Profile JSON file does not exist: " + path);
  }
  std::string text;
  if (!readWhole(path, text)) {
    return fail("Failed to open profile JSON file: " + path);
  }
  return normalizeProfileJson(text);
}

ProfileResult<std::vector<pelmora_proto::RecordingProfile>> parseNewProfiles(
    std::string_view normalizedJson) {
  std::vector<pelmora_proto::RecordingProfile> added;
  pelmora_proto::RecordingProfile single;
  auto singleStatus = pbutil::JsonStringToMessage(normalizedJson, &single, strictOptions());
  if (singleStatus.ok()) {
    if (single.name().empty()) {
      return fail("Profile name cannot be empty");
    }
    added.push_back(std::move(single));
    return added;
  }
  pelmora_proto::DataFlowProfileList list;
  auto listStatus = pbutil::JsonStringToMessage(normalizedJson, &list, strictOptions());
  if (!listStatus.ok()) {
    return fail("Failed to parse profile JSON as single profile " + statusText(singleStatus) +
                " or as profile list " + statusText(listStatus));
  }
  if (list.profiles().empty()) {
    return fail("Profile JSON must contain at least one profile");
  }
  for (const auto& profile : list.profiles()) {
    if (profile.name().empty()) {
      return fail("Profile name cannot be empty");
    }
  }
  added.assign(list.profiles().begin(), list.profiles().end());
  return added;
}

ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeAddProfilesRequest(
    const pelmora_proto::DataFlowProfileListResponse& current,
    const std::vector<pelmora_proto::RecordingProfile>& added) {
  const auto& existing = userList(current);
  for (const auto& profile : added) {
    for (const auto& onDevice : existing.profiles()) {
      if (onDevice.name() == profile.name()) {
        return fail("Profile '" + profile.name() + "' already exists on device");
      }
    }
  }
  pelmora_proto::SetDataFlowProfilesRequest request;
  auto* user = request.mutable_user();
  user->CopyFrom(existing);
  for (const auto& profile : added) {
    *user->add_profiles() = profile;
  }
  return request;
}

ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeRemoveProfileRequest(
    const pelmora_proto::DataFlowProfileListResponse& current, std::string_view name) {
  const auto& existing = userList(current);
  pelmora_proto::SetDataFlowProfilesRequest request;
  auto* user = request.mutable_user();
  user->set_hash(existing.hash());
  bool found = false;
  for (const auto& profile : existing.profiles()) {
    if (profile.name() == name) {
      found = true;
    } else {
      *user->add_profiles() = profile;
    }
  }
  if (!found) {
    return fail("Profile '" + std::string(name) + "' not found in user profiles");
  }
  return request;
}

ProfileResult<pelmora_proto::SetDataFlowProfilesRequest> makeReplaceProfilesRequest(
    std::string_view normalizedJson) {
  pelmora_proto::SetDataFlowProfilesRequest request;
  auto status = pbutil::JsonStringToMessage(normalizedJson, request.mutable_user(), strictOptions());
  if (!status.ok()) {
    return fail("Failed to parse user profile JSON " + statusText(status));
  }
  return request;
}

ProfileResult<std::string> printProfile(const pelmora_proto::RecordingProfile& profile) {
  pbutil::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string out;
  auto status = pbutil::MessageToJsonString(profile, &out, options);
  if (!status.ok()) {
    return fail("Failed to convert profile to JSON: " + status.message().as_string());
  }
  return out;
}

ProfileResult<std::string> findProfileJson(const pelmora_proto::DataFlowProfileListResponse& lists,
                                           std::string_view name) {
  for (const auto* list : {&lists.user(), &lists.cloud(), &lists.native()}) {
    for (const auto& profile : list->profiles()) {
      if (profile.name() == name) {
        return printProfile(profile);
      }
    }
  }
  return fail("Profile '" + std::string(name) + "' not found in user/cloud/native profiles");
}

} // namespace pelmora::proto
