#pragma once
// Fixtures of the connect-side stream tests: two test stacks with a stream host over A
// and connecting streams from A to B; A's UDP tunnel to B brought up the way a builder
// does; a small accepting peer on B that answers TcpSynConnection boxes over B's real
// TCP listener (as the accept side would, or wrongly when told); and a loopback socket
// pair that stands for a connection B opened back to A. The byte helpers are those of
// stream_support.h, the UDP bring-up that of udp_link_support.h.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/guard.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/udp.h"
#include "quil_zav/types/timer.h"
#include "clock_support.h"
#include "stream_support.h"
#include "tunnel_support.h"
#include "udp_link_support.h"

namespace connect_stream_test {

using namespace tunnel_test;
namespace qs = quil_zav::stream;
namespace qcs = quil_zav::tunnel::builder::connect_stream;

// The byte helpers of the stream suites and the one UDP bring-up.
using stream_test::bytes;
using stream_test::random_bytes;
using stream_test::receive_hash;
using stream_test::send_all;
using stream_test::sha256sum;
using tunnel_test::bring_up_udp;
using clock_test::advance_when_waited;
using clock_test::kEventLimit;

using clock_test::drain;

// The clock of the suites that need real traffic and ticks at once: it moves only while
// the process is quiet.
using clock_test::SettledClock;

// Reads exactly `n` bytes (the coroutine owns its buffer, so an abandoned wait is safe).
inline asio::awaitable<std::vector<uint8_t>> read_exactly(qs::StreamGuard g, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n) {
    auto op = g.read_some(std::span<uint8_t>(buf.data(), n - out.size()));
    auto r = co_await std::move(op);
    if (!r || *r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
  co_return out;
}

// On an established pair: the connecting side first reads the answer `answer` the
// other confirmed with, then `n` random bytes go each way at once. Empty when the SHA-256
// of what arrived equals sha256sum's of what was sent both ways; else what differed.
// With `step`, its manual clock moves on while the bytes travel, each move once what the
// last one set off has been handled (streams that tick on the project clock need it).
inline std::string exchange_both_ways(TestStack& x, const qs::StreamGuard& gx, TestStack& y, const qs::StreamGuard& gy,
                                      size_t n, std::string_view answer, SettledClock* step = nullptr) {
  auto ready = [step](auto& f, std::chrono::seconds limit) {
    if (step && step->wait(f)) return true;
    return f.wait_for(limit) == std::future_status::ready;
  };
  auto first = x.spawn(read_exactly(gx, answer.size()));
  if (!ready(first, std::chrono::seconds(10))) return "no answer to read";
  if (auto got = first.get(); got != bytes(answer)) return "answer " + std::string(got.begin(), got.end());
  auto xy = std::make_shared<const std::vector<uint8_t>>(random_bytes(n, 1));
  auto yx = std::make_shared<const std::vector<uint8_t>>(random_bytes(n, 2));
  auto sent_xy = x.spawn(send_all(gx, xy));
  auto sent_yx = y.spawn(send_all(gy, yx));
  auto recv_xy = y.spawn(receive_hash(gy, n));
  auto recv_yx = x.spawn(receive_hash(gx, n));
  for (auto* f : {&sent_xy, &sent_yx, &recv_xy, &recv_yx})
    if (!ready(*f, std::chrono::seconds(120))) return "transfer stalled";
  std::string out;
  if (auto s = sent_xy.get(); s != "ok") out += "x " + s + "; ";
  if (auto s = sent_yx.get(); s != "ok") out += "y " + s + "; ";
  if (auto h = recv_xy.get(); h != sha256sum(*xy)) out += "x->y " + h + "; ";
  if (auto h = recv_yx.get(); h != sha256sum(*yx)) out += "y->x " + h + "; ";
  return out;
}

// `continue_connect` of an action on `s`'s executor (a `ProviderSpec` is not default-constructible,
// so the future carries it in an optional).
inline std::future<std::optional<quil_base::Result<qs::ProviderSpec>>> continue_async(
    TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action) {
  auto op = [](std::shared_ptr<qcs::StreamBuildAction> a)
      -> asio::awaitable<std::optional<quil_base::Result<qs::ProviderSpec>>> {
    auto c = a->continue_connect();
    co_return co_await std::move(c);
  };
  return s.spawn(op(std::move(action)));
}
inline quil_base::Result<qs::ProviderSpec> continue_now(TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action) {
  return *continue_async(s, std::move(action)).get();
}

// Stacks A and B, a stream host over A, and A's container for B held for the test.
// Dropping the pair ends every stream it made that is still connecting and lets the
// container go, so the tasks that wait on them end before the stacks close.
struct StreamPair {
  StackHandle a;
  StackHandle b;
  std::shared_ptr<qs::BasicStreamHost> host;
  std::optional<TunnelGuard> guard;
  uint32_t next_id = 1;
  std::vector<qs::StreamContainerPtr> streams;

  StreamPair() = default;
  StreamPair(StreamPair&&) = default;
  StreamPair& operator=(StreamPair&&) = default;
  ~StreamPair() {
    if (!a) return;
    for (const auto& s : streams) (void)s->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "test end"));
    streams.clear();
    guard.reset();
    // What the cancels and the release queued runs while the io threads live.
    drain(*a);
    drain(*b);
  }

