#include <zelko/io/async/ssl/OpenSSLUtils.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/io/async/ssl/SSLSession.h>

namespace zelko::ssl {

namespace {

struct CipherTable {
  std::unordered_map<uint16_t, std::string> names;
  std::string empty;
};

const CipherTable& cipherTable() {
  static const CipherTable* table = [] {
    auto* t = new CipherTable();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
      ERR_clear_error();
      return t;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        t->names[static_cast<uint16_t>(SSL_CIPHER_get_id(cipher) & 0xffff)] = SSL_CIPHER_get_name(cipher);
      }
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return t;
  }();
  return *table;
}

struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::vector<X509NameUniquePtr> subjectNamesInBio(BIO* bio) {
  std::vector<X509NameUniquePtr> names;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    names.emplace_back(X509_NAME_dup(X509_get_subject_name(cert)));
    X509_free(cert);
  }
  ERR_clear_error();
  return names;
}

} // namespace

bool OpenSSLUtils::getTLSMasterKey(const SSL_SESSION* session, MutableByteRange out) {
  if (session == nullptr) {
    return false;
  }
  size_t len = SSL_SESSION_get_master_key(session, nullptr, 0);
  if (len != out.size()) {
    return false;
  }
  SSL_SESSION_get_master_key(session, out.begin(), out.size());
  return true;
}

bool OpenSSLUtils::getTLSMasterKey(const std::shared_ptr<SSLSession>& session, MutableByteRange out) {
  auto* openSSLSession = dynamic_cast<detail::OpenSSLSession*>(session.get());
  if (openSSLSession == nullptr) {
    return false;
  }
  auto active = openSSLSession->getActiveSession();
  return active != nullptr && getTLSMasterKey(active.get(), out);
}

bool OpenSSLUtils::getTLSClientRandom(const SSL* ssl, MutableByteRange out) {
  if (ssl == nullptr) {
    return false;
  }
  size_t len = SSL_get_client_random(ssl, nullptr, 0);
  if (len != out.size()) {
    return false;
  }
  SSL_get_client_random(ssl, out.begin(), out.size());
  return true;
}

bool OpenSSLUtils::getPeerAddressFromX509StoreCtx(X509_STORE_CTX* ctx, sockaddr_storage* addrStorage,
                                                  socklen_t* addrLen) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
  if (fd < 0) {
    LOG(ERROR) << "Inexplicably couldn't get fd from SSL";
    return false;
  }
  *addrLen = sizeof(*addrStorage);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(addrStorage), addrLen) != 0) {
    LOG(ERROR) << "Unable to get peer name" << errnoStr(errno);
    return false;
  }
  CHECK(static_cast<size_t>(*addrLen) <= sizeof(*addrStorage))
      << "static_cast<size_t>(*addrLen) <= sizeof(*addrStorage)";
  return true;
}

bool OpenSSLUtils::validatePeerCertNames(X509* cert, const sockaddr* addr, socklen_t /* addrLen */) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> altNames(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!altNames) {
    LOG(WARNING) << "No subjectAltName provided and we only support ip auth";
    return false;
  }
  if (addr != nullptr) {
    const unsigned char* want = nullptr;
    int wantLen = 0;
    int otherLen = 0;
    if (addr->sa_family == AF_INET6) {
      want = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
      wantLen = 16;
      otherLen = 4;
    } else if (addr->sa_family == AF_INET) {
      want = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
      wantLen = 4;
      otherLen = 16;
    } else {
      LOG(FATAL) << "Unsupported sockaddr family: " << addr->sa_family;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(altNames.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames.get(), i);
      if (name->type != GEN_IPADD) {
        continue;
      }
      int len = ASN1_STRING_length(name->d.iPAddress);
      if (len == otherLen) {
        continue;
      }
      if (len != wantLen) {
        LOG(WARNING) << "Unexpected IP length: " << len;
        continue;
      }
      if (std::memcmp(ASN1_STRING_get0_data(name->d.iPAddress), want, wantLen) == 0) {
        return true;
      }
    }
  }
  LOG(WARNING) << "Unable to match client cert against alt name ip";
  return false;
}

