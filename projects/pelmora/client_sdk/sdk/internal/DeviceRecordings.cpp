// The device object's operations on the recordings stored on the glasses:
// list, describe and delete one over the control connection; delete all and
// download through the recording-manager client when the connection has one;
// and the recordings' thumbnails, fetched over the control connection.
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/ProtobufConversion.h>
#include <projects/pelmora/client_sdk/sdk/RecordingClientWrapper.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Log.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

DOVU_LOG_CHANNEL("VeskZov2SDK:Device");

namespace pelmora::sdk::internal {
namespace {

namespace fs = std::filesystem;
using vesk::sdk::ErrorCode;

constexpr const char* kNoRecordingManager =
    "Recording manager unavailable on this connection (download/delete-all require USB or Wi-Fi, not BLE).";

vesk::sdk::Error<ErrorCode> unknownError(std::string message) {
  return {ErrorCode::UnknownError, std::move(message)};
}

// A name from the glasses becomes part of a local file name: it must stay one
// path component inside the output folder.
bool isSafeFileNamePart(const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) {
      return false;
    }
  }
  return true;
}

// The uuid is the last resort, so it is made safe rather than refused.
std::string safeUuid(const std::string& uuid) {
  std::string out = uuid;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) {
      c = '_';
    }
  }
  return out == "." || out == ".." ? std::string(out.size(), '_') : out;
}

} // namespace

IDevice::Result<std::vector<vesk::sdk::RecordingInfo>> DeviceImpl::listRecordings() {
  pelmora_proto::ListRecordingRequest request;
  auto reply = vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::LIST_RECORDINGS, request.SerializePartialAsString(),
                               &vesk::sdk::internal::identity<pelmora_proto::ListRecordingsResponse>, kAttempts),
      kWaitFigure);
  if (!reply) {
    DOVU_LOGE("Failed to list recordings: {}", reply.error());
    return tl::unexpected(std::move(reply.error()));
  }
  return toRecordingInfoList(*reply);
}

IDevice::Result<void> DeviceImpl::requestRecordingInfo(const std::string& uuid) {
  auto list = listRecordings();
  if (!list) {
    return tl::unexpected(std::move(list.error()));
  }
  for (const auto& recording : *list) {
    if (recording.name == uuid) {
      DOVU_LOGI("Recording {}\n  size (bytes): {}\n  metadata: {}", recording.name, recording.size,
                recording.metadata);
      return {};
    }
  }
  DOVU_LOGW("Recording {} not found", uuid);
  return vesk::sdk::makeUnexpected(ErrorCode::RecordingNotFound, "Recording not found");
}

IDevice::Result<void> DeviceImpl::requestDeleteRecording(const std::string& uuid) {
  pelmora_proto::DeleteRecordingRequest request;
  request.set_name(uuid);
  auto deleted = vesk::sdk::internal::wait(controller_->sendRequest(connectionId_, pelmora_proto::DELETE_RECORDING,
                                                                    request.SerializePartialAsString(), kAttempts),
                                           kWaitFigure);
  if (!deleted) {
    DOVU_LOGE("Failed to delete recording {}: {}", uuid, deleted.error());
    return deleted;
  }
  DOVU_LOGI("Deleted recording {} successfully", uuid);
  return {};
}

IDevice::Result<void> DeviceImpl::requestDeleteAllRecordings() {
  if (!recordingClient_) {
    return tl::unexpected(unknownError(kNoRecordingManager));
  }
  if (!recordingClient_->handleDeleteAllRecordings()) {
    return tl::unexpected(unknownError("Failed to delete all recordings"));
  }
  return {};
}

IDevice::Result<void> DeviceImpl::requestDownloadRecording(const std::string& uuid, const std::string& outputPath) {
  if (!recordingClient_) {
    return tl::unexpected(unknownError(kNoRecordingManager));
  }
  std::string target = outputPath;
  if (!outputPath.empty()) {
    std::error_code ec;
    if (!fs::exists(outputPath, ec)) {
      DOVU_LOGW("Folder path {} does not exist.", outputPath);
    }
  } else {
    target = uuid + ".zrf";
  }
  if (!recordingClient_->handleDownloadRecording(uuid, target, false, std::string())) {
    return tl::unexpected(unknownError("Failed to download recording"));
  }
  return {};
}

IDevice::Result<void> DeviceImpl::requestDownloadAllRecordings(const std::string& outputFolder) {
  if (!recordingClient_) {
    return tl::unexpected(unknownError(kNoRecordingManager));
  }
  std::string folder = outputFolder.empty() ? std::string(".") : outputFolder;
  if (!outputFolder.empty()) {
    std::error_code ec;
    if (!fs::exists(outputFolder, ec)) {
      DOVU_LOGW("Folder path {} does not exist.", outputFolder);
    }
  }
  if (!recordingClient_->handleDownloadAllRecordings(folder, false)) {
    return tl::unexpected(unknownError("Failed to download all recording"));
  }
  return {};
}

void DeviceImpl::setFileConflictAction(FileConflictAction action) {
  if (!recordingClient_) {
    DOVU_LOGW("Recording manager is not initialized, cannot set file conflict action.");
    return;
  }
  auto value = static_cast<int>(action);
  recordingClient_->fileConflictAction = value >= 1 && value <= 3 ? value : 0;
}

