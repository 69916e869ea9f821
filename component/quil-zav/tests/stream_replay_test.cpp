// A peer's later TCP stream connections open under the session key it already shares
// with the node: no Exchange in front, so nothing but the node's record of what the
// peer opened tells a new connection from a copy of an old one. Two stacks on loopback,
// the dialling one's tunnel and stream connections crossing a small relay that records
// what the dialler sent; the stream carries "hello" and a 4096-byte pattern and ends,
// the dialler closes. A stranger then replays the captured stream connection, whole,
// on connections of its own: 5 s and 80 s later on the manual clock from this process,
// and once more from a python3 process. The node answers none of them, accepts no
// stream, and its application reads nothing more than the original stream's bytes. The
// captured tunnel connection, replayed the same way, brings up no tunnel.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "stream_support.h"

namespace stream_replay_test {

namespace {
using quil_testing::eventually;
using quil_testing::kEventLimit;
using namespace stream_test;
using namespace tunnel_test;
namespace tunnel = quil_zav::tunnel;
using zav_test::Bytes;
using zav_test::endpoint;
using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A loopback TCP relay: every connection it accepts is joined to `target`; the bytes
// the client side sent are kept per connection, in accept order.
class Relay {
 public:
  explicit Relay(tcp::endpoint target) : target_(target) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Bytes> sent() const {
    std::lock_guard l(mu_);
    return {sent_.begin(), sent_.end()};
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
  };
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = std::make_shared<Conn>(io_);
      auto [ec] = co_await acceptor_.async_accept(conn->client, use_tuple);
      if (ec) co_return;
      Bytes* record = nullptr;
      {
        std::lock_guard l(mu_);
        record = &sent_.emplace_back();
      }
      asio::co_spawn(io_, join(conn, record), asio::detached);
    }
  }
  asio::awaitable<void> join(std::shared_ptr<Conn> conn, Bytes* record) {
    auto [ec] = co_await conn->server.async_connect(target_, use_tuple);
    if (ec) co_return;
    asio::co_spawn(io_, pump(conn, conn->client, conn->server, record), asio::detached);
    asio::co_spawn(io_, pump(conn, conn->server, conn->client, nullptr), asio::detached);
  }
  asio::awaitable<void> pump(std::shared_ptr<Conn> conn, tcp::socket& from, tcp::socket& to, Bytes* record) {
    std::array<uint8_t, 16384> buf{};
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
      if (n > 0) {
        if (record) {
          std::lock_guard l(mu_);
          record->insert(record->end(), buf.begin(), buf.begin() + n);
        }
        auto [wec, m] =
            co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
        if (wec) break;
      }
      if (ec) break;
    }
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    (void)conn;
  }

  tcp::endpoint target_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mu_;
  std::list<Bytes> sent_;  // stable addresses while the pumps write
};

// The node's application: takes every stream of `listener`, confirms it and reads all
// it carries.
struct App {
  std::mutex mu;
  size_t streams = 0;
  size_t done = 0;
  Bytes read;

  asio::awaitable<void> serve(StreamListenerGuard listener) {
    for (;;) {
      auto next = listener->next_pre_accepted();
      auto pre = co_await std::move(next);
      if (!pre) co_return;
      {
        std::lock_guard l(mu);
        ++streams;
      }
      asio::co_spawn(co_await asio::this_coro::executor, take(std::move(pre->stream)), asio::detached);
    }
  }
  asio::awaitable<void> take(StreamGuard g) {
    auto confirming = g.stream()->confirm(bytes("answer"));
    if (auto c = co_await std::move(confirming); c) {
      Bytes buf(8192);
      for (;;) {
        auto op = g.read_some(std::span<uint8_t>(buf));
        auto r = co_await std::move(op);
        if (!r || *r == 0) break;
        std::lock_guard l(mu);
        read.insert(read.end(), buf.begin(), buf.begin() + *r);
      }
    }
    std::lock_guard l(mu);
    ++done;
  }
  std::pair<size_t, size_t> counts() {
    std::lock_guard l(mu);
    return {streams, read.size()};
  }
};

// What a stranger hears on a connection that replays `bytes`: what the node sent back
// before it closed the connection.
iface_test::Heard replay(const tcp::endpoint& to, const Bytes& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(to);
  asio::write(s, asio::buffer(bytes));
  return iface_test::hear(s, std::numeric_limits<size_t>::max());
}

