#include <projects/ozella/client_sdk/vesk/sdk/internal/CertUtils.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::sdk::internal {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Asn1IntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

constexpr long kX509v3 = 2;
constexpr long kSecondsPerDay = 86400;
constexpr int kPkcs12Iterations = 2048;
constexpr int kPkcs12MacIterations = 1;

// Fixed subject entries of every certificate the host makes.
constexpr const char* kCountry = "US";
constexpr const char* kState = "CA";
constexpr const char* kLocality = "San Jose";
constexpr const char* kOrganization = "Vesk Devices";
constexpr const char* kOrganizationalUnit = "CS";

// Keys read from disk are never encrypted; without this callback OpenSSL
// would prompt on the terminal for a pass phrase.
int noPassword(char*, int, int, void*) {
  return 0;
}

// The PKCS#12 algorithms the glasses open (40-bit RC2 among them) live in the
// legacy provider; a library context of our own holds it so the process-wide
// default context stays as the program set it up.
OSSL_LIB_CTX* pkcs12Context() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      if (OSSL_PROVIDER_load(ctx, "default") == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
        OSSL_LIB_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    return ctx;
  }();
  return context;
}

template <typename T>
Result<T> fail(std::string message) {
  return tl::unexpected(Error<ErrorCode>{ErrorCode::CryptoError, std::move(message)});
}

// Copies the memory BIO's content; false when there is none.
bool memContent(BIO* bio, std::string& out) {
  BUF_MEM* mem = nullptr;
  if (BIO_get_mem_ptr(bio, &mem) <= 0 || mem == nullptr || mem->length == 0) {
    return false;
  }
  out.assign(mem->data, mem->length);
  return true;
}

BioPtr bioFromFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return nullptr;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return nullptr;
  }
  char chunk[512];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    if (BIO_write(bio.get(), chunk, static_cast<int>(in.gcount())) <= 0) {
      return nullptr;
    }
  }
  return bio;
}

bool bioToFile(BIO* bio, const std::filesystem::path& path) {
  std::string content;
  if (!memContent(bio, content)) {
    return false;
  }
  return writePrivateFile(path, content.data(), content.size());
}

// PEM-encodes through `encode` into memory, writes the text to `out` and
// returns it; the messages name the buffer as the step tables do.
template <typename Encode>
Result<std::string> writePem(Encode encode, const std::filesystem::path& out, const char* encodeStep,
                             const char* bufferName) {
  BioPtr buffer(BIO_new(BIO_s_mem()));
  if (!buffer) {
    return fail<std::string>("BIO_new(BIO_s_mem()) failed.");
  }
  int rc = encode(buffer.get());
  if (rc <= 0) {
    return fail<std::string>(fmt::format("{} failed: {}", encodeStep, rc));
  }
  if (!bioToFile(buffer.get(), out)) {
    return fail<std::string>(fmt::format("bioToFile() failed: {}", rc));
  }
  std::string text;
  if (!memContent(buffer.get(), text)) {
    return fail<std::string>(fmt::format("BIO_get_mem_ptr({}) failed: {}", bufferName, rc));
  }
  return text;
}

Result<std::string> writeKey(EVP_PKEY* key, const std::filesystem::path& out) {
  return writePem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); },
                  out, "PEM_write_bio_PrivateKey(privateKeyBuffer)", "privateKeyBuffer");
}

Result<std::string> writeCertificate(X509* cert, const std::filesystem::path& out) {
  return writePem([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }, out, "PEM_write_bio_X509(certBuffer)",
                  "certBuffer");
}

