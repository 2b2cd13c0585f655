// The digest a user compares when pairing: SHA-256 of bytes as 64 lowercase
// hexadecimal characters.
//
//   auto hash = vesk::sdk::internal::sha256(bundle);   // "3a7b..." (64 chars)
#pragma once

#include <string>
#include <vector>

namespace vesk::sdk::internal {

std::string sha256(const std::vector<char>& bytes);

} // namespace vesk::sdk::internal
