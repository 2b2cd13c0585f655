#include <zelko/io/async/ssl/SSLSession.h>

namespace zelko::ssl::detail {

void OpenSSLSession::setActiveSession(SSLSessionUniquePtr session) {
  activeSession_.wlock()->swap(session);
}

SSLSessionUniquePtr OpenSSLSession::getActiveSession() {
  auto locked = activeSession_.rlock();
  SSL_SESSION* session = locked->get();
  if (session != nullptr) {
    SSL_SESSION_up_ref(session);
  }
  return SSLSessionUniquePtr(session);
}

} // namespace zelko::ssl::detail
