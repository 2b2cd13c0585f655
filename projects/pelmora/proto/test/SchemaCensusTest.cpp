// Counts what the compiled descriptors hold against the schema's own tally:
// files, messages, enumerations with their values in order, deprecations,
// oneofs, defaults and the validity functions of the enumerations.
#include <projects/pelmora/proto/Schema.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const FileDescriptor* file(const std::string& name) {
  pelmora::proto::schemaFile();
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

struct EnumCount {
  std::string name;
  int values;
};

void expectEnums(const FileDescriptor* f, const std::vector<EnumCount>& expected) {
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(expected.size())) << f->name();
  for (int i = 0; i < f->enum_type_count(); ++i) {
    EXPECT_EQ(f->enum_type(i)->name(), expected[i].name) << "enumeration " << i;
    EXPECT_EQ(f->enum_type(i)->value_count(), expected[i].values) << expected[i].name;
  }
}

struct Marks {
  int deprecatedMessages = 0;
  int deprecatedFields = 0;
  int deprecatedValues = 0;
  int oneofs = 0;
  int zeroFieldMessages = 0;
  int explicitDefaults = 0;
  int packedFields = 0;
  int nestedMessages = 0;
  int nestedEnums = 0;
};

Marks countMarks(const FileDescriptor* f) {
  Marks m;
  auto countEnum = [&](const EnumDescriptor* e) {
    for (int v = 0; v < e->value_count(); ++v) {
      m.deprecatedValues += e->value(v)->options().deprecated() ? 1 : 0;
    }
  };
  for (int i = 0; i < f->enum_type_count(); ++i) {
    countEnum(f->enum_type(i));
  }
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    m.deprecatedMessages += d->options().deprecated() ? 1 : 0;
    m.oneofs += d->real_oneof_decl_count();
    m.zeroFieldMessages += d->field_count() == 0 ? 1 : 0;
    m.nestedMessages += d->nested_type_count();
    m.nestedEnums += d->enum_type_count();
    for (int e = 0; e < d->enum_type_count(); ++e) {
      countEnum(d->enum_type(e));
    }
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* field = d->field(j);
      m.deprecatedFields += field->options().deprecated() ? 1 : 0;
      m.explicitDefaults += field->has_default_value() ? 1 : 0;
      m.packedFields += field->is_packed() ? 1 : 0;
    }
  }
  return m;
}

