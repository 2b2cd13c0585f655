#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>

#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sodium.h>

#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/ble/Crypto.h>
#include <projects/pelmora/client_sdk/ble/DeviceHandler.h>

DOVU_LOG_CHANNEL("EncryptedTransport");

namespace pelmora::ble {
namespace {

struct AnchorSetting {
  std::mutex mutex; // guards files
  std::vector<std::filesystem::path> files;
};
AnchorSetting& anchorSetting() {
  static AnchorSetting setting;
  return setting;
}

const unsigned char* u8(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool chainsToAnchors(X509* cert) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) {
    return false;
  }
  int loaded = 0;
  for (const auto& file : getDeviceCertificateTrustAnchors()) {
    if (X509_STORE_load_file(store.get(), file.c_str()) == 1) {
      ++loaded;
    }
  }
  if (loaded == 0) {
    return false;
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    return false;
  }
  return X509_verify_cert(ctx.get()) == 1;
}

} // namespace

void setDeviceCertificateTrustAnchors(std::vector<std::filesystem::path> pemFiles) {
  auto& s = anchorSetting();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.files = std::move(pemFiles);
}

std::vector<std::filesystem::path> getDeviceCertificateTrustAnchors() {
  auto& s = anchorSetting();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.files;
}

EncryptedTransport::EncryptedTransport(std::shared_ptr<Transport> inner, std::string userSecret,
                                       std::shared_ptr<Caller> caller, DeviceHandler* handler, bool secondaryClient,
                                       const std::string& /*reservedText*/, std::string serial)
    : inner_(std::move(inner)),
      userSecret_(std::move(userSecret)),
      caller_(std::move(caller)),
      handler_(handler),
      secondaryClient_(secondaryClient),
      serial_(std::move(serial)) {}

EncryptedTransport::~EncryptedTransport() {
  sodium_memzero(clientSecretKey_.data(), clientSecretKey_.size());
  sodium_memzero(userSecret_.data(), userSecret_.size());
  sodium_memzero(sharedKey_.data(), sharedKey_.size());
}

void EncryptedTransport::open() {
  DOVU_LOGD("Opening encrypted transport");
  if (sodium_init() < 0) {
    throw TransportOpenError("libsodium could not be initialised");
  }
  inner_->open();
  crypto_kx_keypair(clientPublicKey_.data(), clientSecretKey_.data());
  clientChallenge_.assign(16, '\0');
  randombytes_buf(clientChallenge_.data(), clientChallenge_.size());
  sendHelloRequest();
  DOVU_LOGD("Transport opened");
}

void EncryptedTransport::close() {
  inner_->close();
}

std::int32_t EncryptedTransport::getMtu() {
  return inner_->getMtu();
}

void EncryptedTransport::activateNotifications() {
  inner_->activateNotifications();
}

void EncryptedTransport::send(const Bytes& data) {
  if (sharedKey_.empty()) {
    // The hello travels beneath this layer; anything sent here before a key
    // exists would leave the host in the clear.
    DOVU_LOGE("Refusing to send a frame without an agreed key");
    throw ChannelNotSecuredError("BLE channel has no agreed key");
  }
  Bytes frame = encrypt(data);
  if (frame.empty()) {
    throw ChannelNotSecuredError("Failed to seal BLE frame");
  }
  inner_->send(frame);
}

Bytes EncryptedTransport::receive() {
  if (sharedKey_.empty()) {
    return {};
  }
  return decrypt(inner_->receive());
}

Bytes EncryptedTransport::encrypt(const Bytes& message) {
  if (sharedKey_.empty()) {
    return {};
  }
  return sealFrame(message, sharedKey_);
}

Bytes EncryptedTransport::decrypt(const Bytes& frame) {
  if (sharedKey_.empty()) {
    return {};
  }
  return openFrame(frame, sharedKey_);
}

