// Pure conversions from the glasses' protocol replies to the SDK's records.
// None fails or throws (memory exhaustion aside); fields the glasses left out
// read as their defaults, and out-of-range enumeration numbers fall back to a
// fixed value (device state and mode with a warning on
// "PelmoraProtobufConversion").
//
//   auto status = pelmora::sdk::toDeviceStatus(reply);   // reply: HmdStatusResponse
#pragma once

#include <map>
#include <string>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/DeviceRecords.h>
#include <projects/pelmora/client_sdk/sdk/DeviceRecords.h>

namespace pelmora_proto {
class HmdStatusResponse;
class HmdVersionResponse;
class WifiStatusResponse;
class WifiNetwork;
class WifiCheckReachabilityResponse;
class WifiScanResponse;
class ListRecordingsResponse;
class DataFlowProfileListResponse;
class ListTrustedTlsClientCertsResponse;
enum DeviceMode : int;
} // namespace pelmora_proto

namespace pelmora::sdk {

vesk::sdk::DeviceStatus toDeviceStatus(const pelmora_proto::HmdStatusResponse& reply);
vesk::sdk::DeviceInfo toDeviceInfo(const pelmora_proto::HmdVersionResponse& reply);
// Unknown when absent or out of range (the latter with a warning).
vesk::sdk::DeviceState toDeviceState(const pelmora_proto::HmdStatusResponse& reply);
// Prototype for an out-of-range number, with a warning.
vesk::sdk::DeviceMode toDeviceMode(const pelmora_proto::DeviceMode& mode);

WifiStatus toWifiStatus(const pelmora_proto::WifiStatusResponse& reply);
WifiNetwork toWifiNetwork(const pelmora_proto::WifiNetwork& network);
// EAP, WPA and WEP map to themselves; every other number gives NONE.
WifiAuthentication toWifiAuth(int auth);
// 0..5 map to themselves; any other number gives Ok.
ReachabilityStatus toReachabilityStatus(const pelmora_proto::WifiCheckReachabilityResponse& reply);
// Unlike toWifiStatus, authentications stay raw numbers and a missing signal reads 0.
WifiScanResult toWifiScanResult(const pelmora_proto::WifiScanResponse& reply);

std::vector<vesk::sdk::RecordingInfo> toRecordingInfoList(const pelmora_proto::ListRecordingsResponse& reply);
// Always the keys "cloud", "native" and "user".
std::map<std::string, DataFlowProfileList> toRecordingProfileList(
    const pelmora_proto::DataFlowProfileListResponse& reply);
// Only public profiles; a category without any is left out, hash included.
std::map<std::string, DataFlowProfileList> toPublicRecordingProfileList(
    const pelmora_proto::DataFlowProfileListResponse& reply);
std::vector<std::string> toListTrustedTlsClientCertsHashes(
    const pelmora_proto::ListTrustedTlsClientCertsResponse& reply);
// The protocol's CaRoot number: the enumerator's index plus one.
int toCaRoot(pelmora::streaming::CaRoot root);

} // namespace pelmora::sdk
