// Appending and parsing small length-prefixed records: a byte queue written
// through an appender and read back through a cursor, beside the same
// records in a libevent evbuffer. Record: u32 length (8), u32 type, 8 bytes.
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <event2/buffer.h>

#include <benchmark/benchmark.h>

#include <zelko/io/Cursor.h>
#include <zelko/io/IOBufQueue.h>

namespace {

constexpr std::uint32_t kPayload = 8;

void BM_Ours(benchmark::State& state) {
  auto const n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    zelko::IOBufQueue q;
    {
      zelko::io::QueueAppender app(&q, 4096, 64 * 1024);
      for (std::uint64_t i = 0; i < n; ++i) {
        app.writeBE<std::uint32_t>(kPayload);
        app.writeBE<std::uint32_t>(static_cast<std::uint32_t>(i));
        app.write<std::uint64_t>(i * 3);
      }
    }
    std::uint64_t sum = 0;
    zelko::io::Cursor c(q.front());
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t const len = c.readBE<std::uint32_t>();
      sum += c.readBE<std::uint32_t>();
      std::uint8_t payload[16];
      c.pull(payload, len);
      std::uint64_t v;
      std::memcpy(&v, payload, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Anchor(benchmark::State& state) {
  auto const n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    evbuffer* buf = evbuffer_new();
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint8_t rec[16];
      std::uint32_t const len = htonl(kPayload);
      std::uint32_t const type = htonl(static_cast<std::uint32_t>(i));
      std::uint64_t const v = i * 3;
      std::memcpy(rec, &len, 4);
      std::memcpy(rec + 4, &type, 4);
      std::memcpy(rec + 8, &v, 8);
      evbuffer_add(buf, rec, sizeof rec);
    }
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t hdr[2];
      evbuffer_remove(buf, hdr, sizeof hdr);
      std::uint32_t const len = ntohl(hdr[0]);
      sum += ntohl(hdr[1]);
      std::uint8_t payload[16];
      evbuffer_remove(buf, payload, len);
      std::uint64_t v;
      std::memcpy(&v, payload, 8);
      sum += v;
    }
    evbuffer_free(buf);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(BM_Ours)->Name("BM_Ours/AppendParse16ByteRecords")->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor)->Name("BM_Anchor/AppendParse16ByteRecords")->Arg(10'000'000)->Unit(benchmark::kMillisecond);

} // namespace
