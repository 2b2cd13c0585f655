// A TLS session that owners keep and hand to the next connection so that it
// resumes. `detail::OpenSSLSession` may be shared by sockets on several
// threads: one connection stores the session it received, others read it.
//   auto session = std::make_shared<zelko::ssl::detail::OpenSSLSession>();
//   socketA->setSSLSession(session);  // receives a session
//   socketB->setSSLSession(session);  // offers it on its next handshake
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include <zelko/Synchronized.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko::ssl {

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SSLSessionUniquePtr = std::unique_ptr<SSL_SESSION, SessionDeleter>;

class SSLSession {
 public:
  virtual ~SSLSession() = default;
};

namespace detail {

class OpenSSLSession : public SSLSession {
 public:
  ~OpenSSLSession() override = default;

  // Makes `session` the active one; the previous one is freed after the lock.
  void setActiveSession(SSLSessionUniquePtr session);
  // A new reference to the active session, or null.
  SSLSessionUniquePtr getActiveSession();

 private:
  Synchronized<SSLSessionUniquePtr, SharedMutexImpl<false>> activeSession_;
};

} // namespace detail

} // namespace zelko::ssl
