// Byte-exact wire forms of the control protocol and the recording profiles:
// what the C++ classes write, what they keep when they read foreign numbers,
// and that python3-protobuf, built from the same .proto files, reads and
// writes the same bytes.
#include <projects/pelmora/proto/Envelope.h>
#include <projects/pelmora/proto/Schema.h>
#include <projects/pelmora/proto/test/PythonPeer.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Deprecated fields and values are still part of the wire form under test.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace pp = pelmora_proto;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using pelmora::proto::testing::fromHex;
using pelmora::proto::testing::toHex;

template <typename T>
std::unique_ptr<Message> make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

struct EncodeCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
  const char* otherForm = "";  // another encoding (packed) that reads the same
};

const std::vector<EncodeCase>& encodeCases() {
  static const std::vector<EncodeCase> cases = {
      {"request envelope of HMD_STATUS, seq 5",
       [] { return std::make_unique<pp::Request>(pelmora::proto::makeRequest(pp::HMD_STATUS, 5, {})); },
       "08 01 10 c1 3e 18 05"},
      {"failure reply carrying ErrorDetails code 807",
       [] {
         return make<pp::Response>([](auto& r) {
           pp::ErrorDetails details;
           details.set_code(pp::FW_UPDATE_IN_PROGRESS);
           r.set_seq(5);
           r.set_code(pp::FAIL);
           r.set_body(details.SerializeAsString());
         });
       },
       "08 05 10 01 1a 03 08 a7 06"},
      {"StopSessionRequest from the SDK",
       [] { return make<pp::StopSessionRequest>([](auto& m) { m.set_source(pp::SDK); }); }, "08 02"},
      {"StartSessionRequest with only an AI session",
       [] { return make<pp::StartSessionRequest>([](auto& m) { m.mutable_ai_session(); }); }, "6a 00"},
      {"WifiConnectRequest, open network ab, every flag false",
       [] {
         return make<pp::WifiConnectRequest>([](auto& m) {
           m.set_ssid("ab");
           m.set_password("");
           m.set_auth(pp::NONE);
           m.set_hidden(false);
           m.set_disable_other_network(false);
           m.set_skip_internet_check(false);
         });
       },
       "0a 02 61 62 12 00 18 01 20 00 30 00 38 00"},
      {"WifiForgetRequest naming ab",
       [] { return make<pp::WifiForgetRequest>([](auto& m) { m.mutable_network()->set_ssid("ab"); }); },
       "0a 04 0a 02 61 62"},
      {"WifiKeepConnectedRequest off",
       [] { return make<pp::WifiKeepConnectedRequest>([](auto& m) { m.set_keep_connected(false); }); },
       "08 00"},
      {"HmdStatusResponse captive portal (two-byte key of field 320)",
       [] { return make<pp::HmdStatusResponse>([](auto& m) { m.set_wifi_captive_portal(true); }); },
       "80 14 01"},
      {"HmdStatusResponse skin temperature 36.5",
       [] { return make<pp::HmdStatusResponse>([](auto& m) { m.set_skin_temp_celsius(36.5f); }); },
       "bd 05 00 00 12 42"},
      {"HmdStatusResponse device options written unpacked",
       [] {
         return make<pp::HmdStatusResponse>([](auto& m) {
           m.add_device_options(pp::VESK_AI);
           m.add_device_options(pp::DATA_RUNTIME_ENABLE_DEVICE_CONTROL);
         });
       },
       "98 13 00 98 13 0b", "9a 13 02 00 0b"},
      {"ListRecordingRequest upload states unpacked",
       [] {
         return make<pp::ListRecordingRequest>([](auto& m) {
           m.add_upload_status_list(pp::UPLOADING);
           m.add_upload_status_list(pp::ENQUEUED);
         });
       },
       "08 01 08 06", "0a 02 01 06"},
      {"DeleteRecordingRequest with an empty name",
       [] { return make<pp::DeleteRecordingRequest>([](auto& m) { m.set_name(""); }); }, "0a 00"},
      {"SetTimeOffsetRequest -1 ms (ten-byte varint)",
       [] {
         return make<pp::SetTimeOffsetRequest>([](auto& m) {
           m.set_offset_ms(-1);
           m.set_delay_ms(0);
         });
       },
       "08 ff ff ff ff ff ff ff ff ff 01 10 00"},
      {"DeleteRecordingsRequest keeps order and the empty name",
       [] {
         return make<pp::DeleteRecordingsRequest>([](auto& m) {
           m.add_names("a");
           m.add_names("");
         });
       },
       "0a 01 61 0a 00"},
      {"DdsRpcEnabledSetRequest over USB NCM",
       [] {
         return make<pp::DdsRpcEnabledSetRequest>([](auto& m) {
           m.set_enabled(true);
           m.set_streaming_interface(pp::USB_NCM);
         });
       },
       "08 01 10 02"},
      {"GetThumbnailImageResponse with an empty image",
       [] {
         return make<pp::GetThumbnailImageResponse>([](auto& m) {
           m.set_name("t");
           m.set_image("");
         });
       },
       "0a 01 74 12 00"},
      {"hotspot on, 5 GHz, 80 MHz",
       [] {
         return make<pp::WifiHotspotEnabledSetRequest>([](auto& m) {
           m.set_enabled(true);
           m.set_band(pp::BAND_5GHZ);
           m.set_country_code("");
           m.set_bandwidth(pp::BW_80MHZ);
         });
       },
       "08 01 10 01 1a 00 20 02"},
      {"trusted certificate hashes in order",
       [] {
         return make<pp::ListTrustedTlsClientCertsResponse>([](auto& m) {
           m.add_hashes("b");
           m.add_hashes("a");
         });
       },
       "0a 01 62 0a 01 61"},
      {"SubGhzConfig with all six fields",
       [] {
         return make<pp::SubGhzConfig>([](auto& m) {
           m.set_mode(pp::BROADCASTER);
           m.set_channel_number(10);
           m.set_broadcaster_id(1);
           m.set_rate_hz(10.0f);
           m.set_cross_device_camera_sync(pelmora::proto::kOptionalBoolTrue);
           m.set_cross_device_camera_sync_offset_us(0);
         });
       },
       "08 00 10 0a 18 01 25 00 00 20 41 28 01 30 00"},
      {"GetSubGhzStateResponse RSSI -60",
       [] { return make<pp::GetSubGhzStateResponse>([](auto& m) { m.set_receiver_rssi_dbm(-60); }); },
       "28 c4 ff ff ff ff ff ff ff ff 01"},
      {"RenderTtsRequest hi",
       [] { return make<pp::RenderTtsRequest>([](auto& m) { m.set_text("hi"); }); }, "0a 02 68 69"},
      {"data-runtime subscription ids unpacked",
       [] {
         return make<pp::DataRuntimeSubscriptionRequest>([](auto& m) {
           m.add_message_ids(1);
           m.add_message_ids(300);
         });
       },
       "08 01 08 ac 02", "0a 03 01 ac 02"},
      {"HTTP batch trigger ids unpacked",
       [] {
         return make<pp::HttpStreamingConfig>([](auto& m) {
           m.add_batch_trigger_message_ids(1);
           m.add_batch_trigger_message_ids(2);
           m.add_batch_trigger_message_ids(3);
         });
       },
       "40 01 40 02 40 03", "42 03 01 02 03"},
      {"spatializer head coordinates as separate floats",
       [] {
         return make<pp::AudioSpatializerConfigRequest>([](auto& m) {
           m.add_headcoordinates(1.0f);
           m.add_headcoordinates(2.0f);
           m.add_headcoordinates(3.0f);
         });
       },
       "1d 00 00 80 3f 1d 00 00 00 40 1d 00 00 40 40",
       "1a 0c 00 00 80 3f 00 00 00 40 00 00 40 40"},
      {"spatializer mode set to its default is written",
       [] {
         return make<pp::AudioSpatializerConfigRequest>(
             [](auto& m) { m.set_spatializermode(pp::SPAT_PASSTHROUGH); });
       },
       "08 00"},
      {"action button: short press repeats a recording",
       [] {
         return make<pp::SetActionButtonConfigurationRequest>(
             [](auto& m) { m.mutable_short_press()->mutable_action_repeat_recording(); });
       },
       "0a 02 22 00"},
      {"PingRequest asking for 0 bytes",
       [] { return make<pp::PingRequest>([](auto& m) { m.set_response_size(0); }); }, "08 00"},
      {"capabilities: 6 GHz Wi-Fi (field 16)",
       [] { return make<pp::DeviceCapabilitiesResponse>([](auto& m) { m.set_supports_wifi_6ghz(1); }); },
       "80 01 01"},
      {"capabilities: proxy characteristic (field 21)",
       [] {
         return make<pp::DeviceCapabilitiesResponse>(
             [](auto& m) { m.set_supports_wifi_proxy_config_characteristic(1); });
       },
       "a8 01 01"},
      {"WifiProxyConfiguration holding an empty failure",
       [] {
         return make<pp::WifiProxyConfiguration>([](auto& m) {
           m.set_request_id(1);
           m.set_epoch(2);
           m.mutable_failure();
         });
       },
       "08 01 10 02 2a 00"},
      {"Wi-Fi Aware proxy on port 443",
       [] {
         return make<pp::NotifyWifiAwareProxyConfigurationRequest>([](auto& m) {
           m.set_service_name("a");
           m.set_proxy_port(443);
         });
       },
       "0a 01 61 18 bb 03"},
      {"capture profile batch period -1",
       [] { return make<pp::SetOrbiScanProfileRequest>([](auto& m) { m.set_batch_period_ms(-1); }); },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"empty user secret",
       [] { return make<pp::TervixSetUserSecretRequest>([](auto& m) { m.set_user_secret_key(""); }); },
       "0a 00"},
      {"OtaEnabledRequest off",
       [] { return make<pp::OtaEnabledRequest>([](auto& m) { m.set_enable(false); }); }, "08 00"},
      {"AudioConfig microphone 0 off (map entry writes key and value)",
       [] {
         return make<pp::AudioConfig>([](auto& m) { (*m.mutable_mic_selection())[0] = false; });
       },
       "1a 04 08 00 10 00"},
      {"external debug pulse on both edges",
       [] {
         return make<pp::ExternalDebugPulseConfig>(
             [](auto& m) { m.set_edge_mode(pp::EXTERNAL_DEBUG_PULSE_EDGE_BOTH); });
       },
       "08 02"},
      {"IntegerRange min -1",
       [] { return make<pp::IntegerRange>([](auto& m) { m.set_min(-1); }); },
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"FloatRange min -0.0 is written",
       [] { return make<pp::FloatRange>([](auto& m) { m.set_min(-0.0f); }); }, "0d 00 00 00 80"},
      {"SensorConfig period 0 is written as the set oneof member",
       [] { return make<pp::SensorConfig>([](auto& m) { m.set_period_ms(0); }); }, "10 00"},
      {"profile with an empty fixation detector and the rgb two-byte key",
       [] {
         return make<pp::RecordingProfile>([](auto& m) {
           m.mutable_fixation_detector();
           m.mutable_rgb_camera()->set_cac_enabled(pelmora::proto::kOptionalBoolFalse);
         });
       },
       "62 03 80 01 02 c2 02 00"},
      {"WifiConfig channels packed",
       [] {
         return make<pp::WifiConfig>([](auto& m) {
           m.add_channels_mhz(2412);
           m.add_channels_mhz(5180);
         });
       },
       "1a 04 ec 12 bc 28", "18 ec 12 1a 02 bc 28"},
  };
  return cases;
}

