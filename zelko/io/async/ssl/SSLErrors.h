// The failure a TLS socket hands to its callbacks: made from the outcome of
// an OpenSSL call (SSL_get_error code, error-queue code, return value, errno)
// or directly from a kind the socket detects itself.
//   zelko::SSLException ex(SSL_get_error(ssl, ret), ERR_get_error(), ret, errno);
//   if (ex.getSSLErrorKind() == zelko::SSLError::CLEAN_SHUTDOWN) { ... }
#pragma once

#include <cstdint>
#include <string>

#include <zelko/io/async/AsyncSocketException.h>

namespace zelko {

enum class SSLError : uint32_t {
  RENEGOTIATION_BY_CLIENT = 0,
  RENEGOTIATION_UNSUPPORTED = 1,
  WRITE_BEFORE_HANDSHAKE = 2,
  OPENSSL_FAILURE = 3,
  NETWORK_FAILURE = 4,
  CLEAN_SHUTDOWN = 5,
};

class SSLException : public AsyncSocketException {
 public:
  // `sslError` from SSL_get_error, `openSSLError` from the error queue,
  // `operationResult` the failed call's return value, `errnoCopy` errno
  // right after it. A peer that closes without a close alert reads
  // "Connection EOF" (type END_OF_FILE, kind NETWORK_FAILURE).
  SSLException(int sslError, unsigned long openSSLError, int operationResult, int errnoCopy);
  explicit SSLException(SSLError kind);
  ~SSLException() override;

  SSLError getSSLErrorKind() const noexcept { return sslErrorKind_; }
  uint64_t getOpenSSLErrorCode() const noexcept { return opensslErrorCode_; }

 private:
  struct Outcome {
    AsyncSocketExceptionType type;
    std::string text;
    int errnoCopy;
    SSLError kind;
  };
  static Outcome classify(int sslError, unsigned long openSSLError, int operationResult, int errnoCopy);
  SSLException(const Outcome& outcome, uint64_t code);
  SSLException(AsyncSocketExceptionType type, const std::string& text, int errnoCopy, SSLError kind,
               uint64_t code);

  SSLError sslErrorKind_;
  uint64_t opensslErrorCode_;
};

} // namespace zelko
