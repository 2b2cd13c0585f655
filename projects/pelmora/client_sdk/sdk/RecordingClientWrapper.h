// What the device object needs of the client of the glasses'
// recording-manager service: list recordings, delete them all, download one
// or all, and the conflict action its downloads follow. The connect road
// hands a device one when it reached that service; the device object only
// calls through this interface.
//
//   if (wrapper) wrapper->fileConflictAction = 2;   // replace existing files
//   bool ok = wrapper->handleDownloadRecording(uuid, "out/", false, "");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace recording_manager::service {

// One recording as the recording-manager service lists it.
struct RecordingInfo {
  std::string uuid;
  std::uint64_t sizeBytes = 0;
  std::string metadataJson; // may be empty
};

} // namespace recording_manager::service

namespace pelmora {

class RecordingClientWrapper {
 public:
  // What every client the device controller makes is given.
  struct Options {
    bool noProgress = false;
    bool listAsTable = false;
    bool includeCalibration = false;
    bool timestampedBatchNames = false;
    bool strictStreamRecovery = false;
    bool renameFromMetadata = false;
    bool resumeDownloads = true;
    bool rawThenConvert = false;
  };

  virtual ~RecordingClientWrapper() = default;

  // 0 asks on the terminal when a download target exists (and keeps the
  // answer; internal/FileConflictPrompt.h, which answers 3 when there is no
  // terminal), 1 keeps both files, 2 replaces, 3 cancels.
  int fileConflictAction = 0;

  // Empty on failure (logged by the wrapper).
  virtual std::vector<recording_manager::service::RecordingInfo> getRecordingList() = 0;
  // True when every recording is gone (also when there were none).
  virtual bool handleDeleteAllRecordings() = 0;
  // True when the recording is on disk at `targetPath` (folder or file) afterwards.
  virtual bool handleDownloadRecording(const std::string& uuid, const std::string& targetPath, bool rawOutput,
                                       const std::string& eventTrackerOutputPath) = 0;
  virtual bool handleDownloadAllRecordings(const std::string& outputFolder, bool rawOutput) = 0;
  // The file base name downloads use for a recording with this metadata;
  // throws when the document lacks what it needs.
  virtual std::string getRecordingBaseName(const nlohmann::json& metadata) const = 0;
};

} // namespace pelmora
