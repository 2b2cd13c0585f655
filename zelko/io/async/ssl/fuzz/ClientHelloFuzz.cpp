// Client hellos come from any peer: feed arbitrary bytes as one or two
// handshake records and read every result back.
#include <cstddef>
#include <cstdint>

#include <zelko/io/async/ssl/ClientHelloInfo.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelko::ssl::ClientHelloInfo info;
  size_t split = size > 0 ? data[0] % (size + 1) : 0;
  auto progress = info.addHandshakeRecord(data, split);
  if (progress == zelko::ssl::ClientHelloInfo::Progress::NeedMore && split < size) {
    info.addHandshakeRecord(data + split, size - split);
  }
  (void)info.ciphersText(true);
  (void)info.ciphersText(false);
  (void)info.extensionsText();
  (void)info.signatureAlgorithmsText();
  (void)info.supportedVersionsText();
  (void)info.compressionMethodsText();
  return 0;
}
