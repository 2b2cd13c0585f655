// The built-in recording profile read back by two JSON readers that share
// nothing with the table: the protobuf JSON parser into the first-generation
// message, and Python's json module for the text's layout.
#include <projects/ozella/client_sdk/vesk/sdk/internal/BuiltInRecordingProfiles.h>

#include <testing/sdk/Command.h>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <vesk.pb.h>

#include <filesystem>
#include <fstream>

namespace vesk::sdk::internal {
namespace {

TEST(BuiltInRecordingProfiles, OnlyTheExactNameHits) {
  EXPECT_EQ(kBuiltInRecordingProfiles.size(), 1u);
  for (const char* miss : {"Profile32", "profile32 ", " profile32", "profile3", ""}) {
    EXPECT_EQ(kBuiltInRecordingProfiles.count(miss), 0u) << "'" << miss << "'";
  }
  EXPECT_EQ(kBuiltInRecordingProfiles.count("profile32"), 1u);
}

TEST(BuiltInRecordingProfiles, ParsesIntoACompleteFirstGenerationProfile) {
  vesk_proto::RecordingProfile profile;
  auto status = google::protobuf::util::JsonStringToMessage(kBuiltInRecordingProfiles.at("profile32"), &profile);
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_TRUE(profile.IsInitialized()) << profile.InitializationErrorString();
  EXPECT_EQ(profile.imu_1().data_rate_hz(), 1000);
  EXPECT_EQ(profile.audio().sample_rate_hz(), 48000);
  EXPECT_EQ(profile.rgb_camera().width(), 1408);
  EXPECT_EQ(profile.slam_cameras().image_format(), vesk_proto::JPEG);
  EXPECT_EQ(profile.et_camera().jpeg_encoder_type(), vesk_proto::SOFTWARE);
  EXPECT_FALSE(profile.rgb_camera().has_exposure_us());
  EXPECT_FALSE(profile.slam_cameras().has_decimation_factor());
  EXPECT_EQ(profile.display_name(), "profile32");
}

TEST(BuiltInRecordingProfiles, TextLayout) {
  const std::string& text = kBuiltInRecordingProfiles.at("profile32");
  EXPECT_EQ(text.size(), 2066u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 92);
  EXPECT_EQ(text.rfind("{\n    \"name\": \"profile32\",\n", 0), 0u);
  const std::string end = "\n    \"displayName\": \"profile32\"\n}";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  std::string file = std::filesystem::temp_directory_path() / ("profile32_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary) << text;
  // Key order as written, and 41 characters of description.
  auto keys = vesk::testing::runCommand(
      std::string(VESK_TEST_PYTHON) + " -c \"import json; d = json.load(open('" + file +
      "')); print(','.join(d), len(d['description']), ','.join(d['etCamera']))\"");
  std::filesystem::remove(file);
  EXPECT_EQ(keys.output,
            "name,description,imu1,imu2,magnetometer,barometer,audio,gps,ble,wifi,slamCameras,etCamera,rgbCamera,"
            "attention,displayName 41 enabled,width,height,fps,autoExposureEnabled,exposureMinUs,exposureMaxUs,"
            "gainMin,gainMax,exposureUs,gain,irLedEnabled,imageFormat,jpegEncoderType,jpegQuality,videoEncoderQp,"
            "videoCodecType,targetIntensity\n");
}

} // namespace
} // namespace vesk::sdk::internal
