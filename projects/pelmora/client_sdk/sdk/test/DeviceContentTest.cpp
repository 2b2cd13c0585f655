// The device object's content operations against the simulated glasses:
// audio, update and plug-in requests checked field by field by Python's
// protobuf; recordings listed, described, deleted and downloaded; thumbnails
// written to files; data-flow profiles listed, set, added, removed and printed.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Factory.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/LogCapture.h>
#include <testing/sdk/RecordingWrapperStub.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

namespace pelmora::sdk {
namespace {

namespace fs = std::filesystem;
using vesk::sdk::ErrorCode;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::SimulatedGlasses;
using dovu::logging::testing::LogCapture;


std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vesk::testing::RecordingWrapperStub;


class DeviceContentTest : public vesk::testing::SimulatedGlassesSuite {
 protected:

  void SetUp() override {
    serial_ = std::string("SIMC") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    serial_ = serial_.substr(0, 24);
    ASSERT_TRUE(TlsClientCertHelper::generateClientCert(serial_));
    SimulatedGlasses::Options options;
    options.serial = serial_;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    options.clientCas = {TlsClientCertHelper::getClientCertPath(serial_).string() + TlsClientCertHelper::kClientCert};
    sim_ = std::make_unique<SimulatedGlasses>(options);
    client_ = IDeviceClient::create();
    auto device = client_->connect({sim_->address(), serial_, false});
    ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
    device_ = *device;
    out_ = fs::path(vesk::testing::tempHomeDirectory()) / ("out_" + serial_);
    fs::remove_all(out_);
  }

  // A second device object on the same connection, with a recording client.
  std::shared_ptr<IDevice> withWrapper(std::shared_ptr<RecordingWrapperStub> wrapper) {
    auto* impl = static_cast<internal::DeviceClientImpl*>(client_.get());
    return vesk::sdk::internal::Factory::make_shared<internal::DeviceImpl>(serial_, impl->controller(),
                                                                          std::move(wrapper));
  }

