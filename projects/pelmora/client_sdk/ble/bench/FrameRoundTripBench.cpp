// Sealing, chunking, reassembling and opening 64 KiB at the narrowest and
// widest GATT windows, against libsodium's secretbox over the same 64 KiB in
// one piece.
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

using namespace pelmora::ble;

namespace {

constexpr std::size_t kSize = 64 * 1024;

Bytes input() {
  Bytes b(kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 31);
  }
  return b;
}

void BM_Ours(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init");
    return;
  }
  const auto window = static_cast<std::int32_t>(state.range(0));
  const Bytes message = input();
  const std::string key(32, '\x11');
  for (auto _ : state) {
    Bytes frame = EncryptedTransport::sealFrame(message, key);
    auto chunks = ChunkedData::split(frame, window);
    ChunkedData assembled;
    for (const auto& chunk : chunks) {
      assembled.append(chunk);
    }
    Bytes opened = EncryptedTransport::openFrame(assembled.getData(), key);
    if (opened.size() != kSize) {
      state.SkipWithError("round trip failed");
      return;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Ours)->Name("BM_Ours/SealSplitReassembleOpen64KiB/window")->Arg(20)->Arg(512);

void BM_Anchor(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init");
    return;
  }
  const Bytes message = input();
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  randombytes_buf(key, sizeof key);
  Bytes boxed(message.size() + crypto_secretbox_MACBYTES);
  Bytes opened(message.size());
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(boxed.data(), message.data(), message.size(), nonce, key);
    if (crypto_secretbox_open_easy(opened.data(), boxed.data(), boxed.size(), nonce, key) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Anchor)->Name("BM_Anchor/SecretboxSealOpen64KiB");

} // namespace
