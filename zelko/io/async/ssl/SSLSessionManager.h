// The session a TLS socket offers for resumption and receives from OpenSSL.
// It holds either a bare session the owner supplied or a shared session
// object; a session that one connection receives then serves every other
// connection holding the same shared object.
//   manager.setSession(shared);           // before the handshake
//   auto raw = manager.getRawSession();   // what SSL_set_session gets
//   manager.attachToSSL(ssl);             // OpenSSL's new sessions land here
#pragma once

#include <memory>
#include <variant>

#include <zelko/io/async/ssl/SSLSession.h>

namespace zelko::ssl {

class SSLSessionManager {
 public:
  SSLSessionManager();
  ~SSLSessionManager();

  // An OpenSSLSession is shared, an empty pointer clears; other types are ignored.
  void setSession(std::shared_ptr<SSLSession> session);
  void setRawSession(SSLSessionUniquePtr session);

  // A new reference to the session to offer, or null.
  SSLSessionUniquePtr getRawSession() const;
  // The shared session object; empty while a bare session is held.
  std::shared_ptr<SSLSession> getSession() const;

  void attachToSSL(SSL* ssl);
  static SSLSessionManager* getFromSSL(const SSL* ssl);

  // A session OpenSSL issued: kept in the shared object, else released.
  void onNewSession(SSLSessionUniquePtr session);

 private:
  std::variant<SSLSessionUniquePtr, std::shared_ptr<detail::OpenSSLSession>> session_;
};

} // namespace zelko::ssl
