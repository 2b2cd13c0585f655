#include <zelko/io/async/fdsock/AsyncFdSocket.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <testing/sdk/ChildProcess.h>
#include <testing/tls/TlsPeers.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/async/EventBase.h>

using namespace zelko;
using namespace std::chrono_literals;
using vesk::testing::ChildProcess;
using vesk::testing::RecordingClient;
using vesk::testing::runUntil;

namespace {

const auto kIgnoreSigpipe = std::signal(SIGPIPE, SIG_IGN);

// A pipe whose write end already holds `text`; the read end is returned.
std::shared_ptr<const File> pipeHolding(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return std::make_shared<const File>(fds[0], true);
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Our end of a Unix-domain socket pair; the other end goes to a peer.
struct Pair {
  int ours{-1};
  int theirs{-1};
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
    ::fcntl(ours, F_SETFD, FD_CLOEXEC);
    ::fcntl(ours, F_SETFL, O_NONBLOCK);
  }
};

const char* kPython = "/usr/bin/python3";

} // namespace

TEST(AsyncFdSocket, ReceivesNumberedBatchesFromPython) {
  EventBase evb;
  Pair pair;
  ChildProcess peer({kPython, "-c",
                     "import os, socket, sys\n"
                     "s = socket.socket(fileno=int(sys.argv[1]))\n"
                     "ends = []\n"
                     "for i in range(5):\n"
                     "    r, w = os.pipe()\n"
                     "    os.write(w, b'fd%d' % i); os.close(w); ends.append(r)\n"
                     "socket.send_fds(s, [b'A'], ends[:2])\n"
                     "socket.send_fds(s, [b'B'], ends[2:])\n"
                     "s.recv(1)\n",
                     std::to_string(pair.theirs)});
  ::close(pair.theirs);
  RecordingClient rec;
  AsyncFdSocket::UniquePtr sock(new AsyncFdSocket(&evb, NetworkSocket::fromFd(pair.ours)));
  sock->setReadCB(&rec);
  ASSERT_TRUE(runUntil(evb, [&] { return rec.received.size() == 2; })) << peer.output();
  EXPECT_EQ(rec.received, "AB");
  struct Want {
    size_t size;
    int64_t seq;
    std::vector<std::string> contents;
  };
  for (const Want& want : {Want{2, 0, {"fd0", "fd1"}}, Want{3, 2, {"fd2", "fd3", "fd4"}}}) {
    SocketFds batch = sock->popNextReceivedFds();
    ASSERT_EQ(batch.size(), want.size);
    EXPECT_EQ(batch.getFdSocketSeqNum(), want.seq);
    auto files = batch.releaseReceived();
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(readAll(files[i].fd()), want.contents[i]);
      EXPECT_EQ(::fcntl(files[i].fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  EXPECT_TRUE(sock->popNextReceivedFds().empty());
  sock->write(&rec, "x", 1);
  runUntil(evb, [&] { return rec.writesDone == 1; });
}

TEST(AsyncFdSocket, SendsNumberedBatchesToPython) {
  EventBase evb;
  Pair pair;
  ChildProcess peer({kPython, "-c",
                     "import os, socket, sys\n"
                     "s = socket.socket(fileno=int(sys.argv[1]))\n"
                     "for _ in range(2):\n"
                     "    msg, fds, flags, addr = socket.recv_fds(s, 1024, 16)\n"
                     "    texts = [os.read(fd, 64).decode() for fd in fds]\n"
                     "    print('got', msg.decode(), ','.join(texts), flush=True)\n",
                     std::to_string(pair.theirs)});
  ::close(pair.theirs);
  RecordingClient rec;
  AsyncFdSocket::UniquePtr sock(new AsyncFdSocket(&evb, NetworkSocket::fromFd(pair.ours)));
  SocketFds first(SocketFds::ToSend{pipeHolding("one"), pipeHolding("two")});
  SocketFds second(SocketFds::ToSend{pipeHolding("three"), pipeHolding("four"), pipeHolding("five")});
  EXPECT_EQ(sock->injectSocketSeqNumIntoFdsToSend(&first), 0);
  EXPECT_EQ(sock->injectSocketSeqNumIntoFdsToSend(&second), 2);
  sock->writeChainWithFds(&rec, IOBuf::wrapBuffer("first", 5), std::move(first));
  runUntil(evb, [&] { return rec.writesDone == 1; });
  // The peer reads the batches one message at a time.
  ASSERT_TRUE(peer.waitForOutput("got first one,two", 10s)) << peer.output();
  sock->writeChainWithFds(&rec, IOBuf::wrapBuffer("second", 6), std::move(second));
  runUntil(evb, [&] { return rec.writesDone == 2; });
  EXPECT_TRUE(peer.waitForOutput("got second three,four,five", 10s)) << peer.output();
  EXPECT_FALSE(rec.writeFailed) << rec.writeError;
}

TEST(AsyncFdSocket, RefusedBatchesFailTheirWrite) {
  EventBase evb;
  auto file = pipeHolding("x");
  struct Case {
    const char* name;
    std::function<SocketFds(AsyncFdSocket&)> batch;
    std::function<std::unique_ptr<IOBuf>()> data;
    std::string error;
  };
  auto oneByte = [] { return IOBuf::wrapBuffer("d", 1); };
  const Case cases[] = {
      {"no data byte", [&](AsyncFdSocket&) { return SocketFds(SocketFds::ToSend{file}); },
       [] {
         auto empty = IOBuf::create(8);
         empty->appendToChain(IOBuf::create(8));
         return empty;
       },
       "Cannot send FDs without at least 1 data byte"},
      {"received batch",
       [](AsyncFdSocket&) {
         SocketFds::Received r;
         r.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC), true);
         return SocketFds(std::move(r));
       },
       oneByte, "Cannot send `SocketFds` that is in `Received` state"},
      {"not stamped", [&](AsyncFdSocket&) { return SocketFds(SocketFds::ToSend{file}); }, oneByte,
       "Sequence number must be set to send FDs"},
      {"out of order",
       [&](AsyncFdSocket& sock) {
         SocketFds first(SocketFds::ToSend{file, file});
         SocketFds second(SocketFds::ToSend{file, file, file});
         sock.injectSocketSeqNumIntoFdsToSend(&first);
         sock.injectSocketSeqNumIntoFdsToSend(&second);
         return second;
       },
       oneByte, "SeqNum of FDs did not match that of socket: 2 vs 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    RecordingClient rec;
    AsyncFdSocket::UniquePtr sock(new AsyncFdSocket(&evb, NetworkSocket::fromFd(pair.ours)));
    sock->writeChainWithFds(&rec, c.data(), c.batch(*sock));
    EXPECT_TRUE(rec.writeFailed);
    EXPECT_NE(rec.writeError.find(c.error), std::string::npos) << rec.writeError;
    EXPECT_NE(rec.writeError.find("Invalid arguments"), std::string::npos) << rec.writeError;
    ::close(pair.theirs);
  }
  EXPECT_EQ(file.use_count(), 1);
}

TEST(AsyncFdSocket, EmptyBatchIsAPlainWrite) {
  EventBase evb;
  Pair pair;
  RecordingClient rec;
  AsyncFdSocket::UniquePtr sock(new AsyncFdSocket(&evb, NetworkSocket::fromFd(pair.ours)));
  sock->writeChainWithFds(&rec, IOBuf::wrapBuffer("plain", 5), SocketFds());
  EXPECT_EQ(rec.writesDone, 1);
  char buf[8];
  EXPECT_EQ(::read(pair.theirs, buf, sizeof(buf)), 5);
  ::close(pair.theirs);
}

TEST(AsyncFdSocket, DescriptorsOfAnUnsentWriteAreReleased) {
  EventBase evb;
  Pair pair;
  int small = 4096;
  ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  RecordingClient filler;
  RecordingClient rec;
  AsyncFdSocket::UniquePtr sock(new AsyncFdSocket(&evb, NetworkSocket::fromFd(pair.ours)));
  std::string big(1 << 20, 'z');
  sock->write(&filler, big.data(), big.size());  // the peer never reads: this stays queued
  auto file = pipeHolding("kept?");
  SocketFds fds(SocketFds::ToSend{file});
  sock->injectSocketSeqNumIntoFdsToSend(&fds);
  sock->writeChainWithFds(&rec, IOBuf::wrapBuffer("d", 1), std::move(fds));
  EXPECT_GT(file.use_count(), 1);
  sock->closeNow();
  EXPECT_TRUE(rec.writeFailed);
  EXPECT_EQ(file.use_count(), 1);
  ::close(pair.theirs);
}