const std::string& OpenSSLUtils::getCipherName(uint16_t cipherCode) {
  const auto& table = cipherTable();
  auto it = table.names.find(cipherCode);
  return it == table.names.end() ? table.empty : it->second;
}

void OpenSSLUtils::setSSLInitialCtx(SSL* /* ssl */, SSL_CTX* /* ctx */) {}

SSL_CTX* OpenSSLUtils::getSSLInitialCtx(SSL* /* ssl */) {
  return nullptr;
}

BioMethodUniquePtr OpenSSLUtils::newSocketBioMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_TYPE_SOCKET, "socket_bio_method");
  if (method == nullptr) {
    return nullptr;
  }
  const BIO_METHOD* base = BIO_s_socket();
  BIO_meth_set_create(method, BIO_meth_get_create(base));
  BIO_meth_set_destroy(method, BIO_meth_get_destroy(base));
  BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(base));
  BIO_meth_set_callback_ctrl(method, BIO_meth_get_callback_ctrl(base));
  BIO_meth_set_read(method, BIO_meth_get_read(base));
  BIO_meth_set_write(method, BIO_meth_get_write(base));
  BIO_meth_set_gets(method, BIO_meth_get_gets(base));
  BIO_meth_set_puts(method, BIO_meth_get_puts(base));
  return BioMethodUniquePtr(method);
}

bool OpenSSLUtils::setCustomBioReadMethod(BIO_METHOD* bioMeth, int (*meth)(BIO*, char*, int)) {
  return BIO_meth_set_read(bioMeth, meth) == 1;
}

bool OpenSSLUtils::setCustomBioWriteMethod(BIO_METHOD* bioMeth, int (*meth)(BIO*, const char*, int)) {
  return BIO_meth_set_write(bioMeth, meth) == 1;
}

int OpenSSLUtils::getBioShouldRetryWrite(int ret) {
  return BIO_sock_should_retry(ret);
}

void OpenSSLUtils::setBioAppData(BIO* b, void* ptr) {
  BIO_set_ex_data(b, 0, ptr);
}

void* OpenSSLUtils::getBioAppData(BIO* b) {
  return BIO_get_ex_data(b, 0);
}

NetworkSocket OpenSSLUtils::getBioFd(BIO* b) {
  return NetworkSocket::fromFd(static_cast<int>(BIO_get_fd(b, nullptr)));
}

void OpenSSLUtils::setBioFd(BIO* b, NetworkSocket fd, int flags) {
  BIO_set_fd(b, fd.toFd(), flags);
}

std::string OpenSSLUtils::getCommonName(X509* x509) {
  if (x509 == nullptr) {
    return {};
  }
  X509_NAME* subject = X509_get_subject_name(x509);
  char buf[65];
  int len = X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof(buf));
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  return std::string(buf);
}

std::string OpenSSLUtils::encodeALPNString(const std::vector<std::string>& supportedProtocols) {
  std::string wire;
  for (const auto& protocol : supportedProtocols) {
    if (protocol.size() > 255) {
      throw std::range_error("ALPN protocol string exceeds maximum length");
    }
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  return wire;
}

std::vector<X509NameUniquePtr> OpenSSLUtils::subjectNamesInPEMFile(const char* filename) {
  BIO* bio = BIO_new_file(filename, "r");
  if (bio == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("OpenSSLUtils::subjectNamesInPEMFile: failed to open file");
  }
  auto names = subjectNamesInBio(bio);
  BIO_free(bio);
  return names;
}

std::vector<X509NameUniquePtr> OpenSSLUtils::subjectNamesInPEMBuffer(ByteRange buffer) {
  BIO* bio = buffer.size() <= static_cast<size_t>(INT_MAX)
                 ? BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size()))
                 : nullptr;
  if (bio == nullptr) {
    throw std::runtime_error("OpenSSLUtils::subjectNamesInPEMBuffer: failed to create BIO");
  }
  auto names = subjectNamesInBio(bio);
  BIO_free(bio);
  return names;
}

} // namespace zelko::ssl
