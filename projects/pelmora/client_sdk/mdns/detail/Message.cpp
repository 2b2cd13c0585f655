#include <projects/pelmora/client_sdk/mdns/detail/Message.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mdns_cpp::detail {
namespace {

// A name whose pointers lead back into themselves gives no output; this
// many jumps end it.
constexpr int kMaxPointerJumps = 128;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::size_t kMaxTxtPairs = 128;

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  putU16(out, static_cast<std::uint16_t>(value >> 16));
  putU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

void setU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

void putPointer(std::vector<std::uint8_t>& out, std::size_t target) {
  putU16(out, static_cast<std::uint16_t>(0xC000 | (target & 0x3FFF)));
}

std::size_t capacityFor(std::size_t length) {
  return length < 257 ? 256 : length;
}

TxtRecord readTxt(const std::uint8_t* data, std::size_t begin, std::size_t end) {
  TxtRecord txt;
  std::size_t pos = begin;
  std::size_t pairs = 0;
  while (pos < end && pairs < kMaxTxtPairs) {
    std::size_t length = data[pos++];
    if (length > end - pos) {
      break;
    }
    std::string_view text(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E) {
        break;
      }
      if (c == '=') {
        if (i > 0) {
          txt.entries[std::string(text.substr(0, i))] = std::string(text.substr(i + 1));
          ++pairs;
        }
        break;
      }
    }
  }
  return txt;
}

std::string ipv4Text(const std::uint8_t* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, text, sizeof(text));
  return text;
}

std::string ipv6Text(const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, text, sizeof(text));
  return text;
}

// Returns false when the record lies outside the datagram; `stop` collects
// the callback's wish.
bool deliverRecord(const std::uint8_t* data, std::size_t size, std::size_t nameStart, std::size_t nameLength,
                   EntryType section, std::uint16_t type, std::uint32_t ttl, std::size_t rdata, std::size_t rdlength,
                   const std::string& sender, const RecordCallback& callback, bool& stop) {
  std::optional<Record> record;
  switch (type) {
    case kTypeA:
      record = ARecord{rdlength == 4 ? ipv4Text(data + rdata) : std::string("0.0.0.0")};
      break;
    case kTypeAaaa:
      record = AaaaRecord{rdlength == 16 ? ipv6Text(data + rdata) : std::string("::")};
      break;
    case kTypePtr:
      record = PtrRecord{readName(data, size, rdata, capacityFor(rdlength))};
      break;
    case kTypeSrv: {
      SrvRecord srv;
      if (rdlength >= 8) {
        srv.priority = readU16(data + rdata);
        srv.weight = readU16(data + rdata + 2);
        srv.port = readU16(data + rdata + 4);
        srv.name = readName(data, size, rdata + 6, 1024);
      }
      record = std::move(srv);
      break;
    }
    case kTypeTxt:
      record = readTxt(data, rdata, std::min(rdata + rdlength, size));
      break;
    default:
      return true;
  }
  Entry entry{getString(data, size, nameStart, nameLength), section, ttl, sender};
  if (callback(std::move(entry), std::move(*record))) {
    stop = true;
  }
  return true;
}

// Reads one record's fixed part; false when it or its data lies outside.
struct Fixed {
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::size_t rdata = 0;
  std::size_t rdlength = 0;
};
bool readFixed(const std::uint8_t* data, std::size_t size, std::size_t& offset, Fixed& fixed) {
  if (offset > size || size - offset < 10) {
    return false;
  }
  fixed.type = readU16(data + offset);
  fixed.ttl = (static_cast<std::uint32_t>(readU16(data + offset + 4)) << 16) | readU16(data + offset + 6);
  fixed.rdlength = readU16(data + offset + 8);
  offset += 10;
  fixed.rdata = offset;
  if (fixed.rdlength > size - offset) {
    return false;
  }
  offset += fixed.rdlength;
  return true;
}

