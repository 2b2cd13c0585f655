// Messages longer than one GATT write travel as numbered chunks: a 2-byte
// header (bit 7 of byte 0 marks the last chunk, the other 15 bits are the
// chunk index, big-endian) and up to write size - 2 payload bytes.
//
//   auto chunks = ChunkedData::split(message, 20);   // throws when it cannot
//   ChunkedData d; for (auto& c : chunks) d.append(c); d.getData() == message
#pragma once

#include <memory>

#include <projects/pelmora/client_sdk/ble/Transport.h>

namespace pelmora::ble {

// A message that the chunk format cannot carry at the given write size.
class FragmentationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChunkedData {
 public:
  static constexpr std::uint32_t kMaxChunks = 32768;

  // The chunks of `message` at write size `writeSize`; none for an empty
  // message or when the format cannot carry it (write size below 3, more
  // than kMaxChunks chunks).
  static std::vector<Bytes> split(const Bytes& message, std::int32_t writeSize);
  // Offers one chunk; true when accepted. A refused chunk changes nothing.
  bool append(const Bytes& chunk);
  bool isCompleted() const { return completed_; }
  Bytes getData() const { return data_; }

 private:
  std::uint32_t nextIndex_ = 0;
  bool started_ = false;
  bool completed_ = false;
  Bytes data_;
};

class FragmentedTransport : public Transport {
 public:
  explicit FragmentedTransport(std::unique_ptr<Transport> inner);

  void open() override;
  void close() override;
  // Throws FragmentationError when a non-empty message cannot be split: a
  // message that never reaches the glasses must not look sent.
  void send(const Bytes& data) override;
  Bytes receive() override;
  std::int32_t getMtu() override;
  void activateNotifications() override;

 private:
  std::unique_ptr<Transport> inner_;
  std::int32_t writeSize_ = 0;
};

} // namespace pelmora::ble
