#include <zelko/ssl/OpenSSLCertUtils.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <glog/logging.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <zelko/io/IOBuf.h>

namespace zelko::ssl {

void X509Deleter::operator()(X509* x) const {
  X509_free(x);
}
void X509StoreDeleter::operator()(X509_STORE* s) const {
  X509_STORE_free(s);
}

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_vfree(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr newMemBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    throw std::runtime_error("Cannot allocate bio");
  }
  return bio;
}

std::string bioContent(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// A memory BIO over at most INT_MAX bytes of the caller's range.
BioPtr readOnlyBio(ByteRange range) {
  if (range.size() > static_cast<size_t>(INT_MAX)) {
    throw std::runtime_error("failed to create BIO");
  }
  BioPtr bio(BIO_new_mem_buf(range.data(), static_cast<int>(range.size())));
  if (!bio) {
    throw std::runtime_error("failed to create BIO");
  }
  return bio;
}

std::optional<std::string> commonNameOf(X509_NAME* name) {
  if (name == nullptr) {
    return std::nullopt;
  }
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) {
    return std::nullopt;
  }
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, idx);
  ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  if (data == nullptr || ASN1_STRING_length(data) < 1 || ASN1_STRING_get0_data(data) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

std::optional<std::string> oneLine(X509_NAME* name) {
  if (name == nullptr) {
    return std::nullopt;
  }
  auto bio = newMemBio();
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 1) {
    return std::nullopt;
  }
  return bioContent(bio.get());
}

std::string extensionName(X509_EXTENSION* extension) {
  CHECK(extension != nullptr) << "'extension' Must be non NULL";
  ASN1_OBJECT* obj = X509_EXTENSION_get_object(extension);
  char buf[256];
  int len = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  if (len < 0) {
    return std::string();
  }
  if (static_cast<size_t>(len) < sizeof(buf)) {
    return std::string(buf, static_cast<size_t>(len));
  }
  std::string big(static_cast<size_t>(len) + 1, '\0');
  OBJ_obj2txt(big.data(), len + 1, obj, 1);
  big.resize(static_cast<size_t>(len));
  return big;
}

std::string extensionValue(X509_EXTENSION* extension) {
  CHECK(extension != nullptr) << "'extension' Must be non NULL";
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
  if (data == nullptr) {
    return std::string();
  }
  const unsigned char* p = ASN1_STRING_get0_data(data);
  long total = ASN1_STRING_length(data);
  if (p == nullptr || total <= 0) {
    return std::string();
  }
  int type = ASN1_STRING_type(data);
  if (type == V_ASN1_OCTET_STRING || type == V_ASN1_UTF8STRING) {
    // One DER header, then the content it announces -- never beyond the string.
    const unsigned char* content = p;
    long len = 0;
    int tag = 0;
    int cls = 0;
    int rc = ASN1_get_object(&content, &len, &tag, &cls, total);
    if (rc & 0x80) {
      return std::string();
    }
    long headerLen = content - p;
    if (len < 0 || headerLen < 0 || headerLen > total || len > total - headerLen) {
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(content), static_cast<size_t>(len));
  }
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(total));
}

} // namespace

std::optional<std::string> OpenSSLCertUtils::getCommonName(X509& x509) {
  return commonNameOf(X509_get_subject_name(&x509));
}

std::optional<std::string> OpenSSLCertUtils::getIssuerCommonName(X509& x509) {
  return commonNameOf(X509_get_issuer_name(&x509));
}

