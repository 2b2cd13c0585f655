#include <projects/pelmora/client_sdk/sdk/internal/Sha256.h>

#include <openssl/sha.h>

#include <zelko/String.h>

namespace vesk::sdk::internal {

std::string sha256(const std::vector<char>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return zelko::hexlify(zelko::StringPiece(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

} // namespace vesk::sdk::internal
