// A fake BLE adapter for tests, with a model of the glasses behind each
// peripheral: chunks of the glasses' window, the unsealed hello answered and
// signed with a key of the test CA, sealed frames after it, authentication by
// HMAC of the challenge, request envelopes with 8-bit sequence numbers. The
// model shares no code with the client stack; faults are switched per test.
//
//   vesk::testing::TestPki pki;
//   auto glasses = std::make_shared<FakeGlasses>("1WM123", pki.serverCert(), pki.serverKey(), secretHex);
//   auto adapter = FakeAdapter::make({glasses});
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <projects/pelmora/client_sdk/ble/lib/BleLibrary.h>
#include <projects/pelmora/proto/Schema.h>

namespace vesk::testing::ble {

inline const char* kService = "0000f3a1-0000-1000-8000-00805f9b34fb";
inline const char* kCharacteristic = "4e677936-744f-35dd-fe59-d57b65f6bd69";

struct GlassesFaults {
  bool silent = false;              // never answers
  bool silentAfterHello = false;    // answers the hello only
  bool outOfOrderChunk = false;     // sends chunk 1 before chunk 0
  bool staleThenReply = false;      // a reply with a lower number precedes the real one
  bool higherSeq = false;           // replies with a higher number
  bool badSignature = false;        // hello signature does not verify
  bool noChallenge = false;         // hello carries no authentication challenge
  bool rejectAuth = false;          // AUTHENTICATE answered with FAIL
  bool disconnectOnRequest = false; // link drops at the first sealed request
  bool failConnect = false;         // connect fails
};

class FakeGlasses : public SimpleBLE::detail::PeripheralBackend,
                    public std::enable_shared_from_this<FakeGlasses> {
 public:
  FakeGlasses(std::string serial, const std::filesystem::path& certPem, const std::filesystem::path& keyPem,
              std::string secretHex, std::string clientId = "")
      : serial_(std::move(serial)), secretHex_(std::move(secretHex)), clientId_(std::move(clientId)) {
    if (sodium_init() < 0) {
      throw std::runtime_error("sodium_init");
    }
    FILE* f = fopen(certPem.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    certDer_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    f = fopen(keyPem.c_str(), "r");
    key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    address_ = "AA:BB:CC:00:00:" + std::to_string(counter()++ % 90 + 10);
  }
  ~FakeGlasses() override { EVP_PKEY_free(key_); }

  GlassesFaults faults;
  std::uint16_t attMtu = 23;
  bool notifications = true; // advertised and served
  std::string address_;

  // Advertisement.
  std::string serial() const { return serial_; }
  std::vector<SimpleBLE::Service> advertisedServices() const {
    std::string data("\x00", 1);
    data.push_back(notifications ? '\x08' : '\x00');
    return {SimpleBLE::Service(kService, data)};
  }

  // What the model saw.
  int helloCount() const { return helloCount_.load(); }
  std::vector<std::string> plaintextWritesAfterHello() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plaintextAfterHello_;
  }
  std::vector<int> methodsSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return methods_;
  }

