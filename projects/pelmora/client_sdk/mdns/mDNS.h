// A small multicast DNS endpoint: it browses for one DNS-SD service type
// (query loop, feeding every decoded record of every reply to a listener) or
// announces and answers for one service instance (responder loop). One
// engine runs at most one of the two loops on its one worker thread.
//
//   mdns_cpp::mDNS engine(5353);
//   engine.listen([](mdns_cpp::Entry entry, mdns_cpp::Record record) { ...; return false; });
//   engine.query("_x._tcp.local.");
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

struct sockaddr_in;
struct sockaddr_in6;
struct pollfd;

namespace mdns_cpp {

// Section numbers as the message reader reports them.
enum mdns_entry_type : int { MDNS_ENTRYTYPE_QUESTION = 0, MDNS_ENTRYTYPE_ANSWER, MDNS_ENTRYTYPE_AUTHORITY, MDNS_ENTRYTYPE_ADDITIONAL };

struct mdns_string_t {
  const char* str = nullptr;
  std::size_t length = 0;
};

enum class EntryType : std::int32_t { Question = 0, Answer = 1, Authority = 2, Additional = 3, Other = 4 };
EntryType getEntryType(mdns_entry_type entry);

// The common part of every delivered record.
struct Entry {
  std::string name; // owner name, each label followed by "."
  EntryType type = EntryType::Other;
  std::uint64_t ttl = 0; // seconds
  std::string sender; // "192.168.1.5:5353" or "[fe80::1%usb0]:5353"
};

struct PtrRecord {
  std::string name;
};
struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string name;
};
struct ARecord {
  std::string address;
};
struct AaaaRecord {
  std::string address;
};
struct TxtRecord {
  std::unordered_map<std::string, std::string> entries;
};
using Record = std::variant<PtrRecord, SrvRecord, ARecord, AaaaRecord, TxtRecord>;

// True asks the query loop to stop after the datagram being processed.
using RecordCallback = std::function<bool(Entry, Record)>;

// Process-wide sink of every engine log line; set it before engines start.
class Logger {
 public:
  static void setLoggerSink(std::function<void(const std::string&)> sink);
  static void useDefaultSink();
  static void LogIt(const std::string& text);
};

// One log line, sent when destroyed.
class LogMessage {
 public:
  LogMessage() = default;
  LogMessage(const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  // A null text fails the stream: the rest of the line is lost.
  LogMessage& operator<<(const char* text);

 private:
  std::ostringstream stream_;
};

// One UDP socket serving one interface address; closes its descriptor when
// destroyed.
class mDnsSocket {
 public:
  // The socket of one interface address, or none. Writes into the address.
  static std::optional<mDnsSocket> open(sockaddr* interfaceAddress, int port);

  mDnsSocket(mDnsSocket&& other) noexcept;
  mDnsSocket& operator=(mDnsSocket&& other) noexcept;
  mDnsSocket(const mDnsSocket&) = delete;
  mDnsSocket& operator=(const mDnsSocket&) = delete;
  ~mDnsSocket();

  int fd = 0;
  sockaddr_storage address{};
  std::chrono::steady_clock::time_point nextAnnounce{};
  std::int64_t announceIntervalMs = 500;

 private:
  mDnsSocket() = default;
};

class mDNS {
 public:
  enum class QueryPortType { Ephemeral = 0, Standard = 1 };

  explicit mDNS(int port);
  ~mDNS();
  mDNS(const mDNS&) = delete;
  mDNS& operator=(const mDNS&) = delete;

  // Replaces the running loop (if any) with the responder loop.
  void startService();
  // Replaces the running loop (if any) with the query loop feeding `callback`.
  void listen(std::function<bool(Entry, Record)> callback);
  // Ends the loop and joins the worker; no callback runs afterwards.
  void stop();
  void notify();
  bool isServiceRunning() const { return running.load(); }

  void setServiceHostname(const std::string& hostname) { serviceHostname = hostname; }
  void setServicePort(std::uint16_t port) { servicePort = port; }
  void setServiceName(const std::string& name) { serviceName = name; }
  void setServiceTxtRecord(const std::string& text) { serviceTxtRecord = text; }
  // Only the interface with this address gets a socket; text that is no IP
  // literal is logged and leaves the earlier choice.
  void setInterfaceAddress(std::string_view text);

  // Queues a PTR query sent by the query loop.
  void query(const std::string& name);

  // One DNS-SD service-type browse in the caller's thread (about 5 s).
  void executeDiscovery(const RecordCallback& callback, QueryPortType type);
  std::uint16_t queryPort(QueryPortType type) const;

  void runQueryLoop(RecordCallback callback);
  void runMainLoop();

 private:
  void startWorker(std::function<void()> body);
  void drainWakePipe() const;
  // Drains the wake pipe, then hands each ready datagram (size, sender) to
  // `onDatagram` until it returns true; returns whether it did.
  bool readReadyDatagrams(const std::vector<mDnsSocket>& sockets, const std::vector<pollfd>& fds,
                          std::vector<std::uint8_t>& buffer,
                          const std::function<bool(std::size_t, const std::string&)>& onDatagram) const;
  void sendQuery(const std::vector<mDnsSocket>& sockets, const std::string& name, std::vector<std::uint8_t>& buffer);

  std::mutex queueMutex; // guards pendingQueries
  std::queue<std::string> pendingQueries;
  int port;
  std::string serviceHostname = "dummy-host";
  std::string serviceName = "_http._tcp.local.";
  std::uint16_t servicePort = 42424;
  std::string serviceTxtRecord;
  std::atomic<bool> running{false};
  std::thread worker;
  std::atomic<std::uint32_t> nextQueryId{1};
  int wakeReadFd = -1;
  int wakeWriteFd = -1;
  std::optional<sockaddr_storage> preferredAddress;
};

std::vector<mDnsSocket> openSockets(int port, const std::optional<sockaddr_storage>& preferred);
bool isExternallyVisible(const sockaddr* address);
bool same_subnet(const sockaddr* a, const sockaddr* b);
bool sockaddrEqual(const sockaddr* a, const sockaddr_storage* b);
bool stringToSockaddr(std::string_view text, sockaddr_storage* out);
std::uint32_t getIp4(const sockaddr_storage* address);
const std::uint8_t* getIp6(const sockaddr_storage* address);
std::string ipv4AddressToString(const sockaddr_in* address, std::size_t length);
std::string ipv6AddressToString(const sockaddr_in6* address, std::size_t length);
std::string ipAddressToString(const sockaddr* address, std::size_t length);
// The name at `offset` of a message, decoded with room for `length`
// characters (256 when `length` is below 257); empty when it runs outside.
std::string getString(const void* message, std::size_t size, std::size_t offset, std::size_t length);
std::string toString(mdns_string_t text);
std::string getHostName();

} // namespace mdns_cpp
