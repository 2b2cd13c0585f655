// Region rules of sub-GHz time-domain mapping, and their attachment to the
// session starts of simulated glasses.
#include <projects/pelmora/client_sdk/sdk/TimeDomainMapping.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceImpl.h>

#include <testing/glasses/ConnectedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::testing::ConnectedGlasses;
using vesk::testing::decodeWithPython;

TEST(TimeDomainMappingRules, CountriesMapToTheirRegionExactly) {
  struct Case {
    const char* code;
    TimeDomainMappingRegion region;
  };
  const Case cases[] = {
      {"GB", TimeDomainMappingRegion::ETSI}, {"HK", TimeDomainMappingRegion::ETSI},
      {"US", TimeDomainMappingRegion::FCC},  {"TW", TimeDomainMappingRegion::FCC},
      {"CO", TimeDomainMappingRegion::FCC},  {"gb", TimeDomainMappingRegion::Unknown},
      {"JP", TimeDomainMappingRegion::Unknown}, {"", TimeDomainMappingRegion::Unknown},
      {"USA", TimeDomainMappingRegion::Unknown}, {"G", TimeDomainMappingRegion::Unknown},
      {"GB ", TimeDomainMappingRegion::Unknown}, {"00", TimeDomainMappingRegion::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(regionForCountry(c.code), c.region);
  }
  // Every listed country is in exactly one region.
  for (const auto& row : kAllTimeDomainMappingRegions) {
    for (auto code : row.countries) {
      EXPECT_EQ(regionForCountry(code), row.region) << code;
    }
  }
  EXPECT_EQ(kTimeDomainMappingEtsiCountries.size(), 25u);
  EXPECT_EQ(kTimeDomainMappingFccCountries.size(), 10u);
  EXPECT_TRUE(allowedChannels(TimeDomainMappingRegion::Unknown).empty());
  auto fcc = allowedChannels(TimeDomainMappingRegion::FCC);
  ASSERT_EQ(fcc.size(), 31u);
  EXPECT_EQ(fcc.front(), 10u);
  EXPECT_EQ(fcc.back(), 40u);
  EXPECT_TRUE(std::is_sorted(fcc.begin(), fcc.end()));
  auto etsi = allowedChannels(TimeDomainMappingRegion::ETSI);
  EXPECT_EQ(std::vector<std::uint32_t>(etsi.begin(), etsi.end()), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(TimeDomainMappingRules, SeveralGlassesShareARegionAndAnAllowedChannel) {
  const std::string help(kTimeDomainMappingHelpUrl);
  const std::string fccList = "10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, "
                              "31, 32, 33, 34, 35, 36, 37, 38, 39, 40";
  struct Case {
    const char* name;
    std::vector<TimeDomainMappingDeviceCountry> glasses;
    std::optional<std::uint32_t> requested;
    std::optional<std::uint32_t> channel; // else the message
    std::string message;
  };
  const Case cases[] = {
      {"etsi automatic", {{"A", "GB"}}, std::nullopt, 0u, ""},
      {"fcc automatic", {{"A", "US"}}, std::nullopt, 10u, ""},
      {"fcc last channel", {{"A", "US"}, {"B", "CA"}, {"C", "TW"}}, 40u, 40u, ""},
      {"etsi several", {{"A", "DE"}, {"B", "FR"}}, 2u, 2u, ""},
      {"none", {}, std::nullopt, std::nullopt, "cannot validate time-domain-mapping: no devices provided"},
      {"fcc above range", {{"A", "US"}}, 41u, std::nullopt,
       "--time-domain-mapping-channel=41 is not allowed for region FCC (country \"US\"). Allowed channels: [" +
           fccList + "]. Pass a valid channel or omit the flag to auto-select 10."},
      {"etsi channel in fcc", {{"A", "US"}}, 2u, std::nullopt,
       "--time-domain-mapping-channel=2 is not allowed for region FCC (country \"US\"). Allowed channels: [" +
           fccList + "]. Pass a valid channel or omit the flag to auto-select 10."},
      {"fcc channel in etsi", {{"A", "GB"}}, 10u, std::nullopt,
       "--time-domain-mapping-channel=10 is not allowed for region ETSI (country \"GB\"). Allowed channels: [0, 1, "
       "2]. Pass a valid channel or omit the flag to auto-select 0."},
      {"two regions", {{"S-GB", "GB"}, {"S-US", "US"}}, std::nullopt, std::nullopt,
       "cannot start time-domain-mapping: connected glasses are in incompatible regions: S-GB=\"GB\" (ETSI), "
       "S-US=\"US\" (FCC). All glasses must be in the same regulatory region (FCC or ETSI) to share a sub-GHz "
       "channel."},
      // Missing countries are gathered over all glasses before any region is looked at.
      {"missing before unknown", {{"A", "GB"}, {"B", "00"}, {"C", "XX"}, {"D", ""}}, std::nullopt, std::nullopt,
       "cannot start time-domain-mapping: 2 device(s) report no country code (serials: B, D). Connect the Vesk app to "
       "one of these devices so it pushes the regulatory country (the other(s) will inherit it), then retry."},
      {"first unknown", {{"A", "JP"}, {"B", "GB"}}, std::nullopt, std::nullopt,
       "cannot start time-domain-mapping: glasses A reports country \"JP\", which is not currently supported by Vesk "
       "time-domain-mapping. Supported regions: ETSI (e.g. GB, DE, FR), FCC (e.g. US, CA, TW). See " +
           help},
      {"later unknown", {{"A", "GB"}, {"B", "jp"}}, std::nullopt, std::nullopt,
       "cannot start time-domain-mapping: glasses B reports country \"jp\", which is not currently supported by Vesk "
       "time-domain-mapping. See " +
           help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = resolveAndValidateTimeDomainMappingChannel(c.glasses, c.requested);
    if (c.channel) {
      ASSERT_TRUE(channel) << channel.error().message;
      EXPECT_EQ(*channel, *c.channel);
    } else {
      ASSERT_FALSE(channel);
      EXPECT_EQ(channel.error().code, ErrorCode::BadArgument);
      EXPECT_EQ(channel.error().message, c.message);
    }
  }
}

TEST(TimeDomainMappingRules, BroadcasterIdsAreNeverZeroAndReceiversNeedOne) {
  EXPECT_EQ(resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::RECEIVER, 7).value(), 7u);
  EXPECT_EQ(resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::BROADCASTER, 7).value(), 7u);
  EXPECT_EQ(resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::BROADCASTER, 4294967295U).value(),
            4294967295U);
  auto receiver = resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::RECEIVER, 0);
  ASSERT_FALSE(receiver);
  EXPECT_EQ(receiver.error().code, ErrorCode::BadArgument);
  EXPECT_EQ(receiver.error().message.rfind("a time-domain-mapping receiver needs the broadcaster's ID", 0), 0u);

  // Drawn on several threads at once (each with its own engine).
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint32_t>> drawn(8);
  for (std::size_t t = 0; t < drawn.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        drawn[t].push_back(resolveTimeDomainMappingBroadcasterId(TimeDomainMappingMode::BROADCASTER, 0).value());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::uint32_t> distinct;
  for (const auto& ids : drawn) {
    for (auto id : ids) {
      EXPECT_NE(id, 0u);
      distinct.insert(id);
    }
  }
  // 16000 draws from 2^32 values: a handful of repeats at most, never a stuck engine.
  EXPECT_GT(distinct.size(), 15900u);
}

TEST(TimeDomainMappingAttachment, ValidatesAgainstTheGlassesCountryAndWritesTheSubGhzPart) {
  ConnectedGlasses sim("SIMTDM01");
  auto* impl = dynamic_cast<internal::DeviceImpl*>(sim.device.get());
  ASSERT_NE(impl, nullptr);
  auto statusReads = [&] { return sim.requestsOf("HMD_STATUS").size(); };

  TimeDomainMappingConfig config;
  config.mode = TimeDomainMappingMode::BROADCASTER;
  config.channel_number = 1;
  config.broadcaster_id = 77;
  config.rate_hz = 2.5F;
  config.cross_device_camera_sync = false;
  config.cross_device_camera_sync_offset_us = -150;

  // A pre-validated country is used once, without asking the glasses.
  setPreValidatedTdmCountryCodeIfApplicable(sim.device.get(), "GB");
  pelmora_proto::StartSessionRequest request;
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  ASSERT_TRUE(impl->attachValidatedSubGhzConfig("SIMTDM01", config, "recording", request));
  sink.end();
  EXPECT_EQ(statusReads(), 0u);
  EXPECT_EQ(decodeWithPython("StartSessionRequest", request.SerializePartialAsString()),
            "subghz_config {\n  mode: BROADCASTER\n  channel_number: 1\n  broadcaster_id: 77\n  rate_hz: 2.5\n"
            "  cross_device_camera_sync: FALSE\n  cross_device_camera_sync_offset_us: -150\n}\n");
  auto messages = sink.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Time domain mapping recording configuration: mode=broadcaster, channel=1, broadcaster_id=77, "
                      "rate_hz=2.5, cross_device_camera_sync=false, cross_device_camera_sync_offset_us=-150"),
            messages.end());

  // The next one reads the glasses (US): channel 1 is not FCC, never auto-chosen here.
  auto fcc = impl->attachValidatedSubGhzConfig("SIMTDM01", config, "streaming", request);
  ASSERT_FALSE(fcc);
  EXPECT_EQ(statusReads(), 1u);
  EXPECT_EQ(fcc.error().message.rfind("--time-domain-mapping-channel=1 is not allowed for region FCC (country \"US\")",
                                      0),
            0u)
      << fcc.error().message;

  struct Case {
    const char* name;
    const char* country; // of the glasses, JSON
    TimeDomainMappingMode mode;
    std::uint32_t id;
    std::uint32_t channel;
    bool sync;
    bool ok;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"fcc receiver", "\"US\"", TimeDomainMappingMode::RECEIVER, 9, 25, true, true, ErrorCode::UnknownError, ""},
      {"no country", "\"00\"", TimeDomainMappingMode::BROADCASTER, 9, 10, false, false, ErrorCode::BadArgument,
       "cannot start time-domain-mapping streaming: device reports no country code. Connect the Vesk app to this "
       "device so it pushes a country, then retry."},
      {"receiver without id", "\"US\"", TimeDomainMappingMode::RECEIVER, 0, 10, false, false,
       ErrorCode::BadArgument, "cannot start time-domain-mapping streaming: a time-domain-mapping receiver needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.glasses->set("country_code", c.country);
    TimeDomainMappingConfig tdm = config;
    tdm.mode = c.mode;
    tdm.broadcaster_id = c.id;
    tdm.channel_number = c.channel;
    tdm.cross_device_camera_sync = c.sync;
    pelmora_proto::StartSessionRequest fresh;
    auto attached = impl->attachValidatedSubGhzConfig("SIMTDM01", tdm, "streaming", fresh);
    EXPECT_EQ(attached.has_value(), c.ok);
    EXPECT_EQ(fresh.has_subghz_config(), c.ok);
    if (c.ok) {
      EXPECT_EQ(fresh.subghz_config().mode(), pelmora_proto::RECEIVER);
      EXPECT_EQ(fresh.subghz_config().channel_number(), c.channel);
      EXPECT_EQ(fresh.subghz_config().cross_device_camera_sync(), pelmora::proto::kOptionalBoolTrue);
    } else {
      EXPECT_EQ(attached.error().code, c.code);
      EXPECT_EQ(attached.error().message.rfind(c.message, 0), 0u) << attached.error().message;
    }
  }

  // A failure before the country is taken keeps a pre-validated one.
  sim.glasses->set("country_code", "\"00\"");
  impl->setPreValidatedTdmCountryCode("DE");
  TimeDomainMappingConfig receiver = config;
  receiver.mode = TimeDomainMappingMode::RECEIVER;
  receiver.broadcaster_id = 0;
  EXPECT_FALSE(impl->attachValidatedSubGhzConfig("SIMTDM01", receiver, "recording", request));
  auto reads = statusReads();
  EXPECT_TRUE(impl->attachValidatedSubGhzConfig("SIMTDM01", config, "recording", request));
  EXPECT_EQ(statusReads(), reads);

  // Nothing is handed over for a null device or an empty code.
  setPreValidatedTdmCountryCodeIfApplicable(nullptr, "GB");
  setPreValidatedTdmCountryCodeIfApplicable(sim.device.get(), "");
  EXPECT_FALSE(impl->attachValidatedSubGhzConfig("SIMTDM01", config, "recording", request));
}

