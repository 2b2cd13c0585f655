// Owning pointers for the OpenSSL objects the TLS context and socket pass
// around; each frees its object with OpenSSL's own function.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zelko::ssl {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509UniquePtr = std::unique_ptr<X509, X509Deleter>;

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyUniquePtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLUniquePtr = std::unique_ptr<SSL, SSLDeleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioUniquePtr = std::unique_ptr<BIO, BioDeleter>;

} // namespace zelko::ssl