  static StreamPair open(TestStack::Options options = {}, qs::StreamConfig config = {},
                         std::shared_ptr<quil_zav::tunnel::builder::BuilderSnSeam> sn = nullptr) {
    StreamPair p;
    p.a = TestStack::open("a", options);
    p.b = TestStack::open("b", options);
    p.host = qs::BasicStreamHost::create(std::weak_ptr<quil_zav::tunnel::TunnelHost>(p.a.shared()), config, sn);
    p.guard = p.a->container_for(*p.b);
    return p;
  }
  std::shared_ptr<TunnelContainer> container() const { return guard->container(); }
  // A stream of A to B's vport 80, Connecting with `question` (no connector chosen).
  qs::StreamContainerPtr connecting_stream(std::vector<uint8_t> question) {
    const uint32_t id = next_id++;
    auto s = qs::StreamContainer::create(std::weak_ptr<qs::StreamHost>(host), container(), 80,
                                         quil_zav::IncreaseId(id), TempSeq(1000 + id));
    s->enter_connecting(std::move(question));
    streams.push_back(s);
    return s;
  }
};

// B's stream seam: answers a TcpSynConnection that arrives as a connection's first box
// with the answer box `mode` names; records what it saw. Other packages are recorded
// by B's stream recorder as before.
class TcpAcceptPeer : public qt::StreamSeam, public std::enable_shared_from_this<TcpAcceptPeer> {
 public:
  enum class Mode { Ack, TwoPackages, WrongKind, OtherDevice, OtherSequence, UnsignedDevice, Refuse, Silent };
  struct Seen {
    TcpSynConnection syn;
    Mode mode;
  };

  static std::shared_ptr<TcpAcceptPeer> install(TestStack& b) {
    auto p = std::make_shared<TcpAcceptPeer>(b);
    b.set_streams(p);
    return p;
  }
  explicit TcpAcceptPeer(TestStack& b)
      : b_(b), stranger_(Identity::make("stranger", quil_base::crypto::PrivateKey::generate_secp256k1())) {}

