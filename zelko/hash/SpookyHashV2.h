// A 128-bit non-cryptographic hash of byte sequences (SpookyHash V2), in one
// call or fed in pieces; both give the same result.
//
//   uint64_t h1 = 0, h2 = 0;   // seeds in, hash out
//   zelko::hash::SpookyHashV2::Hash128(data, size, &h1, &h2);
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko::hash {

class SpookyHashV2 {
 public:
  // *hash1 and *hash2 hold the seeds on entry and the hash on return.
  static void Hash128(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) noexcept;
  // The path for inputs below 192 bytes (correct for any length).
  static void Short(const void* message, size_t length, uint64_t* hash1, uint64_t* hash2) noexcept;

  static uint64_t Hash64(const void* message, size_t length, uint64_t seed) noexcept {
    uint64_t h1 = seed, h2 = seed;
    Hash128(message, length, &h1, &h2);
    return h1;
  }

  void Init(uint64_t seed1, uint64_t seed2) noexcept;
  void Update(const void* message, size_t length) noexcept;
  // The hash of everything fed so far; more Update calls may follow.
  void Final(uint64_t* hash1, uint64_t* hash2) const noexcept;

  static constexpr size_t kNumVars = 12;
  static constexpr size_t kBlockSize = kNumVars * 8;  // 96
  static constexpr size_t kBufSize = 2 * kBlockSize;  // 192
  static constexpr uint64_t kConst = 0xdeadbeefdeadbeefULL;

 private:
  uint64_t data_[2 * kNumVars] = {};
  uint64_t state_[kNumVars] = {};
  uint64_t length_ = 0;
  uint8_t remainder_ = 0;
};

} // namespace zelko::hash
