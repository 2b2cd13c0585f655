// Every datagram the engine receives goes through these readers.
#include <projects/pelmora/client_sdk/mdns/detail/Message.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mdns_cpp;
  std::size_t delivered = 0;
  RecordCallback count = [&](Entry entry, Record) {
    delivered += entry.name.size();
    return false;
  };
  detail::processReply(data, size, "10.0.0.1:5353", count);
  detail::processDiscoveryReply(data, size, "10.0.0.1:5353", count);
  for (const auto& question : detail::readQuestions(data, size)) {
    delivered += detail::readName(data, size, question.offset, 256).size();
  }
  if (size > 0) {
    delivered += getString(data, size, data[0] % size, 0).size();
  }
  return delivered == static_cast<std::size_t>(-1) ? 1 : 0;
}