// The same replay from a python3 process: the bytes it received before the node closed
// the connection, as it prints them; nullopt when python3 could not run it.
std::optional<size_t> replay_from_python(uint16_t port, const Bytes& bytes) {
  // A folder of this process's own: suites that run side by side share /tmp.
  const quil_testing::TempDir dir("stream_replay_");
  const std::string path = (dir.path() / "capture.bin").string();
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  const std::string cmd =
      "timeout 60 python3 -c \"import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
      "s.sendall(open(sys.argv[1],'rb').read())\n"
      "n=0\n"
      "while True:\n"
      "    try:\n"
      "        b=s.recv(65536)\n"
      "    except ConnectionResetError:\n"
      "        break\n"
      "    if not b: break\n"
      "    n+=len(b)\n"
      "print(n)\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[64] = {};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  if (!got || rc != 0) return std::nullopt;
  return size_t(std::stoull(line));
}

TEST(TcpReplay, ACapturedStreamConnectionReplayedAfterTheSenderLeftOpensNothing) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("replay-a");
  auto b = StreamStack::open("replay-b");
  const auto b_ep = *b->tcp_endpoint();
  const tcp::endpoint node(asio::ip::make_address("127.0.0.1"), b_ep.port());
  Relay relay(node);

  // A's tunnel to B crosses the relay; its stream connections go where the tunnel goes.
  std::optional<TunnelGuard> from = a->container_for(*b);
  const auto via = endpoint("L4tcp127.0.0.1:" + std::to_string(relay.port()));
  auto created = (*from)->create_tunnel_as<qt::TcpTunnel>(EndpointPair(Endpoint::default_tcp(via), via),
                                                       quil_zav::tunnel::ProxyType::none());
  ASSERT_TRUE(created) << created.error().to_string();
  std::shared_ptr<qt::TcpTunnel> dialled = created->first;
  ASSERT_TRUE(dialled->connect());
  ASSERT_TRUE(eventually([&] { return dialled->state_kind() == qt::TcpTunnelStateKind::Active; }, kEventLimit));
  ASSERT_TRUE(eventually(
      [&] {
        auto c = b->manager->container_of(a->id());
        return c && (*c)->state().is_active();
      },
      kEventLimit));

  auto listener = b.streams->listen(80).value();
  auto app = std::make_shared<App>();
  asio::co_spawn(b->io, app->serve(listener), asio::detached);

  const Bytes hello = bytes("hello");
  const auto pattern = std::make_shared<const Bytes>(random_bytes(4096, 75));
  {
    auto connecting = a.connect_async(b, 80, bytes("question"));
    ASSERT_TRUE((SettledClock{*clock, 10ms, 3000}.wait(connecting)));
    auto g = connecting.get();
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(g->stream()->provider()->remote_endpoint().port(), relay.port()) << "the stream crossed the relay";
    EXPECT_EQ(g->stream()->provider()->to_string().rfind("TcpStream", 0), 0u) << "a TCP stream";
    auto sent_hello = a->spawn(send_all(*g, std::make_shared<const Bytes>(hello)));
    ASSERT_EQ(sent_hello.wait_for(kEventLimit), std::future_status::ready);
    ASSERT_EQ(sent_hello.get(), "ok");
    auto sent_pattern = a->spawn(send_all(*g, pattern));
    ASSERT_EQ(sent_pattern.wait_for(kEventLimit), std::future_status::ready);
    ASSERT_EQ(sent_pattern.get(), "ok");
  }  // the stream ends
  const size_t original = hello.size() + pattern->size();
  ASSERT_TRUE((SettledClock{*clock, 10ms, 3000}.until([&] {
    std::lock_guard l(app->mu);
    return app->done == 1;
  })));
  ASSERT_EQ(app->counts(), std::make_pair(size_t(1), original));
  {
    Bytes expected = hello;
    expected.insert(expected.end(), pattern->begin(), pattern->end());
    std::lock_guard l(app->mu);
    ASSERT_EQ(app->read, expected);
  }

  // The dialler goes: its tunnel and stream connections end.
  const auto a_id = a->id();
  dialled.reset();
  created = quil_base::err(quil_base::ErrorCode::ErrorState, "dropped");
  from.reset();
  a.close();
  const auto captured = relay.sent();
  ASSERT_EQ(captured.size(), 2u) << "the tunnel's connection and the stream's";
  const Bytes& stream_conn = captured[1];
  ASSERT_GT(stream_conn.size(), original) << "the stream's records crossed the relay";
  ASSERT_TRUE(eventually([&] { return b.streams->stream_count() == 0; })) << b.streams->statistic();

  const auto quiet = [&] {
    // Whatever the node did with a replay is done once the replay's connection closed
    // and its io thread ran what that queued.
    b.drain(8);
    return app->counts();
  };
  // No tunnel to the dialler is up (or waits for a reverse connect) at the node.
  const auto tunnels_up = [&] {
    size_t up = 0;
    if (auto c = b->manager->container_of(a_id))
      for (const auto& t : (*c)->tunnels()) up += t->state().is_active() ? 1 : 0;
    return up;
  };
  ASSERT_TRUE(eventually([&] { return tunnels_up() == 0; })) << "the dialler's tunnel outlived its connection";
  for (auto after : {5s, 75s}) {
    ASSERT_TRUE((SettledClock{*clock, 1s}.pass(after)));
    const auto h = replay(node, stream_conn);
    EXPECT_EQ(h.bytes, 0u) << "the replayed stream connection was answered";
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(quiet(), std::make_pair(size_t(1), original)) << "the application took a replayed stream";
    EXPECT_EQ(b.streams->stream_count(), 0u);
    EXPECT_EQ(tunnels_up(), 0u) << "the replayed stream connection moved a tunnel";
    // The tunnel's connection (a SynTunnel behind an Exchange) brings up no tunnel.
    const auto t = replay(node, captured[0]);
    EXPECT_EQ(t.bytes, 0u) << "the replayed tunnel connection was answered";
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(tunnels_up(), 0u) << "the replayed tunnel connection brought a tunnel up";
  }
  const auto from_python = replay_from_python(node.port(), stream_conn);
  ASSERT_TRUE(from_python) << "python3 did not run the replay";
  EXPECT_EQ(*from_python, 0u) << "the node answered the python3 replay";
  const auto [streams, read] = quiet();
  EXPECT_EQ(streams, 1u);
  EXPECT_EQ(read, original);
  std::printf("[tcp replay] captured stream connection %zu bytes; replayed at 5 s, 80 s and from python3: "
              "answered %zu bytes to python3, application accepted %zu replayed streams and read %zu bytes of them\n",
              stream_conn.size(), *from_python, streams - 1, read - original);
  EXPECT_EQ(tunnels_up(), 0u);
}

