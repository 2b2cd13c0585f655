// Chunking, reassembly, the caller's sequence matching and the crypto helpers,
// over a scripted inner transport.
#include <projects/pelmora/client_sdk/ble/Caller.h>
#include <projects/pelmora/client_sdk/ble/Crypto.h>
#include <projects/pelmora/client_sdk/ble/EncryptedTransport.h>
#include <projects/pelmora/client_sdk/ble/FragmentedTransport.h>

#include <gtest/gtest.h>

#include <deque>

using namespace pelmora::ble;

namespace {

// Replays queued values and records what is sent.
struct ScriptedTransport : Transport {
  void open() override {}
  void close() override {}
  void send(const Bytes& data) override { sent.push_back(data); }
  Bytes receive() override {
    if (inbox.empty()) {
      return {};
    }
    Bytes v = inbox.front();
    inbox.pop_front();
    return v;
  }
  std::int32_t getMtu() override { return mtu; }
  void activateNotifications() override {}
  std::int32_t mtu = 20;
  std::deque<Bytes> inbox;
  std::vector<Bytes> sent;
};

Bytes seqBytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return b;
}

Bytes reply(std::optional<std::uint32_t> seq, std::optional<pelmora_proto::ResponseCode> code, const std::string& body) {
  pelmora_proto::Response r;
  if (seq) {
    r.set_seq(*seq);
  }
  if (code) {
    r.set_code(*code);
  }
  if (!body.empty()) {
    r.set_body(body);
  }
  auto s = r.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

} // namespace

