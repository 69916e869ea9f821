// The stream manager's four package entry points fed from outside: SessionData,
// TcpSynConnection on an accepted connection, reverse TcpSynConnection through a tunnel
// and TcpAckConnection, shaped from the input or decoded from it, delivered by the
// containers of two remotes, with listeners on two vports.
//
// Checked against a model of what may exist: a stream is created only by a first
// package (SYN SessionData or TcpSynConnection) for a listened vport, one per (remote,
// sequence); every registered stream belongs to the remote that created it; a package
// routed by local id reaches a stream only when that stream is of the delivering
// remote (and, for a TcpAckConnection, of the connection's remote); local ids are never
// 0 and never shared; a reverse request without endpoints is refused; closing the
// manager leaves nothing registered or reserved.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "quil_zav/stream/container.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "zav_fuzz_support.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace qs = quil_zav::stream;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using zav_fuzz::Signed;

#define CHECK(c)                        \
  do {                                  \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

// The fuzz host with a real tunnel manager, which the stream manager asks for the
// container of a new stream.
class Host : public zav_fuzz::TunnelHost {
 public:
  Host() : zav_fuzz::TunnelHost(false) {}
  std::shared_ptr<qt::TunnelManager> tunnel_manager() const override { return manager; }
  std::shared_ptr<qt::TunnelManager> manager;
};

// Accepting streams get handlers that take everything: the manager is under test.
class Taker : public qs::SessionDataHandler, public qs::TcpSynHandler {
 public:
  quil_base::Result<qs::OnPackageResult> on_package(const proto::SessionData&,
                                                    const std::shared_ptr<quil_zav::interface::AcceptInterface>&) override {
    return qs::OnPackageResult::Handled;
  }
  quil_base::Result<qs::OnPackageResult> on_package(const proto::TcpSynConnection&,
                                                    const std::shared_ptr<quil_zav::interface::AcceptInterface>&) override {
    return qs::OnPackageResult::Handled;
  }
};

struct World {
  World() {
    zav_fuzz::quiet();
    host = std::make_shared<Host>();
    host->manager = qt::TunnelManager::create(std::weak_ptr<qt::TunnelHost>(host));
    streams = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(host), qs::StreamConfig{});
  }
  std::shared_ptr<Host> host;
  std::shared_ptr<qs::BasicStreamHost> streams;
  Signed remote{"fuzz-remote"};
  Signed other{"fuzz-other"};
  std::shared_ptr<Taker> taker = std::make_shared<Taker>();
};

World& world() {
  static World w;
  return w;
}

std::vector<uint8_t> bytes_of(zav_fuzz::Cursor& c, size_t most) {
  std::vector<uint8_t> b;
  const size_t n = c.u8() % (most + 1);
  for (size_t i = 0; i < n; ++i) b.push_back(c.u8());
  return b;
}

