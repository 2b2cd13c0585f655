// Statistics text comes from the kernel, but a reader must survive whatever a
// file holds: every parser of /proc and /sys text gets the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/CpuList.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/stats/detail/Procfs.h>

using namespace kelbo::analyzer;

namespace {

// A CPU list naming CPU numbers of more than six digits would ask for a mask
// of that many entries; the kernel never writes such numbers.
bool hasLongNumber(std::string_view text) {
  int run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 6) {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  int count = detail::countCpuLines(text);
  if (count < 1) {
    std::abort();
  }
  auto sample = detail::parseCpuSample(text, count);
  if (sample.size() > static_cast<std::size_t>(count) + 1) {
    std::abort();
  }
  for (const CpuUsage& u : detail::cpuUsageBetween(sample, detail::parseCpuSample(text.substr(size / 2), count))) {
    if (!(u.busy >= 0.0 && u.busy <= 100.0 && u.idle >= 0.0 && u.idle <= 100.0)) {
      std::abort();
    }
  }

  (void)detail::parseProcessTimes(text);
  (void)detail::parseStatm(text, 4096);
  (void)detail::parseTwoUnsigned(text);
  (void)detail::parseUnsigned(text);
  (void)detail::parseCInt(text);

  if (!hasLongNumber(text)) {
    std::istringstream in{std::string(text)};
    auto mask = detail::parseBitMaskFromRanges(in);
    if (!mask.empty() && !mask.back()) {
      std::abort(); // the mask ends at the highest listed CPU
    }
  }
  return 0;
}