TEST(ChunkedData, SplitHeadersAndSizes) {
  struct Case {
    std::size_t size;
    std::int32_t window;
    std::size_t chunks;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> headers; // first and last
  };
  const std::vector<Case> cases = {
      {18, 20, 1, {{0x80, 0x00}}},
      {19, 20, 2, {{0x00, 0x00}, {0x80, 0x01}}},
      {36, 20, 2, {{0x00, 0x00}, {0x80, 0x01}}},
      {257, 3, 257, {{0x00, 0x00}, {0x81, 0x00}}},
      {32768, 3, 32768, {{0x00, 0x00}, {0xFF, 0xFF}}},
      {32769, 3, 0, {}},
      {0, 20, 0, {}},
      {10, 2, 0, {}},
      {10, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto chunks = ChunkedData::split(seqBytes(c.size), c.window);
    ASSERT_EQ(chunks.size(), c.chunks) << c.size << "@" << c.window;
    if (c.chunks == 0) {
      continue;
    }
    EXPECT_EQ(chunks.front()[0], c.headers.front().first);
    EXPECT_EQ(chunks.front()[1], c.headers.front().second);
    EXPECT_EQ(chunks.back()[0], c.headers.back().first);
    EXPECT_EQ(chunks.back()[1], c.headers.back().second);
    ChunkedData d;
    for (const auto& chunk : chunks) {
      ASSERT_LE(chunk.size(), static_cast<std::size_t>(c.window));
      ASSERT_TRUE(d.append(chunk));
    }
    EXPECT_TRUE(d.isCompleted());
    EXPECT_EQ(d.getData(), seqBytes(c.size));
  }
}

TEST(FragmentedTransport, MessageThatCannotBeSplitIsAnErrorNotDropped) {
  for (std::int32_t window : {0, 2}) {
    auto inner = std::make_unique<ScriptedTransport>();
    inner->mtu = window;
    auto* raw = inner.get();
    FragmentedTransport t(std::move(inner));
    t.open();
    EXPECT_THROW(t.send(seqBytes(10)), FragmentationError) << window;
    EXPECT_TRUE(raw->sent.empty());
  }
  auto inner = std::make_unique<ScriptedTransport>();
  inner->mtu = 3;
  FragmentedTransport t(std::move(inner));
  t.open();
  EXPECT_THROW(t.send(seqBytes(32769)), FragmentationError);
}

TEST(FragmentedTransport, ReceiveReassemblesSkipsFillersAndAbortsOnGaps) {
  const Bytes dashes{0x2D, 0x2D, 0x2D, 0x2D};
  struct Case {
    const char* name;
    std::vector<Bytes> values;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"two chunks", {{0x00, 0x00, 1, 2}, {0x80, 0x01, 3}}, {1, 2, 3}},
      {"filler between", {{0x00, 0x00, 1}, {0xFF}, {0x80, 0x01, 2}}, {1, 2}},
      {"dashes first", {dashes, {0x80, 0x00, 9}}, {9}},
      {"dashes after a chunk", {{0x00, 0x00, 1}, dashes, {0x80, 0x01, 2}}, {1, 2}},
      {"header-only chunk", {{0x00, 0x00}, {0x80, 0x01, 5}}, {5}},
      {"index 1 first", {{0x80, 0x01, 1}}, {}},
      {"repeat", {{0x00, 0x00, 1}, {0x00, 0x00, 1}}, {}},
      {"gap", {{0x00, 0x00, 1}, {0x80, 0x02, 1}}, {}},
      {"lone byte", {{0x01}}, {}},
      {"inner empty", {{0x00, 0x00, 1}}, {}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_unique<ScriptedTransport>();
    inner->inbox.assign(c.values.begin(), c.values.end());
    FragmentedTransport t(std::move(inner));
    EXPECT_EQ(t.receive(), c.expected) << c.name;
  }
}

TEST(Caller, FirstRequestBytesAndSequenceMatching) {
  auto t = std::make_shared<ScriptedTransport>();
  Caller caller;
  caller.setTransport(t);
  t->inbox.push_back(reply(1, std::nullopt, "ok"));
  auto r = caller.sendReceiveWithResult(pelmora_proto::HMD_STATUS, std::nullopt);
  EXPECT_EQ(t->sent.at(0), (Bytes{0x08, 0x01, 0x10, 0xC1, 0x3E, 0x18, 0x01}));
  EXPECT_EQ(r.code, pelmora_proto::SUCCESS);
  EXPECT_EQ(r.body, "ok");

  struct Step {
    const char* name;
    std::vector<Bytes> replies;
    pelmora_proto::ResponseCode code;
    std::uint8_t seqAfter;
  };
  // The counter is 2 here.
  const std::vector<Step> steps = {
      {"stale ones skipped", {reply(0, pelmora_proto::SUCCESS, ""), reply(1, pelmora_proto::SUCCESS, ""),
                              reply(2, pelmora_proto::SUCCESS, "")}, pelmora_proto::SUCCESS, 3},
      {"higher fails", {reply(4, pelmora_proto::SUCCESS, "")}, pelmora_proto::FAIL, 3},
      {"higher than a byte fails", {reply(259, pelmora_proto::SUCCESS, "")}, pelmora_proto::FAIL, 3},
      {"nothing received", {}, pelmora_proto::FAIL, 3},
      {"FAIL_RETRY completes", {reply(3, pelmora_proto::FAIL_RETRY, "")}, pelmora_proto::FAIL_RETRY, 4},
      {"missing seq is stale", {reply(std::nullopt, pelmora_proto::SUCCESS, ""), reply(4, std::nullopt, "")},
       pelmora_proto::SUCCESS, 5},
  };
  for (const auto& s : steps) {
    t->inbox.assign(s.replies.begin(), s.replies.end());
    EXPECT_EQ(caller.sendReceiveWithResult(pelmora_proto::PING, std::string()).code, s.code) << s.name;
    EXPECT_EQ(caller.nextSeq(), s.seqAfter) << s.name;
  }
}

TEST(Caller, SequenceWrapsAfter255) {
  auto t = std::make_shared<ScriptedTransport>();
  Caller caller;
  caller.setTransport(t);
  for (std::uint32_t i = 1; i <= 255; ++i) {
    t->inbox.push_back(reply(i, pelmora_proto::SUCCESS, ""));
    ASSERT_EQ(caller.sendReceiveWithResult(pelmora_proto::PING, std::nullopt).code, pelmora_proto::SUCCESS);
  }
  EXPECT_EQ(caller.nextSeq(), 0);
  // With the counter at 0 a stale 255 reads as higher.
  t->inbox.push_back(reply(255, pelmora_proto::SUCCESS, ""));
  EXPECT_EQ(caller.sendReceiveWithResult(pelmora_proto::PING, std::nullopt).code, pelmora_proto::FAIL);
  t->inbox.push_back(reply(std::nullopt, pelmora_proto::SUCCESS, ""));
  EXPECT_EQ(caller.sendReceive(pelmora_proto::PING, std::nullopt), "");
  EXPECT_EQ(caller.nextSeq(), 1);
  Caller empty;
  EXPECT_EQ(empty.sendReceiveWithResult(pelmora_proto::PING, std::nullopt).code, pelmora_proto::FAIL);
}

TEST(Crypto, HexHelpersAndHmac) {
  EXPECT_EQ(bintohex({0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_EQ(hextobin("aBcD", 2), (std::vector<std::uint8_t>{0xAB, 0xCD}));
  EXPECT_TRUE(hextobin("aBcD", 1).empty());
  EXPECT_TRUE(hextobin("abc", 2).empty());
  EXPECT_TRUE(hextobin("zz", 1).empty());
  EXPECT_EQ(hextobin("ab", 3), (std::vector<std::uint8_t>{0xAB, 0, 0}));
  EXPECT_EQ(hextobin("0102"), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(hmac("xyz", "m").empty());
  std::string key(64, '0');
  EXPECT_EQ(hmac(key, "abc").size(), 32u);
  EXPECT_NE(hmac(key, "abc"), hmac(std::string(63, '0') + "1", "abc"));
  EXPECT_EQ(sha256("").substr(0, 4), std::string("\xe3\xb0\xc4\x42", 4));
}

TEST(Crypto, ClientDirectoryHasNoSharedFallback) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  ::unsetenv("APPDATA");
  EXPECT_FALSE(getVeskBleClientDir("1WM123").has_value());
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(getVeskBleClientDir("1WM123"), std::filesystem::path("/h/.vesk/ble-client/1WM123"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(getVeskBleClientDir(bad).has_value()) << bad;
  }
  ::setenv("HOME", home.c_str(), 1);
}

TEST(EncryptedFrames, NothingIsSealedOrOpenedWithoutAKey) {
  // A key comes only from the hello; without one nothing is sealed or opened.
  auto inner = std::make_shared<ScriptedTransport>();
  EncryptedTransport t(inner, std::string(64, 'a'), std::make_shared<Caller>(), nullptr, false, "", "S");
  EXPECT_TRUE(t.encrypt({1, 2, 3}).empty());
  EXPECT_TRUE(t.decrypt(Bytes(40, 0)).empty());
  EXPECT_THROW(t.send({1}), ChannelNotSecuredError);
  EXPECT_TRUE(inner->sent.empty());
  EXPECT_EQ(EncryptedTransport::deriveSharedKey(std::string(31, 'x'), std::string(32, 'y')), "");
  EXPECT_EQ(EncryptedTransport::deriveSharedKey(std::string(32, 'x'), std::string(32, 'y')).size(), 32u);
  EXPECT_FALSE(EncryptedTransport::verifySignature("d", "s", ""));
  EXPECT_FALSE(EncryptedTransport::verifySignature("d", "s", "not a certificate"));
}
