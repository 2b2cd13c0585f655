// The error side of every SDK result: a code and a message.
//
// Operations of the SDK return tl::expected<T, vesk::sdk::Error<vesk::sdk::ErrorCode>>;
// the code is open (a device's code without a name below travels with its
// number), and the text form is "(" code ") " message:
//
//   tl::expected<int, vesk::sdk::Error<vesk::sdk::ErrorCode>> r =
//       vesk::sdk::makeUnexpected(vesk::sdk::ErrorCode::TimedOut, "after {} ms", 100);
//   fmt::format("{}", r.error());   // "(6) after 100 ms"
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace vesk::sdk {

// Non-negative values are the glasses' own error codes; negative ones are
// host-side conditions.
enum class ErrorCode : std::int32_t {
  CryptoError = -6,
  ConnectionLost = -2,
  Adb = -1,
  UnknownError = 0,
  BadRequest = 1,
  UnsupportedMethod = 2,
  BatteryTooLow = 3,
  BadArgument = 4,
  AuthenticationFailure = 5,
  TimedOut = 6,
  AlreadyInProgress = 7,
  InternalError = 9,
  WifiNoNetwork = 11,
  WifiInvalidAuth = 12,
  BadAccessToken = 13,
  DeviceWifiError = 14,
  DeviceBleError = 15,
  WifiNoInternet = 16,
  WifiAuthTimeout = 17,
  WifiIpConfigFail = 18,
  OperationNotAllowed = 19,
  FailedToStartRecording = 801,
  FailedToStopRecording = 802,
  RecordingInProgress = 803,
  NoRecordingInProgress = 804,
  InvalidRecordingProfile = 805,
  FailedToListRecordings = 806,
  FwUpdateInProgress = 807,
  PrivacySwitchOn = 808,
  RecordingNotFound = 809,
  GpsRfcalInvalid = 810,
  InvalidDeviceCalibration = 811,
  LowBatteryLevel = 812,
  LowDiskSpace = 813,
  FailedToStartStreaming = 814,
  FailedToStopStreaming = 815,
  UploadAlreadyStarted = 901,
  UploadEmptyRecording = 902,
  UploadEmptyMetadata = 903,
  UploadInvalidMetadata = 904,
  UploadVioProcessingFailed = 905,
  WifiConnectionFailed = 910,
  TimecodeNotReceived = 911,
  NtpTimeSyncFailed = 912,
  InvalidStreamingInterface = 913,
  UsbRndisConnectionFailed = 914,
  UsbNcmConnectionFailed = 915,
  PhoneGpsUpdateFailed = 916,
  DdsDiscoveryFailed = 917,
  SharedSessionIdNotReceived = 918,
  TicSyncStatusFailed = 919,
  ThumbnailNotFound = 920,
  DefaultRecordingProfileNotSet = 930,
  StreamingCertsInstallFailed = 940,
  StreamingCertsUninstallFailed = 941,
  StreamingCertsNotFound = 942,
  DdsRpcSetEnabledFailed = 950,
  DdsRpcGetSessionIdFailed = 951,
  DdsRpcUpdateSessionIdFailed = 952,
  TicSyncWifiConfigFailed = 953,
  WifiScanConfigFailed = 954,
  StreamingNotAllowed = 960,
  StreamingSetupFailed = 961,
  NewFilenameExists = 970,
  FileNotFound = 971,
  InvalidFilename = 972,
  TlsClientCertsError = 980,
};

template <typename Code>
struct Error {
  Code code{};
  std::string message;
};

// The SDK's result type.
template <typename T>
using Result = tl::expected<T, Error<ErrorCode>>;

// The error side of a result, its message formatted from `format` and `args`
// (checked when the program is built).
template <typename... Args>
tl::unexpected<Error<ErrorCode>> makeUnexpected(ErrorCode code, fmt::format_string<Args...> format,
                                                Args&&... args) {
  return tl::unexpected<Error<ErrorCode>>(
      Error<ErrorCode>{code, fmt::format(format, std::forward<Args>(args)...)});
}

// "(" code ") " message.
template <typename Code>
std::string toString(const Error<Code>& error) {
  return fmt::format("({}) {}", static_cast<std::underlying_type_t<Code>>(error.code), error.message);
}

} // namespace vesk::sdk

template <typename Code>
struct fmt::formatter<vesk::sdk::Error<Code>> : fmt::formatter<std::string> {
  template <typename Context>
  auto format(const vesk::sdk::Error<Code>& error, Context& ctx) const {
    return fmt::formatter<std::string>::format(vesk::sdk::toString(error), ctx);
  }
};
