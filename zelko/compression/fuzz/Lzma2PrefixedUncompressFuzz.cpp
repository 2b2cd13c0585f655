// Uncompressing arbitrary bytes with the LZMA2_LENGTH_PREFIXED codec.
#include <zelko/compression/fuzz/UncompressFuzz.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  return zelko::compression::fuzz::uncompressOne(zelko::compression::CodecType::LZMA2_LENGTH_PREFIXED, data, size);
}
