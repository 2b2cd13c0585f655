#include <projects/pelmora/client_sdk/cli/DeviceText.h>

#include <sstream>

#include <gtest/gtest.h>

#include <projects/pelmora/proto/Schema.h>

namespace {

template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The value part of the line that starts with `label`.
std::string line(const std::string& report, const std::string& label) {
  auto at = report.find("\n" + label);
  if (report.rfind(label, 0) == 0) {
    at = 0;
  } else if (at != std::string::npos) {
    ++at;
  } else {
    return "<missing>";
  }
  auto end = report.find('\n', at);
  return report.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size());
}

TEST(DeviceText, StatusNamesKnownStatesAndModesAndNumbersOthers) {
  struct Case {
    std::int32_t state;
    std::int32_t mode;
    std::string stateText;
    std::string modeText;
  };
  const Case cases[] = {
      {0, 0, "Unknown", "Research"}, {3, 2, "DeepSleep", "Prototype"}, {7, 5, "7", "5"}, {-1, -2, "-1", "-2"}};
  for (const auto& c : cases) {
    vesk::sdk::DeviceStatus status;
    status.device_state = static_cast<vesk::sdk::DeviceState>(c.state);
    status.device_mode = static_cast<vesk::sdk::DeviceMode>(c.mode);
    std::string report = text(status);
    EXPECT_EQ(line(report, "Device state: "), c.stateText);
    EXPECT_EQ(line(report, "Device mode: "), c.modeText);
  }
}

TEST(DeviceText, StatusReportIsTwentyLinesWithBooleanWordsAndNoTrailingNewline) {
  vesk::sdk::DeviceStatus status;
  status.battery_level = 4294967295u;
  status.charging = true;
  status.skin_temp_celsius = 36.123456f;
  status.wifi_ssid = "Home";
  status.country_code = "00";
  std::string report = text(status);
  EXPECT_EQ(report.rfind("Battery level: 4294967295\n", 0), 0u);
  EXPECT_EQ(line(report, "Charging: "), "true");
  EXPECT_EQ(line(report, "Charger connected: "), "false");
  EXPECT_EQ(line(report, "Skin temp celsius: "), "36.1235");
  EXPECT_EQ(line(report, "Wi-Fi SSID: "), "Home");
  EXPECT_NE(report.back(), '\n');
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 19);
  EXPECT_EQ(report.substr(report.rfind('\n') + 1), "Country code: 00");
}

TEST(DeviceText, InfoShowsTimeAsMillisecondsAndCalendarTime) {
  vesk::sdk::DeviceInfo info;
  info.serial = "SIM1";
  info.time = 1999;
  std::string report = text(info);
  EXPECT_EQ(line(report, "Serial: "), "SIM1");
  EXPECT_EQ(line(report, "Time: ").rfind("1999 - ", 0), 0u);
  EXPECT_EQ(report.rfind("Board: ", 0), 0u);
  EXPECT_EQ(report.substr(report.rfind('\n') + 1), "User: ");
}

TEST(DeviceText, WifiScanResults) {
  using pelmora::sdk::WifiAuthentication;
  struct Case {
    pelmora::sdk::WifiScanResult result;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "Found 0 networks."},
      {{{{"Plain", {}, std::nullopt}}, ""}, "Found 1 networks.\n - SSID: Plain"},
      {{{{"Office", {WifiAuthentication::WPA, WifiAuthentication::WEP}, -40}, {"X", {static_cast<WifiAuthentication>(9)}, std::nullopt}},
        ""},
       "Found 2 networks.\n - SSID: Office, auth: [WPA, WEP], signal: -40\n - SSID: X, auth: [9]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.result), c.expected);
  }
}

TEST(DeviceText, HotspotStatusNeverShowsThePassphrase) {
  pelmora_proto::WifiHotspotStatusResponse status;
  status.set_enabled(true);
  status.set_ssid("glasses-ap");
  status.set_passphrase("correct horse battery");
  status.set_band(pelmora_proto::BAND_6GHZ);
  status.set_bandwidth(pelmora_proto::BW_160MHZ);
  std::string report = pelmora::cli::hotspotStatusText(status);
  EXPECT_EQ(report.find("correct horse"), std::string::npos);
  EXPECT_EQ(report,
            "Wifi hotspot status\n"
            "      enabled: 1\n"
            "      ssid: glasses-ap\n"
            "      passphrase: (set, not shown)\n"
            "      wifi band: BAND_6GHZ\n"
            "      wifi channel bandwidth: BW_160MHZ\n");

  pelmora_proto::WifiHotspotStatusResponse unset;
  unset.set_enabled(false);
  EXPECT_EQ(pelmora::cli::hotspotStatusText(unset),
            "Wifi hotspot status\n"
            "      enabled: 0\n"
            "      ssid: \n"
            "      passphrase: \n"
            "      wifi band: BAND_2GHZ\n"
            "      wifi channel bandwidth: BW_20MHZ\n");
}

} // namespace