constexpr uint16_t kPorts[] = {80, 81};
bool listened(uint16_t p) { return p == 80 || p == 81; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  auto manager = qs::StreamManager::create(std::weak_ptr<qs::StreamHost>(w.streams));
  w.streams->set_stream_manager(manager);
  w.host->streams_ = manager;
  manager->set_accept_builder_factory([&w](const qs::StreamContainerPtr& s, const std::shared_ptr<qt::TunnelContainer>&) {
    qs::AcceptingBuilder b;
    b.on_session_data = w.taker;
    b.on_tcp_syn = w.taker;
    b.confirm = [](std::span<const uint8_t>) { return quil_base::Result<void>{}; };
    (void)s;
    return b;
  });
  std::vector<qs::StreamListenerGuard> listeners;
  for (auto p : kPorts) listeners.push_back(manager->listen(p).value());

  const Signed* remotes[] = {&w.remote, &w.other};
  std::shared_ptr<qt::TunnelContainer> containers[2];
  for (int i = 0; i < 2; ++i) containers[i] = w.host->manager->create_container(remotes[i]->shared()).container();

  // The model: (remote index, sequence) of every stream a first package may create.
  std::set<std::pair<int, uint32_t>> created;

  // Shaped packages first (routable ids and sequences), then what the rest decodes to.
  std::vector<std::pair<int, DynamicPackage>> fed;
  const size_t shaped = c.u8() % 8;
  for (size_t i = 0; i < shaped; ++i) {
    const uint8_t kind = c.u8();
    const int from = c.u8() & 1;
    const uint32_t small = c.u8() % 4;
    if (kind % 3 == 0) {
      proto::SessionData s;
      if (c.u8() & 1) s.syn_info = proto::SessionSynInfo{TempSeq(small), IncreaseId(c.u32()), uint16_t(79 + c.u8() % 4)};
      if (c.u8() & 1) s.to_session_id = IncreaseId(c.u8() % 4);
      s.session_id = IncreaseId(c.u8() % 4);
      s.flags = uint16_t(c.u8() << 8 | c.u8());
      s.payload.data = bytes_of(c, 16);
      fed.emplace_back(from, DynamicPackage::from(std::move(s)));
    } else if (kind % 3 == 1) {
      proto::TcpSynConnection t{TempSeq(small), 0, uint16_t(79 + c.u8() % 4), IncreaseId(c.u32()), w.host->local.id,
                                remotes[c.u8() & 1]->shared(), std::nullopt, {bytes_of(c, 16)}};
      if (c.u8() & 1) t.reverse_endpoint = std::vector{zav_fuzz::ep("L4tcp127.0.0.1:9")};
      fed.emplace_back(from, DynamicPackage::from(std::move(t)));
    } else {
      proto::TcpAckConnection a{TempSeq(small), IncreaseId(c.u8() % 4), 0, remotes[c.u8() & 1]->shared(), {}};
      fed.emplace_back(from, DynamicPackage::from(std::move(a)));
    }
  }
  const uint8_t routes = c.u8();
  for (auto& p : zav_fuzz::decoded(c.rest())) fed.emplace_back(routes & 1, std::move(p));

  for (size_t i = 0; i < fed.size(); ++i) {
    const int from = fed[i].first;
    const auto& container = containers[from];
    const auto& p = fed[i].second;
    const bool with_iface = (routes >> (1 + i % 7)) & 1;
    const auto before = manager->stream_count();
    if (p.is<proto::SessionData>()) {
      const auto& s = p.as_ref<proto::SessionData>();
      const bool syn = s.syn_info && !(s.flags & proto::SessionData::kAck);
      auto found_before = [&](IncreaseId id) {
        auto st = manager->stream_of_id(id);
        return st && st->remote_device() == remotes[from]->id;
      };
      const bool routable = !s.syn_info ? found_before(s.session_id)
                                        : (!syn && s.to_session_id && found_before(*s.to_session_id));
      auto r = manager->on_session_data(container, s, nullptr);
      if (syn && listened(s.syn_info->to_vport)) {
        created.insert({from, s.syn_info->sequence.value});
        CHECK(r.has_value() || r.error().code() != quil_base::ErrorCode::NotFound);
      }
      if (!syn && !routable) CHECK(!r && r.error().code() == quil_base::ErrorCode::NotFound);
    } else if (p.is<proto::TcpSynConnection>()) {
      const auto& t = p.as_ref<proto::TcpSynConnection>();
      quil_base::Result<void> r;
      if (with_iface) {
        auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(
            std::make_shared<asio::ip::tcp::socket>(w.host->io), zav_fuzz::ep("L4tcp127.0.0.1:2"),
            zav_fuzz::ep("L4tcp127.0.0.1:3"), remotes[from]->id, proto::SessionKey{});
        r = manager->on_tcp_syn_connection(container, t, iface);
      } else {
        r = manager->on_tcp_syn_connection(container, t, qt::DynamicTunnel{});
        if (!t.reverse_endpoint) {
          CHECK(!r && r.error().code() == quil_base::ErrorCode::InvalidInput);
          CHECK(manager->stream_count() == before);
          continue;
        }
      }
      if (listened(t.to_vport)) created.insert({from, t.sequence.value});
    } else if (p.is<proto::TcpAckConnection>()) {
      const auto& a = p.as_ref<proto::TcpAckConnection>();
      const int iface_of = with_iface ? from : 1 - from;
      auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(
          std::make_shared<asio::ip::tcp::socket>(w.host->io), zav_fuzz::ep("L4tcp127.0.0.1:2"),
          zav_fuzz::ep("L4tcp127.0.0.1:3"), remotes[iface_of]->id, proto::SessionKey{});
      auto st = manager->stream_of_id(a.to_session_id);
      const bool ours = st && iface_of == from && st->remote_device() == remotes[from]->id;
      auto r = manager->on_tcp_ack_connection(container, a, iface);
      if (!ours) CHECK(!r && r.error().code() == quil_base::ErrorCode::NotFound);
      CHECK(manager->stream_count() == before);
    }
    w.host->poll();
  }

  // What is registered is what the model allows, each stream under its own remote.
  CHECK(manager->stream_count() <= created.size());
  std::set<uint32_t> ids;
  for (const auto& [from, seq] : created) {
    auto s = manager->stream_of_remote_sequence({remotes[from]->id, TempSeq(seq)});
    if (!s) continue;  // dropped: a full backlog or no listener is not modelled
    CHECK(s->remote_device() == remotes[from]->id);
    CHECK(s->sequence() == TempSeq(seq));
    CHECK(s->local_id().value != 0);
    CHECK(ids.insert(s->local_id().value).second);
  }

  manager->close();
  w.host->poll();
  CHECK(manager->stream_count() == 0);
  CHECK(manager->reserved_count() == std::make_pair(size_t(0), size_t(0)));
  listeners.clear();
  w.host->streams_ = nullptr;
  w.streams->clear_stream_manager();
  w.host->manager->release_all();
  w.host->poll();
  return 0;
}