  // PeripheralBackend.
  SimpleBLE::BluetoothAddress address() override { return address_; }
  void connect_le(const std::vector<SimpleBLE::BluetoothUUID>&, const std::vector<SimpleBLE::BluetoothUUID>&) override {
    if (faults.failConnect) {
      throw SimpleBLE::Exception::OperationFailed("connect failed");
    }
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = true;
      sharedKey_.clear();
      inbound_.clear();
      expected_ = 0;
      cb = onConnected_;
    }
    if (cb) {
      cb();
    }
  }
  void disconnect() override {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      cb = onDisconnected_;
    }
    if (cb) {
      cb();
    }
  }
  bool is_connected() override { return connected_; }
  void set_connect_timeout(std::uint32_t) override {}
  std::vector<SimpleBLE::Service> services() override {
    if (!connected_) {
      return advertisedServices();
    }
    return {SimpleBLE::Service(kService, "", {SimpleBLE::Characteristic(kCharacteristic)})};
  }
  std::map<std::uint16_t, SimpleBLE::ByteArray> manufacturer_data() override { return {{0x5D3E, serial_}}; }
  std::uint16_t mtu() override { return attMtu; }
  SimpleBLE::ByteArray read(const SimpleBLE::BluetoothUUID&, const SimpleBLE::BluetoothUUID&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readQueue_.empty()) {
      return {};
    }
    auto v = readQueue_.front();
    readQueue_.pop_front();
    return v;
  }
  void write_request(const SimpleBLE::BluetoothUUID&, const SimpleBLE::BluetoothUUID&,
                     const SimpleBLE::ByteArray& chunk) override {
    if (!connected_) {
      throw SimpleBLE::Exception::NotConnected();
    }
    std::string message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (chunk.size() < 2) {
        return;
      }
      unsigned index = ((static_cast<unsigned char>(chunk[0]) & 0x7F) << 8) | static_cast<unsigned char>(chunk[1]);
      if (index != expected_) {
        inbound_.clear();
        expected_ = 0;
        return;
      }
      inbound_ += chunk.substr(2);
      ++expected_;
      if ((static_cast<unsigned char>(chunk[0]) & 0x80) == 0) {
        return;
      }
      message.swap(inbound_);
      expected_ = 0;
    }
    handleMessage(message);
  }
  void notify(const SimpleBLE::BluetoothUUID&, const SimpleBLE::BluetoothUUID&,
              std::function<void(SimpleBLE::ByteArray)> callback) override {
    if (!notifications) {
      throw SimpleBLE::Exception::OperationFailed("notify not supported");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    onNotify_ = std::move(callback);
  }
  void unsubscribe(const SimpleBLE::BluetoothUUID&, const SimpleBLE::BluetoothUUID&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onNotify_ = nullptr;
  }
  void set_callback_on_connected(std::function<void()> cb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onConnected_ = std::move(cb);
  }
  void set_callback_on_disconnected(std::function<void()> cb) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onDisconnected_ = std::move(cb);
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }

  static std::string hex2bin(const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
  }

  std::string sign(const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

  void handleMessage(std::string message) {
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      key = sharedKey_;
    }
    if (!key.empty()) {
      if (message.size() < 40) {
        return;
      }
      std::string plain(message.size() - 40, '\0');
      if (crypto_box_open_easy_afternm(reinterpret_cast<unsigned char*>(plain.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()) + 24,
                                       message.size() - 24, reinterpret_cast<const unsigned char*>(message.data()),
                                       reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        plaintextAfterHello_.push_back(message);
        return;
      }
      message = plain;
    }
    pelmora_proto::Request request;
    if (!request.ParseFromString(message)) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      methods_.push_back(request.method());
    }
    if (faults.silent || (faults.silentAfterHello && request.method() != pelmora_proto::HELLO)) {
      return;
    }
    if (!key.empty() && faults.disconnectOnRequest && request.method() != pelmora_proto::AUTHENTICATE) {
      disconnect();
      return;
    }
    pelmora_proto::Response reply;
    reply.set_seq(faults.higherSeq ? request.seq() + 1 : request.seq());
    reply.set_code(pelmora_proto::SUCCESS);
    switch (request.method()) {
      case pelmora_proto::HELLO: {
        ++helloCount_;
        pelmora_proto::HelloRequest hello;
        hello.ParseFromString(request.body());
        unsigned char pk[32], sk[32], shared[32];
        crypto_box_keypair(pk, sk);
        std::string clientPk = hello.client_public_key();
        if (clientPk.size() != 32 || crypto_box_beforenm(shared, reinterpret_cast<const unsigned char*>(clientPk.data()), sk) != 0) {
          return;
        }
        pelmora_proto::HelloSignedData signedData;
        signedData.set_server_public_key(pk, 32);
        if (!faults.noChallenge) {
          challenge_.assign(16, '\0');
          randombytes_buf(challenge_.data(), 16);
          signedData.set_authentication_challenge(challenge_);
        }
        pelmora_proto::HelloResponse response;
        response.set_signed_data(signedData.SerializeAsString());
        std::string sig = sign(response.signed_data() + hello.client_challenge());
        if (faults.badSignature) {
          sig[0] ^= 1;
        }
        response.set_signature(sig);
        response.set_server_certificate(certDer_);
        reply.set_body(response.SerializeAsString());
        send(reply.SerializeAsString(), "");
        std::lock_guard<std::mutex> lock(mutex_);
        sharedKey_.assign(reinterpret_cast<char*>(shared), 32);
        return;
      }
      case pelmora_proto::AUTHENTICATE: {
        pelmora_proto::AuthenticateRequest auth;
        auth.ParseFromString(request.body());
        unsigned char mac[32];
        std::string secret = hex2bin(secretHex_);
        crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char*>(challenge_.data()), challenge_.size(),
                               reinterpret_cast<const unsigned char*>(secret.data()));
        bool ok = !faults.rejectAuth && auth.signed_authentication_challenge() == std::string(reinterpret_cast<char*>(mac), 32) &&
                  (clientId_.empty() || auth.client_id() == clientId_);
        if (!ok) {
          reply.set_code(pelmora_proto::FAIL);
          pelmora_proto::ErrorDetails details;
          details.set_code(static_cast<pelmora_proto::ErrorCode>(5));
          reply.set_body(details.SerializeAsString());
        }
        break;
      }
      case pelmora_proto::TERVIX_SET_USER_SECRET:
        break;
      case pelmora_proto::HMD_STATUS: {
        pelmora_proto::HmdStatusResponse status;
        status.set_battery_level(80);
        status.set_charging(true);
        reply.set_body(status.SerializeAsString());
        break;
      }
      case pelmora_proto::PING: {
        pelmora_proto::PingRequest ping;
        ping.ParseFromString(request.body());
        pelmora_proto::PingResponse pong;
        pong.set_data(std::string(ping.response_size(), 'p'));
        reply.set_body(pong.SerializeAsString());
        break;
      }
      default:
        reply.set_code(pelmora_proto::FAIL);
        break;
    }
    if (faults.staleThenReply && request.seq() > 0) {
      pelmora_proto::Response stale;
      stale.set_seq(request.seq() - 1);
      stale.set_code(pelmora_proto::FAIL);
      send(stale.SerializeAsString(), key);
    }
    send(reply.SerializeAsString(), key);
  }

  // Seals (when keyed), cuts into chunks of the window and delivers them.
  void send(const std::string& message, const std::string& key) {
    std::string frame = message;
    if (!key.empty()) {
      frame.assign(24 + 16 + message.size(), '\0');
      randombytes_buf(frame.data(), 24);
      crypto_box_easy_afternm(reinterpret_cast<unsigned char*>(frame.data()) + 24,
                              reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                              reinterpret_cast<const unsigned char*>(frame.data()),
                              reinterpret_cast<const unsigned char*>(key.data()));
    }
    std::size_t window = std::min<std::size_t>(std::max<std::size_t>(attMtu, 25), 517) - 5 - 2;
    std::vector<std::string> chunks;
    std::size_t count = (frame.size() + window - 1) / window;
    for (std::size_t i = 0; i < count; ++i) {
      std::string c;
      c.push_back(static_cast<char>((i >> 8) | (i + 1 == count ? 0x80 : 0)));
      c.push_back(static_cast<char>(i & 0xFF));
      c += frame.substr(i * window, window);
      chunks.push_back(c);
    }
    if (faults.outOfOrderChunk && chunks.size() > 1) {
      std::swap(chunks[0], chunks[1]);
    }
    std::function<void(SimpleBLE::ByteArray)> cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cb = onNotify_;
      if (!cb) {
        for (auto& c : chunks) {
          readQueue_.push_back(c);
        }
        return;
      }
    }
    for (auto& c : chunks) {
      cb(c);
    }
  }

  std::string serial_;
  std::string secretHex_;
  std::string clientId_;
  std::string certDer_;
  EVP_PKEY* key_ = nullptr;
  std::mutex mutex_; // guards everything below
  std::atomic<bool> connected_{false};
  std::string sharedKey_;
  std::string challenge_;
  std::string inbound_;
  unsigned expected_ = 0;
  std::deque<std::string> readQueue_;
  std::function<void(SimpleBLE::ByteArray)> onNotify_;
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;
  std::atomic<int> helloCount_{0};
  std::vector<std::string> plaintextAfterHello_;
  std::vector<int> methods_;
};