// False ends the reading of the datagram.
bool parseRecordSection(const std::uint8_t* data, std::size_t size, std::size_t& offset, std::size_t count,
                        EntryType section, const std::string& sender, const RecordCallback& callback, bool& stop) {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t nameStart = offset;
    if (!skipName(data, size, offset)) {
      return false;
    }
    std::size_t nameLength = offset - nameStart;
    Fixed fixed;
    if (!readFixed(data, size, offset, fixed)) {
      return false;
    }
    deliverRecord(data, size, nameStart, nameLength, section, fixed.type, fixed.ttl, fixed.rdata, fixed.rdlength,
                  sender, callback, stop);
  }
  return true;
}

} // namespace

const std::uint8_t kServiceTypeEnumerationQuery[46] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x5f, 0x73, 0x65,
    0x72, 0x76, 0x69, 0x63, 0x65, 0x73, 0x07, 0x5f, 0x64, 0x6e, 0x73, 0x2d, 0x73, 0x64, 0x04, 0x5f,
    0x75, 0x64, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x80, 0x01};

std::uint16_t readU16(const std::uint8_t* data) {
  return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

bool encodeName(std::vector<std::uint8_t>& out, std::string_view name, std::size_t capacity, bool closingZero) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    std::size_t length = end - start;
    // A longer label would read back as a compression pointer; an empty
    // one inside the name would end it early.
    if (length == 0 || length > 63 || out.size() + 1 + length > capacity) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(end));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (closingZero) {
    if (out.size() + 1 > capacity) {
      return false;
    }
    out.push_back(0);
  }
  return true;
}

bool skipName(const std::uint8_t* data, std::size_t size, std::size_t& offset) {
  while (offset < size) {
    std::uint8_t length = data[offset];
    if (length == 0) {
      ++offset;
      return true;
    }
    if (length >= 0xC0) {
      if (size - offset < 2) {
        return false;
      }
      offset += 2;
      return true;
    }
    if (size - offset - 1 < length) {
      return false;
    }
    offset += 1 + length;
  }
  return false;
}

std::string readName(const std::uint8_t* data, std::size_t size, std::size_t offset, std::size_t capacity) {
  std::string out;
  std::size_t pos = offset;
  int jumps = 0;
  while (true) {
    if (pos >= size) {
      return {};
    }
    std::uint8_t length = data[pos];
    if (length == 0) {
      return out;
    }
    if (length >= 0xC0) {
      if (pos + 1 >= size) {
        return {};
      }
      std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | data[pos + 1];
      if (target >= size) {
        return {};
      }
      if (++jumps > kMaxPointerJumps) {
        return out;
      }
      pos = target;
      continue;
    }
    if (size - pos - 1 < length) {
      return {};
    }
    std::size_t room = capacity - std::min(capacity, out.size());
    if (room == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(data + pos + 1), std::min<std::size_t>(length, room));
    if (out.size() < capacity) {
      out.push_back('.');
    }
    if (out.size() >= capacity) {
      return out;
    }
    pos += 1 + length;
  }
}

bool nameEquals(const std::uint8_t* data, std::size_t size, std::size_t offset, std::string_view name) {
  std::string decoded = readName(data, size, offset, 1024);
  return decoded.size() == name.size() && std::equal(decoded.begin(), decoded.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t qclass) {
  if (name.size() > kBufferSize - 17) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  putU16(out, id);
  putU16(out, 0);
  putU16(out, 1);
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, 0);
  if (!encodeName(out, name, kBufferSize - 4)) {
    return std::nullopt;
  }
  putU16(out, kTypePtr);
  putU16(out, qclass);
  return out;
}

