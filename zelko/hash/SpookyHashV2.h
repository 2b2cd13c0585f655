// SpookyHash V2: a fast 128-bit non-cryptographic hash, incremental or in
// one call. Equal byte sequences give equal results however they are fed in.
//   zelko::hash::SpookyHashV2 h;
//   h.Init(0, 0); h.Update(p, n); h.Update(q, m);
//   uint64_t a, b; h.Final(&a, &b);
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelko::hash {

class SpookyHashV2 {
 public:
  // The 128-bit hash of one message, seeded and returned through hash1/hash2.
  static void Hash128(void const* message, std::size_t length, std::uint64_t* hash1,
                      std::uint64_t* hash2) noexcept;
  static std::uint64_t Hash64(void const* message, std::size_t length, std::uint64_t seed) noexcept {
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;
    Hash128(message, length, &h1, &h2);
    return h1;
  }

  void Init(std::uint64_t seed1, std::uint64_t seed2) noexcept;
  void Update(void const* message, std::size_t length) noexcept;
  // The hash of everything fed so far; the state is left unchanged.
  void Final(std::uint64_t* hash1, std::uint64_t* hash2) const noexcept;

  static constexpr std::size_t kNumVars = 12;
  static constexpr std::size_t kBlockSize = kNumVars * 8;
  static constexpr std::size_t kBufSize = 2 * kBlockSize;

 private:
  std::uint64_t data_[2 * kNumVars];
  std::uint64_t state_[kNumVars];
  std::size_t length_;
  std::uint8_t remainder_;
};

} // namespace zelko::hash
