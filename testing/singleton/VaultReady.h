// Completes the singleton vault's registration before any test runs, as
// zelko::Init does in a program, so that tests may use process singletons.
#pragma once

#include <gtest/gtest.h>

#include <zelko/Singleton.h>

namespace zelko::testing {

class VaultReady : public ::testing::Environment {
 public:
  void SetUp() override { SingletonVault::singleton()->registrationComplete(); }
};

inline ::testing::Environment* const kVaultReady = ::testing::AddGlobalTestEnvironment(new VaultReady);

} // namespace zelko::testing