bool processReply(const std::uint8_t* data, std::size_t size, const std::string& sender,
                  const RecordCallback& callback) {
  if (size < kHeaderSize) {
    return false;
  }
  std::size_t questions = readU16(data + 4);
  if (questions > 1) {
    return false;
  }
  std::size_t offset = kHeaderSize;
  if (questions == 1) {
    if (!skipName(data, size, offset) || size - offset < 4) {
      return false;
    }
    offset += 4;
  }
  bool stop = false;
  const std::pair<std::size_t, EntryType> sections[] = {{readU16(data + 6), EntryType::Answer},
                                                        {readU16(data + 8), EntryType::Authority},
                                                        {readU16(data + 10), EntryType::Additional}};
  for (const auto& [count, section] : sections) {
    if (!parseRecordSection(data, size, offset, count, section, sender, callback, stop)) {
      break;
    }
  }
  return stop;
}

void processDiscoveryReply(const std::uint8_t* data, std::size_t size, const std::string& sender,
                           const RecordCallback& callback) {
  if (size < kHeaderSize || readU16(data) != 0 || readU16(data + 2) != 0x8400) {
    return;
  }
  std::size_t questions = readU16(data + 4);
  std::size_t answers = readU16(data + 6);
  std::size_t offset = kHeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!nameEquals(data, size, offset, kServiceTypeEnumerationName) || !skipName(data, size, offset) ||
        size - offset < 4) {
      return;
    }
    if (readU16(data + offset) != kTypePtr || (readU16(data + offset + 2) & 0x7FFF) != 1) {
      return;
    }
    offset += 4;
  }
  bool stop = false;
  for (std::size_t i = 0; i < answers; ++i) {
    std::size_t nameStart = offset;
    bool wanted = nameEquals(data, size, offset, kServiceTypeEnumerationName);
    if (!skipName(data, size, offset)) {
      return;
    }
    std::size_t nameLength = offset - nameStart;
    Fixed fixed;
    if (!readFixed(data, size, offset, fixed)) {
      return;
    }
    if (wanted) {
      deliverRecord(data, size, nameStart, nameLength, EntryType::Answer, fixed.type, fixed.ttl, fixed.rdata,
                    fixed.rdlength, sender, callback, stop);
    }
  }
  if (parseRecordSection(data, size, offset, readU16(data + 8), EntryType::Authority, sender, callback, stop)) {
    parseRecordSection(data, size, offset, readU16(data + 10), EntryType::Additional, sender, callback, stop);
  }
}