TEST(SchemaCensus, FileHeaders) {
  const FileDescriptor* main = file("vesk_pelmora.proto");
  const FileDescriptor* profiles = file("vesk_pelmora_recording_profiles.proto");
  const FileDescriptor* errors = file("vesk_pelmora_error_codes_v2.proto");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(profiles, nullptr);
  ASSERT_NE(errors, nullptr);

  EXPECT_EQ(main->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(profiles->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(errors->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(main->package(), "pelmora_proto");
  EXPECT_EQ(profiles->package(), "pelmora_proto");
  EXPECT_EQ(errors->package(), "pelmora_proto.error");

  ASSERT_EQ(main->dependency_count(), 2);
  EXPECT_EQ(main->dependency(0), profiles);
  EXPECT_EQ(main->dependency(1), errors);
  EXPECT_EQ(profiles->dependency_count(), 0);
  EXPECT_EQ(errors->dependency_count(), 0);

  EXPECT_TRUE(main->options().has_optimize_for());
  EXPECT_EQ(main->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  EXPECT_EQ(main->options().java_package(), "com.tervix.companion.common");
  EXPECT_EQ(profiles->options().java_package(), "com.tervix.companion.common");
  EXPECT_EQ(errors->options().java_package(), "com.tervix.companion.common.error");

  for (const FileDescriptor* f : {main, profiles, errors}) {
    EXPECT_EQ(f->service_count(), 0) << f->name();
    EXPECT_EQ(f->extension_count(), 0) << f->name();
  }
}

TEST(SchemaCensus, ControlFileMessagesAndMarks) {
  const FileDescriptor* f = file("vesk_pelmora.proto");
  ASSERT_EQ(f->message_type_count(), 219);
  // Block boundaries of the declaration order.
  const std::vector<std::pair<int, std::string>> anchors = {
      {0, "Request"},           {3, "BlePairingKey"},
      {4, "HelloRequest"},      {8, "WifiNetwork"},
      {24, "WifiKeepConnectedRequest"},
      {25, "TervixLoginRequest"}, {47, "NameSetRequest"},
      {48, "AddonDeviceStatus"}, {57, "ManagedModeResponse"},
      {58, "RecordingMetadata"}, {61, "Recording"},
      {74, "ListRecordingProfilesV2Response"}, {82, "UploadStatusResponse"},
      {83, "StreamingInfo"},    {87, "SessionStateResponse"},
      {88, "AppMetadata"},      {95, "DeletionInfo"},
      {98, "DdsRpcEnabledSetRequest"}, {105, "DefaultRecordingProfileSetRequest"},
      {111, "WifiHotspotEnabledSetRequest"}, {121, "RenameRecordingRequest"},
      {122, "InstallTlsClientCertsRequest"}, {139, "CheckSecondaryClientStatusResponse"},
      {140, "StartEtCalibrationRequest"}, {145, "SetDataFlowProfilesRequest"},
      {149, "StartRecordingPelmoraRequest"}, {150, "StartSpatialAudioNavigationRequest"},
      {151, "DataRuntimeMessage"}, {153, "DeactivatePluginRequest"},
      {154, "RecordingConfig"},  {165, "StartSessionRequest"}, {166, "StopSessionRequest"},
      {167, "DataRuntimeSubscriptionRequest"}, {176, "PlayAudioFileRequest"},
      {177, "AudioSpatializerConfigRequest"}, {183, "ButtonActionToggleSession"},
      {191, "AuthorizeVeskAiRequest"}, {202, "DeviceCertificateInstallerRequest"},
      {203, "NotifyWifiDirectProxyConfigurationRequest"}, {208, "WifiProxyConfiguration"},
      {218, "GetOrbiScanProfileResponse"}};
  for (const auto& [index, name] : anchors) {
    EXPECT_EQ(f->message_type(index)->name(), name) << "message " << index;
  }

  Marks m = countMarks(f);
  EXPECT_EQ(m.deprecatedMessages, 8);
  EXPECT_EQ(m.deprecatedFields, 10);
  EXPECT_EQ(m.deprecatedValues, 23);
  EXPECT_EQ(m.oneofs, 7);
  EXPECT_EQ(m.zeroFieldMessages, 19);
  EXPECT_EQ(m.explicitDefaults, 2);
  EXPECT_EQ(m.packedFields, 0);
  EXPECT_EQ(m.nestedMessages, 0);
  EXPECT_EQ(m.nestedEnums, 1);

  const Descriptor* webrtc = f->FindMessageTypeByName("WebRtcStreamingConfig");
  EXPECT_TRUE(webrtc->FindFieldByName("ca_root")->has_default_value());
  EXPECT_TRUE(webrtc->FindFieldByName("verify_server_certificates")->has_default_value());
  EXPECT_EQ(f->FindMessageTypeByName("HmdStatusResponse")->field_count(), 72);
  EXPECT_EQ(f->FindMessageTypeByName("HmdVersionResponse")->field_count(), 25);
  EXPECT_EQ(f->FindMessageTypeByName("DeviceCapabilitiesResponse")->field_count(), 21);
  EXPECT_EQ(f->FindMessageTypeByName("StartSessionRequest")->field_count(), 17);
}

TEST(SchemaCensus, ControlFileEnumerations) {
  expectEnums(file("vesk_pelmora.proto"),
              {{"Method", 149},
               {"ResponseCode", 3},
               {"ErrorCode", 73},
               {"WifiAuthentication", 5},
               {"ReachabilityStatus", 6},
               {"NuxStatus", 11},
               {"FirmwareUpdateState", 4},
               {"RecordingState", 11},
               {"DeviceMode", 3},
               {"EtCalibrationState", 6},
               {"LedBrightnessLevel", 4},
               {"DeviceState", 3},
               {"DeviceOption", 14},
               {"AddonType", 2},
               {"RecordingType", 4},
               {"TimeSyncMode", 5},
               {"VioSetupMode", 2},
               {"StreamingInterface", 6},
               {"UploadStatus", 11},
               {"GpsFixType", 4},
               {"AttentionChangeType", 10},
               {"SessionState", 16},
               {"AudioMuteState", 3},
               {"DdsRpcState", 2},
               {"WifiBand", 3},
               {"WifiChannelBandwidth", 4},
               {"ConnectionQuality", 4},
               {"SynchronizationStability", 2},
               {"SubGhzMode", 3},
               {"CaRoot", 4},
               {"SessionSource", 10},
               {"RealTimeMode", 2},
               {"PowerAdaptationPolicyType", 3},
               {"AudioSpatializerMode", 3},
               {"ImuMode", 1}});
  const EnumDescriptor* status = pelmora_proto::CheckSecondaryClientStatusResponse_Status_descriptor();
  EXPECT_EQ(status->full_name(), "pelmora_proto.CheckSecondaryClientStatusResponse.Status");
  EXPECT_EQ(status->value_count(), 5);
  // UploadStatus is declared out of numeric order with UPLOADING sixth.
  const EnumDescriptor* upload = pelmora_proto::UploadStatus_descriptor();
  EXPECT_EQ(upload->value(5)->name(), "UPLOADING");
  EXPECT_EQ(upload->value(5)->number(), 1);
}

TEST(SchemaCensus, ProfileAndErrorFiles) {
  const FileDescriptor* profiles = file("vesk_pelmora_recording_profiles.proto");
  ASSERT_EQ(profiles->message_type_count(), 56);
  EXPECT_EQ(profiles->message_type(0)->name(), "IntegerRange");
  EXPECT_EQ(profiles->message_type(15)->name(), "WifiConfig");
  EXPECT_EQ(profiles->message_type(16)->name(), "AwbConfig");
  EXPECT_EQ(profiles->message_type(37)->name(), "FoveatedEncoderConfig");
  EXPECT_EQ(profiles->message_type(38)->name(), "SlamKeyframeFilterConfig");
  EXPECT_EQ(profiles->message_type(52)->name(), "RecordingProfile");
  EXPECT_EQ(profiles->message_type(55)->name(), "DataFlowProfileListResponse");
  expectEnums(profiles, {{"ProfileType", 3},
                         {"OptionalBool", 3},
                         {"MlComputeTarget", 2},
                         {"AudioEncodingFormat", 3},
                         {"AudioSampleFormat", 3},
                         {"AudioSampleRate", 3},
                         {"AudioFramePeriod", 4},
                         {"WifiScanMode", 3},
                         {"AwbSource", 3},
                         {"CameraEncodingFormat", 5},
                         {"AecMode", 3},
                         {"EtCameraResolution", 3},
                         {"EtType", 4},
                         {"RgbCameraResolution", 5},
                         {"AsrMode", 2},
                         {"AlsExposureMode", 3},
                         {"ExternalDebugPulseEdge", 3}});
  Marks m = countMarks(profiles);
  EXPECT_EQ(m.deprecatedMessages, 1);  // RecordingProfileList
  EXPECT_EQ(m.deprecatedFields, 1);    // VideoEncoderConfig.qp
  EXPECT_EQ(m.oneofs, 5);
  EXPECT_EQ(m.zeroFieldMessages, 10);
  EXPECT_EQ(m.nestedMessages, 1);  // the mic_selection map entry
  EXPECT_EQ(m.packedFields, 2);    // channel lists, packed by proto3 default

  const Descriptor* profile = profiles->FindMessageTypeByName("RecordingProfile");
  EXPECT_EQ(profile->field_count(), 51);
  ASSERT_EQ(profile->reserved_range_count(), 1);
  EXPECT_EQ(profile->reserved_range(0)->start, 32);
  EXPECT_TRUE(profile->IsReservedName("tags"));
  EXPECT_EQ(profile->FindFieldByNumber(27), nullptr);
  EXPECT_EQ(profile->FindFieldByName("public")->json_name(), "public");
  EXPECT_EQ(profiles->FindMessageTypeByName("CvbrConfig")->FindFieldByNumber(5)->json_name(),
            "qpMaxPrframe");
  EXPECT_TRUE(profiles->FindMessageTypeByName("RgbCameraConfig")->IsReservedName("gyro_adaptive_exposure"));

  const FileDescriptor* errors = file("vesk_pelmora_error_codes_v2.proto");
  EXPECT_EQ(errors->message_type_count(), 0);
  ASSERT_EQ(errors->enum_type_count(), 1);
  const EnumDescriptor* v2 = errors->enum_type(0);
  EXPECT_EQ(v2->full_name(), "pelmora_proto.error.ErrorCodeV2");
  ASSERT_EQ(v2->value_count(), 266);
  for (int i = 0; i < v2->value_count(); ++i) {
    EXPECT_EQ(v2->value(i)->number(), i);  // dense, in declaration order
  }
  EXPECT_EQ(pelmora_proto::error::ErrorCodeV2_Name(pelmora_proto::error::TREL_IN_DEEP_SLEEP),
            "TREL_IN_DEEP_SLEEP");
  EXPECT_EQ(pelmora_proto::error::ErrorCodeV2_Name(static_cast<pelmora_proto::error::ErrorCodeV2>(11)),
            "VELKIN");
  pelmora_proto::error::ErrorCodeV2 parsed{};
  ASSERT_TRUE(pelmora_proto::error::ErrorCodeV2_Parse("ASR_START_FAILED", &parsed));
  EXPECT_EQ(parsed, 265);
}

TEST(SchemaCensus, EnumerationValidity) {
  struct Case {
    bool (*isValid)(int);
    int number;
    bool valid;
  };
  const Case cases[] = {
      {pelmora_proto::Method_IsValid, 18011, false},
      {pelmora_proto::Method_IsValid, 18018, false},
      {pelmora_proto::Method_IsValid, 18019, false},
      {pelmora_proto::Method_IsValid, 18045, false},
      {pelmora_proto::Method_IsValid, 20069, true},
      {pelmora_proto::Method_IsValid, 20070, false},
      {pelmora_proto::Method_IsValid, 26050, true},
      {pelmora_proto::Method_IsValid, 26049, false},
      {pelmora_proto::Method_IsValid, 30001, true},
      {pelmora_proto::Method_IsValid, 30002, false},
      {pelmora_proto::ErrorCode_IsValid, 8, false},
      {pelmora_proto::ErrorCode_IsValid, 10, false},
      {pelmora_proto::ErrorCode_IsValid, 1000, true},
      {pelmora_proto::ImuMode_IsValid, 0, true},
      {pelmora_proto::ImuMode_IsValid, 1, false},
      {pelmora_proto::CaRoot_IsValid, 0, false},
      {pelmora_proto::CaRoot_IsValid, 4, true},
      {pelmora_proto::UploadStatus_IsValid, 10, true},
      {pelmora_proto::UploadStatus_IsValid, 11, false},
      {pelmora_proto::CheckSecondaryClientStatusResponse_Status_IsValid, 4, true},
      {pelmora_proto::CheckSecondaryClientStatusResponse_Status_IsValid, 5, false},
      {pelmora_proto::error::ErrorCodeV2_IsValid, -1, false},
      {pelmora_proto::error::ErrorCodeV2_IsValid, 0, true},
      {pelmora_proto::error::ErrorCodeV2_IsValid, 265, true},
      {pelmora_proto::error::ErrorCodeV2_IsValid, 266, false},
      {pelmora_proto::AudioFramePeriod_IsValid, 3, true},
      {pelmora_proto::AudioFramePeriod_IsValid, 4, false},
      {pelmora_proto::MlComputeTarget_IsValid, 1, true},
      {pelmora_proto::MlComputeTarget_IsValid, 2, false},
      {pelmora_proto::ProfileType_IsValid, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.isValid(c.number), c.valid) << c.number;
  }
  for (int n = 20000; n <= 20069; ++n) {
    EXPECT_TRUE(pelmora_proto::Method_IsValid(n)) << n;
  }
  int methods = 0;
  for (int n = -1; n <= 40000; ++n) {
    methods += pelmora_proto::Method_IsValid(n) ? 1 : 0;
  }
  EXPECT_EQ(methods, 149);
}

} // namespace
