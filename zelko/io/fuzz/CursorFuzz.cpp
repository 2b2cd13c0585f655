// Cursor reads over arbitrary chains: the input picks the element cuts
// (empty elements included), an optional bound and a list of reads; every
// result must match the same bytes read from a flat copy, and every read
// that would pass the end (or the bound) must throw without touching memory
// outside the elements (each element is an exactly sized heap block).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <zelko/io/Cursor.h>

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string const bytes = in.ConsumeRandomLengthString(4096);
  std::unique_ptr<zelko::IOBuf> chain;
  std::size_t pos = 0;
  do {
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    n = std::min(n, bytes.size() - pos);
    void* mem = std::malloc(n > 0 ? n : 1);
    if (n > 0) {
      std::memcpy(mem, bytes.data() + pos, n);
    }
    auto e = zelko::IOBuf::takeOwnership(mem, n);
    pos += n;
    if (chain) {
      chain->appendToChain(std::move(e));
    } else {
      chain = std::move(e);
    }
  } while (pos < bytes.size() && in.remaining_bytes() > 0);
  std::string const flat = bytes.substr(0, pos);

  bool const bounded = in.ConsumeBool();
  std::size_t const bound = bounded ? in.ConsumeIntegralInRange<std::size_t>(0, flat.size() + 8)
                                    : flat.size();
  std::size_t const limit = std::min(bound, flat.size());
  zelko::io::Cursor c = bounded ? zelko::io::Cursor(chain.get(), bound)
                                : zelko::io::Cursor(chain.get());
  std::size_t at = 0;
  while (in.remaining_bytes() > 0) {
    int const op = in.ConsumeIntegralInRange<int>(0, 5);
    std::size_t const n = in.ConsumeIntegralInRange<std::size_t>(0, 80);
    std::size_t const avail = limit - at;
    check(c.getCurrentPosition() == at);
    try {
      switch (op) {
        case 0: {
          std::uint32_t v = c.readBE<std::uint32_t>();
          check(avail >= 4);
          std::uint32_t want = 0;
          for (int i = 0; i < 4; ++i) {
            want = (want << 8) | static_cast<std::uint8_t>(flat[at + i]);
          }
          check(v == want);
          at += 4;
          break;
        }
        case 1: {
          std::uint64_t v = c.read<std::uint64_t>();
          check(avail >= 8 && std::memcmp(&v, flat.data() + at, 8) == 0);
          at += 8;
          break;
        }
        case 2: {
          char out[80];
          c.pull(out, n);
          check(avail >= n && std::memcmp(out, flat.data() + at, n) == 0);
          at += n;
          break;
        }
        case 3: {
          char out[80];
          std::size_t got = c.pullAtMost(out, n);
          check(got == std::min(n, avail) && std::memcmp(out, flat.data() + at, got) == 0);
          at += got;
          break;
        }
        case 4: {
          std::size_t got = c.skipAtMost(n);
          check(got == std::min(n, avail));
          at += got;
          break;
        }
        case 5: {
          auto r = c.peekBytes();
          check(r.size() <= avail && (r.size() > 0 || avail == 0));
          check(r.empty() || std::memcmp(r.data(), flat.data() + at, r.size()) == 0);
          check(c.isAtEnd() == (avail == 0));
          break;
        }
      }
    } catch (std::out_of_range const&) {
      // Only short reads throw; they consume what there was.
      std::size_t const want = op == 0 ? 4 : op == 1 ? 8 : n;
      check(op <= 2 && want > avail);
      at = limit;
    }
  }
  return 0;
}
