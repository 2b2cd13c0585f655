#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

#include <algorithm>
#include <string>

#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("FragmentedTransport");

namespace pelmora::ble {

std::vector<Bytes> ChunkedData::split(const Bytes& message, std::int32_t writeSize) {
  if (writeSize < 3) {
    return {};
  }
  const std::size_t payload = static_cast<std::size_t>(writeSize) - 2;
  const std::size_t count = (message.size() + payload - 1) / payload;
  if (count > kMaxChunks) {
    return {};
  }
  std::vector<Bytes> chunks;
  chunks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * payload;
    const std::size_t end = std::min(begin + payload, message.size());
    Bytes chunk;
    chunk.reserve(2 + end - begin);
    auto high = static_cast<std::uint8_t>(i >> 8);
    if (i + 1 == count) {
      high |= 0x80;
    }
    chunk.push_back(high);
    chunk.push_back(static_cast<std::uint8_t>(i & 0xFF));
    chunk.insert(chunk.end(), message.begin() + static_cast<std::ptrdiff_t>(begin),
                 message.begin() + static_cast<std::ptrdiff_t>(end));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

bool ChunkedData::append(const Bytes& chunk) {
  if (completed_ || chunk.size() < 2) {
    return false;
  }
  const std::uint32_t index = (static_cast<std::uint32_t>(chunk[0] & 0x7F) << 8) | chunk[1];
  if (index != 0 && !started_) {
    return false;
  }
  if (index != nextIndex_) {
    return false;
  }
  started_ = true;
  data_.insert(data_.end(), chunk.begin() + 2, chunk.end());
  ++nextIndex_;
  completed_ = (chunk[0] & 0x80) != 0;
  return true;
}

FragmentedTransport::FragmentedTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

void FragmentedTransport::open() {
  inner_->open();
  writeSize_ = inner_->getMtu();
}

void FragmentedTransport::close() {
  inner_->close();
}

void FragmentedTransport::send(const Bytes& data) {
  if (data.empty()) {
    return;
  }
  auto chunks = ChunkedData::split(data, writeSize_);
  if (chunks.empty()) {
    DOVU_LOGE("Message of {} bytes cannot be split at write size {}", data.size(), writeSize_);
    throw FragmentationError("BLE message of " + std::to_string(data.size()) +
                             " bytes cannot be split into chunks at write size " + std::to_string(writeSize_));
  }
  for (const auto& chunk : chunks) {
    inner_->send(chunk);
  }
}

Bytes FragmentedTransport::receive() {
  static const Bytes kDashes{0x2D, 0x2D, 0x2D, 0x2D};
  ChunkedData data;
  bool otherChunkSeen = false;
  while (!data.isCompleted()) {
    Bytes value = inner_->receive();
    if (value.empty()) {
      DOVU_LOGW("receive returned an empty chunk; aborting fragmented receive");
      return {};
    }
    if (value.size() == 1 && value[0] == 0xFF) {
      otherChunkSeen = true;
      continue;
    }
    if (value == kDashes && !otherChunkSeen) {
      continue;
    }
    otherChunkSeen = true;
    if (data.append(value)) {
      continue;
    }
    if (value == kDashes) {
      continue;
    }
    DOVU_LOGW("out-of-sequence chunk (dropped fragment); aborting fragmented receive");
    return {};
  }
  return data.getData();
}

std::int32_t FragmentedTransport::getMtu() {
  return inner_->getMtu();
}

void FragmentedTransport::activateNotifications() {
  inner_->activateNotifications();
}

} // namespace pelmora::ble
