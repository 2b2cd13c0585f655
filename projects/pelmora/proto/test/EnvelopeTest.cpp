// Request envelopes as the device controller builds them, and the error code
// and message that a failed reply turns into.
#include <projects/pelmora/proto/Envelope.h>
#include <projects/pelmora/proto/Schema.h>
#include <projects/pelmora/proto/test/PythonPeer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace pp = pelmora_proto;
using pelmora::proto::makeRequest;
using pelmora::proto::replyError;
using pelmora::proto::ReplyError;
using pelmora::proto::serializeEnvelope;
using pelmora::proto::testing::fromHex;
using pelmora::proto::testing::toHex;

TEST(Envelope, RequestWithoutBodyIsVersionMethodAndSeq) {
  auto request = makeRequest(pp::HMD_STATUS, 5, {});
  EXPECT_EQ(toHex(serializeEnvelope(request)), "0801" "10c13e" "1805");
  EXPECT_FALSE(request.has_body());
  EXPECT_FALSE(request.has_compress_response());

  // A typed request with no field set serializes to nothing and goes the same way.
  pp::ListRecordingRequest list;
  auto listing = makeRequest(pp::LIST_RECORDINGS, 0, list.SerializeAsString());
  EXPECT_FALSE(listing.has_body());
  EXPECT_EQ(toHex(serializeEnvelope(listing)), "0801" "10d58c01" "1800");
}

TEST(Envelope, SeqIsTheLowHalfOfTheCounter) {
  struct Case {
    std::uint64_t counter;
    std::uint32_t seq;
  };
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{0xFFFFFFFFull, 0xFFFFFFFFu},
                 Case{0x100000000ull, 0}, Case{0x1234567890ull, 0x34567890u}}) {
    EXPECT_EQ(makeRequest(pp::PING, c.counter, "x").seq(), c.seq) << c.counter;
  }
}

TEST(Envelope, BodyCarriesTheTypedRequestBytes) {
  pp::StopSessionRequest stop;
  stop.set_source(pp::SDK);
  auto request = makeRequest(pp::STOP_SESSION, 7, stop.SerializeAsString());
  std::string wire = serializeEnvelope(request);
  EXPECT_EQ(wire.size(), request.ByteSizeLong());
  EXPECT_EQ(toHex(wire), "0801" "10ab9c01" "1807" "22020802");

  pp::Request back;
  ASSERT_TRUE(back.ParseFromString(wire));
  pp::StopSessionRequest body;
  ASSERT_TRUE(body.ParseFromString(back.body()));
  EXPECT_EQ(body.source(), pp::SDK);
}

std::string details(int code, int codeV2 = -1, const char* debug = nullptr) {
  pp::ErrorDetails d;
  d.set_code(static_cast<pp::ErrorCode>(code));
  if (codeV2 >= 0) {
    d.set_code_v2(static_cast<pp::error::ErrorCodeV2>(codeV2));
  }
  if (debug != nullptr) {
    d.set_debug_details(debug);
  }
  d.set_localized_user_facing_description("not for the error");
  return d.SerializeAsString();
}

TEST(Envelope, ReplyErrorRule) {
  struct Case {
    const char* what;
    int code;
    bool hasBody;
    std::string body;
    ReplyError expected;
  };
  const Case cases[] = {
      {"FAIL without body", 1, false, "", {0, "Unknown response error."}},
      {"FAIL_RETRY without body", 2, false, "", {0, "Unknown response error."}},
      {"present but empty body", 1, true, "", {0, ""}},
      {"deep sleep in code_v2 wins", 1, true, details(807, 204), {204, ""}},
      {"deep sleep beside OPERATION_NOT_ALLOWED", 1, true, details(19, 204, "asleep"), {204, "asleep"}},
      {"another code_v2 keeps the first-version code", 1, true, details(19, 95, "hot"), {19, "hot"}},
      {"no code_v2", 2, true, details(807), {807, ""}},
      {"code 0 with a message", 1, true, details(0, -1, "why"), {0, "why"}},
      // code_v2 300 is not an ErrorCodeV2 value: kept unknown, so `code` decides.
      {"foreign code_v2", 1, true, std::string("\x08\x13\x28\xac\x02", 5), {19, ""}},
      // Required `code` missing: the parse is not checked, code reads 0.
      {"missing code with deep sleep", 1, true, std::string("\x28\xcc\x01", 3), {204, ""}},
      {"missing code", 1, true, std::string("\x12\x02hi", 4), {0, "hi"}},
      // A body that breaks off still yields what was read before the break.
      {"truncated after the code", 1, true, std::string("\x08\xa7\x06\x2a\x09" "ab", 7), {807, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pp::Response reply;
    reply.set_code(static_cast<pp::ResponseCode>(c.code));
    if (c.hasBody) {
      reply.set_body(c.body);
    }
    EXPECT_EQ(replyError(reply), c.expected) << replyError(reply).code << " "
                                             << replyError(reply).message;
  }
}

TEST(Envelope, FailureReplyBytes) {
  pp::Response reply;
  ASSERT_TRUE(reply.ParseFromString(fromHex("08 05 10 01 1a 03 08 a7 06")));
  EXPECT_EQ(reply.seq(), 5u);
  EXPECT_EQ(reply.code(), pp::FAIL);
  EXPECT_EQ(replyError(reply), (ReplyError{807, ""}));
}

} // namespace