std::optional<std::vector<std::uint8_t>> buildServiceAnswer(std::size_t capacity, std::uint16_t queryId,
                                                            const AnnouncedService& service,
                                                            const sockaddr_storage& announced, bool unicast) {
  if (service.serviceType.size() + service.hostname.size() + 44 > capacity) {
    return std::nullopt;
  }
  const bool withA = announced.ss_family == AF_INET &&
                     reinterpret_cast<const sockaddr_in*>(&announced)->sin_addr.s_addr != htonl(INADDR_ANY);
  const bool withAaaa = announced.ss_family == AF_INET6;
  const bool withTxt = !service.txtRecord.empty() && service.txtRecord.size() <= 255;
  const std::uint16_t cls = unicast ? 0x8001 : 1;
  const std::uint32_t ttl = unicast ? 10 : 60;

  std::vector<std::uint8_t> out;
  putU16(out, unicast ? queryId : 0);
  putU16(out, 0x8400);
  putU16(out, unicast ? 1 : 0);
  putU16(out, 1);
  putU16(out, 0);
  putU16(out, static_cast<std::uint16_t>(1 + (withA ? 1 : 0) + (withAaaa ? 1 : 0) + (withTxt ? 1 : 0)));
  if (!encodeName(out, service.serviceType, capacity)) {
    return std::nullopt;
  }
  const std::size_t serviceTypeEnd = out.size();
  if (serviceTypeEnd < kHeaderSize + 7) {
    return std::nullopt;
  }
  auto room = [&](std::size_t more) { return out.size() + more <= capacity; };
  auto header = [&](std::uint16_t type, std::size_t rdlength) {
    putU16(out, type);
    putU16(out, cls);
    putU32(out, ttl);
    putU16(out, static_cast<std::uint16_t>(rdlength));
  };

  if (unicast) {
    if (!room(6)) {
      return std::nullopt;
    }
    putU16(out, kTypePtr);
    putU16(out, 0x8001);
    putPointer(out, kHeaderSize);
  }
  // PTR: the instance name is the host name's labels then the service type.
  if (!room(10)) {
    return std::nullopt;
  }
  header(kTypePtr, 0);
  std::size_t rdlengthAt = out.size() - 2;
  const std::size_t instanceOffset = out.size();
  if (!encodeName(out, service.hostname, capacity, false) || !room(2)) {
    return std::nullopt;
  }
  putPointer(out, kHeaderSize);
  setU16(out, rdlengthAt, static_cast<std::uint16_t>(out.size() - instanceOffset));

  // SRV: the target is the host name followed by the service type's last label.
  if (!room(2 + 10 + 6)) {
    return std::nullopt;
  }
  putPointer(out, instanceOffset);
  header(kTypeSrv, 0);
  rdlengthAt = out.size() - 2;
  const std::size_t srvData = out.size();
  putU16(out, 0);
  putU16(out, 0);
  putU16(out, service.servicePort);
  const std::size_t targetOffset = out.size();
  if (!encodeName(out, service.hostname, capacity, false) || !room(2)) {
    return std::nullopt;
  }
  putPointer(out, serviceTypeEnd - 7);
  setU16(out, rdlengthAt, static_cast<std::uint16_t>(out.size() - srvData));

  if (withA) {
    if (!room(2 + 10 + 4)) {
      return std::nullopt;
    }
    putPointer(out, targetOffset);
    header(kTypeA, 4);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&announced)->sin_addr);
    out.insert(out.end(), bytes, bytes + 4);
  }
  if (withAaaa) {
    if (!room(2 + 10 + 16)) {
      return std::nullopt;
    }
    putPointer(out, targetOffset);
    header(kTypeAaaa, 16);
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&announced)->sin6_addr);
    out.insert(out.end(), bytes, bytes + 16);
  }
  if (withTxt) {
    if (!room(2 + 10 + 1 + service.txtRecord.size())) {
      return std::nullopt;
    }
    putPointer(out, instanceOffset);
    header(kTypeTxt, service.txtRecord.size() + 1);
    out.push_back(static_cast<std::uint8_t>(service.txtRecord.size()));
    out.insert(out.end(), service.txtRecord.begin(), service.txtRecord.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> buildDiscoveryAnswer(std::string_view serviceType) {
  if (serviceType.size() > 178) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(std::begin(kServiceTypeEnumerationQuery), std::end(kServiceTypeEnumerationQuery));
  setU16(out, 2, 0x8400);
  setU16(out, 6, 1);
  putPointer(out, kHeaderSize);
  putU16(out, kTypePtr);
  putU16(out, 1);
  putU32(out, 10);
  std::size_t rdlengthAt = out.size();
  putU16(out, 0);
  std::size_t rdata = out.size();
  if (!encodeName(out, serviceType, kBufferSize)) {
    return std::nullopt;
  }
  setU16(out, rdlengthAt, static_cast<std::uint16_t>(out.size() - rdata));
  return out;
}

std::vector<Question> readQuestions(const std::uint8_t* data, std::size_t size) {
  std::vector<Question> questions;
  if (size < kHeaderSize) {
    return questions;
  }
  const std::uint16_t id = readU16(data);
  const std::uint16_t flags = readU16(data + 2);
  const std::size_t count = readU16(data + 4);
  std::size_t offset = kHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = offset;
    if (nameEquals(data, size, offset, kServiceTypeEnumerationName) && (count != 1 || flags != 0)) {
      break;
    }
    if (!skipName(data, size, offset) || size - offset < 4) {
      break;
    }
    const std::uint16_t qtype = readU16(data + offset);
    const std::uint16_t qclass = readU16(data + offset + 2);
    if ((qclass & 0x7FFF) != 1) {
      break;
    }
    questions.push_back(Question{id, qtype, qclass, start, offset - start});
    offset += 4;
  }
  return questions;
}

} // namespace mdns_cpp::detail
