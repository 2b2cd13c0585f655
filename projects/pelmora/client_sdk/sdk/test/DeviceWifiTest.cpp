// Wi-Fi station and hotspot operations against the simulated glasses; what
// went on the wire is read back by python's pure-Python protobuf.
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/proto/Schema.h>

#include <testing/glasses/ConnectedGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>

#include <libraries/logging/Channel.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using vesk::testing::ConnectedGlasses;
using vesk::testing::decodeWithPython;

struct ConnectCase {
  const char* name;
  const char* ssid;
  const char* password;
  WifiAuthentication auth;
  bool hidden;
  const char* user;
  bool disableOthers;
  bool skipCheck;
  const char* wire; // python's text form of the WifiConnectRequest body
  bool warns; // the unknown-authentication warning
};

TEST(DeviceWifi, ConnectFillsPasswordAndUserNameByAuthentication) {
  ConnectedGlasses sim("SIMWIFI1");
  const ConnectCase cases[] = {
      {"open network drops the password", "Guest", "ignored", WifiAuthentication::NONE, false, "bob", false, false,
       "ssid: \"Guest\"\npassword: \"\"\nauth: NONE\nhidden: false\ndisable_other_network: false\n"
       "skip_internet_check: false\n",
       false},
      {"wpa sends the password only", "Lab", "lab-secret", WifiAuthentication::WPA, false, "bob", true, true,
       "ssid: \"Lab\"\npassword: \"lab-secret\"\nauth: WPA\nhidden: false\ndisable_other_network: true\n"
       "skip_internet_check: true\n",
       false},
      {"wep sends the password only", "Lab", "lab-secret", WifiAuthentication::WEP, true, "", false, false,
       "ssid: \"Lab\"\npassword: \"lab-secret\"\nauth: WEP\nhidden: true\ndisable_other_network: false\n"
       "skip_internet_check: false\n",
       false},
      {"eap sends both", "Corp", "pw", WifiAuthentication::EAP, false, "alice", false, false,
       "ssid: \"Corp\"\npassword: \"pw\"\nauth: EAP\nhidden: false\nusername: \"alice\"\n"
       "disable_other_network: false\nskip_internet_check: false\n",
       false},
      {"unknown is taken as eap, auth 0 on the wire", "Corp", "pw", WifiAuthentication::WifiAuthenticationUnknown,
       false, "alice", false, false,
       "ssid: \"Corp\"\npassword: \"pw\"\nauth: WIFI_AUTHENTICATION_UNKNOWN\nhidden: false\nusername: \"alice\"\n"
       "disable_other_network: false\nskip_internet_check: false\n",
       true},
      {"unnamed number sends neither, number kept", "Corp", "pw", static_cast<WifiAuthentication>(7), false,
       "alice", false, false, "ssid: \"Corp\"\nhidden: false\ndisable_other_network: false\nskip_internet_check: false\n3: 7\n",
       false},
  };
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.begin();
    auto before = sim.requestsOf("WIFI_CONNECT").size();
    auto result = sim.device->connectWifi(c.ssid, c.password, c.auth, c.hidden, c.user, c.disableOthers, c.skipCheck);
    sink.end();
    EXPECT_TRUE(result) << result.error().message;
    auto sent = sim.requestsOf("WIFI_CONNECT");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(decodeWithPython("WifiConnectRequest", sent.back().body), c.wire);
    auto messages = sink.messages();
    bool warned = std::count(messages.begin(), messages.end(), "Wifi authentication unknown. Using EAP instead") == 1;
    EXPECT_EQ(warned, c.warns);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Connecting device to wifi"), messages.end());
  }
}

