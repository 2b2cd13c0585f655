// The device object's data-flow profile operations. The glasses only list
// all three lists and replace the user list, so adding, removing and reading
// one profile list first and send the whole edited user list back, with the
// hash that was read.
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>
#include <projects/pelmora/proto/ProfileJson.h>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<ErrorCode>;

tl::unexpected<Error> profileError(pelmora::proto::ProfileError error) {
  return tl::unexpected(Error{static_cast<ErrorCode>(error.code), std::move(error.message)});
}

} // namespace

IDevice::Result<std::map<std::string, DataFlowProfileList>> DeviceImpl::deviceProfiles() {
  return vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::LIST_DATA_FLOW_PROFILES,
                                                            std::string(), &toRecordingProfileList, kAttempts),
                                   kWaitFigure);
}

IDevice::Result<std::map<std::string, DataFlowProfileList>> DeviceImpl::deviceExternalProfiles() {
  return vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::LIST_DATA_FLOW_PROFILES,
                                                            std::string(), &toPublicRecordingProfileList, kAttempts),
                                   kWaitFigure);
}

IDevice::Result<pelmora_proto::DataFlowProfileListResponse> DeviceImpl::listDataFlowProfilesSync() {
  return vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::LIST_DATA_FLOW_PROFILES, std::string(),
                               &vesk::sdk::internal::identity<pelmora_proto::DataFlowProfileListResponse>, kAttempts),
      kWaitFigure);
}

IDevice::Result<void> DeviceImpl::setDataFlowProfiles(const std::string& jsonPath) {
  return vesk::sdk::internal::wait(requestSetDataFlowProfiles(connectionId_, jsonPath), kWaitFigure);
}

zelko::SemiFuture<IDevice::Result<void>> DeviceImpl::requestSetDataFlowProfiles(const std::string& connectionId,
                                                                                const std::string& jsonPath) {
  DOVU_LOGD("requestSetDataFlowProfiles");
  auto text = pelmora::proto::readProfileFile(jsonPath);
  if (!text) {
    return zelko::makeSemiFuture(Result<void>(profileError(std::move(text.error()))));
  }
  auto request = pelmora::proto::makeReplaceProfilesRequest(*text);
  if (!request) {
    return zelko::makeSemiFuture(Result<void>(profileError(std::move(request.error()))));
  }
  return controller_->sendRequest(connectionId, pelmora_proto::SET_DATA_FLOW_PROFILES,
                                  request->SerializePartialAsString(), kAttempts);
}

IDevice::Result<void> DeviceImpl::addDataFlowProfile(const std::string& jsonPath) {
  DOVU_LOGD("addDataFlowProfile (client-side LIST+SET)");
  auto lists = listDataFlowProfilesSync();
  if (!lists) {
    return tl::unexpected(std::move(lists.error()));
  }
  auto text = pelmora::proto::readProfileFile(jsonPath);
  if (!text) {
    return profileError(std::move(text.error()));
  }
  auto added = pelmora::proto::parseNewProfiles(*text);
  if (!added) {
    return profileError(std::move(added.error()));
  }
  auto request = pelmora::proto::makeAddProfilesRequest(*lists, *added);
  if (!request) {
    return profileError(std::move(request.error()));
  }
  return vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::SET_DATA_FLOW_PROFILES,
                                                            request->SerializePartialAsString(), kAttempts),
                                   kWaitFigure);
}

IDevice::Result<void> DeviceImpl::removeDataFlowProfile(const std::string& name) {
  DOVU_LOGD("removeDataFlowProfile (client-side LIST+SET)");
  auto lists = listDataFlowProfilesSync();
  if (!lists) {
    return tl::unexpected(std::move(lists.error()));
  }
  auto request = pelmora::proto::makeRemoveProfileRequest(*lists, name);
  if (!request) {
    return profileError(std::move(request.error()));
  }
  return vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::SET_DATA_FLOW_PROFILES,
                                                            request->SerializePartialAsString(), kAttempts),
                                   kWaitFigure);
}

IDevice::Result<std::string> DeviceImpl::getDataFlowProfile(const std::string& name) {
  DOVU_LOGD("getDataFlowProfile (client-side LIST)");
  auto lists = listDataFlowProfilesSync();
  if (!lists) {
    return tl::unexpected(std::move(lists.error()));
  }
  auto json = pelmora::proto::findProfileJson(*lists, name);
  if (!json) {
    return profileError(std::move(json.error()));
  }
  return std::move(*json);
}

} // namespace pelmora::sdk::internal
