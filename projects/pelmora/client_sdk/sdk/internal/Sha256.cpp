#include <projects/pelmora/client_sdk/sdk/internal/Sha256.h>

#include <openssl/sha.h>

namespace vesk::sdk::internal {

std::string sha256(const std::vector<char>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof(digest));
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

} // namespace vesk::sdk::internal