Bytes EncryptedTransport::sealFrame(const Bytes& message, const std::string& key) {
  if (key.size() != crypto_box_BEFORENMBYTES) {
    return {};
  }
  Bytes frame(kNonceBytes + crypto_box_MACBYTES + message.size());
  randombytes_buf(frame.data(), kNonceBytes);
  if (crypto_box_easy_afternm(frame.data() + kNonceBytes, message.data(), message.size(), frame.data(), u8(key)) !=
      0) {
    return {};
  }
  return frame;
}

Bytes EncryptedTransport::openFrame(const Bytes& frame, const std::string& key) {
  if (key.size() != crypto_box_BEFORENMBYTES || frame.size() < kFrameOverhead) {
    return {};
  }
  Bytes message(frame.size() - kFrameOverhead);
  if (crypto_box_open_easy_afternm(message.data(), frame.data() + kNonceBytes, frame.size() - kNonceBytes,
                                   frame.data(), u8(key)) != 0) {
    return {};
  }
  return message;
}

std::optional<std::filesystem::path> EncryptedTransport::clientIdDir() const {
  return getVeskBleClientDir(serial_);
}

void EncryptedTransport::sendHelloRequest() {
  DOVU_LOGD("Sending hello request");
  pelmora_proto::HelloRequest hello;
  hello.set_client_public_key(clientPublicKey_.data(), clientPublicKey_.size());
  hello.set_client_challenge(clientChallenge_);
  if (!serverCertificate_.empty()) {
    DOVU_LOGD("Server certificate is present, sending fingerprint");
    hello.set_known_cert_fingerprint(sha256(serverCertificate_));
  }
  auto reply = caller_->sendReceiveWithTransport(inner_, pelmora_proto::HELLO, hello.SerializeAsString());
  processHelloResponse(reply);
}

void EncryptedTransport::reject() {
  if (secondaryClient_ && handler_ != nullptr) {
    handler_->onSecondaryClientRejected();
  }
}

void EncryptedTransport::processHelloResponse(const std::string& body) {
  DOVU_LOGD("Processing hello response");
  pelmora_proto::HelloResponse response;
  if (body.empty() || !response.ParseFromString(body)) {
    DOVU_LOGE("Failed to parse hello response");
    reject();
    return;
  }
  if (response.has_server_certificate()) {
    DOVU_LOGD("Got server certificate");
    serverCertificate_ = response.server_certificate();
  }
  if (!verifySignature(response.signed_data() + clientChallenge_, response.signature(), serverCertificate_)) {
    DOVU_LOGE("Failed to verify signature");
    reject();
    return;
  }
  pelmora_proto::HelloSignedData signedData;
  if (!signedData.ParseFromString(response.signed_data())) {
    DOVU_LOGE("Failed to parse signed data");
    reject();
    return;
  }
  std::string clientSecret(reinterpret_cast<const char*>(clientSecretKey_.data()), clientSecretKey_.size());
  sharedKey_ = deriveSharedKey(signedData.server_public_key(), clientSecret);
  sodium_memzero(clientSecret.data(), clientSecret.size());
  if (sharedKey_.empty()) {
    DOVU_LOGE("Failed to derive shared key");
    reject();
    return;
  }
  if (signedData.has_authentication_challenge()) {
    DOVU_LOGD("Got authentication challenge");
    authenticationChallenge_ = signedData.authentication_challenge();
    if (secondaryClient_) {
      handleSecondaryClientAuth(authenticationChallenge_);
    } else {
      handlePrimaryClientAuth(authenticationChallenge_);
    }
    return;
  }
  if (secondaryClient_) {
    DOVU_LOGE("No authentication challenge for secondary client");
    reject();
    return;
  }
  DOVU_LOGD("No authentication challenge, setting user secret");
  setUserSecret();
}

bool EncryptedTransport::verifySignature(const std::string& data, const std::string& signature,
                                         const std::string& certificateDer) {
  if (certificateDer.empty()) {
    return false;
  }
  const unsigned char* p = u8(certificateDer);
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  if (!cert || !chainsToAnchors(cert.get())) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(X509_get_pubkey(cert.get()));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(data), data.size()) == 1;
}