Result<std::vector<char>> writeBundle(PKCS12* p12, const std::filesystem::path& out) {
  BioPtr buffer(BIO_new(BIO_s_mem()));
  if (!buffer || i2d_PKCS12_bio(buffer.get(), p12) <= 0) {
    return fail<std::vector<char>>("i2d_PKCS12_bio failed for i2d_PKCS12_bio");
  }
  std::string bytes;
  if (!memContent(buffer.get(), bytes)) {
    return fail<std::vector<char>>("BIO_get_mem_ptr failed for pkcs12Bio");
  }
  // A bundle that never reached its file is an error: callers install the
  // returned bytes believing the file holds them.
  if (!writePrivateFile(out, bytes.data(), bytes.size())) {
    return fail<std::vector<char>>("bioToFile() failed: 1");
  }
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Version, serial, validity and public key: what both certificate functions
// set alike. Returns the empty string on success, else the error message.
std::string fillCertificateBase(X509* cert, EVP_PKEY* publicKey, long days) {
  int rc = X509_set_version(cert, kX509v3);
  if (rc != 1) {
    return fmt::format("X509_set_version(kX509v3) failed: {}", rc);
  }
  Asn1IntPtr serialInteger(ASN1_INTEGER_new());
  if (!serialInteger) {
    return "ASN1_INTEGER_new failed.";
  }
  BigNumPtr serial(BN_new());
  if (!serial) {
    return "BN_new failed.";
  }
  // 64 random bits with the top bit set: positive, full width, fresh each time.
  rc = BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  if (rc != 1) {
    return fmt::format("BN_pseudo_rand(serial) failed: {}", rc);
  }
  if (BN_to_ASN1_INTEGER(serial.get(), serialInteger.get()) == nullptr) {
    return fmt::format("BN_to_ASN1_INTEGER(serial) failed: {}", rc);
  }
  rc = X509_set_serialNumber(cert, serialInteger.get());
  if (rc != 1) {
    return fmt::format("X509_set_serialNumber failed: {}", rc);
  }
  // One moment for both ends of the window, so they are exactly days apart.
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert), 0, -kSecondsPerDay, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, &now) == nullptr) {
    return "X509_time_adj failed.";
  }
  rc = X509_set_pubkey(cert, publicKey);
  if (rc != 1) {
    return fmt::format("X509_set_pubkey failed: {}", rc);
  }
  return {};
}

// C, ST, L, O, OU and the caller's CN, in this order, as UTF-8.
std::string fillSubject(X509_NAME* name, std::string_view commonName) {
  struct Entry {
    const char* field;
    std::string value;
  };
  const Entry entries[] = {{"C", kCountry},           {"ST", kState},
                           {"L", kLocality},          {"O", kOrganization},
                           {"OU", kOrganizationalUnit}, {"CN", std::string(commonName)}};
  for (const Entry& e : entries) {
    int rc = X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(e.value.c_str()), -1, -1, 0);
    if (rc != 1) {
      return fmt::format("X509_NAME_add_entry_by_txt({}) failed: {}", e.field, rc);
    }
  }
  return {};
}

const char* nidName(int nid) {
  switch (nid) {
    case NID_basic_constraints:
      return "NID_basic_constraints";
    case NID_key_usage:
      return "NID_key_usage";
    case NID_ext_key_usage:
      return "NID_ext_key_usage";
    case NID_subject_key_identifier:
      return "NID_subject_key_identifier";
    default:
      return "NID_authority_key_identifier";
  }
}

// Builds one extension from its configuration text, with `issuer` as the
// issuing certificate, and appends it. Returns the error message or "".
std::string addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fmt::format("addExtension({}) failed: {}", nidName(nid), 0);
  }
  return {};
}

struct ExtensionText {
  int nid;
  const char* value;
  bool fromIssuer;
};

// Fills the subject with the fixed entries and `commonName` and sets it.
std::string setSubject(X509* cert, std::string_view commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) {
    return "X509_get_subject_name failed.";
  }
  if (std::string error = fillSubject(name, commonName); !error.empty()) {
    return error;
  }
  int rc = X509_set_subject_name(cert, name);
  if (rc != 1) {
    return fmt::format("X509_set_subject_name failed: {}", rc);
  }
  return {};
}

// Appends the extensions in order; `issuer` serves those marked fromIssuer.
template <std::size_t N>
std::string addExtensions(X509* cert, X509* issuer, const ExtensionText (&extensions)[N]) {
  for (const ExtensionText& e : extensions) {
    if (std::string error = addExtension(cert, e.fromIssuer ? issuer : cert, e.nid, e.value); !error.empty()) {
      return error;
    }
  }
  return {};
}

// The classic-algorithm bundle under `pass`, written to `out`.
Result<std::vector<char>> makeBundle(std::string_view passPhrase, std::string_view friendlyName, EVP_PKEY* key,
                                     X509* cert, STACK_OF(X509) * chain, const std::filesystem::path& out,
                                     const char* createError) {
  const std::string pass(passPhrase);
  const std::string name(friendlyName);
  OSSL_LIB_CTX* libctx = pkcs12Context();
  P12Ptr bundle(libctx == nullptr ? nullptr
                                  : PKCS12_create_ex(pass.c_str(), name.c_str(), key, cert, chain,
                                                     NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                     NID_pbe_WithSHA1And40BitRC2_CBC, kPkcs12Iterations, -1, 0,
                                                     libctx, nullptr));
  if (!bundle || PKCS12_set_mac(bundle.get(), pass.c_str(), -1, nullptr, 0, kPkcs12MacIterations, EVP_sha1()) != 1) {
    return fail<std::vector<char>>(createError);
  }
  return writeBundle(bundle.get(), out);
}

