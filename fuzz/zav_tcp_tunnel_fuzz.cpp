// First boxes of accepted TCP connections into a tunnel container
// (`TunnelContainer::on_tcp_interface`, then `TcpTunnel::on_interface`): any package
// list, behind a SynTunnel, TcpSynConnection or TcpAckConnection of the remote (signed or
// not) or of another device, with the box, the connection and the package naming the
// same sender or not. The connection is a real loopback socket pair, or a socket that
// was never opened (every write fails).
//
// Checked: a box refused as a whole changes neither the tunnel's state nor its
// `last_active`; the stream layer only ever sees a package of the container's remote;
// an AckTunnel written back echoes the SynTunnel's sequence and names the local device.
// What the remote writes after that goes through the tunnel's receive loop (the frame
// reader on the socket, then the package dispatch).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "quil_base/base/time.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "zav_fuzz_support.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using proto::PackageBox;
using proto::SessionKey;
using zav_fuzz::ep;
using zav_fuzz::Signed;

// The stream layer: counts what reaches it and checks it is about the remote.
class Streams : public qt::StreamSeam {
 public:
  quil_base::Result<void> on_session_data(const std::shared_ptr<qt::TunnelContainer>&, const proto::SessionData&,
                                          const qt::DynamicTunnel&) override {
    return {};
  }
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<qt::TunnelContainer>& c,
                                                const proto::TcpSynConnection& p, const qt::DynamicTunnel&) override {
    return seen(c, p.from_device_desc.id());
  }
  quil_base::Result<void> on_tcp_syn_connection(const std::shared_ptr<qt::TunnelContainer>& c,
                                                const proto::TcpSynConnection& p,
                                                std::shared_ptr<quil_zav::interface::AcceptInterface>) override {
    return seen(c, p.from_device_desc.id());
  }
  quil_base::Result<void> on_tcp_ack_connection(const std::shared_ptr<qt::TunnelContainer>& c,
                                                const proto::TcpAckConnection& p,
                                                std::shared_ptr<quil_zav::interface::AcceptInterface>) override {
    return seen(c, p.to_device_desc.id());
  }
  std::optional<AcceptStream> accept_stream_builder(const quil_base::objects::DeviceId&, quil_zav::TempSeq) override {
    return std::nullopt;
  }
  size_t count = 0;

 private:
  quil_base::Result<void> seen(const std::shared_ptr<qt::TunnelContainer>& c, const quil_base::objects::DeviceId& id) {
    if (id != c->remote()) zav_fuzz::fail(__LINE__);
    ++count;
    return {};
  }
};

