// The JSON form of recording profiles: lenient session-start reading, the
// normalised strict reading of user-list files, the list rules, printing, and
// agreement with python's google.protobuf.json_format on the same texts.
#include <projects/pelmora/proto/ProfileJson.h>
#include <projects/pelmora/proto/Schema.h>
#include <projects/pelmora/proto/test/PythonPeer.h>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <testing/logging/CaptureSink.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace pp = pelmora_proto;
namespace fs = std::filesystem;
using namespace pelmora::proto;
namespace peer = pelmora::proto::testing;

// A directory of profile files that disappears with the test.
class ProfileFiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelmora_profiles_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

const char* kRichProfile = R"({
  "name": "rich",
  "description": "all kinds of fields",
  "type": "STREAMING",
  "public": true,
  "recommended": true,
  "pcieBatchPeriodMs": 20,
  "imus": {"rateHz": 800, "lowLatency": true},
  "gps": {"periodMs": 0},
  "magnetometer": {"rateHz": 10.5},
  "audio": {"sampleRate": "R_48KHZ", "micSelection": {"0": false, "3": true},
            "opusConfig": {}, "encodingFormat": "OPUS"},
  "wifi": {"periodMs": 250, "scanMode": "ACTIVE", "channelsMhz": [2412, 5180]},
  "rgb_camera": {"rateHz": 30, "fixedExposure": {"exposureUs": -5, "gain": 1.5},
                 "videoConfig": {"qp": 3, "cvbr": {"qpMaxPrframe": 40}},
                 "cacEnabled": "FALSE", "roi": {"xRange": {"min": -1, "max": 10}}},
  "slamCameras": {"autoExposure": {"gain": {"min": -0.0, "max": 2}}, "ispmCorrection": 1},
  "handsInView": {"leftTtsMessage": "links \u00e4", "visibilityRatioThreshold": 0.25},
  "location": {"wifiChannelsMhz": []},
  "fixationDetector": {},
  "asr": {"mode": "WAKEWORD"},
  "ht": {"computeTarget": 7}
})";

TEST(ProfileJson, PythonJsonFormatAgrees) {
  if (peer::pythonExecutable().empty()) {
    GTEST_SKIP() << "python3 is not available";
  }
  struct Case {
    std::string text;
    bool ignoreUnknown;
  };
  const std::vector<Case> cases = {
      {kRichProfile, false},
      {kRichProfile, true},
      {R"({"name": "x", "noSuchKey": 1})", true},
      {R"({"name": "x", "noSuchKey": 1})", false},
      {R"({"name": "x", "gyroAdaptiveExposure": 1})", true},
      {R"({"rgbCamera": {"gyro_adaptive_exposure": 1}})", false},
      {R"({"type": "recording"})", false},
      {R"({"type": 5})", false},
      {R"({"name": "n", "type": "PT_UNDEFINED", "public": false, "pcieBatchPeriodMs": 0})", false},
      {R"({"et": {}, "externalDebugPulse": {"edgeMode": "EXTERNAL_DEBUG_PULSE_EDGE_RISING"}})", false},
  };
  nlohmann::json batch = nlohmann::json::array();
  for (const auto& c : cases) {
    batch.push_back({{"kind", "json"}, {"type", "pelmora_proto.RecordingProfile"},
                     {"text", c.text}, {"ignore_unknown", c.ignoreUnknown}});
  }
  auto results = peer::runPythonPeer(batch);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text + (cases[i].ignoreUnknown ? " (lenient)" : " (strict)"));
    pp::RecordingProfile profile;
    bool ok;
    if (cases[i].ignoreUnknown) {
      ok = parseCustomProfileJson(cases[i].text, profile).has_value();
    } else {
      auto normalized = normalizeProfileJson(cases[i].text);
      ASSERT_TRUE(normalized.has_value());
      google::protobuf::util::JsonParseOptions strict;
      ok = google::protobuf::util::JsonStringToMessage(*normalized, &profile, strict).ok();
    }
    const auto& r = (*results)[i];
    ASSERT_EQ(ok, r["ok"].template get<bool>());
    if (!ok) {
      continue;
    }
    peer::clearNegativeZeros(profile);
    auto printed = printProfile(profile);
    ASSERT_TRUE(printed.has_value()) << printed.error().message;
    EXPECT_EQ(nlohmann::json::parse(*printed), r["json"]);
  }
}

TEST(ProfileJson, PrintLeavesDefaultsOutAndIndents) {
  pp::RecordingProfile profile;
  profile.set_name("n");
  profile.set_type(pp::PT_UNDEFINED);
  profile.set_public_(false);
  profile.mutable_fixation_detector();
  profile.mutable_slam_keyframe_filter()->set_vio_history_window_ms(5);
  auto printed = printProfile(profile);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(nlohmann::json::parse(*printed),
            nlohmann::json::parse(R"({"name": "n", "fixationDetector": {},
                                      "slamKeyframeFilter": {"vioHistoryWindowMs": 5}})"));
  EXPECT_NE(printed->find('\n'), std::string::npos);
  EXPECT_NE(printed->find("\"slamKeyframeFilter\""), std::string::npos);
}

