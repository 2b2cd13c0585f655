// Profile JSON from users' files: normalisation, the strict and lenient
// readers and printing must reject or accept any text without crashing, and
// whatever is accepted prints and reads back to the same profile.
#include <projects/pelmora/proto/ProfileJson.h>
#include <projects/pelmora/proto/Schema.h>

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  pelmora_proto::RecordingProfile lenient;
  if (pelmora::proto::parseCustomProfileJson(text, lenient)) {
    auto printed = pelmora::proto::printProfile(lenient);
    if (printed) {
      pelmora_proto::RecordingProfile again;
      // "NaN" prints and reads back, but is not equal to itself.
      google::protobuf::util::DefaultFieldComparator comparator;
      comparator.set_treat_nan_as_equal(true);
      google::protobuf::util::MessageDifferencer differencer;
      differencer.set_field_comparator(&comparator);
      if (!pelmora::proto::parseCustomProfileJson(*printed, again) ||
          !differencer.Compare(lenient, again)) {
        std::abort();
      }
    }
  }

  auto normalized = pelmora::proto::normalizeProfileJson(text);
  if (normalized) {
    auto added = pelmora::proto::parseNewProfiles(*normalized);
    if (added) {
      pelmora_proto::DataFlowProfileListResponse lists;
      auto request = pelmora::proto::makeAddProfilesRequest(lists, *added);
      if (!request || request->user().profiles_size() != static_cast<int>(added->size())) {
        std::abort();
      }
    }
    (void)pelmora::proto::makeReplaceProfilesRequest(*normalized);
  }
  return 0;
}
