// DNS message reading and writing of the mDNS engine, apart from its sockets
// so that datagrams from the network can be checked in isolation. Every
// reader checks each offset against the datagram's size before touching it.
#pragma once

#include <projects/pelmora/client_sdk/mdns/mDNS.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mdns_cpp::detail {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kBufferSize = 2048;
inline constexpr std::string_view kServiceTypeEnumerationName = "_services._dns-sd._udp.local.";
extern const std::uint8_t kServiceTypeEnumerationQuery[46];

std::uint16_t readU16(const std::uint8_t* data);

// Sends to the mDNS group of the socket's own family (224.0.0.251 or
// ff02::fb) at `port`; false with errno set.
bool sendMulticast(int fd, const std::vector<std::uint8_t>& message, std::uint16_t port);
// Calls `use` with a copy of every externally visible interface address in
// list order (only the preferred one when set); a list that cannot be read
// is logged and gives none.
void forEachInterfaceAddress(const std::optional<sockaddr_storage>& preferred,
                             const std::function<void(sockaddr_storage&)>& use);

// Appends `name` as labels and a closing zero when it fits in `capacity`.
bool encodeName(std::vector<std::uint8_t>& out, std::string_view name, std::size_t capacity, bool closingZero = true);
// Moves `offset` past a name (labels to a zero byte, or to and including a
// pointer); false when the name runs past the datagram.
bool skipName(const std::uint8_t* data, std::size_t size, std::size_t& offset);
// Decodes the name at `offset` with room for `capacity` characters; empty
// when a label, a pointer or a pointer's target lies outside the datagram.
std::string readName(const std::uint8_t* data, std::size_t size, std::size_t offset, std::size_t capacity);
// Name equality with compression followed and letters compared without case.
bool nameEquals(const std::uint8_t* data, std::size_t size, std::size_t offset, std::string_view name);

// A PTR query message for `name`; none when it does not fit.
std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view name, std::uint16_t qclass);

// Delivers every record of a reply datagram; true when a callback asked to stop.
bool processReply(const std::uint8_t* data, std::size_t size, const std::string& sender,
                  const RecordCallback& callback);
// The browse's reading of a service-type enumeration answer.
void processDiscoveryReply(const std::uint8_t* data, std::size_t size, const std::string& sender,
                           const RecordCallback& callback);

// What the responder announces.
struct AnnouncedService {
  std::string serviceType;
  std::string hostname;
  std::string txtRecord;
  std::uint16_t servicePort = 0;
  std::uint16_t mdnsPort = 0;
  sockaddr_storage servedAddress{};
};

// The service answer: unicast form when `unicast`, else the multicast form.
std::optional<std::vector<std::uint8_t>> buildServiceAnswer(std::size_t capacity, std::uint16_t queryId,
                                                            const AnnouncedService& service,
                                                            const sockaddr_storage& announced, bool unicast);
// The answer to a service-type enumeration question.
std::optional<std::vector<std::uint8_t>> buildDiscoveryAnswer(std::string_view serviceType);

// One question the responder is to consider.
struct Question {
  std::uint16_t queryId = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0; // with its unicast-response bit
  std::size_t offset = 0; // start of the name
  std::size_t length = 0; // length of the name
};
// The questions of a datagram the responder handles, in order.
std::vector<Question> readQuestions(const std::uint8_t* data, std::size_t size);

} // namespace mdns_cpp::detail