std::vector<SubjectAltNameEntry> OpenSSLCertUtils::getSubjectAltNameEntries(X509& x509) {
  std::vector<SubjectAltNameEntry> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&x509, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return out;
  }
  int count = sk_GENERAL_NAME_num(names);
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn == nullptr) {
      continue;
    }
    if (gn->type == GEN_DNS || gn->type == GEN_URI) {
      ASN1_IA5STRING* s = gn->type == GEN_DNS ? gn->d.dNSName : gn->d.uniformResourceIdentifier;
      if (s && ASN1_STRING_get0_data(s) && ASN1_STRING_length(s) >= 1) {
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
        if (gn->type == GEN_DNS) {
          out.emplace_back(DnsName{std::move(text)});
        } else {
          out.emplace_back(UriName{std::move(text)});
        }
      }
    } else if (gn->type == GEN_IPADD) {
      ASN1_OCTET_STRING* s = gn->d.iPAddress;
      int len = s ? ASN1_STRING_length(s) : 0;
      if (s && ASN1_STRING_get0_data(s) && (len == 4 || len == 16)) {
        out.emplace_back(IPAddress::fromBinary(ByteRange(ASN1_STRING_get0_data(s), static_cast<size_t>(len))));
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<std::string> OpenSSLCertUtils::getSubjectAltNames(X509& x509) {
  std::vector<std::string> out;
  for (auto& e : getSubjectAltNameEntries(x509)) {
    if (auto* d = std::get_if<DnsName>(&e)) {
      out.push_back(std::move(d->name));
    }
  }
  return out;
}

std::vector<std::string> OpenSSLCertUtils::getSubjectAltNameURIs(X509& x509) {
  std::vector<std::string> out;
  for (auto& e : getSubjectAltNameEntries(x509)) {
    if (auto* u = std::get_if<UriName>(&e)) {
      out.push_back(std::move(u->uri));
    }
  }
  return out;
}

std::vector<std::string> OpenSSLCertUtils::getExtendedKeyUsage(X509& x509) {
  std::vector<std::string> out;
  auto* usage = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(&x509, NID_ext_key_usage, nullptr, nullptr));
  if (usage == nullptr) {
    return out;
  }
  std::unique_ptr<EXTENDED_KEY_USAGE, void (*)(EXTENDED_KEY_USAGE*)> guard(
      usage, [](EXTENDED_KEY_USAGE* u) { sk_ASN1_OBJECT_pop_free(u, ASN1_OBJECT_free); });
  for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
    char buf[1024] = {};
    int len = OBJ_obj2txt(buf, sizeof(buf), sk_ASN1_OBJECT_value(usage, i), 1);
    if (len < 0) {
      throw std::runtime_error("failed to convert oid to string");
    }
    if (len > 1023) {
      throw std::runtime_error("illegal oid");
    }
    out.emplace_back(buf, static_cast<size_t>(len));
  }
  return out;
}

std::optional<std::string> OpenSSLCertUtils::getSubject(X509& x509) {
  return oneLine(X509_get_subject_name(&x509));
}

std::optional<std::string> OpenSSLCertUtils::getIssuer(X509& x509) {
  return oneLine(X509_get_issuer_name(&x509));
}

std::vector<std::string> OpenSSLCertUtils::getExtension(X509& x509, StringPiece name) {
  std::vector<std::string> out;
  std::string_view wanted(name.begin(), name.size());
  for (int i = 0; i < X509_get_ext_count(&x509); ++i) {
    X509_EXTENSION* ext = X509_get_ext(&x509, i);
    if (extensionName(ext) == wanted) {
      out.push_back(extensionValue(ext));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> OpenSSLCertUtils::getAllExtensions(X509& x509) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_get_ext_count(&x509); ++i) {
    X509_EXTENSION* ext = X509_get_ext(&x509, i);
    out.emplace_back(extensionName(ext), extensionValue(ext));
  }
  return out;
}

std::optional<std::string> OpenSSLCertUtils::toString(X509& x509) {
  auto bio = newMemBio();
  constexpr unsigned long kCertFlags = X509_FLAG_NO_HEADER | X509_FLAG_NO_SIGNAME | X509_FLAG_NO_PUBKEY |
                                       X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_AUX | X509_FLAG_NO_IDS;
  if (X509_print_ex(bio.get(), &x509, XN_FLAG_ONELINE, kCertFlags) < 1) {
    return std::nullopt;
  }
  return bioContent(bio.get());
}

std::string OpenSSLCertUtils::getNotBeforeTime(X509& x509) {
  return getDateTimeStr(X509_get0_notBefore(&x509));
}

std::string OpenSSLCertUtils::getNotAfterTime(X509& x509) {
  return getDateTimeStr(X509_get0_notAfter(&x509));
}

std::string OpenSSLCertUtils::getDateTimeStr(const ASN1_TIME* time) {
  if (time == nullptr) {
    return std::string();
  }
  auto bio = newMemBio();
  if (ASN1_TIME_print(bio.get(), time) <= 0) {
    throw std::runtime_error("Cannot print ASN1_TIME");
  }
  return bioContent(bio.get());
}

std::chrono::system_clock::time_point OpenSSLCertUtils::asnTimeToTimepoint(const ASN1_TIME* asnTime) {
  std::unique_ptr<ASN1_TIME, void (*)(ASN1_TIME*)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  if (!epoch) {
    throw std::runtime_error("failed to allocate epoch asn.1 time");
  }
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, epoch.get(), asnTime) != 1) {
    throw std::runtime_error("invalid asn.1 time");
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(int64_t(days) * 86400 + seconds));
}