TEST(WireVectors, EncodeExactlyAndReadBack) {
  for (const auto& c : encodeCases()) {
    SCOPED_TRACE(c.what);
    auto built = c.build();
    EXPECT_EQ(toHex(built->SerializeAsString()), toHex(fromHex(c.hex)));
    for (const char* form : {c.hex, c.otherForm}) {
      if (*form == '\0') {
        continue;
      }
      std::unique_ptr<Message> read(built->New());
      ASSERT_TRUE(read->ParsePartialFromString(fromHex(form))) << form;
      EXPECT_TRUE(MessageDifferencer::Equals(*read, *built)) << form;
      EXPECT_EQ(read->SerializeAsString(), built->SerializeAsString()) << form;
    }
  }
}

// Bytes whose reading the proto2 and proto3 rules decide: what is stored, what
// is kept as unknown, whether the checking parse succeeds, and what is written
// back.
struct DecodeCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> prototype;
  const char* input;
  bool checkedParseSucceeds;
  const char* writtenBack;
  std::function<void(const Message&)> check;
  bool pythonReads = true;
};

template <typename T>
std::function<void(const Message&)> expect(std::function<void(const T&)> f) {
  return [f](const Message& m) { f(static_cast<const T&>(m)); };
}

template <typename T>
std::function<std::unique_ptr<Message>()> type() {
  return [] { return std::make_unique<T>(); };
}

