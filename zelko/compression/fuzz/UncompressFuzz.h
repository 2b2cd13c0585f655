// Body of the per-decoder fuzz targets: arbitrary bytes, cut into a chain
// at places the input chooses, are uncompressed under small limits. Errors
// must be exceptions; nothing may crash, read outside the input or use more
// than the limits allow.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <zelko/compression/Compression.h>
#include <zelko/io/IOBuf.h>

namespace zelko::compression::fuzz {

inline int uncompressOne(CodecType type, std::uint8_t const* data, std::size_t size) {
  static std::unique_ptr<Codec> const codec = [type] {
    auto c = type == CodecType::USER_CODEC ? getAutoUncompressionCodec() : getCodec(type);
    c->setUncompressedLengthLimit(std::uint64_t(32) << 20);
    c->setUncompressionMemoryLimit(std::uint64_t(64) << 20);
    return c;
  }();
  if (size < 3) {
    return 0;
  }
  // Byte 0: element size; bytes 1-2: the length for codecs that need one.
  std::size_t const piece = std::size_t(data[0]) + 1;
  std::optional<std::uint64_t> len;
  if (codec->needsUncompressedLength()) {
    len = std::uint64_t(data[1]) << 8 | data[2];
  }
  data += 3;
  size -= 3;
  std::unique_ptr<IOBuf> chain;
  std::size_t pos = 0;
  do {
    std::size_t const n = size - pos < piece ? size - pos : piece;
    // Exactly sized blocks: a read past an element is caught by the sanitizer.
    void* mem = std::malloc(n > 0 ? n : 1);
    if (n > 0) {
      std::memcpy(mem, data + pos, n);
    }
    auto e = IOBuf::takeOwnership(mem, n);
    pos += n;
    if (chain) {
      chain->appendToChain(std::move(e));
    } else {
      chain = std::move(e);
    }
  } while (pos < size);
  try {
    auto out = codec->uncompress(chain.get(), len);
    if (out->computeChainDataLength() > codec->uncompressedLengthLimit()) {
      std::abort();
    }
  } catch (std::exception const&) {
  }
  return 0;
}

} // namespace zelko::compression::fuzz
