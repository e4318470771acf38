#include "net/coalesce.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::net {
namespace {

namespace asio = boost::asio;

// The stream under the layer: records every write it is given (one entry per call) and completes it
// whole, or fails it.
struct Recorder {
  using executor_type = asio::io_context::executor_type;
  asio::io_context* ioc;
  std::vector<std::string>* writes;
  boost::system::error_code* failWith;
  int* inFlight;
  int* mostInFlight;

  executor_type get_executor() { return ioc->get_executor(); }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& b, Handler&& h) {
    std::string bytes;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      const asio::const_buffer cb(*it);
      bytes.append(static_cast<const char*>(cb.data()), cb.size());
    }
    const std::size_t n = *failWith ? 0 : bytes.size();
    if (!*failWith) writes->push_back(std::move(bytes));
    *mostInFlight = std::max(*mostInFlight, ++*inFlight);
    asio::post(*ioc, [h = std::forward<Handler>(h), ec = *failWith, n, inFlight = inFlight]() mutable {
      --*inFlight;
      std::move(h)(ec, n);
    });
  }
};

class CoalesceTest : public ::testing::Test {
 protected:
  // Writes `bytes` whole through the layer, the way the WebSocket layer does, and runs the loop until
  // the write completed; returns the error and the count reported.
  std::pair<boost::system::error_code, std::size_t> write(const std::string& bytes) {
    std::pair<boost::system::error_code, std::size_t> out{asio::error::would_block, 0};
    asio::async_write(layer, asio::buffer(bytes),
                      [&](boost::system::error_code ec, std::size_t n) { out = {ec, n}; });
    ioc.restart();
    ioc.run();
    return out;
  }

  asio::io_context ioc;
  std::vector<std::string> writes;
  boost::system::error_code failWith;
  int inFlight = 0, mostInFlight = 0;
  Recorder recorder() { return Recorder{&ioc, &writes, &failWith, &inFlight, &mostInFlight}; }
  Coalesce<Recorder> layer{recorder()};
};

TEST_F(CoalesceTest, HeldWritesGoOutWithTheFirstWriteNotHeld) {
  layer.Hold(true);
  EXPECT_EQ(write("one,").second, 4u);
  EXPECT_EQ(write("two,").second, 4u);
  EXPECT_TRUE(writes.empty()) << "a held write reached the socket";
  EXPECT_TRUE(layer.HasHeld());
  layer.Hold(false);
  EXPECT_EQ(write("three").second, 5u);
  EXPECT_EQ(writes, std::vector<std::string>{"one,two,three"});
  EXPECT_FALSE(layer.HasHeld());
  // With nothing held, a write passes straight through.
  EXPECT_EQ(write("four").second, 4u);
  EXPECT_EQ(writes.back(), "four");
}

TEST_F(CoalesceTest, AnEmptyWriteSendsWhatIsHeld) {
  layer.Hold(true);
  write("held");
  layer.Hold(false);
  write("");
  EXPECT_EQ(writes, std::vector<std::string>{"held"});
  EXPECT_FALSE(layer.HasHeld());
}

TEST_F(CoalesceTest, NeverHoldsMoreThanTheLimit) {
  const std::string piece(Coalesce<Recorder>::kLimit / 3 + 1, 'x');
  auto joined = [&] {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  };
  layer.Hold(true);
  write(piece);
  write(piece);
  EXPECT_TRUE(writes.empty());
  write(piece);  // would pass the limit: all three go out
  EXPECT_EQ(joined(), piece + piece + piece);
  EXPECT_FALSE(layer.HasHeld());
  // A write over the limit goes out at once.
  writes.clear();
  const std::string big(Coalesce<Recorder>::kLimit + 1, 'y');
  write(big);
  EXPECT_EQ(joined(), big);
  EXPECT_FALSE(layer.HasHeld());
}

TEST_F(CoalesceTest, TheWriterThatSendsGetsTheFailure) {
  layer.Hold(true);
  EXPECT_FALSE(write("held").first);
  layer.Hold(false);
  failWith = asio::error::broken_pipe;
  const auto [ec, n] = write("last");
  EXPECT_EQ(ec, asio::error::broken_pipe);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(layer.HasHeld()) << "bytes that failed once are not sent again later";
}

// A synchronous write is only ever a held one; anything that would reach the stream is refused whole.
TEST_F(CoalesceTest, SynchronousWritesAreHeldOrRefused) {
  boost::system::error_code ec;
  EXPECT_EQ(layer.write_some(asio::buffer(std::string_view("not held")), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(layer.HasHeld());
  layer.Hold(true);
  EXPECT_EQ(layer.write_some(asio::buffer(std::string_view("held,")), ec), 5u);
  EXPECT_FALSE(ec);
  const std::string big(Coalesce<Recorder>::kLimit, 'z');
  EXPECT_EQ(layer.write_some(asio::buffer(big), ec), 0u) << "would pass the limit";
  EXPECT_EQ(ec, asio::error::would_block);
  layer.Hold(false);
  write("sent");
  EXPECT_EQ(writes, std::vector<std::string>{"held,sent"});
}

// Two writers can reach the layer at once (the WebSocket's own pong and a flush of held frames, which
// does not go through the WebSocket). The stream below still gets one write at a time, in order, and
// the second writer completes only when its bytes are sent.
TEST_F(CoalesceTest, AWriteThatMustSendWaitsForTheOneInFlight) {
  std::vector<std::string> done;
  asio::async_write(layer, asio::buffer(std::string_view("pong;")),
                    [&](boost::system::error_code, std::size_t) { done.push_back("pong"); });
  ASSERT_EQ(writes, std::vector<std::string>{"pong;"}) << "nothing held: straight through";
  layer.Hold(true);
  boost::system::error_code ec;
  layer.write_some(asio::buffer(std::string_view("chunk;")), ec);
  ASSERT_FALSE(ec);
  layer.Hold(false);
  asio::async_write(layer, asio::const_buffer(),
                    [&](boost::system::error_code e, std::size_t) { done.push_back(e ? "flush failed" : "flush"); });
  EXPECT_EQ(writes.size(), 1u) << "the flush went down while the pong was in flight";
  ioc.run();
  EXPECT_EQ(writes, (std::vector<std::string>{"pong;", "chunk;"}));
  EXPECT_EQ(done, (std::vector<std::string>{"pong", "flush"}));
  EXPECT_EQ(mostInFlight, 1);
}

// A connection torn down with a write in flight and another queued: the queued one fails, nothing is
// touched after the layer is gone.
TEST_F(CoalesceTest, AQueuedWriteFailsWhenTheLayerGoesFirst) {
  auto own = std::make_unique<Coalesce<Recorder>>(recorder());
  boost::system::error_code first = asio::error::would_block, queued = asio::error::would_block;
  asio::async_write(*own, asio::buffer(std::string_view("in flight")),
                    [&](boost::system::error_code e, std::size_t) { first = e; });
  own->Hold(true);
  boost::system::error_code ec;
  own->write_some(asio::buffer(std::string_view("held")), ec);
  own->Hold(false);
  asio::async_write(*own, asio::const_buffer(), [&](boost::system::error_code e, std::size_t) { queued = e; });
  own.reset();
  ioc.run();
  EXPECT_FALSE(first);
  EXPECT_EQ(queued, asio::error::operation_aborted);
  EXPECT_EQ(writes, std::vector<std::string>{"in flight"});
}

}  // namespace
}  // namespace halvex::net
