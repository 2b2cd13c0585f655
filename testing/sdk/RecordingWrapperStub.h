// Stands in for the recording-manager client, which this tree does not have:
// it records what it was asked and answers with `succeed`. Hand it to a
// device object directly, or install it with
// pelmora::sdk::setRecordingClientFactory so every connection gets it.
//
//   auto stub = std::make_shared<vesk::testing::RecordingWrapperStub>();
//   pelmora::sdk::setRecordingClientFactory([stub](const auto&) { return stub; });
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>

namespace vesk::testing {

class RecordingWrapperStub : public pelmora::RecordingClientWrapper {
 public:
  std::vector<recording_manager::service::RecordingInfo> list;
  bool succeed = true;
  std::vector<std::string> calls;

  std::vector<recording_manager::service::RecordingInfo> getRecordingList() override { return list; }
  bool handleDeleteAllRecordings() override {
    calls.push_back("delete-all");
    return succeed;
  }
  bool handleDownloadRecording(const std::string& uuid, const std::string& target, bool raw,
                               const std::string& tracker) override {
    calls.push_back("download " + uuid + " " + target + (raw ? " raw" : "") + tracker);
    return succeed;
  }
  bool handleDownloadAllRecordings(const std::string& folder, bool raw) override {
    calls.push_back("download-all " + folder + (raw ? " raw" : ""));
    return succeed;
  }
  std::string getRecordingBaseName(const nlohmann::json& metadata) const override {
    return metadata.at("base").get<std::string>();
  }
};

} // namespace vesk::testing