TEST(ProfileJson, NormalisationDropsTypeMembersEverywhere) {
  auto out = normalizeProfileJson(R"({"__type": "a", "name": "x",
      "profiles": [{"__type": "b", "imus": {"__type": 1, "rateHz": 1}}, [{"__type": null}]],
      "keep": {"__typo": 1}})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(nlohmann::json::parse(*out), nlohmann::json::parse(R"({"name": "x",
      "profiles": [{"imus": {"rateHz": 1}}, [{}]], "keep": {"__typo": 1}})"));
  EXPECT_EQ(out->find(' '), std::string::npos);  // compact
  EXPECT_EQ(out->find('\n'), std::string::npos);

  auto bad = normalizeProfileJson("{\"name\": ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 19);
  EXPECT_EQ(bad.error().message.rfind("Failed to parse profile JSON: ", 0), 0u) << bad.error().message;

  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto tooDeep = normalizeProfileJson(deep);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message.rfind("Failed to parse profile JSON: ", 0), 0u);
}

TEST_F(ProfileFiles, CustomProfileIsReadLenientlyUserListsStrictly) {
  auto path = write("custom.json", R"({"name": "c", "unknownKey": {"x": 1}, "__type": "t"})");
  pp::RecordingProfile profile;
  ASSERT_TRUE(readCustomProfileFile(path, profile).has_value());
  EXPECT_EQ(profile.name(), "c");

  // The same file for the user list: "__type" is dropped, the unknown key is not.
  auto text = readProfileFile(path);
  ASSERT_TRUE(text.has_value());
  auto added = parseNewProfiles(*text);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message.rfind("Failed to parse profile JSON as single profile (3) ", 0), 0u)
      << added.error().message;
  EXPECT_NE(added.error().message.find(" or as profile list (3) "), std::string::npos);

  auto typed = write("typed.json", R"({"__type": "Profile", "name": "t", "imus": {"__type": "I"}})");
  auto typedText = readProfileFile(typed);
  ASSERT_TRUE(typedText.has_value());
  auto typedAdded = parseNewProfiles(*typedText);
  ASSERT_TRUE(typedAdded.has_value()) << typedAdded.error().message;
  EXPECT_TRUE(typedAdded->at(0).has_imus());
}

TEST_F(ProfileFiles, FileErrors) {
  const std::string missing = (dir_ / "missing.json").string();
  pp::RecordingProfile profile;
  auto& log = dovu::logging::testing::CaptureSink::instance();
  log.begin();
  auto custom = readCustomProfileFile(missing, profile);
  log.end();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].channel, "ProtobufJsonUtils");
  EXPECT_EQ(log.lines()[0].level, 1); // Error
  EXPECT_EQ(log.lines()[0].message, "File does not exist: " + missing);
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().code, 19);
  EXPECT_EQ(custom.error().message, "Failed to parse custom profile JSON (5) File does not exist: " + missing);

  auto list = readProfileFile(missing);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "Profile JSON file does not exist: " + missing);

  // A directory exists but cannot be read as a file.
  auto unreadable = readProfileFile(dir_.string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "Failed to open profile JSON file: " + dir_.string());
  log.begin();
  auto customDir = readCustomProfileFile(dir_.string(), profile);
  log.end();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].channel, "ProtobufJsonUtils");
  EXPECT_EQ(log.lines()[0].level, 1); // Error
  EXPECT_EQ(log.lines()[0].message, "Failed to open file: " + dir_.string());
  ASSERT_FALSE(customDir.has_value());
  EXPECT_EQ(customDir.error().message,
            "Failed to parse custom profile JSON (13) Failed to open file: " + dir_.string());

  // Enum names are matched case-sensitively. The lenient reader of the
  // protocol-buffer library drops a value it does not know like an unknown
  // key (python's json_format would reject it); the strict reader rejects it.
  auto caseMismatch = write("case.json", R"({"name": "c", "type": "recording"})");
  pp::RecordingProfile lenient;
  ASSERT_TRUE(readCustomProfileFile(caseMismatch, lenient).has_value());
  EXPECT_EQ(lenient.type(), pp::PT_UNDEFINED);
  auto strictText = readProfileFile(caseMismatch);
  ASSERT_TRUE(strictText.has_value());
  EXPECT_FALSE(parseNewProfiles(*strictText).has_value());

  auto malformed = write("malformed.json", R"({"name": )");
  auto bad = readCustomProfileFile(malformed, profile);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("Failed to parse custom profile JSON (3) ", 0), 0u)
      << bad.error().message;
}