std::string EncryptedTransport::deriveSharedKey(const std::string& serverPublicKey,
                                                const std::string& clientSecretKey) {
  if (serverPublicKey.size() != crypto_box_PUBLICKEYBYTES || clientSecretKey.size() != crypto_box_SECRETKEYBYTES) {
    return {};
  }
  std::string key(crypto_box_BEFORENMBYTES, '\0');
  if (crypto_box_beforenm(reinterpret_cast<unsigned char*>(key.data()), u8(serverPublicKey), u8(clientSecretKey)) !=
      0) {
    return {};
  }
  return key;
}

bool EncryptedTransport::handlePrimaryClientAuth(const std::string& challenge) {
  DOVU_LOGD("Primary client: authenticating");
  return authenticate(challenge);
}

void EncryptedTransport::handleSecondaryClientAuth(const std::string& challenge) {
  auto dir = clientIdDir();
  clientId_ = dir ? loadFileContent(*dir / "client_id") : std::string();
  if (!clientId_.empty()) {
    DOVU_LOGD("Loaded client_id: {}", clientId_);
  }
  if (clientId_.empty()) {
    DOVU_LOGE("Not paired (no client_id); run `auth pair --ble` to install BLE credentials");
    reject();
    return;
  }
  if (authenticate(challenge)) {
    if (handler_ != nullptr) {
      handler_->onSecondaryClientApproved();
    }
    return;
  }
  DOVU_LOGE("BLE authentication failed for stored client_id");
  reject();
}

bool EncryptedTransport::authenticate(const std::string& challenge) {
  if (challenge.empty()) {
    DOVU_LOGE("Empty authentication challenge");
    return false;
  }
  auto answer = hmac(userSecret_, challenge);
  if (answer.empty()) {
    DOVU_LOGE("Failed to generate signed authentication challenge");
    return false;
  }
  pelmora_proto::AuthenticateRequest request;
  request.set_signed_authentication_challenge(answer);
  if (secondaryClient_ && !clientId_.empty()) {
    // The client id identifies this host to the glasses: not for Info logs.
    DOVU_LOGD("Including client_id in authenticate request: {}", clientId_);
    request.set_client_id(clientId_);
  }
  auto result = caller_->sendReceiveWithResult(pelmora_proto::AUTHENTICATE, request.SerializeAsString());
  if (result.code != pelmora_proto::SUCCESS) {
    DOVU_LOGE("Authentication failed with code: {}", static_cast<int>(result.code));
    pelmora_proto::ErrorDetails details;
    if (!result.body.empty() && details.ParseFromString(result.body)) {
      DOVU_LOGE("  ErrorDetails - code: {}, debug: {}", static_cast<int>(details.code()),
                details.has_debug_details() ? details.debug_details() : std::string("(none)"));
    }
    return false;
  }
  DOVU_LOGI("Authenticated successfully");
  authenticated_.exchange(true);
  sodium_memzero(userSecret_.data(), userSecret_.size());
  return true;
}

bool EncryptedTransport::setUserSecret() {
  auto secret = hextobin(userSecret_);
  if (secret.size() != 32) {
    sodium_memzero(secret.data(), secret.size());
    DOVU_LOGE("User secret is not 32 bytes of hexadecimal text");
    return false;
  }
  pelmora_proto::TervixSetUserSecretRequest request;
  request.set_user_secret_key(secret.data(), secret.size());
  sodium_memzero(secret.data(), secret.size());
  std::string body = request.SerializeAsString();
  // The glasses' acceptance is what authenticates this client, so the reply
  // is awaited rather than assumed.
  auto result = caller_->sendReceiveWithResult(pelmora_proto::TERVIX_SET_USER_SECRET, body);
  sodium_memzero(body.data(), body.size());
  if (result.code != pelmora_proto::SUCCESS) {
    DOVU_LOGE("Setting the user secret failed with code: {}", static_cast<int>(result.code));
    return false;
  }
  DOVU_LOGI("Authenticated successfully");
  authenticated_.exchange(true);
  return true;
}

} // namespace pelmora::ble