const std::vector<DecodeCase>& decodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"Request without version does not parse", type<pp::Request>(), "10 c1 3e 18 05", false,
       "10 c1 3e 18 05", expect<pp::Request>([](auto& m) { EXPECT_FALSE(m.has_version()); })},
      {"Request method 18011 (a gap) is kept as unknown field 2", type<pp::Request>(),
       "08 01 10 db 8c 01", true, "08 01 10 db 8c 01", expect<pp::Request>([](auto& m) {
         EXPECT_FALSE(m.has_method());
         EXPECT_EQ(m.method(), pp::METHOD_UNKNOWN);
         EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field(0).number(), 2);
       })},
      {"Response code 3 reads SUCCESS and keeps 3", type<pp::Response>(), "10 03", true, "10 03",
       expect<pp::Response>([](auto& m) {
         EXPECT_FALSE(m.has_code());
         EXPECT_EQ(m.code(), pp::SUCCESS);
       })},
      {"ErrorDetails code 8 leaves the required field unset", type<pp::ErrorDetails>(), "08 08",
       false, "08 08", expect<pp::ErrorDetails>([](auto& m) { EXPECT_FALSE(m.has_code()); })},
      {"ErrorDetails code_v2 266 is closed in a proto2 field", type<pp::ErrorDetails>(),
       "08 a7 06 28 8a 02", true, "08 a7 06 28 8a 02",
       expect<pp::ErrorDetails>([](auto& m) { EXPECT_FALSE(m.has_code_v2()); })},
      {"ErrorDetails code_v2 300 is kept unknown", type<pp::ErrorDetails>(), "08 13 28 ac 02",
       true, "08 13 28 ac 02", expect<pp::ErrorDetails>([](auto& m) {
         EXPECT_FALSE(m.has_code_v2());
         EXPECT_EQ(m.code(), pp::OPERATION_NOT_ALLOWED);
       })},
      {"GnssAssistRefreshResponse 266 unset", type<pp::GnssAssistRefreshResponse>(), "10 8a 02",
       true, "10 8a 02",
       expect<pp::GnssAssistRefreshResponse>([](auto& m) { EXPECT_FALSE(m.has_error_code()); })},
      {"GnssAssistRefreshResponse 265 set", type<pp::GnssAssistRefreshResponse>(), "10 89 02",
       true, "10 89 02", expect<pp::GnssAssistRefreshResponse>([](auto& m) {
         EXPECT_EQ(m.error_code(), pp::error::ASR_START_FAILED);
       })},
      {"DeletionInfo error codes 10 and 266 both kept unknown", type<pp::DeletionInfo>(),
       "0a 01 61 10 00 18 0a 20 8a 02", true, "0a 01 61 10 00 18 0a 20 8a 02",
       expect<pp::DeletionInfo>([](auto& m) {
         EXPECT_FALSE(m.has_error_code());
         EXPECT_FALSE(m.has_error_code_v2());
       })},
      {"WifiNetwork auth 3, 9, 2 packed keeps WPA, EAP and 9 unknown", type<pp::WifiNetwork>(),
       "0a 01 61 12 03 03 09 02", true, "0a 01 61 10 03 10 02 10 09",
       expect<pp::WifiNetwork>([](auto& m) {
         ASSERT_EQ(m.auth_size(), 2);
         EXPECT_EQ(m.auth(0), pp::WPA);
         EXPECT_EQ(m.auth(1), pp::EAP);
       })},
      {"HmdStatusResponse device state 1 then 7 keeps NOT_READY", type<pp::HmdStatusResponse>(),
       "88 13 01 88 13 07", true, "88 13 01 88 13 07",
       expect<pp::HmdStatusResponse>([](auto& m) { EXPECT_EQ(m.device_state(), pp::NOT_READY); })},
      {"addon type 2 stays in the nested message", type<pp::HmdStatusResponse>(), "ca 13 02 08 02",
       true, "ca 13 02 08 02", expect<pp::HmdStatusResponse>([](auto& m) {
         EXPECT_FALSE(m.addon_device_status().has_addon_type());
       })},
      {"hotspot status: unknown band written after the known fields",
       type<pp::WifiHotspotStatusResponse>(), "28 07 08 01", true, "08 01 28 07",
       expect<pp::WifiHotspotStatusResponse>([](auto& m) { EXPECT_FALSE(m.has_band()); })},
      {"hotspot request band 3 fails the required check", type<pp::WifiHotspotEnabledSetRequest>(),
       "08 01 10 03 1a 00", false, "08 01 1a 00 10 03", nullptr},
      {"secondary client status 5 is not stored", type<pp::CheckSecondaryClientStatusResponse>(),
       "08 05", false, "08 05", nullptr},
      {"UploadInfo status 11 leaves it uninitialized", type<pp::UploadInfo>(), "0a 01 61 10 0b",
       false, "0a 01 61 10 0b", nullptr},
      {"SubGhzConfig camera sync 7 (OptionalBool closed here)", type<pp::SubGhzConfig>(), "28 07",
       true, "28 07",
       expect<pp::SubGhzConfig>([](auto& m) { EXPECT_FALSE(m.has_cross_device_camera_sync()); })},
      {"StartSessionRequest source 10 is kept unknown", type<pp::StartSessionRequest>(), "48 0a",
       true, "48 0a", expect<pp::StartSessionRequest>([](auto& m) { EXPECT_FALSE(m.has_source()); })},
      {"a session reply whose recording lacks a name fails", type<pp::SessionStateResponse>(),
       "08 01 12 00", false, "08 01 12 00", nullptr},
      {"list of recordings fails when the second lacks a name", type<pp::ListRecordingsResponse>(),
       "0a 03 0a 01 61 0a 02 10 01", false, "0a 03 0a 01 61 0a 02 10 01", nullptr},
      {"toggle-session action without parameters", type<pp::SetActionButtonConfigurationRequest>(),
       "0a 02 12 00", false, "0a 02 12 00", nullptr},
      {"two oneof members: the last one read wins", type<pp::ButtonInputConfiguration>(),
       "0a 00 22 00", true, "22 00", expect<pp::ButtonInputConfiguration>([](auto& m) {
         EXPECT_EQ(m.action_case(), pp::ButtonInputConfiguration::kActionRepeatRecording);
       })},
      {"Wi-Fi Aware field 2 is kept unknown", type<pp::NotifyWifiAwareProxyConfigurationRequest>(),
       "0a 01 61 12 00 18 bb 03", true, "0a 01 61 18 bb 03 12 00", nullptr},
      {"spatializer imuMode 1 is not stored", type<pp::AudioSpatializerConfigRequest>(), "10 01",
       true, "10 01",
       expect<pp::AudioSpatializerConfigRequest>([](auto& m) { EXPECT_FALSE(m.has_imumode()); })},
      {"mixed packed and unpacked stimulus ids keep their order",
       type<pp::GetEtCalibrationStimulusStatusResponse>(), "08 01 0a 02 02 03 08 04", true,
       "08 01 08 02 08 03 08 04", nullptr},
      {"zero-field message keeps what it does not know", type<pp::WipeDataRequest>(),
       "08 01 12 01 78", true, "08 01 12 01 78", nullptr},
      {"proto3 enum is open: compute target 7 stays", type<pp::HtConfig>(), "18 07", true, "18 07",
       expect<pp::HtConfig>([](auto& m) { EXPECT_EQ(static_cast<int>(m.compute_target()), 7); })},
      {"reserved ImuConfig field 2 is written after the known ones", type<pp::ImuConfig>(),
       "10 05 18 01", true, "18 01 10 05", nullptr},
      // The pure-Python reader checks UTF-8 in every string field and
      // rejects these bytes; it is not asked.
      {"strings of a proto2 message are not checked for UTF-8", type<pp::WifiNetwork>(),
       "0a 01 ff", true, "0a 01 ff", nullptr, false},
      {"invalid UTF-8 in a profile name fails the parse", type<pp::RecordingProfile>(), "0a 01 ff",
       false, "", nullptr, false},
      {"invalid UTF-8 in a hands-in-view message fails the parse", type<pp::HandsInViewConfig>(),
       "2a 01 ff", false, "", nullptr, false},
      {"truncated length fails", type<pp::Response>(), "1a 05 01", false, "", nullptr, false},
  };
  return cases;
}

