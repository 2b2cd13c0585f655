// Factories of the codecs the registry builds; each validates its level.
#pragma once

#include <cstddef>
#include <memory>

#include <zelko/compression/Compression.h>

namespace zelko::compression::detail {

std::unique_ptr<Codec> makeNoCompressionCodec(int level, CodecType type);
std::unique_ptr<Codec> makeLZ4Codec(int level, CodecType type);
std::unique_ptr<Codec> makeSnappyCodec(int level, CodecType type);
std::unique_ptr<Codec> makeLZ4FrameCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> makeZlibStreamCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> makeBzip2StreamCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> makeLZMA2StreamCodec(int level, CodecType type);
std::unique_ptr<StreamCodec> makeZstdStreamCodec(int level, CodecType type);

// Whole-buffer helpers shared by the codecs.
std::unique_ptr<IOBuf> coalescedCopyIfChained(IOBuf const* data);
// Copies the chain's first n bytes to out; false when it holds fewer.
bool peekPrefix(IOBuf const* data, void* out, std::size_t n);
// Whether the chain starts with the given signature.
bool startsWith(IOBuf const* data, StringPiece signature);

} // namespace zelko::compression::detail
