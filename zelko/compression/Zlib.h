// zlib, gzip and raw deflate codecs with caller-chosen settings.
//   zelko::compression::zlib::Options o = zelko::compression::zlib::defaultGzipOptions();
//   o.windowSize = 12;
//   auto codec = zelko::compression::zlib::getCodec(o, 9);
#pragma once

#include <memory>

#include <zelko/compression/Compression.h>

namespace zelko::compression::zlib {

struct Options {
  enum class Format : int { ZLIB = 0, GZIP = 1, RAW = 2, ZLIB_OR_GZIP = 3 };

  Format format{Format::ZLIB};
  int windowSize{15};  // base-2 logarithm, 9 to 15
  int memLevel{8};     // 1 to 9
  int strategy{0};     // 0 to 4
};

Options defaultZlibOptions();
Options defaultGzipOptions();

// std::invalid_argument for a bad level, window size, memory level or strategy.
std::unique_ptr<Codec> getCodec(Options options, int level = COMPRESSION_LEVEL_DEFAULT);
std::unique_ptr<StreamCodec> getStreamCodec(
    Options options, int level = COMPRESSION_LEVEL_DEFAULT);

} // namespace zelko::compression::zlib
