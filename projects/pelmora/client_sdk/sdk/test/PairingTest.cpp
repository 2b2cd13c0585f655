// Pairing against the simulated glasses: the TCP pairing's certificate bundle
// checked by the openssl program and by the glasses' own hash, the BLE
// pairing's secret as the glasses received it (decoded by Python's protobuf),
// and forgetting BLE credentials.
#include <projects/pelmora/client_sdk/ble/BleClientCredential.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>
#include <projects/pelmora/client_sdk/sdk/StreamingCertHelper.h>
#include <projects/pelmora/client_sdk/sdk/internal/DeviceClientImpl.h>
#include <projects/pelmora/client_sdk/sdk/internal/Sha256.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <testing/glasses/SimulatedGlasses.h>
#include <testing/glasses/SimulatedGlassesSuite.h>
#include <testing/logging/LogCapture.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace pelmora::sdk {
namespace {

namespace fs = std::filesystem;
using vesk::sdk::ErrorCode;
using vesk::sdk::internal::TlsClientCertHelper;
using vesk::testing::runCommand;
using vesk::testing::SimulatedGlasses;
using dovu::logging::testing::LogCapture;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}



class PairingTest : public vesk::testing::SimulatedGlassesSuite {
 protected:
  // Glasses that ask for a client certificate and trust none of this host's
  // until pairing installs one.
  static std::unique_ptr<SimulatedGlasses> glasses(const std::string& serial) {
    SimulatedGlasses::Options options;
    options.serial = serial;
    options.cert = pki().serverCert();
    options.key = pki().serverKey();
    options.clientCas = {pki().foreignCaCert()};
    return std::make_unique<SimulatedGlasses>(options);
  }
  static std::vector<vesk::testing::LoggedRequest> requestsOf(const SimulatedGlasses& sim, const std::string& method) {
    std::vector<vesk::testing::LoggedRequest> out;
    for (auto& r : sim.requests()) {
      if (r.method == method) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

};

TEST_F(PairingTest, TcpPairingInstallsABundleOpensslReadsAndTheGlassesThenTrust) {
  auto sim = glasses("SIMPAIR1");
  auto client = IDeviceClient::create();
  // Not paired yet: the secure connection is refused.
  EXPECT_FALSE(client->connect({sim->address(), "SIMPAIR1", false}));

  LogCapture log;
  auto hash = client->authenticate({sim->address(), "SIMPAIR1", false});
  ASSERT_TRUE(hash) << vesk::sdk::toString(hash.error());
  EXPECT_EQ(hash->size(), 64u);
  EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(log.contains("Client hash is: " + *hash + ", please check against the companion app pairing request"));
  EXPECT_TRUE(client->activeConnections().empty());

  // The bundle crossed the plain pairing port; its digest is the hash.
  auto installs = requestsOf(*sim, "INSTALL_TLS_CLIENT_CERTS");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_FALSE(installs[0].tls);
  EXPECT_EQ(installs[0].port, 52742);
  auto decoded = SimulatedGlasses::decode("InstallTlsClientCertsRequest", installs[0].body, {"pkcs12"});
  auto bundleHex = decoded.substr(decoded.find('=') + 1);
  bundleHex.erase(bundleHex.find_last_not_of("\n") + 1);
  std::string bundle;
  for (std::size_t i = 0; i + 1 < bundleHex.size(); i += 2) {
    bundle.push_back(static_cast<char>(std::stoi(bundleHex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(vesk::sdk::internal::sha256(std::vector<char>(bundle.begin(), bundle.end())), *hash);

  // openssl opens the stored bundle with the pass phrase, and the stored
  // certificate belongs to the stored key.
  auto dir = TlsClientCertHelper::getClientCertPath("SIMPAIR1");
  auto p12 = runCommand("openssl pkcs12 -legacy -in " + quoted(dir / TlsClientCertHelper::kClientP12) +
                        " -nokeys -passin pass:" + TlsClientCertHelper::bundlePassPhrase());
  EXPECT_EQ(p12.status, 0) << p12.output;
  EXPECT_NE(p12.output.find("BEGIN CERTIFICATE"), std::string::npos);
  auto certKey = runCommand("openssl x509 -noout -pubkey -in " + quoted(dir / TlsClientCertHelper::kClientCert));
  auto keyKey = runCommand("openssl pkey -pubout -in " + quoted(dir / TlsClientCertHelper::kClientKey));
  EXPECT_EQ(certKey.status, 0);
  EXPECT_EQ(certKey.output, keyKey.output);

  // The glasses now accept the certificate and report its hash.
  auto device = client->connect({sim->address(), "SIMPAIR1", false});
  ASSERT_TRUE(device) << vesk::sdk::toString(device.error());
  auto* impl = static_cast<internal::DeviceClientImpl*>(client.get());
  auto trusted = vesk::sdk::internal::wait(impl->requestListTrustedTlsClientCertsResponse("SIMPAIR1"),
                                           std::chrono::seconds(20));
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(*trusted, std::vector<std::string>{*hash});
  EXPECT_TRUE(vesk::sdk::internal::wait(impl->requestRevokeAllTlsClientCerts("SIMPAIR1"), std::chrono::seconds(20)));
  trusted = vesk::sdk::internal::wait(impl->requestListTrustedTlsClientCertsResponse("SIMPAIR1"),
                                      std::chrono::seconds(20));
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->empty());
}

TEST_F(PairingTest, RefusedBundleIsTheGlassesErrorAndTheConnectionIsDropped) {
  auto sim = glasses("SIMPAIR2");
  sim->fault("INSTALL_TLS_CLIENT_CERTS", "fail-details:980::bundle refused", 3);
  auto client = IDeviceClient::create();
  auto hash = client->authenticate({sim->address(), "SIMPAIR2", false});
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().code, ErrorCode::TlsClientCertsError);
  EXPECT_NE(hash.error().message.find("bundle refused"), std::string::npos) << hash.error().message;
  EXPECT_TRUE(client->activeConnections().empty());
}

TEST_F(PairingTest, UnreachableGlassesStillLoseTheLocalStreamingCertificates) {
  StreamingSecurityOptions options;
  StreamingCertHelper::ensureLocalStreamingCertsDir(options);
  ASSERT_TRUE(StreamingCertHelper::generateStreamingCerts(options));
  ASSERT_TRUE(StreamingCertHelper::localStreamingCertsExist(options));
  auto client = IDeviceClient::create();
  // Nothing listens on this loopback address.
  auto hash = client->authenticate({"127.0.0.1", "NOBODY", false});
  ASSERT_FALSE(hash);
  EXPECT_FALSE(StreamingCertHelper::localStreamingCertsExist(options));
}

TEST_F(PairingTest, CertificateStoreFailureIsAnSdkErrorAndDropsTheConnection) {
  auto sim = glasses("SIMPAIR3");
  // The serial's certificate directory is taken by a plain file.
  auto certRoot = vesk::sdk::internal::IOUtils::localDataPath() / TlsClientCertHelper::kClientCertDir;
  fs::create_directories(certRoot);
  fs::remove_all(certRoot / "SIMPAIR3");
  std::ofstream(certRoot / "SIMPAIR3") << "not a directory";
  auto client = IDeviceClient::create();
  auto hash = client->authenticate({sim->address(), "SIMPAIR3", false});
  fs::remove(certRoot / "SIMPAIR3");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().code, ErrorCode::TlsClientCertsError) << hash.error().message;
  EXPECT_TRUE(requestsOf(*sim, "INSTALL_TLS_CLIENT_CERTS").empty());
  EXPECT_TRUE(client->activeConnections().empty());
}

TEST_F(PairingTest, BlePairingSendsTheStoredSecretAsRawBytesAndKeepsTheNewestClientId) {
  auto sim = glasses("SIMBLE01");
  auto client = IDeviceClient::create();
  ASSERT_TRUE(client->authenticate({sim->address(), "SIMBLE01", false}));
  sim->set("ble_requires_approval", "true");

  LogCapture log;
  auto first = client->authenticateBle({sim->address(), "SIMBLE01", false});
  ASSERT_TRUE(first) << vesk::sdk::toString(first.error());
  EXPECT_TRUE(log.contains("Installed secondary BLE credentials for Client SDK on SIMBLE01 (requires approval: true)"));
  EXPECT_TRUE(client->activeConnections().empty());
  auto dir = *internal::BleClientCredential::getClientCredentialPathWithoutCreating("SIMBLE01");
  EXPECT_EQ(internal::BleClientCredential::loadClientId(dir), *first);
  auto secret = internal::BleClientCredential::getSecret(dir);
  ASSERT_TRUE(secret);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(log.contains(*secret));

  auto second = client->authenticateBle({sim->address(), "SIMBLE01", false});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(internal::BleClientCredential::loadClientId(dir), *second);

  auto installs = requestsOf(*sim, "INSTALL_SECONDARY_BLE_CLIENT_SECRET");
  ASSERT_EQ(installs.size(), 2u);
  for (const auto& r : installs) {
    EXPECT_TRUE(r.tls);
    auto fields = SimulatedGlasses::decode("InstallSecondaryBleClientSecretRequest", r.body, {"client_secret", "device_name"});
    EXPECT_NE(fields.find("client_secret=" + *secret + "\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("device_name=Client SDK ("), std::string::npos) << fields;
  }
}

TEST_F(PairingTest, SecureConnectFailureAsksForAuthPairOnlyWhenTheClientCertificateIsAtFault) {
  auto sim = glasses("SIMBLE02");
  auto client = IDeviceClient::create();

  // Never paired: the glasses end the handshake; that error passes unchanged.
  TlsClientCertHelper::removeLocalClientCerts("SIMBLE02");
  auto refused = client->authenticateBle({sim->address(), "SIMBLE02", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InternalError);
  EXPECT_FALSE(refused.error().message.ends_with("Run auth pair first.")) << refused.error().message;

  // A stored certificate that cannot be loaded is the client-certificate error.
  ASSERT_TRUE(client->authenticate({sim->address(), "SIMBLE02", false}));
  auto certFile = TlsClientCertHelper::getClientCertPath("SIMBLE02") / TlsClientCertHelper::kClientCert;
  std::ofstream(certFile, std::ios::trunc) << "not a certificate";
  auto broken = client->authenticateBle({sim->address(), "SIMBLE02", false});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::TlsClientCertsError);
  EXPECT_TRUE(broken.error().message.ends_with(" Run auth pair first.")) << broken.error().message;
  EXPECT_GT(broken.error().message.size(), std::string(" Run auth pair first.").size());
  EXPECT_TRUE(requestsOf(*sim, "INSTALL_SECONDARY_BLE_CLIENT_SECRET").empty());
}

TEST_F(PairingTest, EmptyClientIdFromTheGlassesKeepsTheStoredOne) {
  auto sim = glasses("SIMBLE03");
  auto client = IDeviceClient::create();
  ASSERT_TRUE(client->authenticate({sim->address(), "SIMBLE03", false}));
  auto first = client->authenticateBle({sim->address(), "SIMBLE03", false});
  ASSERT_TRUE(first);
  sim->set("ble_client_id", "\"\"");
  auto id = client->authenticateBle({sim->address(), "SIMBLE03", false});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, ErrorCode::InternalError);
  EXPECT_EQ(id.error().message, "Device returned an empty BLE client_id");
  auto dir = *internal::BleClientCredential::getClientCredentialPathWithoutCreating("SIMBLE03");
  EXPECT_EQ(internal::BleClientCredential::loadClientId(dir), *first);
  EXPECT_TRUE(client->activeConnections().empty());
}

TEST_F(PairingTest, UnpairBleForgetsOnlyValidSerials) {
  auto client = IDeviceClient::create();
  EXPECT_TRUE(client->unpairBle("NEVERPAIRED"));
  for (const char* bad : {"", "..", "a/b"}) {
    auto r = client->unpairBle(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::InternalError);
    EXPECT_EQ(r.error().message, "Failed to remove local BLE credentials");
  }
}

} // namespace
} // namespace pelmora::sdk
