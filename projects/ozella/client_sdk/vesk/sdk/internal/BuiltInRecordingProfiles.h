// The recording profiles the SDK carries built in, by name, as the JSON form
// of the first-generation RecordingProfile message. A recording or streaming
// configuration that names one of them gets its text as the custom profile.
//
//   auto found = kBuiltInRecordingProfiles.find(config.profile_name);   // exact name
//   if (found != kBuiltInRecordingProfiles.end()) config.custom_profile = found->second;
#pragma once

#include <string>
#include <unordered_map>

namespace vesk::sdk::internal {

// One copy per including source file, built before main and never changed.
const std::unordered_map<std::string, std::string> kBuiltInRecordingProfiles = {
    {"profile32", R"vesk_profile({
    "name": "profile32",
    "description": "Profile for the all-day data collection 3",
    "imu1": {
      "enabled": true,
      "dataRateHz": 1000
    },
    "imu2": {
      "enabled": true,
      "dataRateHz": 800
    },
    "magnetometer": {
      "enabled": true,
      "dataRateHz": 10
    },
    "barometer": {
      "enabled": true,
      "dataRateHz": 50
    },
    "audio": {
      "enabled": false,
      "numChannels": 7,
      "sampleRateHz": "48000",
      "periodSize": 2048
    },
    "gps": {
      "enabled": true,
      "dataRateHz": 1
    },
    "ble": {
      "enabled": false,
      "scanDurationMs": 0
    },
    "wifi": {
      "enabled": false,
      "scanDurationMs": 0,
      "wifiScanModeActive": false,
      "wifiMinDwellTimeMs": 0,
      "wifiMaxDwellTimeMs": 0
    },
    "slamCameras": {
      "enabled": true,
      "width": 640,
      "height": 480,
      "fps": 20,
      "autoExposureEnabled": true,
      "irLedEnabled": false,
      "imageFormat": "JPEG",
      "jpegEncoderType": "HARDWARE",
      "jpegQuality": 90,
      "videoEncoderQp": 0,
      "videoCodecType": "H264",
      "targetIntensity": 0
    },
    "etCamera": {
      "enabled": false,
      "width": 0,
      "height": 0,
      "fps": 0,
      "autoExposureEnabled": false,
      "exposureMinUs": "0",
      "exposureMaxUs": "0",
      "gainMin": 0,
      "gainMax": 0,
      "exposureUs": "0",
      "gain": 0,
      "irLedEnabled": false,
      "imageFormat": "RAW",
      "jpegEncoderType": "SOFTWARE",
      "jpegQuality": 0,
      "videoEncoderQp": 0,
      "videoCodecType": "H264",
      "targetIntensity": 0
    },
    "rgbCamera": {
      "enabled": true,
      "width": 1408,
      "height": 1408,
      "fps": 10,
      "autoExposureEnabled": true,
      "irLedEnabled": false,
      "imageFormat": "JPEG",
      "jpegEncoderType": "HARDWARE",
      "jpegQuality": 100,
      "videoEncoderQp": 0,
      "videoCodecType": "H264",
      "targetIntensity": 0
    },
    "attention": {
      "enabled": false
    },
    "displayName": "profile32"
})vesk_profile"},
};

} // namespace vesk::sdk::internal
