// Rules of sub-GHz time-domain mapping, where one pair of glasses broadcasts
// on a sub-GHz channel and others receive it: which countries form which
// regulatory region, which channels a region allows, the check that several
// glasses share a region and may use a channel, and broadcaster ids.
//
//   std::vector<TimeDomainMappingDeviceCountry> glasses = {{"S1", "GB"}, {"S2", "DE"}};
//   auto channel = resolveAndValidateTimeDomainMappingChannel(glasses, std::nullopt);  // 0
//   auto id = resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::BROADCASTER, 0);
//
// Every failure is BadArgument with the message users see; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/pelmora/client_sdk/sdk/SessionRecords.h>

namespace pelmora::sdk {

class IDevice;

enum class TimeDomainMappingRegion : std::int32_t {
  Unknown = 0,
  ETSI = 1,
  FCC = 2,
};

// One pair of glasses of a session: an empty code or "00" is no country.
struct TimeDomainMappingDeviceCountry {
  std::string serial;
  std::string country_code;
};

struct TimeDomainMappingRegionInfo {
  TimeDomainMappingRegion region;
  std::span<const std::string_view> countries;
  std::span<const std::uint32_t> channels; // the first is the automatic choice
};

extern const std::span<const std::string_view> kTimeDomainMappingEtsiCountries;
extern const std::span<const std::string_view> kTimeDomainMappingFccCountries;
extern const std::span<const std::uint32_t> kTimeDomainMappingEtsiChannels;
extern const std::span<const std::uint32_t> kTimeDomainMappingFccChannels;
extern const std::span<const TimeDomainMappingRegionInfo> kAllTimeDomainMappingRegions;
// Where users read about time-domain mapping; named in the error messages.
extern const std::string_view kTimeDomainMappingHelpUrl;

// "ETSI", "FCC", else "Unknown".
std::string_view toString(TimeDomainMappingRegion region);
// Exact, case-sensitive two-letter codes only.
TimeDomainMappingRegion regionForCountry(std::string_view countryCode);
// Empty for Unknown.
std::span<const std::uint32_t> allowedChannels(TimeDomainMappingRegion region);

// The channel all `devices` may share (the first is the reference): the
// requested one when the common region allows it, else the region's first.
tl::expected<std::uint32_t, vesk::sdk::Error<vesk::sdk::ErrorCode>> resolveAndValidateTimeDomainMappingChannel(
    std::span<const TimeDomainMappingDeviceCountry> devices, std::optional<std::uint32_t> requestedChannel);

// A random id in [1, 2^32-1], from a per-thread engine seeded once.
std::uint32_t generateTimeDomainMappingBroadcasterId();
// `id` when not 0; a receiver needs one; a broadcaster without one draws one.
tl::expected<std::uint32_t, vesk::sdk::Error<vesk::sdk::ErrorCode>> resolveTimeDomainMappingBroadcasterId(
    TimeDomainMappingMode mode, std::uint32_t id);

// Hands an already validated country to the SDK's own device object, which
// then does not ask its glasses for one at its next session start. Does
// nothing for a null device, an empty code or another IDevice.
void setPreValidatedTdmCountryCodeIfApplicable(IDevice* device, std::string countryCode);

} // namespace pelmora::sdk
