// One network step under a deadline: the step's own result when it finishes
// first, "operation aborted" with the bytes moved so far when the timer does.
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/TimedInitiation.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk::sdk::internal::asyncTimedWithSignature;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  Clock::duration elapsed{};
};

// Connects a client to a local listener; the peer sends `sent` and stays open.
Outcome timedRead(std::size_t want, const std::string& sent, std::chrono::milliseconds timeout) {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(context);
  tcp::socket peer(context);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  asio::write(peer, asio::buffer(sent));
  Outcome outcome;
  std::vector<char> data(want);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto started = Clock::now();
        outcome.bytes = co_await asyncTimedWithSignature<void(boost::system::error_code, std::size_t)>(
            timeout, client.get_executor(), asio::async_read(client, asio::buffer(data), asio::deferred),
            asio::redirect_error(asio::use_awaitable, outcome.ec));
        outcome.elapsed = Clock::now() - started;
      },
      asio::detached);
  context.run();
  return outcome;
}

TEST(TimedInitiation, OperationOrDeadlineDecides) {
  struct Case {
    std::size_t want;
    std::string sent;
    bool aborted;
    std::size_t bytes;
  };
  for (const Case& c : std::vector<Case>{{4, "abcd", false, 4}, {4, "", true, 0}, {4, "ab", true, 2}}) {
    Outcome o = timedRead(c.want, c.sent, 100ms);
    EXPECT_EQ(o.ec == asio::error::operation_aborted, c.aborted) << c.sent << ": " << o.ec.message();
    EXPECT_EQ(!o.ec, !c.aborted);
    EXPECT_EQ(o.bytes, c.bytes) << c.sent;
    if (c.aborted) {
      EXPECT_GE(o.elapsed, 100ms);
      EXPECT_LT(o.elapsed, 2s);
    } else {
      EXPECT_LT(o.elapsed, 100ms);
    }
  }
}

} // namespace