  std::vector<vesk::testing::LoggedRequest> requestsOf(const std::string& method) const {
    std::vector<vesk::testing::LoggedRequest> out;
    for (auto& r : sim_->requests()) {
      if (r.method == method) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  std::string serial_;
  std::unique_ptr<SimulatedGlasses> sim_;
  std::shared_ptr<IDeviceClient> client_;
  std::shared_ptr<IDevice> device_;
  fs::path out_;
};

TEST_F(DeviceContentTest, AudioUpdateAndPluginCallsReachTheGlassesWithTheirFields) {
  AudioSpatializerConfig reverbOnly;
  reverbOnly.reverb_config = std::array<float, 4>{0.5f, 0.25f, -1.0f, 2.0f};
  AudioSpatializerConfig reverbOff;
  reverbOff.late_reverb_enable = false;
  AudioSpatializerConfig full;
  full.spatializer_mode = AudioSpatializerMode::SPAT_SEPARATE_SOURCES;
  full.early_reflect_gain = 0.5f;
  full.source_config = std::vector<float>{};
  full.source_range = std::array<float, 7>{1, 2, 3, 4, 5, 6, 7};

  struct Case {
    std::function<IDevice::Result<void>(IDevice&)> call;
    std::string method;
    std::string message; // empty: no body expected
    std::vector<std::string> fields;
    std::string expected;
  };
  std::vector<Case> cases = {
      {[](IDevice& d) { return d.renderTts(""); }, "RENDER_TTS", "RenderTtsRequest", {"text", "locale", "voiceId"},
       "text=\nlocale=<absent>\nvoiceId=<absent>\n"},
      {[](IDevice& d) { return d.stopTts(); }, "STOP_TTS", "", {}, ""},
      {[](IDevice& d) { return d.playAudioFile("chime.wav", false); }, "PLAY_AUDIO_FILE", "PlayAudioFileRequest",
       {"file", "loop"}, "file=chime.wav\nloop=False\n"},
      {[](IDevice& d) { return d.stopAudioFile(); }, "STOP_AUDIO_FILE", "", {}, ""},
      {[&](IDevice& d) { return d.setSpatializerConfig(reverbOnly); }, "AUDIO_SPATIALIZER_CONFIG",
       "AudioSpatializerConfigRequest",
       {"spatializerMode", "imuMode", "headCoordinates", "earlyReflectGain", "lateReverbEnable", "reverbConfig"},
       "spatializerMode=<absent>\nimuMode=<absent>\nheadCoordinates=[]\nearlyReflectGain=<absent>\n"
       "lateReverbEnable=<absent>\nreverbConfig=[0.5, 0.25, -1.0, 2.0]\n"},
      {[&](IDevice& d) { return d.setSpatializerConfig(reverbOff); }, "AUDIO_SPATIALIZER_CONFIG",
       "AudioSpatializerConfigRequest", {"lateReverbEnable", "reverbConfig"},
       "lateReverbEnable=False\nreverbConfig=[]\n"},
      {[&](IDevice& d) { return d.setSpatializerConfig(full); }, "AUDIO_SPATIALIZER_CONFIG",
       "AudioSpatializerConfigRequest", {"spatializerMode", "earlyReflectGain", "sourceConfig", "sourceRange"},
       "spatializerMode=2\nearlyReflectGain=0.5\nsourceConfig=[]\nsourceRange=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]\n"},
      {[](IDevice& d) { return d.setOtaEnabled(false); }, "OTA_SET_ENABLED", "OtaEnabledRequest", {"enable"},
       "enable=False\n"},
      {[](IDevice& d) { return d.activatePlugin("heartbeat", ""); }, "ACTIVATE_PLUGIN_REQUEST",
       "ActivatePluginRequest", {"plugin_name", "configuration_json"},
       "plugin_name=heartbeat\nconfiguration_json=<absent>\n"},
      {[](IDevice& d) { return d.activatePlugin("heartbeat", "{\"hz\": 2}"); }, "ACTIVATE_PLUGIN_REQUEST",
       "ActivatePluginRequest", {"plugin_name", "configuration_json"},
       "plugin_name=heartbeat\nconfiguration_json={\"hz\": 2}\n"},
      {[](IDevice& d) { return d.deactivatePlugin("heartbeat"); }, "DEACTIVATE_PLUGIN_REQUEST",
       "DeactivatePluginRequest", {"plugin_name"}, "plugin_name=heartbeat\n"},
  };
  for (const auto& c : cases) {
    auto before = sim_->requests().size();
    auto result = c.call(*device_);
    ASSERT_TRUE(result) << c.method << ": " << vesk::sdk::toString(result.error());
    auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.method;
    EXPECT_EQ(requests.back().method, c.method);
    if (c.message.empty()) {
      EXPECT_TRUE(requests.back().body.empty()) << c.method;
    } else {
      EXPECT_EQ(SimulatedGlasses::decode(c.message, requests.back().body, c.fields), c.expected) << c.method;
    }
  }
}

TEST_F(DeviceContentTest, RefusalsBeforeSendingAndTheOtaFlag) {
  auto before = sim_->requests().size();
  for (auto& call : std::vector<std::function<IDevice::Result<void>()>>{
           [&] { return device_->activatePlugin("", "{}"); }, [&] { return device_->deactivatePlugin(""); }}) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::BadArgument);
    EXPECT_EQ(r.error().message, "pluginName cannot be empty");
  }
  LogCapture log;
  EXPECT_TRUE(device_->setSpatializerConfig(AudioSpatializerConfig{}));
  EXPECT_TRUE(log.contains("requestSetSpatializerConfig, no config specified"));
  EXPECT_EQ(sim_->requests().size(), before);

  EXPECT_EQ(device_->getOtaEnabled().value(), true);
  ASSERT_TRUE(device_->setOtaEnabled(false));
  EXPECT_EQ(device_->getOtaEnabled().value(), false);
  sim_->set("ota_enabled", "null");
  EXPECT_EQ(device_->getOtaEnabled().value(), false);
  sim_->fault("RENDER_TTS", "fail-details:19::busy speaking", 3);
  auto refused = device_->renderTts("hello");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::OperationNotAllowed);
}

TEST_F(DeviceContentTest, RecordingsAreListedDescribedAndDeleted) {
  EXPECT_TRUE(device_->listRecordings().value().empty());
  auto missing = device_->requestRecordingInfo("rec-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::RecordingNotFound);
  EXPECT_EQ(missing.error().message, "Recording not found");

  sim_->set("recordings",
            R"([{"name": "rec-a", "size": 18446744073709551615, "metadata": "{\"k\":1}"}, {"name": "rec-b"}])");
  auto list = device_->listRecordings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "rec-a");
  EXPECT_EQ((*list)[0].size, 18446744073709551615ull);
  EXPECT_EQ((*list)[0].metadata, "{\"k\":1}");
  EXPECT_EQ((*list)[1].size, 0u);
  EXPECT_EQ((*list)[1].metadata, "");