Result<std::string> signAndWrite(X509* cert, EVP_PKEY* signingKey, const std::filesystem::path& out) {
  int rc = X509_sign(cert, signingKey, EVP_sha256());
  if (rc <= 0) {
    return fail<std::string>(fmt::format("X509_sign failed: {}", rc));
  }
  return writeCertificate(cert, out);
}

// Reads a PKCS#12 input file whole and parses it with `read`; the error is
// `openError` or `parseError`.
template <typename Read>
auto loadBundleInput(const std::filesystem::path& path, Read read, const char* openError, const char* parseError)
    -> tl::expected<decltype(read(nullptr)), std::string> {
  BioPtr bio = bioFromFile(path);
  if (!bio) {
    return tl::unexpected(std::string(openError));
  }
  auto parsed = read(bio.get());
  if (!parsed) {
    return tl::unexpected(std::string(parseError));
  }
  return parsed;
}

// Builds, signs and writes a certificate for `publicKey`: self-signed when
// `authority` is null, else issued by it and signed with its key.
template <std::size_t N>
Result<std::string> issueCertificate(EVP_PKEY* publicKey, X509* authority, EVP_PKEY* signingKey,
                                     std::string_view commonName, long days,
                                     const ExtensionText (&extensions)[N], const std::filesystem::path& out) {
  X509Ptr cert(X509_new());
  if (!cert) {
    return fail<std::string>("X509_new failed.");
  }
  if (std::string error = fillCertificateBase(cert.get(), publicKey, days); !error.empty()) {
    return fail<std::string>(std::move(error));
  }
  if (std::string error = setSubject(cert.get(), commonName); !error.empty()) {
    return fail<std::string>(std::move(error));
  }
  X509* issuer = authority != nullptr ? authority : cert.get();
  int rc = X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  if (rc != 1) {
    return fail<std::string>(authority != nullptr
                                 ? fmt::format("X509_set_issuer_name(X509_get_subject_name) failed: {}", rc)
                                 : fmt::format("X509_set_issuer_name failed: {}", rc));
  }
  if (std::string error = addExtensions(cert.get(), issuer, extensions); !error.empty()) {
    return fail<std::string>(std::move(error));
  }
  return signAndWrite(cert.get(), signingKey, out);
}

PKeyPtr readKey(BIO* bio) {
  return PKeyPtr(PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr));
}

X509Ptr readCert(BIO* bio) {
  return X509Ptr(PEM_read_bio_X509(bio, nullptr, noPassword, nullptr));
}

} // namespace

bool writePrivateFile(const std::filesystem::path& path, const char* bytes, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ok = false;
  }
  return ok;
}

Result<std::string> generatePrivateKey_EC_256(const std::filesystem::path& privateKeyFilePathOut) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  if (!ctx) {
    return fail<std::string>("EVP_PKEY_CTX_new_id failed.");
  }
  int rc = EVP_PKEY_keygen_init(ctx.get());
  if (rc <= 0) {
    return fail<std::string>(fmt::format("EVP_PKEY_keygen_init failed: {}", rc));
  }
  rc = EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1);
  if (rc <= 0) {
    return fail<std::string>(
        fmt::format("EVP_PKEY_CTX_set_ec_paramgen_curve_nid(NID_X9_62_prime256v1) failed: {}", rc));
  }
  EVP_PKEY* raw = nullptr;
  rc = EVP_PKEY_keygen(ctx.get(), &raw);
  PKeyPtr key(raw);
  if (rc <= 0) {
    return fail<std::string>(fmt::format("EVP_PKEY_keygen failed: {}", rc));
  }
  if (!key) {
    return fail<std::string>("pKeyPtr failed.");
  }
  return writeKey(key.get(), privateKeyFilePathOut);
}