// The honest side of the same rule: a peer that opens stream after stream over TCP, each
// on a connection of its own under the key it shares, has every one of them taken; so
// has its next stream once its tunnel dropped and it dialled again.
TEST(TcpReplay, APeersSequentialStreamConnectionsAreAllTaken) {
  quil_base::base::ScopedManualClock clock;
  auto a = StreamStack::open("sequential-a");
  auto b = StreamStack::open("sequential-b");
  auto listener = b.streams->listen(80).value();
  auto app = std::make_shared<App>();
  asio::co_spawn(b->io, app->serve(listener), asio::detached);
  size_t opened = 0;
  auto one_stream = [&](const char* what) {
    auto connecting = a.connect_async(b, 80, bytes("question"));
    ASSERT_TRUE((SettledClock{*clock, 10ms, 3000}.wait(connecting))) << what;
    auto g = connecting.get();
    ASSERT_TRUE(g) << what << ": " << g.error().to_string();
    EXPECT_EQ(g->stream()->provider()->to_string().rfind("TcpStream", 0), 0u) << what << ": a TCP stream";
    auto sent = a->spawn(send_all(*g, std::make_shared<const Bytes>(bytes("hello"))));
    ASSERT_EQ(sent.wait_for(kEventLimit), std::future_status::ready) << what;
    ASSERT_EQ(sent.get(), "ok") << what;
    ++opened;
  };
  std::optional<TcpLink> link = connect_tcp(a, b);
  ASSERT_TRUE(link);
  for (int i = 0; i < 20; ++i) one_stream("one of many");
  // The tunnel drops; the peer dials again (a new SynTunnel under the same key).
  link->dialled->mark_dead(link->dialled->state());
  ASSERT_TRUE(eventually([&] { return !link->accepted->state().is_active(); }, kEventLimit));
  link.reset();
  link = connect_tcp(a, b);
  ASSERT_TRUE(link) << "the peer's new tunnel after the drop";
  one_stream("after the drop");
  ASSERT_TRUE((SettledClock{*clock, 10ms, 3000}.until([&] {
    std::lock_guard l(app->mu);
    return app->done == opened;
  })));
  EXPECT_EQ(app->counts(), std::make_pair(opened, opened * 5));
}

}  // namespace

}  // namespace stream_replay_test
