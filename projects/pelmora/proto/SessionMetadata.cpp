#include <projects/pelmora/proto/SessionMetadata.h>

#include <projects/pelmora/proto/Schema.h>

#include <cstdio>

namespace pelmora::proto {
namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

} // namespace

std::string appMetadataJson(std::string_view recordingName) {
  std::string out = "{\n      \"agent\": \"SDK\",\n      \"name\": ";
  appendJsonString(out, recordingName);
  out += "\n    }";
  return out;
}

pelmora_proto::RecordingMetadata recordingMetadataFor(const pelmora_proto::RecordingMetadata& base,
                                                      pelmora_proto::RecordingType type,
                                                      std::string_view recordingName) {
  pelmora_proto::RecordingMetadata metadata(base);
  metadata.set_recording_type(type);
  metadata.set_app_metadata(appMetadataJson(recordingName));
  return metadata;
}

} // namespace pelmora::proto
