// The accept side of stream establishment fed from outside: the first packages of an
// accepting stream (SessionData, TcpSynConnection on an accepted connection, reverse
// TcpSynConnection), decoded from the input or shaped from it, go into the stream's
// AcceptStreamBuilder, with a confirm somewhere among them when the input asks.
//
// Checked: a SYN-ACK is refused, every other SessionData accepted; the package action
// exists exactly when a SYN came, and carries the first SYN's session id; a connection's
// TcpSynConnection is taken only from the stream's remote (connection and package) for
// the stream's sequence; a reverse request never starts a dial here (its endpoints are
// on loopback, which this stack does not own) and never marks the builder; a second
// confirm is "stream has confirmed"; once the stream ends the builder is Closed and
// every one of its tasks has ended.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/accept_stream.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "zav_fuzz_support.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace qs = quil_zav::stream;
namespace qb = quil_zav::tunnel::builder;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using zav_fuzz::Signed;

#define CHECK(c)                        \
  do {                                  \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

struct World {
  World() {
    zav_fuzz::quiet();
    // No listener: nothing of this stack is on loopback, so no endpoint the input names
    // (all moved to loopback below) may be dialled.
    host = std::make_shared<zav_fuzz::TunnelHost>(false);
    // The SYN|ACK loop notices the stream's end at its next pass: keep passes short.
    host->config.first_box_resend_interval = std::chrono::milliseconds(1);
    streams = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(host), qs::StreamConfig{});
  }
  std::shared_ptr<zav_fuzz::TunnelHost> host;
  std::shared_ptr<qs::BasicStreamHost> streams;
  Signed remote{"fuzz-remote", true, {zav_fuzz::ep("L4tcp127.0.0.1:9"), zav_fuzz::ep("L4udp127.0.0.1:9")}};
  Signed stranger{"fuzz-stranger"};
  Signed unsigned_remote{"fuzz-remote", false, {}, std::nullopt};
  uint32_t next = 1;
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

// Any dialable address the input names becomes loopback.
void to_loopback(std::vector<quil_base::base::Endpoint>& eps) {
  for (auto& e : eps) {
    if (qt::address_kind(e.addr()) != qt::AddressKind::Normal) continue;
    auto lo = zav_fuzz::ep(e.addr().is_ipv4() ? "L4tcp127.0.0.1:1" : "L6tcp[::1]:1");
    lo.set_port(e.addr().port());
    e = lo;
  }
}

const proto::SharedDevice& device_of(World& w, uint8_t who) {
  static const proto::SharedDevice r = w.remote.shared(), s = w.stranger.shared(), u = w.unsigned_remote.shared();
  return who % 3 == 0 ? r : who % 3 == 1 ? s : u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  const uint32_t id = w.next++;
  const quil_zav::TempSeq seq(id);
  auto container = qt::TunnelContainer::create(w.host, w.remote.shared(), w.host->config);
  auto stream = qs::StreamContainer::create(w.streams, container, 80, quil_zav::IncreaseId(id), seq);
  stream->accept(quil_zav::IncreaseId(c.u32()));
  auto ab = stream->accept_builder();
  CHECK(ab);
  auto builder = std::dynamic_pointer_cast<qb::AcceptStreamBuilder>(ab->builder);
  CHECK(builder);

  // Shaped packages first, then whatever the rest decodes to.
  std::vector<DynamicPackage> fed;
  const size_t shaped = c.u8() % 6;
  for (size_t i = 0; i < shaped; ++i) {
    const uint8_t kind = c.u8();
    if (kind % 2 == 0) {
      proto::SessionData s;
      if (c.u8() & 1) s.syn_info = proto::SessionSynInfo{seq, quil_zav::IncreaseId(c.u32()), 80};
      s.session_id = quil_zav::IncreaseId(c.u32());
      s.flags = uint16_t(c.u8() << 8 | c.u8());
      s.payload.data = bytes_of(c, 32);
      fed.push_back(DynamicPackage::from(std::move(s)));
    } else {
      proto::TcpSynConnection t{(c.u8() & 1) ? seq : quil_zav::TempSeq(c.u32()), 0, 80, quil_zav::IncreaseId(c.u32()),
                                w.host->local.id, device_of(w, c.u8()), std::nullopt, {bytes_of(c, 16)}};
      if (c.u8() & 1) t.reverse_endpoint = std::vector{zav_fuzz::ep("L4tcp127.0.0.1:9")};
      fed.push_back(DynamicPackage::from(std::move(t)));
    }
  }
  const uint8_t confirm_at = c.u8();
  const uint8_t ifaces = c.u8();
  for (auto& p : zav_fuzz::decoded(c.rest())) fed.push_back(std::move(p));

  std::optional<quil_zav::IncreaseId> first_syn;
  bool confirmed = false;
  for (size_t i = 0; i < fed.size(); ++i) {
    if (i == confirm_at % 8) {
      auto r = builder->confirm(std::vector<uint8_t>{'o', 'k'});
      CHECK(r.has_value() != confirmed);
      if (!r) CHECK(r.error().msg() == "stream has confirmed");
      confirmed = true;
    }
    const auto& p = fed[i];
    if (p.is<proto::SessionData>()) {
      const auto& s = p.as_ref<proto::SessionData>();
      const bool syn_ack = s.syn_info && (s.flags & proto::SessionData::kAck);
      const bool syn = s.syn_info && !syn_ack;
      auto r = builder->on_session_data(s);
      CHECK(r.has_value() != syn_ack);
      if (syn && !first_syn) first_syn = s.session_id;
    } else if (p.is<proto::TcpSynConnection>()) {
      auto t = p.as_ref<proto::TcpSynConnection>();
      const bool with_iface = (ifaces >> (i % 8)) & 1;
      if (with_iface) {
        const auto& remote = ((ifaces >> 4) & 1) ? w.stranger.id : w.remote.id;
        auto iface = std::make_shared<quil_zav::interface::AcceptInterface>(
            std::make_shared<asio::ip::tcp::socket>(w.host->io), zav_fuzz::ep("L4tcp127.0.0.1:2"),
            zav_fuzz::ep("L4tcp127.0.0.1:3"), remote, proto::SessionKey{});
        auto r = builder->on_tcp_syn_connection(t, iface);
        const bool ours = remote == w.remote.id && t.from_device_desc.id() == w.remote.id && t.sequence == seq;
        CHECK(r.has_value() == ours);
      } else {
        if (t.reverse_endpoint) to_loopback(*t.reverse_endpoint);
        auto r = builder->on_reverse_tcp_syn_connection(t);
        CHECK(!r.has_value());
        CHECK(!builder->reverse_connecting());
      }
    }
  }
  auto action = builder->package_action();
  CHECK((action != nullptr) == first_syn.has_value());
  if (action) CHECK(action->remote_session_id() == *first_syn);
  CHECK(builder->confirmed() == confirmed);
  // No task has run yet: only the stream's end moves the builder.
  CHECK(builder->state() == qb::TunnelBuilderState::Connecting);
  w.host->poll();

  // The end: the stream fails, the container goes; every task of the builder ends.
  (void)stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "fuzz end"));
  container->release();
  for (int i = 0; i < 200 && (i < 4 || builder->running_tasks() != 0); ++i) {
    w.host->poll();
    if (i >= 4) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  CHECK(builder->state() == qb::TunnelBuilderState::Closed);
  CHECK(builder->running_tasks() == 0);
  // Nothing of the stream outlives it.
  std::weak_ptr<qs::StreamContainer> ws = stream;
  std::weak_ptr<qb::AcceptStreamBuilder> wb = builder;
  std::weak_ptr<qt::TunnelContainer> wc = container;
  ab.reset();
  stream.reset();
  builder.reset();
  action.reset();
  container.reset();
  for (int i = 0; i < 200 && !(ws.expired() && wb.expired() && wc.expired()); ++i) {
    w.host->poll();
    if (i >= 2) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  CHECK(wb.expired());
  CHECK(ws.expired());
  CHECK(wc.expired());
  return 0;
}
