// Chunk reassembly and frame opening over arbitrary peer bytes: the first
// byte picks the split of the input into values, the rest are chunks offered
// to the reassembly, and the message, when complete, is opened as a frame.
#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

#include <cstddef>
#include <cstdint>
#include <deque>

using namespace pelmora::ble;

namespace {

struct ReplayTransport : Transport {
  void open() override {}
  void close() override {}
  void send(const Bytes&) override {}
  Bytes receive() override {
    if (values.empty()) {
      return {};
    }
    Bytes v = std::move(values.front());
    values.pop_front();
    return v;
  }
  std::int32_t getMtu() override { return 20; }
  void activateNotifications() override {}
  std::deque<Bytes> values;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t step = 1 + data[0] % 64;
  auto inner = std::make_unique<ReplayTransport>();
  for (std::size_t i = 1; i < size; i += step) {
    inner->values.emplace_back(data + i, data + std::min(size, i + step));
  }
  FragmentedTransport fragmented(std::move(inner));
  Bytes message = fragmented.receive();

  ChunkedData direct;
  for (std::size_t i = 1; i < size; i += step) {
    direct.append(Bytes(data + i, data + std::min(size, i + step)));
  }
  (void)direct.getData();

  // The reassembled bytes opened as a sealed frame, and parsed as a reply
  // when they open (a forged frame must not).
  static const std::string key(32, '\x5a');
  Bytes opened = EncryptedTransport::openFrame(message, key);
  pelmora_proto::Response reply;
  (void)reply.ParseFromArray(opened.data(), static_cast<int>(opened.size()));
  // A frame sealed here must come back whole through the same path.
  Bytes sealed = EncryptedTransport::sealFrame(message, key);
  if (EncryptedTransport::openFrame(sealed, key) != message) {
    __builtin_trap();
  }
  return 0;
}
