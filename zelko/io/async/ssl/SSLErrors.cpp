#include <zelko/io/async/ssl/SSLErrors.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace zelko {

namespace {

std::string kindText(SSLError kind) {
  switch (kind) {
    case SSLError::RENEGOTIATION_BY_CLIENT:
      return "Client tried to renegotiate with server";
    case SSLError::RENEGOTIATION_UNSUPPORTED:
      return "Attempt to start renegotiation, but unsupported";
    case SSLError::WRITE_BEFORE_HANDSHAKE:
      return "Attempt to write before SSL connection established";
    case SSLError::OPENSSL_FAILURE:
      return "SSL error";
    case SSLError::NETWORK_FAILURE:
      return "Network error";
    case SSLError::CLEAN_SHUTDOWN:
      return "SSL connection closed normally";
  }
  return "";
}

AsyncSocketException::AsyncSocketExceptionType kindType(SSLError kind) {
  switch (kind) {
    case SSLError::CLEAN_SHUTDOWN:
      return AsyncSocketException::END_OF_FILE;
    case SSLError::NETWORK_FAILURE:
      return AsyncSocketException::NETWORK_ERROR;
    default:
      return AsyncSocketException::SSL_ERROR;
  }
}

std::string openSSLText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// OpenSSL 3 reports a peer that vanished without a close alert as a
// protocol error of its own instead of a system-call error with result 0.
// Both mean the same truncation and are reported alike, without telling
// OpenSSL to ignore it.
bool isUnexpectedEof(int sslError, unsigned long code) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  return sslError == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
  (void)sslError;
  (void)code;
  return false;
#endif
}

} // namespace

SSLException::SSLException(AsyncSocketExceptionType type, const std::string& text, int errnoCopy, SSLError kind,
                           uint64_t code)
    : AsyncSocketException(type, text, errnoCopy), sslErrorKind_(kind), opensslErrorCode_(code) {}

SSLException::SSLException(int sslError, unsigned long openSSLError, int operationResult, int errnoCopy)
    : SSLException(classify(sslError, openSSLError, operationResult, errnoCopy), openSSLError) {}

SSLException::SSLException(const Outcome& outcome, uint64_t code)
    : SSLException(outcome.type, outcome.text, outcome.errnoCopy, outcome.kind, code) {}

SSLException::Outcome SSLException::classify(int sslError, unsigned long openSSLError, int operationResult,
                                             int errnoCopy) {
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    return {END_OF_FILE, "SSL connection closed normally", 0, SSLError::CLEAN_SHUTDOWN};
  }
  if (isUnexpectedEof(sslError, openSSLError)) {
    return {END_OF_FILE, "Connection EOF", errnoCopy, SSLError::NETWORK_FAILURE};
  }
  if (sslError == SSL_ERROR_SYSCALL) {
    if (openSSLError != 0) {
      return {NETWORK_ERROR, openSSLText(openSSLError), errnoCopy, SSLError::NETWORK_FAILURE};
    }
    if (operationResult != 0) {
      return {NETWORK_ERROR, "Network error", errnoCopy, SSLError::NETWORK_FAILURE};
    }
    return {END_OF_FILE, "Connection EOF", errnoCopy, SSLError::NETWORK_FAILURE};
  }
  return {SSL_ERROR, openSSLText(openSSLError), 0, SSLError::OPENSSL_FAILURE};
}

SSLException::SSLException(SSLError kind) : SSLException(kindType(kind), kindText(kind), 0, kind, 0) {}

SSLException::~SSLException() = default;

} // namespace zelko
