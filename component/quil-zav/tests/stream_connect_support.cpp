#include "stream_connect_support.h"

#include <asio/detached.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "quil_base/base/time.h"

namespace connect_stream_test {
using namespace std::chrono_literals;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SharedDevice;
using zav_test::endpoint;

asio::awaitable<std::vector<uint8_t>> read_exactly(qs::StreamGuard g, size_t n) {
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

std::string exchange_both_ways(TestStack& x, const qs::StreamGuard& gx, TestStack& y, const qs::StreamGuard& gy,
                               size_t n, std::string_view answer, SettledClock* step) {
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

std::future<std::optional<quil_base::Result<qs::ProviderSpec>>> continue_async(
    TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action) {
  auto op = [](std::shared_ptr<qcs::StreamBuildAction> a)
      -> asio::awaitable<std::optional<quil_base::Result<qs::ProviderSpec>>> {
    auto c = a->continue_connect();
    co_return co_await std::move(c);
  };
  return s.spawn(op(std::move(action)));
}

quil_base::Result<qs::ProviderSpec> continue_now(TestStack& s, std::shared_ptr<qcs::StreamBuildAction> action) {
  return *continue_async(s, std::move(action)).get();
}

StreamPair::~StreamPair() {
  if (!a) return;
  for (const auto& s : streams)
    (void)s->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "test end"));
  streams.clear();
  guard.reset();
  // What the cancels and the release queued runs while the io threads live.
  drain(*a);
  drain(*b);
}

StreamPair StreamPair::open(TestStack::Options options, qs::StreamConfig config,
                            std::shared_ptr<quil_zav::tunnel::builder::BuilderSnSeam> sn) {
  StreamPair p;
  p.a = TestStack::open("a", options);
  p.b = TestStack::open("b", options);
  p.host = qs::BasicStreamHost::create(std::weak_ptr<quil_zav::tunnel::TunnelHost>(p.a.shared()), config, sn);
  p.guard = p.a->container_for(*p.b);
  return p;
}

std::shared_ptr<TunnelContainer> StreamPair::container() const { return guard->container(); }

qs::StreamContainerPtr StreamPair::connecting_stream(std::vector<uint8_t> question) {
  const uint32_t id = next_id++;
  auto s = qs::StreamContainer::create(std::weak_ptr<qs::StreamHost>(host), container(), 80, quil_zav::IncreaseId(id),
                                       TempSeq(1000 + id));
  s->enter_connecting(std::move(question));
  streams.push_back(s);
  return s;
}

std::shared_ptr<TcpAcceptPeer> TcpAcceptPeer::install(TestStack& b) {
  auto p = std::make_shared<TcpAcceptPeer>(b);
  b.set_streams(p);
  return p;
}

TcpAcceptPeer::TcpAcceptPeer(TestStack& b)
    : b_(b), stranger_(Identity::make("stranger", quil_base::crypto::PrivateKey::generate_secp256k1())) {}

quil_base::Result<void> TcpAcceptPeer::on_session_data(const std::shared_ptr<TunnelContainer>& c,
                                                       const SessionData& pkg, const DynamicTunnel& via) {
  return b_.stream_recorder->on_session_data(c, pkg, via);
}

quil_base::Result<void> TcpAcceptPeer::on_tcp_syn_connection(const std::shared_ptr<TunnelContainer>& c,
                                                             const TcpSynConnection& pkg, const DynamicTunnel& via) {
  return b_.stream_recorder->on_tcp_syn_connection(c, pkg, via);
}

quil_base::Result<void> TcpAcceptPeer::on_tcp_syn_connection(
    const std::shared_ptr<TunnelContainer>&, const TcpSynConnection& pkg,
    std::shared_ptr<quil_zav::interface::AcceptInterface> iface) {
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

quil_base::Result<void> TcpAcceptPeer::on_tcp_ack_connection(
    const std::shared_ptr<TunnelContainer>& c, const TcpAckConnection& pkg,
    std::shared_ptr<quil_zav::interface::AcceptInterface> iface) {
  return b_.stream_recorder->on_tcp_ack_connection(c, pkg, std::move(iface));
}

std::optional<TcpAcceptPeer::AcceptStream> TcpAcceptPeer::accept_stream_builder(const DeviceId& remote, TempSeq sequence) {
  return b_.stream_recorder->accept_stream_builder(remote, sequence);
}

size_t TcpAcceptPeer::syns() const {
  std::lock_guard l(mu_);
  return seen_.size();
}

std::optional<TcpAcceptPeer::Seen> TcpAcceptPeer::last() const {
  std::lock_guard l(mu_);
  if (seen_.empty()) return std::nullopt;
  return seen_.back();
}

asio::awaitable<void> TcpAcceptPeer::answer_task(std::shared_ptr<TcpAcceptPeer> self, TcpSynConnection syn,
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

SocketLink SocketLink::open(TestStack& a, const TestStack& peer) {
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
  link.accepted = std::make_shared<quil_zav::interface::AcceptInterface>(server, ep(server->local_endpoint()),
                                                                         ep(server->remote_endpoint()), peer.id(), key);
  link.peer_end = std::make_shared<quil_zav::interface::PackageInterface>(client, ep(client->local_endpoint()),
                                                                          ep(client->remote_endpoint()), a.id(), key);
  return link;
}

quil_base::Result<TcpAckAckConnection> SocketLink::read_ack_ack() const {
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

}  // namespace connect_stream_test
