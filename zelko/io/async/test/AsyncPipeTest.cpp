#include <zelko/io/async/AsyncPipe.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/EventBase.h>

using namespace zelko;

namespace {

struct Pipe {
  int fds[2];
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
};

struct Sink : AsyncReader::ReadCallback {
  explicit Sink(size_t bufSize) : buf(bufSize) {}
  void getReadBuffer(void** bufReturn, size_t* lenReturn) override {
    *bufReturn = buf.data();
    *lenReturn = buf.size();
  }
  void readDataAvailable(size_t len) noexcept override {
    chunks.push_back(len);
    data.append(buf.data(), len);
  }
  void readEOF() noexcept override { ++eofs; }
  void readErr(const AsyncSocketException& ex) noexcept override { errors.push_back(ex.what()); }
  std::vector<char> buf;
  std::vector<size_t> chunks;
  std::string data;
  int eofs = 0;
  std::vector<std::string> errors;
};

struct Done : AsyncWriter::WriteCallback {
  void writeSuccess() noexcept override { ++successes; }
  void writeErr(size_t, const AsyncSocketException& ex) noexcept override { errors.push_back(ex.what()); }
  int successes = 0;
  std::vector<std::string> errors;
};

std::unique_ptr<IOBuf> copyOf(const std::string& s) {
  auto buf = IOBuf::create(s.size());
  std::memcpy(buf->writableData(), s.data(), s.size());
  buf->append(s.size());
  return buf;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(AsyncPipeReader, DeliversInBufferSizedChunksThenEOF) {
  EventBase evb;
  Pipe p;
  auto reader = AsyncPipeReader::newReader(&evb, NetworkSocket(p.fds[0]));
  Sink sink(16);
  std::string payload(40, 'x');
  ASSERT_EQ(::write(p.fds[1], payload.data(), payload.size()), 40);
  reader->setReadCB(&sink);
  for (int i = 0; i < 5 && sink.chunks.size() < 3; ++i) {
    evb.loopOnce();
  }
  EXPECT_EQ(sink.chunks, (std::vector<size_t>{16, 16, 8}));
  ::close(p.fds[1]);
  evb.loop();  // ends once the reader unregistered at end of file
  EXPECT_EQ(sink.eofs, 1);
  EXPECT_EQ(sink.data, payload);
  EXPECT_EQ(reader->getReadCallback(), nullptr);
  EXPECT_FALSE(reader->isHandlerRegistered());
}

TEST(AsyncPipeReader, EmptyBufferFailsTheReadAndReleasesTheDescriptor) {
  EventBase evb;
  Pipe p;
  struct NoBuffer : Sink {
    NoBuffer() : Sink(0) {}
    void getReadBuffer(void** bufReturn, size_t* lenReturn) override {
      *bufReturn = nullptr;
      *lenReturn = 0;
    }
  } sink;
  int closedFd = -1;
  auto reader = AsyncPipeReader::newReader(&evb, NetworkSocket(p.fds[0]));
  reader->setCloseCallback([&](NetworkSocket fd) { closedFd = fd.toFd(); });
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  reader->setReadCB(&sink);
  evb.loop();
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_NE(sink.errors[0].find("ReadCallback::getReadBuffer() returned empty buffer"), std::string::npos);
  EXPECT_NE(sink.errors[0].find("Invalid state"), std::string::npos);
  EXPECT_EQ(closedFd, p.fds[0]);  // handed over instead of closed
  ::close(p.fds[0]);
  ::close(p.fds[1]);
}

TEST(AsyncPipeReader, CallbackMayDestroyTheReader) {
  EventBase evb;
  Pipe p;
  AsyncPipeReader::UniquePtr reader = AsyncPipeReader::newReader(&evb, NetworkSocket(p.fds[0]));
  struct Killer : Sink {
    Killer() : Sink(8) {}
    void readDataAvailable(size_t len) noexcept override {
      Sink::readDataAvailable(len);
      owner->reset();
    }
    AsyncPipeReader::UniquePtr* owner = nullptr;
  } sink;
  sink.owner = &reader;
  ASSERT_EQ(::write(p.fds[1], "0123456789abcdef", 16), 16);
  reader->setReadCB(&sink);
  evb.loop();
  // Deletion waits until the readiness call has returned; no byte is lost.
  EXPECT_EQ(sink.data, "0123456789abcdef");
  EXPECT_EQ(reader, nullptr);
  ::close(p.fds[1]);
}

TEST(AsyncPipeWriter, ChainIsWrittenInOrderAndReportedOnce) {
  EventBase evb;
  Pipe p;
  auto writer = AsyncPipeWriter::newWriter(&evb, NetworkSocket(p.fds[1]));
  Done done;
  auto chain = copyOf(std::string("hello "));
  chain->appendToChain(copyOf(std::string("world")));
  writer->write(std::move(chain), &done);
  evb.loop();
  EXPECT_EQ(done.successes, 1);
  EXPECT_EQ(readAll(p.fds[0]), "hello world");
  writer.reset();
  ::close(p.fds[0]);
}

TEST(AsyncPipeWriter, BlockedWritesFinishWhenTheReaderDrains) {
  EventBase evb;
  Pipe p;
  auto writer = AsyncPipeWriter::newWriter(&evb, NetworkSocket(p.fds[1]));
  std::string big(64 * 1024, 'a');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  Done first, second, late;
  writer->write(copyOf(big), &first);
  writer->write(copyOf(std::string("tail")), &second);
  EXPECT_TRUE(writer->hasPendingWrites());
  writer->closeOnEmpty();
  writer->write(copyOf(std::string("late")), &late);
  ASSERT_EQ(late.errors.size(), 1u);
  EXPECT_NE(late.errors[0].find("attempt to write to closed pipe"), std::string::npos);

  auto reader = AsyncPipeReader::newReader(&evb, NetworkSocket(p.fds[0]));
  Sink sink(4096);
  reader->setReadCB(&sink);
  evb.loop();  // the writer closes after draining; the reader then sees EOF
  EXPECT_EQ(first.successes, 1);
  EXPECT_EQ(second.successes, 1);
  EXPECT_EQ(sink.data, big + "tail");
  EXPECT_EQ(sink.eofs, 1);
}

TEST(AsyncPipeWriter, DestroyingWithPendingWritesFailsThem) {
  EventBase evb;
  Pipe p;
  Done a, b;
  {
    auto writer = AsyncPipeWriter::newWriter(&evb, NetworkSocket(p.fds[1]));
    writer->write(copyOf(std::string(64 * 1024, 'z')), &a);
    writer->write(copyOf(std::string("more")), &b);
  }
  for (auto* d : {&a, &b}) {
    ASSERT_EQ(d->errors.size(), 1u);
    EXPECT_NE(d->errors[0].find("closed with pending writes"), std::string::npos);
    EXPECT_NE(d->errors[0].find("Socket not open"), std::string::npos);
  }
  ::close(p.fds[0]);
}

TEST(AsyncPipeWriter, WriteToBrokenPipeFailsAndCloses) {
  EventBase evb;
  Pipe p;
  ::close(p.fds[0]);
  auto writer = AsyncPipeWriter::newWriter(&evb, NetworkSocket(p.fds[1]));
  Done d;
  signal(SIGPIPE, SIG_IGN);
  writer->write(copyOf(std::string("x")), &d);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_NE(d.errors[0].find("write failed"), std::string::npos);
  EXPECT_NE(d.errors[0].find("errno = 32"), std::string::npos);
  Done after;
  writer->write(copyOf(std::string("y")), &after);
  EXPECT_EQ(after.errors.size(), 1u);
}

TEST(AsyncPipeWriter, WritevIsRefused) {
  EventBase evb;
  Pipe p;
  auto writer = AsyncPipeWriter::newWriter(&evb, NetworkSocket(p.fds[1]));
  iovec v{nullptr, 0};
  EXPECT_THROW(writer->writev(nullptr, &v, 1), std::runtime_error);
  ::close(p.fds[0]);
}

TEST(AsyncSocketException, TextsByTypeAndErrno) {
  struct Case {
    AsyncSocketException::AsyncSocketExceptionType type;
    int err;
    std::string expected;
  };
  const Case cases[] = {
      {AsyncSocketException::TIMED_OUT, 0, "AsyncSocketException: m, type = Timed out"},
      {AsyncSocketException::NOT_OPEN, 111,
       "AsyncSocketException: m, type = Socket not open, errno = 111 (Connection refused)"},
      {static_cast<AsyncSocketException::AsyncSocketExceptionType>(11), 0,
       "AsyncSocketException: m, type = (Invalid exception type)"},
      {static_cast<AsyncSocketException::AsyncSocketExceptionType>(42), 0,
       "AsyncSocketException: m, type = (Invalid exception type)"},
  };
  for (const auto& c : cases) {
    AsyncSocketException ex(c.type, "m", c.err);
    EXPECT_EQ(std::string(ex.what()), c.expected);
    EXPECT_EQ(ex.getType(), c.type);
    EXPECT_EQ(ex.getErrno(), c.err);
  }
}

} // namespace