IDevice::Result<void> DeviceImpl::requestDownloadThumbnail(const std::string& uuid, const std::string& outputPath) {
  std::string folder = ".";
  std::string fileName;
  if (!outputPath.empty()) {
    fs::path path(outputPath);
    folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    fileName = path.filename().string();
  }
  auto written = downloadThumbnailsImpl(uuid, folder, 1, fileName);
  if (!written) {
    return tl::unexpected(std::move(written.error()));
  }
  return {};
}

IDevice::Result<void> DeviceImpl::requestDownloadAllThumbnails(const std::string& uuid,
                                                               const std::string& outputFolder) {
  auto written = downloadThumbnailsImpl(uuid, outputFolder, -1, std::string());
  if (!written) {
    return tl::unexpected(std::move(written.error()));
  }
  return {};
}

IDevice::Result<int> DeviceImpl::downloadThumbnailsImpl(const std::string& uuid, const std::string& folder,
                                                        int maxCount, const std::string& fileName) {
  if (uuid.empty()) {
    return vesk::sdk::makeUnexpected(ErrorCode::BadArgument, "UUID cannot be empty");
  }
  pelmora_proto::ListRecordingThumbnailsRequest listRequest;
  listRequest.set_name(uuid);
  auto listed = vesk::sdk::internal::wait(
      controller_->sendRequest(connectionId_, pelmora_proto::LIST_RECORDING_THUMBNAILS,
                               listRequest.SerializePartialAsString(),
                               &vesk::sdk::internal::identity<pelmora_proto::ListRecordingThumbnailsResponse>,
                               kAttempts),
      kWaitFigure);
  if (!listed) {
    return tl::unexpected(std::move(listed.error()));
  }
  int found = listed->thumbnails_size();
  if (found == 0) {
    return vesk::sdk::makeUnexpected(ErrorCode::InternalError, "No thumbnails found for recording");
  }
  int toFetch = maxCount <= 0 || maxCount > found ? found : maxCount;
  if (toFetch >= 2) {
    DOVU_LOGI("Found {} thumbnails for recording: {}", found, uuid);
  }

  fs::path outputFolder = folder.empty() ? fs::path(".") : fs::path(folder);
  std::error_code ec;
  if (!fs::exists(outputFolder, ec)) {
    fs::create_directories(outputFolder, ec);
    if (ec) {
      return vesk::sdk::makeUnexpected(ErrorCode::UnknownError, "Failed to create output directory: {}", ec.message());
    }
  }

  std::string baseName;
  if (fileName.empty() && recordingClient_) {
    for (const auto& recording : recordingClient_->getRecordingList()) {
      if (recording.uuid != uuid) {
        continue;
      }
      if (!recording.metadataJson.empty()) {
        try {
          baseName = recordingClient_->getRecordingBaseName(nlohmann::json::parse(recording.metadataJson));
        } catch (const std::exception& e) {
          DOVU_LOGW("Failed to parse recording metadata for thumbnail naming: {}", e.what());
          baseName.clear();
        }
      }
      break;
    }
    // The base name comes from the glasses' metadata: one that could leave
    // the output folder is not used.
    if (!baseName.empty() && !isSafeFileNamePart(baseName)) {
      DOVU_LOGW("Ignoring unusable recording base name for thumbnail naming; using the recording's uuid");
      baseName.clear();
    }
  }
  if (baseName.empty()) {
    baseName = safeUuid(uuid);
  }

  int written = 0;
  for (int index = 0; index < toFetch; ++index) {
    const std::string& thumbnail = listed->thumbnails(index);
    pelmora_proto::GetThumbnailImageRequest fetch;
    fetch.set_name(thumbnail);
    auto image = vesk::sdk::internal::wait(
        controller_->sendRequest(connectionId_, pelmora_proto::GET_THUMBNAIL_IMAGE, fetch.SerializePartialAsString(),
                                 &vesk::sdk::internal::identity<pelmora_proto::GetThumbnailImageResponse>, kAttempts),
        kWaitFigure);
    if (!image) {
      DOVU_LOGW("Failed to download thumbnail {}: {}", thumbnail, image.error());
      continue;
    }
    if (image->image().empty()) {
      DOVU_LOGW("Thumbnail {} image data is empty", thumbnail);
      continue;
    }
    std::string name = !fileName.empty() ? fileName : fmt::format("{}_thumbnail_{}.jpeg", baseName, index);
    fs::path file = outputFolder / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(image->image().data(), static_cast<std::streamsize>(image->image().size()));
      out.close();
    }
    if (!out) {
      DOVU_LOGW("Failed to save thumbnail to file: {}", file.string());
      continue;
    }
    ++written;
  }
  if (toFetch >= 2) {
    DOVU_LOGI("Downloaded {} of {} thumbnails to: {}", written, found, outputFolder.string());
  } else if (written == 1) {
    DOVU_LOGI("Thumbnail downloaded successfully to: {}", outputFolder.string());
  }
  return written;
}

} // namespace pelmora::sdk::internal
