// Uncompressing arbitrary bytes with the GZIP codec.
#include <zelko/compression/fuzz/UncompressFuzz.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  return zelko::compression::fuzz::uncompressOne(zelko::compression::CodecType::GZIP, data, size);
}