  LogCapture log;
  EXPECT_TRUE(device_->requestRecordingInfo("rec-a"));
  EXPECT_TRUE(log.contains("Recording rec-a\n  size (bytes): 18446744073709551615\n  metadata: {\"k\":1}"));
  EXPECT_EQ(device_->requestRecordingInfo("REC-A").error().code, ErrorCode::RecordingNotFound);

  ASSERT_TRUE(device_->requestDeleteRecording("rec-a"));
  EXPECT_TRUE(log.contains("Deleted recording rec-a successfully"));
  EXPECT_EQ(device_->listRecordings().value().size(), 1u);
  auto again = device_->requestDeleteRecording("rec-a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::RecordingNotFound);
  EXPECT_TRUE(log.contains("Failed to delete recording rec-a: "));
  auto body = requestsOf("DELETE_RECORDING").back().body;
  EXPECT_EQ(SimulatedGlasses::decode("DeleteRecordingRequest", body, {"name"}), "name=rec-a\n");
}

TEST_F(DeviceContentTest, DownloadsGoThroughTheRecordingClientOnlyWhenThereIsOne) {
  // The connection made here has no recording-manager client.
  for (auto& call : std::vector<std::function<IDevice::Result<void>()>>{
           [&] { return device_->requestDownloadRecording("r", ""); },
           [&] { return device_->requestDownloadAllRecordings(""); },
           [&] { return device_->requestDeleteAllRecordings(); }}) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::UnknownError);
    EXPECT_EQ(r.error().message,
              "Recording manager unavailable on this connection (download/delete-all require USB or Wi-Fi, not BLE).");
  }
  LogCapture log;
  device_->setFileConflictAction(FileConflictAction::REPLACE);
  EXPECT_TRUE(log.contains("Recording manager is not initialized, cannot set file conflict action."));

  auto stub = std::make_shared<RecordingWrapperStub>();
  auto device = withWrapper(stub);
  ASSERT_TRUE(device->requestDownloadRecording("r1", ""));
  ASSERT_TRUE(device->requestDownloadRecording("r2", (out_ / "nowhere").string()));
  EXPECT_TRUE(log.contains("Folder path " + (out_ / "nowhere").string() + " does not exist."));
  ASSERT_TRUE(device->requestDownloadAllRecordings(""));
  ASSERT_TRUE(device->requestDeleteAllRecordings());
  EXPECT_EQ(stub->calls, (std::vector<std::string>{"download r1 r1.zrf", "download r2 " + (out_ / "nowhere").string(),
                                                   "download-all .", "delete-all"}));
  stub->succeed = false;
  EXPECT_EQ(device->requestDownloadRecording("r1", "").error().message, "Failed to download recording");
  EXPECT_EQ(device->requestDownloadAllRecordings("").error().message, "Failed to download all recording");
  EXPECT_EQ(device->requestDeleteAllRecordings().error().message, "Failed to delete all recordings");

  struct Case {
    int action;
    int stored;
  };
  for (auto c : std::vector<Case>{{1, 1}, {2, 2}, {3, 3}, {0, 0}, {4, 0}, {-1, 0}}) {
    stub->fileConflictAction = 2;
    device->setFileConflictAction(static_cast<FileConflictAction>(c.action));
    EXPECT_EQ(stub->fileConflictAction, c.stored) << c.action;
  }
}

