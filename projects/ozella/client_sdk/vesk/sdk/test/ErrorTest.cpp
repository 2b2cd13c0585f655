// The SDK error's text form and the helper that builds the error side of a
// result, for named codes, device codes without a name and negative ones.
#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

#include <gtest/gtest.h>

namespace {

using vesk::sdk::Error;
using vesk::sdk::ErrorCode;
using vesk::sdk::makeUnexpected;

TEST(SdkError, TextFormIsCodeInParenthesesThenMessage) {
  struct Case {
    ErrorCode code;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ErrorCode::FailedToStartStreaming, "No profile name or custom profile provided",
       "(814) No profile name or custom profile provided"},
      {ErrorCode::ConnectionLost, "Socket disconnected: eof", "(-2) Socket disconnected: eof"},
      {static_cast<ErrorCode>(204), "deep sleep", "(204) deep sleep"}, // a device code without a name
      {ErrorCode::CryptoError, "", "(-6) "},
      {static_cast<ErrorCode>(INT32_MIN), "x", "(-2147483648) x"},
  };
  for (const Case& c : cases) {
    Error<ErrorCode> error{c.code, c.message};
    EXPECT_EQ(fmt::format("{}", error), c.text);
    EXPECT_EQ(vesk::sdk::toString(error), c.text);
  }
}

TEST(SdkError, MakeUnexpectedFormatsTheMessage) {
  vesk::sdk::Result<int> result = makeUnexpected(ErrorCode::CryptoError, "X509_sign failed: {}", -1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::CryptoError);
  EXPECT_EQ(result.error().message, "X509_sign failed: -1");
  vesk::sdk::Result<void> plain = makeUnexpected(ErrorCode::TimedOut, "Process timed out");
  EXPECT_EQ(fmt::format("{}", plain.error()), "(6) Process timed out");
  EXPECT_THROW(result.value(), tl::bad_expected_access<Error<ErrorCode>>);
}

} // namespace