TEST(TimeDomainMappingAttachment, RecordingStartCarriesTheValidatedPartOrSendsNothing) {
  ConnectedGlasses sim("SIMTDM02");
  sim.glasses->set("country_code", "\"CA\"");
  RecordingConfig config;
  config.profile_name = "p";
  config.time_domain_mapping_config = TimeDomainMappingConfig{TimeDomainMappingMode::BROADCASTER, 40, 0, 1.0F, true, 0};
  sim.device->setRecordingConfig(config);
  ASSERT_TRUE(sim.device->startRecording());
  pelmora_proto::StartSessionRequest sent;
  ASSERT_TRUE(sent.ParseFromString(sim.requestsOf("START_SESSION").back().body));
  ASSERT_TRUE(sent.has_subghz_config());
  EXPECT_EQ(sent.subghz_config().channel_number(), 40u);
  // A broadcaster without an id got a drawn one.
  EXPECT_NE(sent.subghz_config().broadcaster_id(), 0u);
  EXPECT_EQ(sent.subghz_config().cross_device_camera_sync(), pelmora::proto::kOptionalBoolTrue);

  config.time_domain_mapping_config->channel_number = 3;
  sim.device->setRecordingConfig(config);
  auto refused = sim.device->startRecording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::BadArgument);
  EXPECT_EQ(sim.requestsOf("START_SESSION").size(), 1u);
}

} // namespace
} // namespace pelmora::sdk