TEST_F(DeviceContentTest, ThumbnailsAreWrittenUnderSafeNamesAndSingleFailuresAreSkipped) {
  sim_->set("thumbnails", R"({"rec-1": ["t0", "t1", "t2"], "../up": ["t0"], "rec-2": ["u0"]})");
  sim_->set("thumbnail_images", R"({"t0": "ffd8ff00", "t2": "ffd8ff02", "u0": ""})");

  LogCapture log;
  ASSERT_TRUE(device_->requestDownloadAllThumbnails("rec-1", out_.string()));
  EXPECT_EQ(readFile(out_ / "rec-1_thumbnail_0.jpeg"), std::string("\xff\xd8\xff\x00", 4));
  EXPECT_FALSE(fs::exists(out_ / "rec-1_thumbnail_1.jpeg"));
  EXPECT_EQ(readFile(out_ / "rec-1_thumbnail_2.jpeg"), std::string("\xff\xd8\xff\x02", 4));
  EXPECT_TRUE(log.contains("Found 3 thumbnails for recording: rec-1"));
  EXPECT_TRUE(log.contains("Failed to download thumbnail t1: "));
  EXPECT_TRUE(log.contains("Downloaded 2 of 3 thumbnails to: " + out_.string()));

  // One thumbnail: a path names the file (its missing folder is made), a
  // trailing separator names the folder.
  ASSERT_TRUE(device_->requestDownloadThumbnail("rec-1", (out_ / "sub" / "cover.img").string()));
  EXPECT_EQ(readFile(out_ / "sub" / "cover.img"), std::string("\xff\xd8\xff\x00", 4));
  ASSERT_TRUE(device_->requestDownloadThumbnail("rec-1", (out_ / "dir").string() + "/"));
  EXPECT_TRUE(fs::exists(out_ / "dir" / "rec-1_thumbnail_0.jpeg"));
  EXPECT_EQ(fs::directory_iterator(out_ / "dir")->path().filename(), "rec-1_thumbnail_0.jpeg");

  // A uuid that would leave the folder stays inside it.
  ASSERT_TRUE(device_->requestDownloadAllThumbnails("../up", out_.string()));
  EXPECT_TRUE(fs::exists(out_ / ".._up_thumbnail_0.jpeg"));
  EXPECT_FALSE(fs::exists(out_.parent_path() / "up_thumbnail_0.jpeg"));

  // An empty image is skipped and the call still succeeds.
  ASSERT_TRUE(device_->requestDownloadAllThumbnails("rec-2", out_.string()));
  EXPECT_TRUE(log.contains("Thumbnail u0 image data is empty"));

  struct Failure {
    std::string uuid;
    ErrorCode code;
    std::string message;
  };
  for (const auto& f : std::vector<Failure>{{"", ErrorCode::BadArgument, "UUID cannot be empty"},
                                            {"rec-9", ErrorCode::InternalError, "No thumbnails found for recording"}}) {
    auto r = device_->requestDownloadAllThumbnails(f.uuid, out_.string());
    ASSERT_FALSE(r) << f.uuid;
    EXPECT_EQ(r.error().code, f.code);
    EXPECT_EQ(r.error().message, f.message);
  }
}

TEST_F(DeviceContentTest, ThumbnailNamesFromMetadataNeverLeaveTheOutputFolder) {
  sim_->set("thumbnails", R"({"rec-1": ["t0"]})");
  sim_->set("thumbnail_images", R"({"t0": "01"})");
  auto stub = std::make_shared<RecordingWrapperStub>();
  auto device = withWrapper(stub);
  struct Case {
    std::string metadata;
    std::string file;
  };
  for (const auto& c : std::vector<Case>{{R"({"base": "Trip"})", "Trip_thumbnail_0.jpeg"},
                                         {R"({"base": "../../escape"})", "rec-1_thumbnail_0.jpeg"},
                                         {R"({"base": ".."})", "rec-1_thumbnail_0.jpeg"},
                                         {R"({"other": 1})", "rec-1_thumbnail_0.jpeg"},
                                         {"not json", "rec-1_thumbnail_0.jpeg"},
                                         {"", "rec-1_thumbnail_0.jpeg"}}) {
    fs::remove_all(out_);
    stub->list = {{"rec-1", 10, c.metadata}};
    ASSERT_TRUE(device->requestDownloadAllThumbnails("rec-1", out_.string())) << c.metadata;
    EXPECT_FALSE(fs::exists(out_ / ".." / ".." / "escape_thumbnail_0.jpeg"));
    EXPECT_TRUE(fs::exists(out_ / c.file)) << c.metadata;
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1) << c.metadata;
  }
}

