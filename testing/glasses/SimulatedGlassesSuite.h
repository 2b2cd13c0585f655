// A test suite base for tests against the simulated glasses: one test PKI per
// suite whose CA the device socket trusts through its environment (as for
// `./dev.sh run --simulated`), and the SDK executor joined when the program's
// tests end so that OpenSSL's per-thread state is freed before the leak check.
//
//   class MyTest : public vesk::testing::SimulatedGlassesSuite {};
//   TEST_F(MyTest, X) { SimulatedGlasses sim({.serial = "S", .cert = pki().serverCert(), ...}); }
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <testing/tls/TestPki.h>

namespace vesk::testing {

class SimulatedGlassesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki_->caCert().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static TestPki& pki() { return *pki_; }

 private:
  static inline TestPki* pki_ = nullptr;
};

// The SDK executor's threads hold OpenSSL's per-thread state; joining them
// before the program ends lets OpenSSL free it, so the leak checker sees only
// what the SDK itself leaves behind.
class JoinSdkExecutor : public ::testing::Environment {
 public:
  void TearDown() override { vesk::sdk::internal::Executor::shutdown(); }
};
inline const auto* const kJoinSdkExecutor = ::testing::AddGlobalTestEnvironment(new JoinSdkExecutor);

} // namespace vesk::testing