  quil_base::Result<void> on_session_data(const std::shared_ptr<TunnelContainer>& c, const SessionData& pkg,
                         const DynamicTunnel& via) override {
    return b_.stream_recorder->on_session_data(c, pkg, via);
  }
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c, const TcpSynConnection& pkg,
                               const DynamicTunnel& via) override {
    return b_.stream_recorder->on_tcp_syn_connection(c, pkg, via);
  }
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
                               std::shared_ptr<quil_zav::interface::AcceptInterface> iface) override {
    const Mode m = mode.load();
    {
      std::lock_guard l(mu_);
      seen_.push_back(Seen{pkg, m});
    }
    if (m == Mode::Silent) {
      std::lock_guard l(mu_);
      held_.push_back(iface);
      return {};
    }
    asio::co_spawn(b_.io, answer_task(shared_from_this(), pkg, std::move(iface), m), asio::detached);
    return {};
  }
  quil_base::Result<void> on_tcp_ack_connection(const std::shared_ptr<TunnelContainer>& c, const TcpAckConnection& pkg,
                               std::shared_ptr<quil_zav::interface::AcceptInterface> iface) override {
    return b_.stream_recorder->on_tcp_ack_connection(c, pkg, std::move(iface));
  }
  std::optional<AcceptStream> accept_stream_builder(const DeviceId& remote, TempSeq sequence) override {
    return b_.stream_recorder->accept_stream_builder(remote, sequence);
  }

  size_t syns() const {
    std::lock_guard l(mu_);
    return seen_.size();
  }
  std::optional<Seen> last() const {
    std::lock_guard l(mu_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }

  std::atomic<Mode> mode{Mode::Ack};
  std::vector<uint8_t> answer{'y', 'e', 's'};

 private:
  static asio::awaitable<void> answer_task(std::shared_ptr<TcpAcceptPeer> self, TcpSynConnection syn,
                                           std::shared_ptr<quil_zav::interface::AcceptInterface> iface, Mode m) {
    TcpAckConnection ack{syn.sequence, syn.from_session_id, 0, self->b_.shared_device(), {}};
    ack.payload.data = self->answer;
    std::vector<DynamicPackage> box;
    switch (m) {
      case Mode::TwoPackages:
        // (A package with a tailed payload can only be the last of a box.)
        box.push_back(DynamicPackage::from(TcpAckAckConnection{syn.sequence, 0}));
        box.push_back(DynamicPackage::from(ack));
        break;
      case Mode::WrongKind:
        box.push_back(DynamicPackage::from(TcpAckAckConnection{syn.sequence, 0}));
        break;
      case Mode::OtherDevice:
        ack.to_device_desc = self->stranger_.shared;
        box.push_back(DynamicPackage::from(ack));
        break;
      case Mode::OtherSequence:
        ack.sequence = TempSeq(syn.sequence.value + 1);
        box.push_back(DynamicPackage::from(ack));
        break;
      case Mode::UnsignedDevice: {
        auto d = self->b_.device();
        d.signs = {};
        ack.to_device_desc = SharedDevice::make(d).value();
        box.push_back(DynamicPackage::from(ack));
        break;
      }
      case Mode::Refuse:
        ack.result = 1;
        box.push_back(DynamicPackage::from(ack));
        break;
      default:
        box.push_back(DynamicPackage::from(ack));
    }
    auto pi = quil_zav::interface::PackageInterface::from(*iface);
    (void)co_await pi->send_package(std::move(box));
    std::lock_guard l(self->mu_);
    self->held_.push_back(iface);
  }

  TestStack& b_;
  Identity stranger_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<quil_zav::interface::AcceptInterface>> held_;
};

// A connected loopback socket pair on A's executor: `accepted` is A's end as an
// AcceptInterface whose remote device is `peer`; `peer_end` reads what A sends.
struct SocketLink {
  std::shared_ptr<quil_zav::interface::AcceptInterface> accepted;
  std::shared_ptr<quil_zav::interface::PackageInterface> peer_end;
  TestStack* owner = nullptr;

  static SocketLink open(TestStack& a, const TestStack& peer) {
    namespace ip = asio::ip;
    ip::tcp::acceptor acc(a.io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto server = std::make_shared<ip::tcp::socket>(a.io);
    auto client = std::make_shared<ip::tcp::socket>(a.io);
    client->connect(acc.local_endpoint());
    acc.accept(*server);
    auto ep = [](const ip::tcp::endpoint& e) { return endpoint("L4tcp127.0.0.1:" + std::to_string(e.port())); };
    const auto key = a.keystore().create_key(peer.device(), true).value().key;
    SocketLink link;
    link.owner = &a;
    link.accepted = std::make_shared<quil_zav::interface::AcceptInterface>(
        server, ep(server->local_endpoint()), ep(server->remote_endpoint()), peer.id(), key);
    link.peer_end = std::make_shared<quil_zav::interface::PackageInterface>(
        client, ep(client->local_endpoint()), ep(client->remote_endpoint()), a.id(), key);
    return link;
  }
  // The TcpAckAckConnection A wrote on the connection (real time, at most 3 s).
  quil_base::Result<TcpAckAckConnection> read_ack_ack() const {
    auto pe = peer_end;
    auto op = [](std::shared_ptr<quil_zav::interface::PackageInterface> pe)
        -> asio::awaitable<quil_base::Result<TcpAckAckConnection>> {
      std::vector<uint8_t> buf(4096);
      auto frame = co_await pe->receive_package(buf);
      if (!frame) co_return std::unexpected(frame.error());
      auto* box = std::get_if<PackageBox>(&*frame);
      if (!box || box->packages().size() != 1 || !box->packages().front().is<TcpAckAckConnection>())
        co_return quil_base::err(quil_base::ErrorCode::InvalidData, "not one TcpAckAckConnection");
      co_return box->packages().front().as_ref<TcpAckAckConnection>();
    };
    auto f = owner->spawn(op(pe));
    if (f.wait_for(3s) != std::future_status::ready)
      return quil_base::err(quil_base::ErrorCode::Timeout, "no TcpAckAckConnection");
    return f.get();
  }
};

}  // namespace connect_stream_test