Result<std::string> generatePrivateKey_RSA_2048(const std::filesystem::path& privateKeyFilePathOut) {
  BigNumPtr exponent(BN_new());
  if (!exponent) {
    return fail<std::string>("BN_new() failed.");
  }
  int rc = BN_set_word(exponent.get(), RSA_F4);
  if (rc != 1) {
    return fail<std::string>(fmt::format("BN_set_word(RSA_F4) failed: {}", rc));
  }
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx) {
    return fail<std::string>("RSA_new() failed.");
  }
  rc = EVP_PKEY_keygen_init(ctx.get());
  if (rc > 0) {
    rc = EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048);
  }
  if (rc > 0) {
    rc = EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get());
  }
  EVP_PKEY* raw = nullptr;
  if (rc > 0) {
    rc = EVP_PKEY_keygen(ctx.get(), &raw);
  }
  PKeyPtr key(raw);
  if (rc <= 0) {
    return fail<std::string>(fmt::format("RSA_generate_key_ex(2048) failed: {}", rc));
  }
  if (!key) {
    return fail<std::string>("EVP_PKEY_new() failed.");
  }
  return writeKey(key.get(), privateKeyFilePathOut);
}

Result<std::string> generateSelfSignedCertificate(
    const std::filesystem::path& selfSignedCertificatePrivateKeyFilePathIn,
    const std::filesystem::path& certificateFilePathOut, std::string_view commonName, long days) {
  BioPtr keyBio(BIO_new_file(selfSignedCertificatePrivateKeyFilePathIn.c_str(), "rb"));
  if (!keyBio) {
    return fail<std::string>(fmt::format("BIO_new_file(selfSignedCertificatePrivateKeyFilePathIn: {}) failed.",
                                         selfSignedCertificatePrivateKeyFilePathIn.string()));
  }
  PKeyPtr key = readKey(keyBio.get());
  if (!key) {
    return fail<std::string>("PEM_read_bio_PrivateKey failed.");
  }
  const ExtensionText extensions[] = {
      {NID_basic_constraints, "critical, CA:TRUE", false},
      {NID_key_usage, "critical, digitalSignature, cRLSign, keyCertSign", false},
      {NID_ext_key_usage, "serverAuth, clientAuth", false},
      {NID_subject_key_identifier, "hash", false},
      {NID_authority_key_identifier, "keyid:always, issuer:always", false},
  };
  return issueCertificate(key.get(), nullptr, key.get(), commonName, days, extensions, certificateFilePathOut);
}

Result<void> generateCertificateRequest(const std::filesystem::path& certificatePrivateKeyFilePathIn,
                                        const std::filesystem::path& certificateRequestFilePathOut) {
  BioPtr keyBio(BIO_new_file(certificatePrivateKeyFilePathIn.c_str(), "rb"));
  if (!keyBio) {
    return fail<void>(fmt::format("BIO_new_file(certificatePrivateKeyFilePathIn: {}) failed",
                                  certificatePrivateKeyFilePathIn.string()));
  }
  BioPtr outBio(BIO_new_file(certificateRequestFilePathOut.c_str(), "wb"));
  if (!outBio) {
    return fail<void>(fmt::format("BIO_new_file(certificateRequestFilePathOut: {}) failed.",
                                  certificateRequestFilePathOut.string()));
  }
  PKeyPtr key = readKey(keyBio.get());
  if (!key) {
    return fail<void>("PEM_read_bio_PrivateKey failed.");
  }
  ReqPtr request(X509_REQ_new());
  if (!request) {
    return fail<void>("X509_REQ_new failed.");
  }
  int rc = X509_REQ_set_pubkey(request.get(), key.get());
  if (rc != 1) {
    return fail<void>(fmt::format("X509_REQ_set_pubkey failed: {}", rc));
  }
  rc = X509_REQ_sign(request.get(), key.get(), EVP_sha256());
  if (rc <= 0) {
    return fail<void>(fmt::format("X509_REQ_sign failed: {}", rc));
  }
  rc = PEM_write_bio_X509_REQ(outBio.get(), request.get());
  if (rc != 1 || BIO_flush(outBio.get()) != 1) {
    return fail<void>(fmt::format("PEM_write_bio_X509_REQ failed: {}", rc));
  }
  return {};
}