X509UniquePtr OpenSSLCertUtils::derDecode(ByteRange der) {
  const unsigned char* p = der.data();
  long len = der.size() > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(der.size());
  X509UniquePtr cert(d2i_X509(nullptr, &p, len));
  if (!cert) {
    throw std::runtime_error("could not read cert");
  }
  return cert;
}

std::unique_ptr<IOBuf> OpenSSLCertUtils::derEncode(X509& x509) {
  int len = i2d_X509(&x509, nullptr);
  if (len < 0) {
    throw std::runtime_error("Error computing length");
  }
  auto buf = IOBuf::create(static_cast<size_t>(len));
  unsigned char* out = buf->writableTail();
  int written = i2d_X509(&x509, &out);
  if (written < 0) {
    throw std::runtime_error("Error converting cert to DER");
  }
  buf->append(static_cast<size_t>(written));
  return buf;
}

X509UniquePtr OpenSSLCertUtils::pemDecode(ByteRange pem) {
  auto bio = readOnlyBio(pem);
  X509UniquePtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    throw std::runtime_error("failed to read cert");
  }
  return cert;
}

std::string OpenSSLCertUtils::pemEncode(X509& x509) {
  auto bio = newMemBio();
  if (!PEM_write_bio_X509(bio.get(), &x509)) {
    throw std::runtime_error("Failed to encode X509");
  }
  return bioContent(bio.get());
}

std::vector<X509UniquePtr> OpenSSLCertUtils::readCertsFromBuffer(ByteRange range) {
  auto bio = readOnlyBio(range);
  std::vector<X509UniquePtr> certs;
  ERR_clear_error();
  while (true) {
    X509UniquePtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    certs.push_back(std::move(cert));
  }
  unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (BIO_eof(bio.get()) && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    return certs;
  }
  char buf[256];
  ERR_error_string_n(err, buf, sizeof(buf));
  throw std::runtime_error("Unable to parse cert " + std::to_string(certs.size()) + ": " + buf);
}

std::array<uint8_t, 20> OpenSSLCertUtils::getDigestSha1(X509& x509) {
  std::array<uint8_t, 20> md{};
  unsigned int len = 0;
  if (X509_digest(&x509, EVP_sha1(), md.data(), &len) <= 0) {
    throw std::runtime_error("Could not calculate SHA1 digest for cert");
  }
  return md;
}

std::array<uint8_t, 32> OpenSSLCertUtils::getDigestSha256(X509& x509) {
  std::array<uint8_t, 32> md{};
  unsigned int len = 0;
  if (X509_digest(&x509, EVP_sha256(), md.data(), &len) <= 0) {
    throw std::runtime_error("Could not calculate SHA256 digest for cert");
  }
  return md;
}

X509StoreUniquePtr OpenSSLCertUtils::readStoreFromFile(std::string caFile) {
  int fd;
  do {
    fd = ::open(caFile.c_str(), O_RDONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::runtime_error("Could not read store file: " + caFile);
  }
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("Could not read store file: " + caFile);
    }
    if (n == 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return readStoreFromBuffer(ByteRange(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
}

X509StoreUniquePtr OpenSSLCertUtils::readStoreFromBuffer(ByteRange range) {
  auto certs = readCertsFromBuffer(range);
  ERR_clear_error();
  X509StoreUniquePtr store(X509_STORE_new());
  for (auto& cert : certs) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      unsigned long err = ERR_get_error();
      if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        continue;
      }
      char buf[256];
      ERR_error_string_n(err, buf, sizeof(buf));
      throw std::runtime_error(std::string("Could not insert CA certificate into store: ") + buf);
    }
  }
  return store;
}

} // namespace zelko::ssl
