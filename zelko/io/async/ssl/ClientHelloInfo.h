// What a TLS client offered in its hello, as a server socket records it
// when client-hello parsing is on: legacy version, cipher suites,
// compression methods, extension types, signature algorithms, supported
// versions, the requested server name and the ALPN protocols.
//   zelko::ssl::ClientHelloInfo info;
//   if (info.addHandshakeRecord(bytes, len) == ClientHelloInfo::Progress::NeedMore) { wait }
//   auto exts = info.extensionsText();   // "0:11:10:35:16:43"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zelko/io/IOBufQueue.h>

namespace zelko::ssl {

using TLSExtension = uint16_t;

struct ClientHelloInfo {
  enum class Progress {
    NeedMore,  // the hello is incomplete; the bytes are kept for the next record
    Done,      // parsing ended (complete, truncated or malformed); the fields hold what was read
    NotHello,  // the first handshake message is something else
  };

  ClientHelloInfo() : helloBuffer(IOBufQueue::cacheChainLength()) {}

  // Appends the bytes of one handshake record (copied) and parses the hello
  // once it is whole. Never throws on malformed input.
  Progress addHandshakeRecord(const void* data, size_t length);

  // Cipher codes joined by ":", as OpenSSL names when `convertToNames` and known,
  // else as four lower-case hexadecimal digits.
  std::string ciphersText(bool convertToNames) const;
  std::string compressionMethodsText() const;
  std::string extensionsText() const;
  std::string signatureAlgorithmsText() const;
  std::string supportedVersionsText() const;

  IOBufQueue helloBuffer;
  uint8_t majorVersion{0};
  uint8_t minorVersion{0};
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  std::vector<TLSExtension> extensions;
  std::vector<std::pair<uint8_t, uint8_t>> signatureAlgorithms;
  std::vector<uint16_t> supportedVersions;
  std::string sniHostName;
  std::vector<std::string> clientAlpns;
};

} // namespace zelko::ssl