TEST_F(DeviceContentTest, ProfilesAreListedSetAddedRemovedAndPrinted) {
  // One line: the glasses read their controls line by line.
  sim_->set("data_flow_profiles",
            R"({"native": {"hash": "n1", "profiles": [{"name": "profile9", "description": "built in", )"
            R"("type": "RECORDING"}]}, "cloud": {"hash": "c1", "profiles": [{"name": "cloudy", "public": true}]}, )"
            R"("user": {"hash": "u1", "profiles": [{"name": "mine", "type": "STREAMING"}]}})");
  auto lists = device_->deviceProfiles();
  ASSERT_TRUE(lists) << vesk::sdk::toString(lists.error());
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ(lists->at("native").hash, "n1");
  EXPECT_EQ(lists->at("native").profiles.at(0).type, ProfileType::RECORDING);
  EXPECT_EQ(lists->at("user").profiles.at(0).type, ProfileType::STREAMING);
  auto external = device_->deviceExternalProfiles();
  ASSERT_TRUE(external);
  ASSERT_EQ(external->size(), 1u);
  EXPECT_EQ(external->at("cloud").profiles.at(0).name, "cloudy");

  // Printed, then added back under a new name from the printed text.
  auto printed = device_->getDataFlowProfile("profile9");
  ASSERT_TRUE(printed) << vesk::sdk::toString(printed.error());
  auto doc = nlohmann::json::parse(*printed);
  EXPECT_EQ(doc.at("description"), "built in");
  doc["name"] = "copy";
  doc["__type"] = "ignored";
  fs::create_directories(out_);
  std::ofstream(out_ / "one.json") << doc.dump();
  ASSERT_TRUE(device_->addDataFlowProfile((out_ / "one.json").string()));
  auto user = device_->deviceProfiles().value().at("user");
  EXPECT_EQ(user.hash, "u1");
  ASSERT_EQ(user.profiles.size(), 2u);
  EXPECT_EQ(user.profiles[1].name, "copy");

  auto duplicate = device_->addDataFlowProfile((out_ / "one.json").string());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, ErrorCode::OperationNotAllowed);
  EXPECT_EQ(duplicate.error().message, "Profile 'copy' already exists on device");

  ASSERT_TRUE(device_->removeDataFlowProfile("mine"));
  user = device_->deviceProfiles().value().at("user");
  ASSERT_EQ(user.profiles.size(), 1u);
  EXPECT_EQ(user.hash, "u1");
  auto sets = requestsOf("SET_DATA_FLOW_PROFILES");
  ASSERT_EQ(sets.size(), 2u);

  struct Failure {
    std::function<IDevice::Result<void>()> call;
    std::string message;
  };
  std::ofstream(out_ / "bad.json") << "{\"profiles\": [{\"name\": \"x\", \"bogus\": 1}]}";
  for (const auto& f : std::vector<Failure>{
           {[&] { return device_->removeDataFlowProfile("mine"); }, "Profile 'mine' not found in user profiles"},
           {[&] { return device_->addDataFlowProfile((out_ / "none.json").string()); },
            "Profile JSON file does not exist: " + (out_ / "none.json").string()},
           {[&] { return device_->setDataFlowProfiles((out_ / "bad.json").string()); },
            "Failed to parse user profile JSON ("}}) {
    auto r = f.call();
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().code, ErrorCode::OperationNotAllowed);
    EXPECT_EQ(r.error().message.rfind(f.message, 0), 0u) << r.error().message;
  }
  EXPECT_EQ(requestsOf("SET_DATA_FLOW_PROFILES").size(), 2u);
  EXPECT_EQ(device_->getDataFlowProfile("ghost").error().message,
            "Profile 'ghost' not found in user/cloud/native profiles");

  std::ofstream(out_ / "list.json") << R"({"hash": "from-file", "profiles": [{"name": "a"}, {"name": "b"}]})";
  ASSERT_TRUE(device_->setDataFlowProfiles((out_ / "list.json").string()));
  user = device_->deviceProfiles().value().at("user");
  EXPECT_EQ(user.hash, "from-file");
  ASSERT_EQ(user.profiles.size(), 2u);
  EXPECT_EQ(user.profiles[1].name, "b");
}

} // namespace
} // namespace pelmora::sdk
