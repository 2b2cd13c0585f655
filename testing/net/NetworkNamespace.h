// Runs a test's body inside a network namespace of its own, so multicast and
// interface changes never touch the machine's real interfaces. The test
// re-runs its own executable under `unshare -n` for just this test; inside,
// `body` runs with only a loopback interface up, and `ip` shapes the rest.
//
//   TEST(Mdns, AnswersInsideItsNamespace) {
//     vesk::testing::inNetworkNamespace([] { vesk::testing::ip("link add v0 type veth peer name v1"); ... });
//   }
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace vesk::testing {

inline constexpr const char* kInNetnsVariable = "VESK_TEST_IN_NETNS";

// Runs an `ip` command; throws when it fails.
inline void ip(const std::string& arguments) {
  std::string command = "ip " + arguments + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("ip " + arguments + " failed");
  }
}

// Two ends of a veth pair, up, with one IPv4 address each, and lo up.
inline void vethPair(const std::string& a, const std::string& aAddress, const std::string& b,
                     const std::string& bAddress) {
  ip("link set lo up");
  ip("link add " + a + " type veth peer name " + b);
  ip("addr add " + aAddress + " dev " + a);
  ip("addr add " + bAddress + " dev " + b);
  ip("link set " + a + " up");
  ip("link set " + b + " up");
}

// Inside the namespace: runs `body`. Outside: re-runs this one test in a new
// namespace and expects it to pass; skips when namespaces are not allowed.
inline void inNetworkNamespace(const std::function<void()>& body) {
  if (std::getenv(kInNetnsVariable) != nullptr) {
    body();
    return;
  }
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not available";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  std::string command = std::string(kInNetnsVariable) + "=1 timeout 120 unshare -n '" + std::string(self, length) +
                        "' --gtest_filter='" + filter + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed inside its namespace";
}

} // namespace vesk::testing
