// Keys, certificates, certificate requests and PKCS#12 bundles, made with
// OpenSSL on the host. Each function reads its inputs from PEM files, writes
// its output file (created readable and writable by the owner only) and also
// returns the output, so callers can keep the file and send or show it.
// Every failure is CryptoError with a message naming the failed step; the
// functions keep no state, log nothing and may run on any thread.
//
//   auto key = generatePrivateKey_EC_256(dir / "ca.key");
//   auto ca = generateSelfSignedCertificate(dir / "ca.key", dir / "ca.pem", "Root CA", 365);
//   auto p12 = generateSelfSignedPKCS12(dir / "ca.pem", dir / "ca.p12", "Name", passPhrase);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace vesk::sdk::internal {

// An EC key on prime256v1, unencrypted PKCS#8 PEM; returns the PEM text.
Result<std::string> generatePrivateKey_EC_256(const std::filesystem::path& privateKeyFilePathOut);

// An RSA key of 2,048 bits, exponent 65537, unencrypted PKCS#8 PEM.
Result<std::string> generatePrivateKey_RSA_2048(const std::filesystem::path& privateKeyFilePathOut);

// A self-signed X.509 v3 authority certificate of the key in the key file:
// fixed subject entries plus `commonName`, valid from one day back for
// `days` days, SHA-256. Returns the PEM text.
Result<std::string> generateSelfSignedCertificate(
    const std::filesystem::path& selfSignedCertificatePrivateKeyFilePathIn,
    const std::filesystem::path& certificateFilePathOut, std::string_view commonName, long days);

// A certificate request (version 1, empty subject) of the key, SHA-256.
Result<void> generateCertificateRequest(const std::filesystem::path& certificatePrivateKeyFilePathIn,
                                        const std::filesystem::path& certificateRequestFilePathOut);

// A certificate for the request's public key, signed by the authority;
// nothing of the request but its key is used.
Result<std::string> generateSignedCertificate(
    const std::filesystem::path& selfSignedCertificatePrivateKeyFilePathIn,
    const std::filesystem::path& selfSignedCertificateFilePathIn,
    const std::filesystem::path& certificateRequestFilePathIn,
    const std::filesystem::path& certificateFilePathOut, std::string_view commonName, long days);

// A DER PKCS#12 bundle of the certificate, the authority certificate as its
// chain and the key (none when `privateKeyFilePathIn` is empty), under the
// pass phrase with the classic algorithms (40-bit RC2 certificate bag, 3DES
// key bag, 2,048 iterations, SHA-1 MAC). Returns the bundle bytes.
Result<std::vector<char>> generateCertPKCS12(const std::filesystem::path& caCertificateFilePathIn,
                                             const std::filesystem::path& certificateFilePathIn,
                                             const std::filesystem::path& privateKeyFilePathIn,
                                             const std::filesystem::path& pkcs12FilePathOut,
                                             std::string_view friendlyName, std::string_view passPhrase);

// A DER PKCS#12 bundle of the certificate alone (no key, no chain).
Result<std::vector<char>> generateSelfSignedPKCS12(const std::filesystem::path& certificateFilePathIn,
                                                   const std::filesystem::path& pkcs12FilePathOut,
                                                   std::string_view friendlyName, std::string_view passPhrase);

// Writes `bytes` to `path` through a file created with owner-only access;
// an existing file is replaced in place and narrowed to owner-only. False
// when the file cannot be opened or fully written.
bool writePrivateFile(const std::filesystem::path& path, const char* bytes, std::size_t size);

} // namespace vesk::sdk::internal