TEST(WireVectors, DecodeKeepsForeignNumbersAndChecksRequiredFields) {
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.what);
    auto m = c.prototype();
    EXPECT_EQ(m->ParseFromString(fromHex(c.input)), c.checkedParseSucceeds);
    if (*c.writtenBack != '\0') {
      EXPECT_EQ(toHex(m->SerializePartialAsString()), toHex(fromHex(c.writtenBack)));
    }
    if (c.check) {
      c.check(*m);
    }
  }
}

TEST(WireVectors, DefaultsOfUnsetFields) {
  pp::HttpStreamingConfig http;
  EXPECT_EQ(http.ca_root(), pp::ZORV_PROD);
  EXPECT_TRUE(http.SerializeAsString().empty());
  pp::WebRtcStreamingConfig webrtc;
  EXPECT_EQ(webrtc.ca_root(), pp::PUBLIC);
  EXPECT_TRUE(webrtc.verify_server_certificates());
  EXPECT_TRUE(webrtc.SerializeAsString().empty());
  webrtc.set_ca_root(pp::TEST);
  webrtc.Clear();
  EXPECT_EQ(webrtc.ca_root(), pp::PUBLIC);

  pp::Recording recording;
  EXPECT_EQ(static_cast<int>(recording.upload_status()), 0);  // CREATED, deprecated

  // Setting one member of a oneof clears the other.
  pp::RecordingConfig config;
  config.set_profile_name("p");
  config.mutable_custom_profile()->set_name("c");
  EXPECT_EQ(config.profile_case(), pp::RecordingConfig::kCustomProfile);
  EXPECT_EQ(toHex(config.SerializePartialAsString()), "12030a0163");
  EXPECT_FALSE(config.IsInitialized());
  config.mutable_metadata();
  EXPECT_TRUE(config.IsInitialized());
}

