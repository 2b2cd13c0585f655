#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>

#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using Error = vesk::sdk::Error<ErrorCode>;

constexpr std::array<std::string_view, 25> kEtsiCountries = {"GB", "DE", "ES", "IT", "SE", "DK", "FR", "NL", "FI",
                                                             "HU", "PL", "BE", "IE", "CZ", "AT", "PT", "GR", "RO",
                                                             "LU", "SG", "CH", "IN", "SA", "NO", "HK"};
constexpr std::array<std::string_view, 10> kFccCountries = {"US", "AS", "GU", "MP", "PR", "UM", "VI", "CA", "CO", "TW"};
constexpr std::array<std::uint32_t, 3> kEtsiChannels = {0, 1, 2};
constexpr std::array<std::uint32_t, 31> kFccChannels = [] {
  std::array<std::uint32_t, 31> channels{};
  for (std::uint32_t i = 0; i < channels.size(); ++i) {
    channels[i] = 10 + i;
  }
  return channels;
}();
const std::array<TimeDomainMappingRegionInfo, 2> kRegions = {{
    {TimeDomainMappingRegion::ETSI, kEtsiCountries, kEtsiChannels},
    {TimeDomainMappingRegion::FCC, kFccCountries, kFccChannels},
}};

bool noCountry(const std::string& code) {
  return code.empty() || code == "00";
}

tl::unexpected<Error> badArgument(std::string message) {
  return tl::unexpected(Error{ErrorCode::BadArgument, std::move(message)});
}

} // namespace

const std::span<const std::string_view> kTimeDomainMappingEtsiCountries = kEtsiCountries;
const std::span<const std::string_view> kTimeDomainMappingFccCountries = kFccCountries;
const std::span<const std::uint32_t> kTimeDomainMappingEtsiChannels = kEtsiChannels;
const std::span<const std::uint32_t> kTimeDomainMappingFccChannels = kFccChannels;
const std::span<const TimeDomainMappingRegionInfo> kAllTimeDomainMappingRegions = kRegions;
const std::string_view kTimeDomainMappingHelpUrl = "https://docs.vesk.example/glasses/time-domain-mapping";

std::string_view toString(TimeDomainMappingRegion region) {
  switch (region) {
    case TimeDomainMappingRegion::ETSI:
      return "ETSI";
    case TimeDomainMappingRegion::FCC:
      return "FCC";
    default:
      return "Unknown";
  }
}

TimeDomainMappingRegion regionForCountry(std::string_view countryCode) {
  for (auto code : kEtsiCountries) {
    if (code == countryCode) {
      return TimeDomainMappingRegion::ETSI;
    }
  }
  if (countryCode.size() == 2 &&
      std::find(kFccCountries.begin(), kFccCountries.end(), countryCode) != kFccCountries.end()) {
    return TimeDomainMappingRegion::FCC;
  }
  return TimeDomainMappingRegion::Unknown;
}

std::span<const std::uint32_t> allowedChannels(TimeDomainMappingRegion region) {
  switch (region) {
    case TimeDomainMappingRegion::ETSI:
      return kTimeDomainMappingEtsiChannels;
    case TimeDomainMappingRegion::FCC:
      return kTimeDomainMappingFccChannels;
    default:
      return {};
  }
}

tl::expected<std::uint32_t, Error> resolveAndValidateTimeDomainMappingChannel(
    std::span<const TimeDomainMappingDeviceCountry> devices, std::optional<std::uint32_t> requestedChannel) {
  if (devices.empty()) {
    return badArgument("cannot validate time-domain-mapping: no devices provided");
  }
  std::vector<std::string> missing;
  for (const auto& device : devices) {
    if (noCountry(device.country_code)) {
      missing.push_back(device.serial);
    }
  }
  if (!missing.empty()) {
    return badArgument(fmt::format(
        "cannot start time-domain-mapping: {} device(s) report no country code (serials: {}). Connect the Vesk app "
        "to one of these devices so it pushes the regulatory country (the other(s) will inherit it), then retry.",
        missing.size(), fmt::join(missing, ", ")));
  }
  const auto& first = devices.front();
  auto region = regionForCountry(first.country_code);
  if (region == TimeDomainMappingRegion::Unknown) {
    return badArgument(fmt::format(
        "cannot start time-domain-mapping: glasses {} reports country \"{}\", which is not currently supported by "
        "Vesk time-domain-mapping. Supported regions: ETSI (e.g. GB, DE, FR), FCC (e.g. US, CA, TW). See {}",
        first.serial, first.country_code, kTimeDomainMappingHelpUrl));
  }
  for (const auto& other : devices.subspan(1)) {
    auto otherRegion = regionForCountry(other.country_code);
    if (otherRegion == TimeDomainMappingRegion::Unknown) {
      return badArgument(
          fmt::format("cannot start time-domain-mapping: glasses {} reports country \"{}\", which is not currently "
                      "supported by Vesk time-domain-mapping. See {}",
                      other.serial, other.country_code, kTimeDomainMappingHelpUrl));
    }
    if (otherRegion != region) {
      return badArgument(fmt::format(
          "cannot start time-domain-mapping: connected glasses are in incompatible regions: {}=\"{}\" ({}), "
          "{}=\"{}\" ({}). All glasses must be in the same regulatory region (FCC or ETSI) to share a sub-GHz "
          "channel.",
          first.serial, first.country_code, toString(region), other.serial, other.country_code,
          toString(otherRegion)));
    }
  }
  auto channels = allowedChannels(region);
  if (!requestedChannel) {
    return channels.front();
  }
  if (std::find(channels.begin(), channels.end(), *requestedChannel) != channels.end()) {
    return *requestedChannel;
  }
  return badArgument(fmt::format(
      "--time-domain-mapping-channel={} is not allowed for region {} (country \"{}\"). Allowed channels: [{}]. Pass "
      "a valid channel or omit the flag to auto-select {}.",
      *requestedChannel, toString(region), first.country_code, fmt::join(channels, ", "), channels.front()));
}

std::uint32_t generateTimeDomainMappingBroadcasterId() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(1, 4294967295U);
  return draw(engine);
}

tl::expected<std::uint32_t, Error> resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode mode,
                                                                         std::uint32_t id) {
  if (id != 0) {
    return id;
  }
  if (mode == TimeDomainMappingMode::RECEIVER) {
    return badArgument(
        "a time-domain-mapping receiver needs the broadcaster's ID: pass --time-domain-mapping-broadcaster-id with "
        "the value the broadcaster is using, or set TimeDomainMappingConfig::broadcasterId. Starting the broadcaster "
        "prints its ID.");
  }
  return generateTimeDomainMappingBroadcasterId();
}

void setPreValidatedTdmCountryCodeIfApplicable(IDevice* device, std::string countryCode) {
  if (device == nullptr || countryCode.empty()) {
    return;
  }
  if (auto* impl = dynamic_cast<internal::DeviceImpl*>(device)) {
    impl->setPreValidatedTdmCountryCode(std::move(countryCode));
  }
}

} // namespace pelmora::sdk
