// The request road without glasses: envelopes as the controller builds them
// (checked by the Python protobuf runtime, an independent decoder), the
// reply-code rules, and the blocking wait.
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/internal/Wait.h>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/Command.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace pelmora::sdk {
namespace {

using vesk::sdk::ErrorCode;
using namespace std::chrono_literals;

pelmora_proto::Request parse(const std::vector<char>& bytes) {
  pelmora_proto::Request request;
  EXPECT_TRUE(request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return request;
}

TEST(RequestEnvelope, SequenceStartsAtZeroPerControllerAndBodyOnlyWhenNotEmpty) {
  auto controller = std::make_shared<DeviceController>();
  auto first = controller->buildRequest(pelmora_proto::HMD_VERSION, std::string());
  auto second = controller->buildRequest(pelmora_proto::HMD_STATUS, std::string("\x08\x01", 2));
  ASSERT_TRUE(first && second);
  auto a = parse(*first);
  auto b = parse(*second);
  EXPECT_EQ(a.version(), 1u);
  EXPECT_TRUE(a.has_seq());
  EXPECT_EQ(a.seq(), 0u);
  EXPECT_FALSE(a.has_body());
  EXPECT_FALSE(a.has_compress_response());
  EXPECT_EQ(b.seq(), 1u);
  EXPECT_EQ(b.body(), std::string("\x08\x01", 2));

  auto other = std::make_shared<DeviceController>();
  EXPECT_EQ(parse(*other->buildRequest(pelmora_proto::HMD_VERSION, std::string())).seq(), 0u);
}

TEST(RequestEnvelope, PythonRuntimeReadsTheEnvelopeAlike) {
  auto controller = std::make_shared<DeviceController>();
  auto bytes = controller->buildRequest(pelmora_proto::START_SESSION, std::string("abc"));
  ASSERT_TRUE(bytes);
  std::string file = std::filesystem::temp_directory_path() / ("envelope_" + std::to_string(::getpid()));
  std::ofstream(file, std::ios::binary).write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  std::string script = "import os,sys; os.environ['PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION']='python'; "
                       "sys.path.insert(0, '" +
                       std::string(VESK_TEST_BINARY_DIR) +
                       "/projects/pelmora/proto/python'); import vesk_pelmora_pb2 as pb; r = pb.Request(); "
                       "r.ParseFromString(open('" +
                       file +
                       "','rb').read()); print(r.version, pb.Method.Name(r.method), r.seq, r.body, "
                       "r.HasField('compress_response'))";
  auto result = vesk::testing::runCommand(std::string(VESK_TEST_PYTHON) + " -c \"" + script + "\"");
  std::filesystem::remove(file);
  EXPECT_EQ(result.output, "1 START_SESSION 0 b'abc' False\n");
}

TEST(RequestEnvelope, SizeLimitAdmitsExactlyAFullFrameAndRefusalStillConsumesASequenceValue) {
  auto& sink = dovu::logging::testing::CaptureSink::instance();
  sink.begin();
  dovu::logging::getChannel("VeskZov2SDK:DeviceController").setLevel(dovu::logging::Level::Debug);
  auto controller = std::make_shared<DeviceController>();
  // The envelope around a body of n bytes: version (2), method (3), seq (2),
  // body tag and a 3-byte length (4) for bodies of this size.
  auto sized = [&](std::size_t envelopeBytes) {
    return std::string(envelopeBytes - 11, 'x');
  };
  auto fits = controller->buildRequest(pelmora_proto::HMD_STATUS, sized(999996));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 999996u);
  auto refused = controller->buildRequest(pelmora_proto::HMD_STATUS, sized(999997));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InternalError);
  EXPECT_EQ(refused.error().message, "Unsupported request size");
  EXPECT_EQ(parse(*controller->buildRequest(pelmora_proto::HMD_STATUS, std::string())).seq(), 2u);
  bool logged = false;
  for (const auto& line : sink.lines()) {
    logged |= line.message == "buildRequest - Unsupported request size: 1000001b";
  }
  EXPECT_TRUE(logged);
  dovu::logging::getChannel("VeskZov2SDK:DeviceController").setLevel(dovu::logging::Level::Default);
  sink.end();
}

TEST(RequestEnvelope, UnknownConnectionFailsAtOnceWithoutTakingASequenceValue) {
  auto controller = std::make_shared<DeviceController>();
  auto typed = controller->sendRequest("nobody", pelmora_proto::HMD_VERSION, std::string(),
                                       &vesk::sdk::internal::identity<pelmora_proto::HmdVersionResponse>, 3);
  ASSERT_TRUE(typed.isReady());
  auto result = vesk::sdk::internal::wait(std::move(typed), 0s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::InternalError);
  EXPECT_EQ(result.error().message, "Connection not found");
  auto untyped = vesk::sdk::internal::wait(controller->sendRequest("nobody", pelmora_proto::HMD_STATUS, {}, 3), 0s);
  EXPECT_EQ(untyped.error().message, "Connection not found");
  EXPECT_EQ(parse(*controller->buildRequest(pelmora_proto::HMD_STATUS, std::string())).seq(), 0u);
}

std::string details(int code, const char* text, int codeV2 = -1) {
  pelmora_proto::ErrorDetails d;
  d.set_code(static_cast<pelmora_proto::ErrorCode>(code));
  if (text != nullptr) {
    d.set_debug_details(text);
  }
  if (codeV2 >= 0) {
    d.set_code_v2(static_cast<pelmora_proto::error::ErrorCodeV2>(codeV2));
  }
  return d.SerializePartialAsString();
}

TEST(ReplyCode, FailuresMapToTheGlassesCodesAndUnknownCodesAreNeverSuccess) {
  struct Case {
    const char* name;
    std::string wire; // the reply envelope's bytes
    bool ok;
    int code;
    std::string message;
  };
  auto envelope = [](int code, const std::string* body) {
    pelmora_proto::Response r;
    r.set_seq(5);
    r.set_code(static_cast<pelmora_proto::ResponseCode>(code));
    if (body != nullptr) {
      r.set_body(*body);
    }
    return r.SerializeAsString();
  };
  std::string empty;
  std::string deep = details(9, "asleep", 204);
  std::string otherV2 = details(9, "busy", 3);
  std::string onlyV2 = details(0, nullptr, 204);
  std::string device = details(820, "not ready");
  std::string garbage = "\xff\xff";
  const Case cases[] = {
      {"success", envelope(0, nullptr), true, 0, ""},
      {"absent code", std::string("\x08\x05", 2), true, 0, ""},
      {"fail without body", envelope(1, nullptr), false, 0, "Unknown response error."},
      {"fail with empty body", envelope(1, &empty), false, 0, ""},
      {"fail retry like fail", envelope(2, &device), false, 820, "not ready"},
      {"deep sleep", envelope(1, &deep), false, 204, "asleep"},
      {"other code_v2", envelope(1, &otherV2), false, 9, "busy"},
      {"code_v2 without code", envelope(1, &onlyV2), false, 204, ""},
      {"undecodable details", envelope(1, &garbage), false, 0, ""},
      {"code 3", std::string("\x08\x05\x10\x03", 4), false, 9, "Unknown response code 3"},
      {"code 7 after the body", std::string("\x08\x05\x1a\x00\x10\x07", 6), false, 9, "Unknown response code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora_proto::Response reply;
    ASSERT_TRUE(reply.ParsePartialFromString(c.wire));
    auto error = detail::replyCodeError(reply);
    EXPECT_EQ(!error.has_value(), c.ok);
    if (error) {
      EXPECT_EQ(static_cast<int>(error->code), c.code);
      EXPECT_EQ(error->message, c.message);
    }
  }
}

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(BlockingWait, ExceptionsBecomeInternalErrorsWithTheirDescription) {
  auto thrown = vesk::sdk::internal::wait(
      zelko::makeSemiFuture().deferValue([](zelko::Unit) -> tl::expected<int, DeviceController::Error> {
        throw Thrown("gone wrong");
      }),
      1s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, ErrorCode::InternalError);
  EXPECT_NE(thrown.error().message.find("Thrown: gone wrong"), std::string::npos) << thrown.error().message;

  zelko::SemiFuture<tl::expected<int, DeviceController::Error>> orphan;
  {
    zelko::Promise<tl::expected<int, DeviceController::Error>> promise;
    orphan = promise.getSemiFuture();
  }
  auto broken = vesk::sdk::internal::wait(std::move(orphan), 1s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::InternalError);
  EXPECT_NE(broken.error().message.find("BrokenPromise"), std::string::npos) << broken.error().message;
}

TEST(BlockingWait, ReturnsOnlyWhenTheOperationEndsEvenPastTheFigure) {
  zelko::Promise<tl::expected<int, DeviceController::Error>> promise;
  auto future = promise.getSemiFuture();
  std::thread late([&] {
    std::this_thread::sleep_for(1500ms);
    promise.setValue(tl::expected<int, DeviceController::Error>(42));
  });
  auto start = std::chrono::steady_clock::now();
  auto result = vesk::sdk::internal::wait(std::move(future), 1s);
  late.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(SerialCheck, OnlySinglePathComponentsPass) {
  struct Case {
    std::string serial;
    bool ok;
  };
  const Case cases[] = {
      {"1WM093701M1234", true}, {"127.0.0.1:5555", true}, {std::string(255, 'a'), true},
      {"", false},           {".", false},            {"..", false},
      {"a/b", false},        {"a\\b", false},         {std::string("a\0b", 3), false},
      {"tab\there", false},  {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidSerial(c.serial), c.ok) << c.serial.size() << " " << c.serial.substr(0, 20);
  }
}

} // namespace
} // namespace pelmora::sdk