struct World {
  std::shared_ptr<zav_fuzz::TunnelHost> host = [] {
    auto h = std::make_shared<zav_fuzz::TunnelHost>(true, true);
    h->streams_ = std::make_shared<Streams>();
    return h;
  }();
  Signed remote{"fuzz-tcp-remote"};
  Signed unsigned_remote{"fuzz-tcp-remote", false, {}, &remote};
  Signed other{"fuzz-tcp-other"};
  SessionKey k1{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  SessionKey k2{quil_base::crypto::AesKey::random(), quil_base::crypto::AesKey::random()};
  asio::ip::tcp::acceptor acceptor{host->io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // The far end of the latest live connection: what the tunnel wrote back is read here.
  std::optional<asio::ip::tcp::socket> far;
  std::shared_ptr<qt::TunnelContainer> container;
  size_t uses = 0;

  World() {
    // A reverse connect never leaves the process.
    qt::TcpTunnel::set_reverse_call([](std::shared_ptr<qt::TunnelContainer>,
                                       qt::ReverseConnectCall) -> asio::awaitable<quil_base::Result<void>> {
      co_return quil_base::err(quil_base::ErrorCode::NotSupport, "no sn call in fuzzing");
    });
  }

  const std::shared_ptr<qt::TunnelContainer>& fresh_container() {
    if (!container || ++uses % 128 == 0) {
      if (container) container->release();
      container = qt::TunnelContainer::create(host, remote.shared(), host->config);
    }
    return container;
  }

  // A connected loopback pair: the near end for the tunnel, the far end kept here. When
  // the pair cannot be made, an unconnected socket and no far end.
  std::shared_ptr<asio::ip::tcp::socket> live_socket() {
    far.reset();
    auto pair = zav_fuzz::loopback_pair(acceptor, host->io);
    if (!pair) return std::make_shared<asio::ip::tcp::socket>(host->io);
    far.emplace(std::move(pair->first));
    std::error_code ec;
    far->non_blocking(true, ec);
    return std::make_shared<asio::ip::tcp::socket>(std::move(pair->second));
  }

  // The first frame written to the far end, when one came.
  std::optional<std::vector<uint8_t>> read_frame() {
    if (!far) return std::nullopt;
    std::vector<uint8_t> buf(4096);
    std::error_code ec;
    const size_t n = far->read_some(asio::buffer(buf), ec);
    if (ec || n < 2) return std::nullopt;
    buf.resize(n);
    return buf;
  }
};

World& world() {
  static World* w = [] {
    zav_fuzz::quiet();
    return new World();
  }();
  return *w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  const uint8_t mode = in.u8(), who_pick = in.u8(), flags = in.u8();
  const quil_zav::TempSeq seq(in.u32());
  const uint64_t ts = in.u8();
  const Signed& who = who_pick % 3 == 1 ? w.unsigned_remote : who_pick % 3 == 2 ? w.other : w.remote;
  const auto dev = who.shared();
  std::vector<DynamicPackage> pkgs;
  switch (mode % 4) {
    case 0:
      pkgs.push_back(DynamicPackage::from(proto::SynTunnel{0, 0, seq, w.host->local.id, dev, ts}));
      break;
    case 1:
      pkgs.push_back(DynamicPackage::from(proto::TcpSynConnection{
          seq, 0, uint16_t(ts), quil_zav::IncreaseId(uint32_t(ts)), w.host->local.id, dev}));
      break;
    case 2:
      pkgs.push_back(DynamicPackage::from(proto::TcpAckConnection{seq, quil_zav::IncreaseId(uint32_t(ts)), 0, dev}));
      break;
    default:
      break;
  }
  if ((mode & 0x04) || pkgs.empty())
    for (auto& p : zav_fuzz::decoded(in.rest())) pkgs.push_back(std::move(p));

  const auto& box_from = (flags & 0x01) ? w.other.id : w.remote.id;
  const auto& conn_from = (flags & 0x02) ? w.other.id : w.remote.id;
  const SessionKey& key = (flags & 0x04) ? w.k2 : w.k1;
  PackageBox box(box_from, key);
  for (auto& p : pkgs) box.push_dynamic(std::move(p));

  auto& container = w.fresh_container();
  const bool live = flags & 0x08;
  w.far.reset();
  auto socket = live ? w.live_socket() : std::make_shared<asio::ip::tcp::socket>(w.host->io);
  const auto local = w.host->listener->tcp().front()->local();
  auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(socket, local, ep("L4tcp127.0.0.1:40000"),
                                                                       conn_from, key);

  const auto pair = qt::EndpointPair::make(local, zav_fuzz::Endpoint::default_tcp(local)).value();
  auto before_tunnel = container->tunnel_of_as<qt::TcpTunnel>(pair);
  const auto before = before_tunnel ? std::optional(before_tunnel->state_kind()) : std::nullopt;
  const auto last = before_tunnel ? before_tunnel->last_active() : 0;

  auto r = container->on_tcp_interface(iface, box);
  const bool refused_whole =
      !r && r.error().code() == quil_base::ErrorCode::InvalidInput &&
      (r.error().msg() == "first box should hold one package" || r.error().msg() == "first box of unexpected kind" ||
       r.error().msg() == "first package from another device" ||
       r.error().msg() == "first package device without verified body" ||
       r.error().msg() == "connection from another remote");
  if (refused_whole && before_tunnel) {
    if (before_tunnel->state_kind() != *before || before_tunnel->last_active() != last) zav_fuzz::fail(__LINE__);
  }
  w.host->poll();

  // What the tunnel wrote back on a live connection: an AckTunnel for this SynTunnel.
  if (live && r && mode % 4 == 0 && box.packages().size() == 1) {
    if (auto frame = w.read_frame()) {
      const size_t len = size_t((*frame)[0]) << 8 | (*frame)[1];
      if (len != 0 && len <= 0x8000 && frame->size() >= 2 + len) {
        std::vector<uint8_t> body(frame->begin() + 2, frame->begin() + 2 + len);
        auto ack = quil_zav::interface::decode_tcp_box(
            body, quil_zav::interface::TcpBoxDecodeContext{w.host->local.id, key, true, body});
        if (!ack || ack->packages().empty() || !ack->packages().front().is<proto::AckTunnel>()) zav_fuzz::fail(__LINE__);
        const auto& a = ack->packages().front().as_ref<proto::AckTunnel>();
        if (a.sequence != seq || a.to_device_desc.id() != w.host->local.id) zav_fuzz::fail(__LINE__);
      }
    }
  }
  // Then the rest of the input as what the remote writes on the connection: frames the
  // tunnel's receive loop reads off the socket, as they stand, or (flag 0x10) as one box
  // whose plain packages are the rest, encrypted under the connection's key.
  if (live && r && w.far && !(mode & 0x04) && !in.rest().empty()) {
    const auto rest = in.rest();
    std::vector<uint8_t> bytes;
    if (flags & 0x10) {
      std::vector<uint8_t> body(rest.size() + 16);
      std::copy(rest.begin(), rest.end(), body.begin());
      auto n = key.enc_key.inplace_encrypt(body, rest.size());
      if (n && *n <= 0x8000) {
        bytes = {uint8_t(*n >> 8), uint8_t(*n)};
        bytes.insert(bytes.end(), body.begin(), body.begin() + *n);
      }
    } else {
      bytes.assign(rest.begin(), rest.end());
    }
    std::error_code ec;
    w.far->non_blocking(false, ec);
    zav_fuzz::write_all(*w.far, bytes, ec);
    for (int i = 0; i < 4; ++i) w.host->poll();
  }
  w.far.reset();
  w.host->poll();
  return 0;
}