TEST(DeviceWifi, ScanJoinStatusKeepOnAndForgetFollowTheGlasses) {
  ConnectedGlasses sim("SIMWIFI2");
  auto scan = sim.device->scanWifi();
  ASSERT_TRUE(scan) << scan.error().message;
  ASSERT_EQ(scan->networks.size(), 3u);
  EXPECT_EQ(scan->networks[0].ssid, "Lab");
  EXPECT_EQ(scan->networks[0].signal, -48);
  EXPECT_EQ(scan->networks[2].auth, (std::vector<WifiAuthentication>{WifiAuthentication::EAP, WifiAuthentication::WPA}));
  EXPECT_EQ(scan->device_mac_address, "02:00:5e:10:00:01");

  // A wrong password is the glasses' error, unchanged.
  auto wrong = sim.device->connectWifi("Lab", "nope", WifiAuthentication::WPA, false, "", false, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::WifiInvalidAuth);
  EXPECT_EQ(wrong.error().message, "Wrong credentials for Lab");

  ASSERT_TRUE(sim.device->connectWifi("Lab", "lab-secret", WifiAuthentication::WPA, false, "", false, false));
  ASSERT_TRUE(sim.device->connectWifi("Guest", "", WifiAuthentication::NONE, false, "", false, false));
  auto status = sim.device->wifiStatus();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->network.ssid, "Guest");
  EXPECT_EQ(status->reachability, ReachabilityStatus::Ok);
  ASSERT_EQ(status->known_networks.size(), 2u);
  EXPECT_EQ(status->known_networks[0].ssid, "Lab");

  ASSERT_TRUE(sim.device->keepWifiOn(false));
  auto keep = sim.requestsOf("WIFI_KEEP_CONNECTED");
  ASSERT_EQ(keep.size(), 1u);
  // Present and false; no time-out.
  EXPECT_EQ(decodeWithPython("WifiKeepConnectedRequest", keep[0].body), "keep_connected: false\n");
  ASSERT_TRUE(sim.device->keepWifiOn(true));
  EXPECT_EQ(decodeWithPython("WifiKeepConnectedRequest", sim.requestsOf("WIFI_KEEP_CONNECTED").back().body),
            "keep_connected: true\n");

  ASSERT_TRUE(sim.device->forgetWifi("Guest"));
  EXPECT_EQ(decodeWithPython("WifiForgetRequest", sim.requestsOf("WIFI_FORGET").back().body),
            "network {\n  ssid: \"Guest\"\n}\n");
  status = sim.device->wifiStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->network.ssid, "");
  EXPECT_FALSE(status->reachability.has_value());
  ASSERT_EQ(status->known_networks.size(), 1u);
  auto again = sim.device->forgetWifi("Guest");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::WifiNoNetwork);

  // Status and scan requests carry no body.
  EXPECT_EQ(sim.requestsOf("WIFI_STATUS").back().body, "");
  EXPECT_EQ(sim.requestsOf("WIFI_SCAN").back().body, "");
}

struct NoInternetCase {
  const char* name;
  std::function<IDevice::Result<void>(IDevice&)> call;
  const char* method;
  bool ok;
};

TEST(DeviceWifi, NoInternetIsSuccessOnlyForJoiningAndKeepingOn) {
  ConnectedGlasses sim("SIMWIFI3");
  const NoInternetCase cases[] = {
      {"connect", [](IDevice& d) { return d.connectWifi("Lab", "lab-secret", WifiAuthentication::WPA, false, "", false, false); },
       "WIFI_CONNECT", true},
      {"keep on", [](IDevice& d) { return d.keepWifiOn(true); }, "WIFI_KEEP_CONNECTED", true},
      {"forget", [](IDevice& d) { return d.forgetWifi("Lab"); }, "WIFI_FORGET", false},
      {"hotspot", [](IDevice& d) { return d.enableWifiHotspot({true, 1, "", 2}); }, "WIFI_HOTSPOT_ENABLED_SET",
       false},
  };
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  const std::string info =
      "Connected to Wi-Fi but not connected to the internet. This is expected if this is a hotspot or private "
      "network.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.glasses->clear();
    sim.glasses->fault(c.method, "fail-details:16::no internet", 1);
    sink.begin();
    auto result = c.call(*sim.device);
    sink.end();
    auto messages = sink.messages();
    bool logged = std::find(messages.begin(), messages.end(), info) != messages.end();
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(logged, c.ok);
    if (!c.ok) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, ErrorCode::WifiNoInternet);
      EXPECT_EQ(result.error().message, "no internet");
    }
  }
  // Any other failure of a join stays an error.
  sim.glasses->fault("WIFI_CONNECT", "fail-details:17::auth timeout", 1);
  auto timedOut = sim.device->connectWifi("Lab", "lab-secret", WifiAuthentication::WPA, false, "", false, false);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, ErrorCode::WifiAuthTimeout);

  // The glasses' own answer on a network without internet, end to end.
  sim.glasses->clear();
  sim.glasses->set("wifi_internet", "false");
  EXPECT_TRUE(sim.device->connectWifi("Guest", "", WifiAuthentication::NONE, false, "", false, false));
}

