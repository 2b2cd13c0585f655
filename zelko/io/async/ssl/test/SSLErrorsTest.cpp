#include <zelko/io/async/ssl/SSLErrors.h>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

using namespace zelko;

namespace {

unsigned long sampleLibraryError() {
  return ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
}

std::string libraryText(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

} // namespace

TEST(SSLException, OutcomeOfOpenSSLCallMapsToTypeTextErrnoAndKind) {
  struct Case {
    const char* name;
    int sslError;
    unsigned long code;
    int result;
    int errnoIn;
    std::string text;
    AsyncSocketException::AsyncSocketExceptionType type;
    int errnoOut;
    SSLError kind;
  };
  const unsigned long lib = sampleLibraryError();
  const unsigned long eof = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  const Case cases[] = {
      {"clean close ignores errno", SSL_ERROR_ZERO_RETURN, 0, 0, 104, "SSL connection closed normally",
       AsyncSocketException::END_OF_FILE, 0, SSLError::CLEAN_SHUTDOWN},
      {"syscall with queued error", SSL_ERROR_SYSCALL, lib, -1, 5, libraryText(lib),
       AsyncSocketException::NETWORK_ERROR, 5, SSLError::NETWORK_FAILURE},
      {"syscall reset", SSL_ERROR_SYSCALL, 0, -1, 104, "Network error", AsyncSocketException::NETWORK_ERROR, 104,
       SSLError::NETWORK_FAILURE},
      {"syscall eof", SSL_ERROR_SYSCALL, 0, 0, 0, "Connection EOF", AsyncSocketException::END_OF_FILE, 0,
       SSLError::NETWORK_FAILURE},
      {"eof without close alert as OpenSSL 3 reports it", SSL_ERROR_SSL, eof, 0, 0, "Connection EOF",
       AsyncSocketException::END_OF_FILE, 0, SSLError::NETWORK_FAILURE},
      {"protocol error", SSL_ERROR_SSL, lib, -1, 11, libraryText(lib), AsyncSocketException::SSL_ERROR, 0,
       SSLError::OPENSSL_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSLException ex(c.sslError, c.code, c.result, c.errnoIn);
    EXPECT_EQ(ex.getType(), c.type);
    EXPECT_EQ(ex.getErrno(), c.errnoOut);
    EXPECT_EQ(ex.getSSLErrorKind(), c.kind);
    EXPECT_EQ(ex.getOpenSSLErrorCode(), c.code);
    EXPECT_EQ(std::string(ex.what()), AsyncSocketException::getMessage(c.type, c.text, c.errnoOut));
  }
}

TEST(SSLException, ResetCarriesErrnoInText) {
  SSLException ex(SSL_ERROR_SYSCALL, 0, -1, 104);
  EXPECT_NE(std::string(ex.what()).find("errno = 104"), std::string::npos) << ex.what();
}

TEST(SSLException, KindGivesFixedTextAndType) {
  struct Case {
    SSLError kind;
    const char* text;
    AsyncSocketException::AsyncSocketExceptionType type;
  };
  const Case cases[] = {
      {SSLError::RENEGOTIATION_BY_CLIENT, "Client tried to renegotiate with server", AsyncSocketException::SSL_ERROR},
      {SSLError::RENEGOTIATION_UNSUPPORTED, "Attempt to start renegotiation, but unsupported",
       AsyncSocketException::SSL_ERROR},
      {SSLError::WRITE_BEFORE_HANDSHAKE, "Attempt to write before SSL connection established",
       AsyncSocketException::SSL_ERROR},
      {SSLError::OPENSSL_FAILURE, "SSL error", AsyncSocketException::SSL_ERROR},
      {SSLError::NETWORK_FAILURE, "Network error", AsyncSocketException::NETWORK_ERROR},
      {SSLError::CLEAN_SHUTDOWN, "SSL connection closed normally", AsyncSocketException::END_OF_FILE},
      {static_cast<SSLError>(6), "", AsyncSocketException::SSL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SSLException ex(c.kind);
    EXPECT_EQ(ex.getType(), c.type);
    EXPECT_EQ(ex.getErrno(), 0);
    EXPECT_EQ(ex.getOpenSSLErrorCode(), 0u);
    EXPECT_EQ(ex.getSSLErrorKind(), c.kind);
    EXPECT_EQ(std::string(ex.what()), AsyncSocketException::getMessage(c.type, c.text, 0));
  }
}
