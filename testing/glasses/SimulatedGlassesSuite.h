// A test suite base for tests against the simulated glasses: one test PKI per
// suite whose CA the device socket trusts through its environment (as for
// `./dev.sh run --simulated`).
//
//   class MyTest : public vesk::testing::SimulatedGlassesSuite {};
//   TEST_F(MyTest, X) { SimulatedGlasses sim({.serial = "S", .cert = pki().serverCert(), ...}); }
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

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

} // namespace vesk::testing
