#include <zelko/io/async/ssl/SSLSessionManager.h>

namespace zelko::ssl {

namespace {

int managerExDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

} // namespace

SSLSessionManager::SSLSessionManager() : session_(std::make_shared<detail::OpenSSLSession>()) {}

SSLSessionManager::~SSLSessionManager() = default;

void SSLSessionManager::setSession(std::shared_ptr<SSLSession> session) {
  if (!session) {
    session_ = std::shared_ptr<detail::OpenSSLSession>();
    return;
  }
  if (auto shared = std::dynamic_pointer_cast<detail::OpenSSLSession>(session)) {
    session_ = std::move(shared);
  }
}

void SSLSessionManager::setRawSession(SSLSessionUniquePtr session) {
  session_ = std::move(session);
}

SSLSessionUniquePtr SSLSessionManager::getRawSession() const {
  if (const auto* raw = std::get_if<SSLSessionUniquePtr>(&session_)) {
    if (*raw) {
      SSL_SESSION_up_ref(raw->get());
      return SSLSessionUniquePtr(raw->get());
    }
    return nullptr;
  }
  const auto& shared = std::get<std::shared_ptr<detail::OpenSSLSession>>(session_);
  return shared ? shared->getActiveSession() : nullptr;
}

std::shared_ptr<SSLSession> SSLSessionManager::getSession() const {
  if (const auto* shared = std::get_if<std::shared_ptr<detail::OpenSSLSession>>(&session_)) {
    return *shared;
  }
  return nullptr;
}

void SSLSessionManager::attachToSSL(SSL* ssl) {
  SSL_set_ex_data(ssl, managerExDataIndex(), this);
}

SSLSessionManager* SSLSessionManager::getFromSSL(const SSL* ssl) {
  return static_cast<SSLSessionManager*>(SSL_get_ex_data(ssl, managerExDataIndex()));
}

void SSLSessionManager::onNewSession(SSLSessionUniquePtr session) {
  if (auto* shared = std::get_if<std::shared_ptr<detail::OpenSSLSession>>(&session_); shared && *shared) {
    (*shared)->setActiveSession(std::move(session));
  }
}

} // namespace zelko::ssl
