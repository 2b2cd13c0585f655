// Uncompressing arbitrary bytes with the automatic codec, which detects the format.
#include <zelko/compression/fuzz/UncompressFuzz.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  return zelko::compression::fuzz::uncompressOne(zelko::compression::CodecType::USER_CODEC, data, size);
}