Result<std::string> generateSignedCertificate(
    const std::filesystem::path& selfSignedCertificatePrivateKeyFilePathIn,
    const std::filesystem::path& selfSignedCertificateFilePathIn,
    const std::filesystem::path& certificateRequestFilePathIn,
    const std::filesystem::path& certificateFilePathOut, std::string_view commonName, long days) {
  BioPtr requestBio(BIO_new_file(certificateRequestFilePathIn.c_str(), "rb"));
  if (!requestBio) {
    return fail<std::string>(fmt::format("BIO_new_file(certificateRequestFilePathIn: {}) failed.",
                                         certificateRequestFilePathIn.string()));
  }
  BioPtr keyBio(BIO_new_file(selfSignedCertificatePrivateKeyFilePathIn.c_str(), "rb"));
  if (!keyBio) {
    return fail<std::string>(fmt::format("BIO_new_file(selfSignedCertificatePrivateKeyFilePathIn: {}) failed.",
                                         selfSignedCertificatePrivateKeyFilePathIn.string()));
  }
  BioPtr caBio(BIO_new_file(selfSignedCertificateFilePathIn.c_str(), "rb"));
  if (!caBio) {
    return fail<std::string>(fmt::format("BIO_new_file(selfSignedCertificateFilePathIn: {}) failed.",
                                         selfSignedCertificateFilePathIn.string()));
  }
  ReqPtr request(PEM_read_bio_X509_REQ(requestBio.get(), nullptr, noPassword, nullptr));
  if (!request) {
    return fail<std::string>("PEM_read_bio_X509_REQ failed.");
  }
  PKeyPtr caKey = readKey(keyBio.get());
  if (!caKey) {
    return fail<std::string>("PEM_read_bio_PrivateKey failed.");
  }
  X509Ptr caCert = readCert(caBio.get());
  if (!caCert) {
    return fail<std::string>("PEM_read_bio_X509 failed.");
  }
  PKeyPtr requestKey(X509_REQ_get_pubkey(request.get()));
  if (!requestKey) {
    return fail<std::string>("X509_REQ_get_pubkey failed.");
  }
  const ExtensionText extensions[] = {
      {NID_basic_constraints, "critical, CA:FALSE", false},
      {NID_subject_key_identifier, "hash", false},
      {NID_authority_key_identifier, "keyid, issuer", true},
      {NID_key_usage, "critical, nonRepudiation, digitalSignature, keyEncipherment", false},
      {NID_ext_key_usage, "critical, clientAuth, serverAuth", false},
  };
  return issueCertificate(requestKey.get(), caCert.get(), caKey.get(), commonName, days, extensions,
                          certificateFilePathOut);
}

Result<std::vector<char>> generateCertPKCS12(const std::filesystem::path& caCertificateFilePathIn,
                                             const std::filesystem::path& certificateFilePathIn,
                                             const std::filesystem::path& privateKeyFilePathIn,
                                             const std::filesystem::path& pkcs12FilePathOut,
                                             std::string_view friendlyName, std::string_view passPhrase) {
  PKeyPtr key;
  if (!privateKeyFilePathIn.empty()) {
    auto loaded = loadBundleInput(privateKeyFilePathIn, readKey, "bioFromFile failed for privateKeyBio",
                                  "PEM_read_bio_PrivateKey() failed.");
    if (!loaded) {
      return fail<std::vector<char>>(loaded.error());
    }
    key = std::move(*loaded);
  }
  auto cert = loadBundleInput(certificateFilePathIn, readCert, "bioFromFile failed for certificateBio",
                              "PEM_read_bio_X509 failed for certificateBio");
  if (!cert) {
    return fail<std::vector<char>>(cert.error());
  }
  auto caCert = loadBundleInput(caCertificateFilePathIn, readCert, "bioFromFile failed for cacertBio",
                                "PEM_read_bio_X509 failed for caCert");
  if (!caCert) {
    return fail<std::vector<char>>(caCert.error());
  }
  CertStackPtr chain(sk_X509_new_null());
  if (!chain || sk_X509_push(chain.get(), caCert->get()) <= 0) {
    return fail<std::vector<char>>("sk_X509_new_null failed for caCertStack");
  }
  return makeBundle(passPhrase, friendlyName, key.get(), cert->get(), chain.get(), pkcs12FilePathOut,
                    "PKCS12_create failed for pkcs12bundle");
}

Result<std::vector<char>> generateSelfSignedPKCS12(const std::filesystem::path& certificateFilePathIn,
                                                   const std::filesystem::path& pkcs12FilePathOut,
                                                   std::string_view friendlyName, std::string_view passPhrase) {
  auto cert = loadBundleInput(certificateFilePathIn, readCert, "bioFromFile failed for certificateBio",
                              "PEM_read_bio_X509 failed for certificateBio");
  if (!cert) {
    return fail<std::vector<char>>(cert.error());
  }
  return makeBundle(passPhrase, friendlyName, nullptr, cert->get(), nullptr, pkcs12FilePathOut,
                    "PKCS12_create failed for pkcs12Bundle");
}

} // namespace vesk::sdk::internal
