// The app_metadata text of a new recording: its exact layout, and that any
// recording name reads back unchanged through an independent JSON reader.
#include <projects/pelmora/proto/Schema.h>
#include <projects/pelmora/proto/SessionMetadata.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using pelmora::proto::appMetadataJson;

TEST(SessionMetadata, ExactLayout) {
  EXPECT_EQ(appMetadataJson("walk"), "{\n      \"agent\": \"SDK\",\n      \"name\": \"walk\"\n    }");
  EXPECT_EQ(appMetadataJson(""), "{\n      \"agent\": \"SDK\",\n      \"name\": \"\"\n    }");
  EXPECT_EQ(appMetadataJson("a\"b\\c\n\x01"),
            "{\n      \"agent\": \"SDK\",\n      \"name\": \"a\\\"b\\\\c\\n\\u0001\"\n    }");
}

TEST(SessionMetadata, NamesReadBackUnchanged) {
  for (std::string name : {std::string("plain"), std::string("tab\there"), std::string("\x7f/</x>"),
                           std::string("gr\xc3\xbc\xc3\x9f"), std::string("\x1f\x02\r\f\b"),
                           std::string("quote\"back\\slash")}) {
    auto parsed = nlohmann::json::parse(appMetadataJson(name));
    EXPECT_EQ(parsed["agent"], "SDK");
    EXPECT_EQ(parsed["name"].get<std::string>(), name);
    EXPECT_EQ(parsed.size(), 2u);
  }
}

TEST(SessionMetadata, CopyKeepsCallerFieldsAndReplacesTwo) {
  pelmora_proto::RecordingMetadata empty;
  auto filled = pelmora::proto::recordingMetadataFor(empty, pelmora_proto::RECORDING_TYPE_PROTOTYPE, "r");
  // An empty caller metadata goes out with exactly these two fields.
  EXPECT_EQ(filled.ByteSizeLong(), 2 + 2 + appMetadataJson("r").size());
  EXPECT_EQ(filled.recording_type(), pelmora_proto::RECORDING_TYPE_PROTOTYPE);

  pelmora_proto::RecordingMetadata base;
  base.set_app_version("1.2");
  base.set_app_metadata("replaced");
  base.set_recording_type(pelmora_proto::RECORDING_TYPE_TEST);
  auto copy = pelmora::proto::recordingMetadataFor(base, pelmora_proto::RECORDING_TYPE_REAL, "x");
  EXPECT_EQ(copy.app_version(), "1.2");
  EXPECT_TRUE(copy.has_recording_type());
  EXPECT_EQ(copy.recording_type(), pelmora_proto::RECORDING_TYPE_REAL);
  EXPECT_EQ(copy.app_metadata(), appMetadataJson("x"));
}

} // namespace
