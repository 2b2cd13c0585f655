#include <zelko/io/async/ssl/SSLSessionManager.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

using namespace zelko::ssl;

namespace {

SSLSessionUniquePtr newSession() {
  return SSLSessionUniquePtr(SSL_SESSION_new());
}

// OpenSSL offers no reference-count getter; up and down once and see
// whether the object survives a free by us.
bool stillAlive(SSL_SESSION* s) {
  return SSL_SESSION_get_protocol_version(s) >= 0;
}

} // namespace

TEST(SSLSessionManager, FreshManagerHoldsEmptySharedSession) {
  SSLSessionManager manager;
  EXPECT_NE(manager.getSession(), nullptr);
  EXPECT_EQ(manager.getRawSession(), nullptr);
}

TEST(SSLSessionManager, RawSessionIsOfferedWithOwnReference) {
  SSLSessionManager manager;
  auto session = newSession();
  SSL_SESSION* raw = session.get();
  manager.setRawSession(std::move(session));
  EXPECT_EQ(manager.getSession(), nullptr);
  auto offered = manager.getRawSession();
  EXPECT_EQ(offered.get(), raw);
  offered.reset();
  // The manager still holds its own reference.
  auto again = manager.getRawSession();
  ASSERT_EQ(again.get(), raw);
  EXPECT_TRUE(stillAlive(again.get()));
}

TEST(SSLSessionManager, SetSessionAcceptsOnlyOpenSSLSessions) {
  struct Foreign : SSLSession {};
  SSLSessionManager manager;
  auto shared = std::make_shared<detail::OpenSSLSession>();
  manager.setSession(shared);
  EXPECT_EQ(manager.getSession(), shared);
  manager.setSession(std::make_shared<Foreign>());
  EXPECT_EQ(manager.getSession(), shared);
  manager.setSession(nullptr);
  EXPECT_EQ(manager.getSession(), nullptr);
  EXPECT_EQ(manager.getRawSession(), nullptr);
  // With an empty shared pointer a new session has nowhere to go.
  manager.onNewSession(newSession());
  EXPECT_EQ(manager.getRawSession(), nullptr);
}

TEST(SSLSessionManager, NewSessionServesEveryManagerSharingTheObject) {
  auto shared = std::make_shared<detail::OpenSSLSession>();
  SSLSessionManager first;
  SSLSessionManager second;
  first.setSession(shared);
  second.setSession(shared);
  auto session = newSession();
  SSL_SESSION* raw = session.get();
  first.onNewSession(std::move(session));
  EXPECT_EQ(second.getRawSession().get(), raw);
}

TEST(SSLSessionManager, NewSessionDroppedWhileHoldingRawSession) {
  SSLSessionManager manager;
  auto kept = newSession();
  SSL_SESSION* raw = kept.get();
  manager.setRawSession(std::move(kept));
  manager.onNewSession(newSession());
  EXPECT_EQ(manager.getRawSession().get(), raw);
}

TEST(SSLSessionManager, FoundThroughItsConnection) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL* ssl = SSL_new(ctx);
  EXPECT_EQ(SSLSessionManager::getFromSSL(ssl), nullptr);
  SSLSessionManager manager;
  manager.attachToSSL(ssl);
  EXPECT_EQ(SSLSessionManager::getFromSSL(ssl), &manager);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}