TEST(WireVectors, PythonReadsAndWritesTheSameBytes) {
  if (pelmora::proto::testing::pythonExecutable().empty()) {
    GTEST_SKIP() << "python3 is not available";
  }
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::unique_ptr<Message>> ours;
  std::vector<std::string> expectedHex;
  std::vector<std::string> labels;
  for (const auto& c : encodeCases()) {
    auto built = c.build();
    cases.push_back({{"kind", "wire"}, {"type", built->GetDescriptor()->full_name()},
                     {"hex", toHex(built->SerializeAsString())}});
    // What the pure-Python reader keeps and writes back.
    pelmora::proto::testing::clearNegativeZeros(*built);
    expectedHex.push_back(toHex(built->SerializeAsString()));
    labels.push_back(c.what);
    ours.push_back(std::move(built));
  }
  for (const auto& c : decodeCases()) {
    if (!c.pythonReads) {
      continue;
    }
    auto m = c.prototype();
    m->ParsePartialFromString(fromHex(c.input));
    cases.push_back(
        {{"kind", "wire"}, {"type", m->GetDescriptor()->full_name()}, {"hex", toHex(fromHex(c.input))}});
    expectedHex.push_back(toHex(m->SerializePartialAsString()));
    labels.push_back(c.what);
    ours.push_back(std::move(m));
  }
  auto results = pelmora::proto::testing::runPythonPeer(cases);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    const auto& r = (*results)[i];
    ASSERT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["hex"].get<std::string>(), expectedHex[i]);
    if (r["json"].is_null() || !ours[i]->IsInitialized()) {
      continue;  // no JSON form: text that is not UTF-8, or required fields missing
    }
    // The runtime's JSON printer works from the wire form and would show the
    // foreign enum numbers kept as unknown fields; compare the known fields.
    std::unique_ptr<Message> known(ours[i]->New());
    known->CopyFrom(*ours[i]);
    known->DiscardUnknownFields();
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*known, &json).ok());
    EXPECT_EQ(nlohmann::json::parse(json), r["json"]);
  }
}

} // namespace
