// Any four bytes a peer sends as a reply length: accepted lengths lie within
// the frame limit and encode back to the same bytes; everything else is
// refused.
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/FrameLength.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace vesk::sdk::internal::detail;
  if (size < 4) {
    return 0;
  }
  char in[4];
  std::memcpy(in, data, 4);
  auto length = decodeFrameLength(in);
  std::int32_t value = frameLengthValue(in);
  if (length) {
    char out[4];
    encodeFrameLength(static_cast<std::uint32_t>(*length), out);
    if (*length > kMaxFrameBytes || std::memcmp(in, out, 4) != 0 || value < 0) {
      std::abort();
    }
  } else if (value >= 0 && static_cast<std::size_t>(value) <= kMaxFrameBytes) {
    std::abort();
  }
  return 0;
}