class FakeAdapter : public SimpleBLE::detail::AdapterBackend {
 public:
  explicit FakeAdapter(std::vector<std::shared_ptr<FakeGlasses>> glasses) : glasses_(std::move(glasses)) {}
  static SimpleBLE::Adapter make(std::vector<std::shared_ptr<FakeGlasses>> glasses) {
    return SimpleBLE::Adapter(std::make_shared<FakeAdapter>(std::move(glasses)));
  }
  std::optional<bool> enabled = true;
  std::string identifier() override { return "hci0"; }
  std::optional<bool> bluetooth_enabled() override { return enabled; }
  void scan_start() override { scanning_ = true; }
  void scan_stop() override { scanning_ = false; }
  std::vector<std::shared_ptr<SimpleBLE::detail::PeripheralBackend>> scan_get_results() override {
    std::vector<std::shared_ptr<SimpleBLE::detail::PeripheralBackend>> out;
    if (scanning_) {
      out.assign(glasses_.begin(), glasses_.end());
    }
    return out;
  }
  void set_callback_on_scan_found(std::function<void(std::shared_ptr<SimpleBLE::detail::PeripheralBackend>)>) override {}
  void set_callback_on_scan_updated(std::function<void(std::shared_ptr<SimpleBLE::detail::PeripheralBackend>)>) override {}
  std::vector<std::shared_ptr<SimpleBLE::detail::PeripheralBackend>> retrieve_peripherals(
      const std::vector<SimpleBLE::BluetoothAddress>& addresses) override {
    std::vector<std::shared_ptr<SimpleBLE::detail::PeripheralBackend>> out;
    for (auto& g : glasses_) {
      for (auto& a : addresses) {
        if (g->address_ == a) {
          out.push_back(g);
        }
      }
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<FakeGlasses>> glasses_;
  std::atomic<bool> scanning_{false};
};

} // namespace vesk::testing::ble
