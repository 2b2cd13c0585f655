// The sealed, authenticated top of the BLE chain. `open` opens the layers
// below and runs the hello exchange: an X25519 key from each side, the
// glasses' signature over their part and the client's challenge, checked
// against the configured trust anchors for device certificates. Every frame
// after it is a 24-byte nonce and an XSalsa20-Poly1305 box under the shared
// key; without a key nothing but the hello (which travels beneath this layer)
// is exchanged. The client then authenticates with its user secret.
//
//   setDeviceCertificateTrustAnchors({"/etc/glasses-ca.pem"});
//   auto t = std::make_shared<EncryptedTransport>(inner, secret, caller, handler, true, "", serial);
//   caller->setTransport(t); t->open(); t->isAuthenticated();
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <projects/pelmora/client_sdk/ble/Transport.h>

namespace pelmora::ble {

class Caller;
class DeviceHandler;

// The CA certificates (PEM files) that the glasses' device certificates must
// chain to. Process-wide; empty means no certificate is trusted.
void setDeviceCertificateTrustAnchors(std::vector<std::filesystem::path> pemFiles);
std::vector<std::filesystem::path> getDeviceCertificateTrustAnchors();

// A frame was to be sent or taken without an agreed key.
class ChannelNotSecuredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EncryptedTransport : public Transport {
 public:
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kFrameOverhead = 40;

  EncryptedTransport(std::shared_ptr<Transport> inner, std::string userSecret, std::shared_ptr<Caller> caller,
                     DeviceHandler* handler, bool secondaryClient, const std::string& reservedText,
                     std::string serial);
  ~EncryptedTransport() override;

  // Opens the chain and runs the exchange; only the inner open throws.
  void open() override;
  void close() override;
  // Throws ChannelNotSecuredError while no key is agreed.
  void send(const Bytes& data) override;
  // Empty for a frame that does not open, and while no key is agreed.
  Bytes receive() override;
  std::int32_t getMtu() override;
  void activateNotifications() override;

  // Frame of `message` under the shared key; empty without a key or on failure.
  Bytes encrypt(const Bytes& message);
  // Message of `frame`; empty without a key, when too short or forged.
  Bytes decrypt(const Bytes& frame);

  // The frame of `message` under a 32-byte `key`; empty on failure.
  static Bytes sealFrame(const Bytes& message, const std::string& key);
  // The message of `frame` under `key`; empty when too short or forged.
  static Bytes openFrame(const Bytes& frame, const std::string& key);

  std::optional<std::filesystem::path> clientIdDir() const;
  bool isAuthenticated() const { return authenticated_.load(); }
  bool hasSharedKey() const { return !sharedKey_.empty(); }
  const std::string& userSecretForTesting() const { return userSecret_; }

  // True when `certificateDer` chains to the trust anchors, carries an RSA
  // key and `signature` is its PKCS#1 v1.5 SHA-256 signature of `data`.
  static bool verifySignature(const std::string& data, const std::string& signature,
                              const std::string& certificateDer);
  // crypto_box_beforenm of the two keys; empty unless both are 32 bytes.
  static std::string deriveSharedKey(const std::string& serverPublicKey, const std::string& clientSecretKey);

 private:
  void sendHelloRequest();
  void processHelloResponse(const std::string& body);
  bool handlePrimaryClientAuth(const std::string& challenge);
  void handleSecondaryClientAuth(const std::string& challenge);
  bool authenticate(const std::string& challenge);
  bool setUserSecret();
  void reject();

  std::shared_ptr<Transport> inner_;
  std::string userSecret_;
  std::shared_ptr<Caller> caller_;
  DeviceHandler* handler_;
  bool secondaryClient_;
  std::string serial_;
  std::string clientId_;
  std::string clientChallenge_;
  std::string serverCertificate_;
  std::array<std::uint8_t, 32> clientPublicKey_{};
  std::array<std::uint8_t, 32> clientSecretKey_{};
  std::string sharedKey_;
  std::string authenticationChallenge_;
  std::atomic<bool> authenticated_{false};
};

} // namespace pelmora::ble