TEST(DeviceWifi, HotspotSwitchesAndReportsWithoutSendingTheCountry) {
  ConnectedGlasses sim("SIMWIFI4");
  auto off = sim.device->wifiHotspotStatus();
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->enabled());
  EXPECT_FALSE(off->has_passphrase());

  ASSERT_TRUE(sim.device->enableWifiHotspot({true, pelmora_proto::BAND_5GHZ, "00", pelmora_proto::BW_80MHZ}));
  EXPECT_EQ(decodeWithPython("WifiHotspotEnabledSetRequest", sim.requestsOf("WIFI_HOTSPOT_ENABLED_SET").back().body),
            "enabled: true\nband: BAND_5GHZ\ncountry_code: \"\"\nbandwidth: BW_80MHZ\n");
  auto on = sim.device->wifiHotspotStatus();
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->enabled());
  EXPECT_EQ(on->ssid(), "Zov2-SIMWIFI4");
  EXPECT_EQ(on->passphrase().size(), 12u);
  EXPECT_EQ(on->ipaddress(), "192.168.43.1");
  EXPECT_EQ(on->band(), pelmora_proto::BAND_5GHZ);
  EXPECT_EQ(on->bandwidth(), pelmora_proto::BW_80MHZ);

  // Off is the same call; every field is still on the wire, defaults included.
  ASSERT_TRUE(sim.device->enableWifiHotspot({false, pelmora_proto::BAND_2GHZ, "DE", pelmora_proto::BW_20MHZ}));
  EXPECT_EQ(decodeWithPython("WifiHotspotEnabledSetRequest", sim.requestsOf("WIFI_HOTSPOT_ENABLED_SET").back().body),
            "enabled: false\nband: BAND_2GHZ\ncountry_code: \"\"\nbandwidth: BW_20MHZ\n");
  auto offAgain = sim.device->wifiHotspotStatus();
  ASSERT_TRUE(offAgain);
  EXPECT_FALSE(offAgain->enabled());
  EXPECT_EQ(sim.requestsOf("WIFI_HOTSPOT_STATUS").back().body, "");
}

TEST(DeviceWifi, PasswordsAndPassphrasesNeverReachALogLine) {
  ConnectedGlasses sim("SIMWIFI5");
  const std::string secrets[] = {"lab-secret", "eap-pass-42"};
  auto [hotspot, lines] = vesk::testing::withEveryLogLine([&] {
    EXPECT_TRUE(sim.device->connectWifi("Lab", secrets[0], WifiAuthentication::WPA, false, "", false, false));
    (void)sim.device->connectWifi("Corp", secrets[1], WifiAuthentication::WifiAuthenticationUnknown, false, "u",
                                  false, false);
    EXPECT_TRUE(sim.device->enableWifiHotspot({true, 0, "", 0}));
    return sim.device->wifiHotspotStatus();
  });
  ASSERT_TRUE(hotspot);
  std::vector<std::string> hidden = {secrets[0], secrets[1], hotspot->passphrase()};
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& secret : hidden) {
      std::string hex;
      for (unsigned char ch : secret) {
        hex += fmt::format("{:02x}", ch);
      }
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find(hex), std::string::npos) << line.message;
    }
  }
}

} // namespace
} // namespace pelmora::sdk