TEST(ProfileJson, NewProfilesRules) {
  struct Case {
    const char* json;
    std::vector<std::string> names;  // empty: an error is expected
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"x"})", {"x"}, ""},
      {R"({})", {}, "Profile name cannot be empty"},
      {R"({"profiles":[]})", {}, "Profile JSON must contain at least one profile"},
      {R"({"hash":"h","profiles":[{"name":"a"},{"name":"a"}]})", {"a", "a"}, ""},
      {R"({"profiles":[{"name":"a"},{"description":"d"}]})", {}, "Profile name cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = parseNewProfiles(c.json);
    if (c.names.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().code, 19);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::vector<std::string> names;
    for (const auto& p : *result) {
      names.push_back(p.name());
    }
    EXPECT_EQ(names, c.names);
  }
}

pp::RecordingProfile named(const std::string& name, const std::string& description = "") {
  pp::RecordingProfile p;
  p.set_name(name);
  p.set_description(description);
  return p;
}

pp::DataFlowProfileListResponse deviceLists() {
  pp::DataFlowProfileListResponse lists;
  lists.mutable_user()->set_hash("user-hash");
  *lists.mutable_user()->add_profiles() = named("u1");
  *lists.mutable_user()->add_profiles() = named("shared", "user copy");
  *lists.mutable_user()->add_profiles() = named("u1");
  *lists.mutable_user()->add_profiles() = named("u2");
  *lists.mutable_cloud()->add_profiles() = named("c1");
  *lists.mutable_native()->add_profiles() = named("shared", "native copy");
  *lists.mutable_native()->add_profiles() = named("n1");
  return lists;
}

std::vector<std::string> userNames(const pp::SetDataFlowProfilesRequest& request) {
  std::vector<std::string> names;
  for (const auto& p : request.user().profiles()) {
    names.push_back(p.name());
  }
  return names;
}

TEST(ProfileJson, AddAppendsAfterTheCurrentUserList) {
  auto lists = deviceLists();
  auto request = makeAddProfilesRequest(lists, {named("c1"), named("new"), named("new")});
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_FALSE(request->has_cloud());
  EXPECT_EQ(request->user().hash(), "user-hash");
  EXPECT_EQ(userNames(*request), (std::vector<std::string>{"u1", "shared", "u1", "u2", "c1", "new", "new"}));

  auto duplicate = makeAddProfilesRequest(lists, {named("fresh"), named("u2")});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message, "Profile 'u2' already exists on device");

  pp::DataFlowProfileListResponse noUserList;
  auto first = makeAddProfilesRequest(noUserList, {named("only")});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_user());
  EXPECT_EQ(first->user().hash(), "");
  EXPECT_EQ(userNames(*first), (std::vector<std::string>{"only"}));
}

TEST(ProfileJson, RemoveDropsEveryProfileOfTheName) {
  auto lists = deviceLists();
  auto request = makeRemoveProfileRequest(lists, "u1");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->user().hash(), "user-hash");
  EXPECT_EQ(userNames(*request), (std::vector<std::string>{"shared", "u2"}));
  EXPECT_FALSE(request->has_cloud());

  auto missing = makeRemoveProfileRequest(lists, "n1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Profile 'n1' not found in user profiles");
  // Names are compared byte for byte.
  EXPECT_FALSE(makeRemoveProfileRequest(lists, "U1").has_value());
}

TEST(ProfileJson, ReplaceParsesStrictly) {
  auto ok = makeReplaceProfilesRequest(R"({"hash":"h","profiles":[{"name":""},{"name":"b"}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->user().hash(), "h");
  EXPECT_EQ(userNames(*ok), (std::vector<std::string>{"", "b"}));  // no name check
  auto bad = makeReplaceProfilesRequest(R"({"profiles":[{"name":"a","extra":1}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("Failed to parse user profile JSON (3) ", 0), 0u)
      << bad.error().message;
}

TEST(ProfileJson, FindLooksInUserThenCloudThenNative) {
  auto lists = deviceLists();
  auto shared = findProfileJson(lists, "shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(nlohmann::json::parse(*shared)["description"], "user copy");
  auto native = findProfileJson(lists, "n1");
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(nlohmann::json::parse(*native)["name"], "n1");
  auto missing = findProfileJson(lists, "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Profile 'none' not found in user/cloud/native profiles");
}

TEST(ProfileJson, ProfileTextMustBeUtf8OnTheWire) {
  // name = "\xff": proto3 strings are checked when parsed from the wire.
  pp::DataFlowProfileList list;
  EXPECT_FALSE(list.ParseFromString(std::string("\x12\x03\x0a\x01\xff", 5)));
  pp::DataFlowProfileList hash;
  EXPECT_FALSE(hash.ParseFromString(std::string("\x0a\x01\xff", 3)));
}

} // namespace
