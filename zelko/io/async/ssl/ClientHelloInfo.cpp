#include <zelko/io/async/ssl/ClientHelloInfo.h>

#include <cstdio>
#include <stdexcept>

#include <glog/logging.h>

#include <zelko/io/Cursor.h>
#include <zelko/io/async/ssl/OpenSSLUtils.h>

namespace zelko::ssl {

namespace {

constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerName = 0;
constexpr uint16_t kSignatureAlgorithms = 13;
constexpr uint16_t kAlpn = 16;
constexpr uint16_t kSupportedVersions = 43;

// Lengths inside extensions are 16-bit and wrap, as on the wire; every
// loop below consumes bytes, so the cursor running out ends it.
void parseAlpns(ClientHelloInfo& info, io::Cursor& cursor, uint16_t& remaining) {
  cursor.skip(2);
  remaining -= 2;
  while (remaining != 0) {
    uint8_t length = cursor.read<uint8_t>();
    remaining -= 1;
    std::string name(length, '\0');
    cursor.pull(name.data(), length);
    info.clientAlpns.push_back(std::move(name));
    remaining -= length;
  }
}

void parseBody(ClientHelloInfo& info, io::Cursor& cursor, size_t total) {
  info.majorVersion = cursor.read<uint8_t>();
  info.minorVersion = cursor.read<uint8_t>();
  cursor.skip(4);
  cursor.skip(28);
  cursor.skip(cursor.read<uint8_t>());

  uint16_t cipherBytes = cursor.readBE<uint16_t>();
  for (uint16_t i = 0; i < cipherBytes; i += 2) {
    info.cipherSuites.push_back(cursor.readBE<uint16_t>());
  }
  uint8_t compressionCount = cursor.read<uint8_t>();
  for (uint8_t i = 0; i < compressionCount; ++i) {
    info.compressionMethods.push_back(cursor.read<uint8_t>());
  }
  if (cursor.isAtEnd()) {
    return;
  }
  uint16_t extensionsLeft = cursor.readBE<uint16_t>();
  while (extensionsLeft != 0) {
    uint16_t type = cursor.readBE<uint16_t>();
    info.extensions.push_back(type);
    uint16_t dataLength = cursor.readBE<uint16_t>();
    extensionsLeft -= static_cast<uint16_t>(dataLength + 4);
    switch (type) {
      case kSignatureAlgorithms:
        cursor.skip(2);
        dataLength -= 2;
        while (dataLength != 0) {
          uint8_t hash = cursor.read<uint8_t>();
          uint8_t sig = cursor.read<uint8_t>();
          info.signatureAlgorithms.emplace_back(hash, sig);
          dataLength -= 2;
        }
        break;
      case kSupportedVersions:
        cursor.skip(1);
        dataLength -= 1;
        while (dataLength != 0) {
          info.supportedVersions.push_back(cursor.readBE<uint16_t>());
          dataLength -= 2;
        }
        break;
      case kServerName:
        cursor.skip(2);
        dataLength -= 2;
        while (dataLength != 0) {
          uint8_t nameType = cursor.read<uint8_t>();
          uint16_t nameLength = cursor.readBE<uint16_t>();
          if (nameType == 0 && info.sniHostName.empty() && total - cursor.getCurrentPosition() >= nameLength) {
            info.sniHostName.resize(nameLength);
            cursor.pull(info.sniHostName.data(), nameLength);
          } else {
            cursor.skip(nameLength);
          }
          dataLength -= static_cast<uint16_t>(nameLength + 3);
        }
        break;
      case kAlpn:
        parseAlpns(info, cursor, dataLength);
        break;
      default:
        cursor.skip(dataLength);
        break;
    }
  }
}

template <typename T>
std::string joinDecimal(const std::vector<T>& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) {
      text += ':';
    }
    text += std::to_string(static_cast<unsigned>(value));
  }
  return text;
}

} // namespace

ClientHelloInfo::Progress ClientHelloInfo::addHandshakeRecord(const void* data, size_t length) {
  helloBuffer.append(data, length);
  size_t total = helloBuffer.chainLength();
  if (total == 0) {
    return Progress::NeedMore;
  }
  io::Cursor cursor(helloBuffer.front());
  try {
    if (cursor.read<uint8_t>() != kClientHello) {
      return Progress::NotHello;
    }
    if (total - 1 < 3) {
      return Progress::NeedMore;
    }
    uint32_t messageLength = 0;
    for (int i = 0; i < 3; ++i) {
      messageLength = (messageLength << 8) | cursor.read<uint8_t>();
    }
    if (total - 4 < messageLength) {
      return Progress::NeedMore;
    }
    parseBody(*this, cursor, total);
  } catch (const std::out_of_range&) {
    VLOG(4) << "AsyncSSLSocket::clientHelloParsingCallback(): "
            << "buffer finished unexpectedly."
            << " AsyncSSLSocket socket=" << this;
  }
  return Progress::Done;
}

std::string ClientHelloInfo::ciphersText(bool convertToNames) const {
  std::string text;
  for (uint16_t code : cipherSuites) {
    if (!text.empty()) {
      text += ':';
    }
    const std::string& name = convertToNames ? OpenSSLUtils::getCipherName(code) : std::string();
    if (!name.empty()) {
      text += name;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "%04x", code);
      text += hex;
    }
  }
  return text;
}

std::string ClientHelloInfo::compressionMethodsText() const {
  return joinDecimal(compressionMethods);
}

std::string ClientHelloInfo::extensionsText() const {
  return joinDecimal(extensions);
}

std::string ClientHelloInfo::signatureAlgorithmsText() const {
  std::string text;
  for (const auto& [hash, sig] : signatureAlgorithms) {
    if (!text.empty()) {
      text += ':';
    }
    text += std::to_string(hash) + "," + std::to_string(sig);
  }
  return text;
}

std::string ClientHelloInfo::supportedVersionsText() const {
  return joinDecimal(supportedVersions);
}

} // namespace zelko::ssl
