// The connect side of stream establishment fed from outside, two ways (the first input
// byte picks):
//  - answer boxes to a TcpSynConnection into the check `ConnectTcpStream::continue_connect`
//    applies (`check_tcp_answer`): packages decoded from the input, with or without a
//    leading Exchange, some made to look like a good answer (the remote's signed device,
//    the stream's sequence) with fuzzed fields;
//  - SessionData packages (decoded, or SYN|ACK-shaped with fuzzed fields) into a
//    `ConnectPackageStream` of a connecting stream, directly and through a
//    `ConnectStreamBuilder` whose table holds it, then `continue_connect`.
//
// Checked: an answer is accepted only when it is one TcpAckConnection after at most one
// Exchange, of the stream's sequence, from the remote with a verified body and result 0,
// and then yields that body's update time and that payload; the package action leaves
// Connecting1 only for a SYN|ACK (syn_info and the Ack flag), keeps the first one, and
// its `ProviderSpec` carries that answer's session id and payload; nothing else changes its state.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_zav/stream/container.h"
#include "quil_zav/stream/container/connector.h"
#include "quil_zav/stream/host.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/builder/connect_stream/tcp.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/verify_device.h"
#include "zav_fuzz_support.h"

namespace {
namespace qt = quil_zav::tunnel;
namespace qs = quil_zav::stream;
namespace cs = quil_zav::tunnel::builder::connect_stream;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using proto::PackageBox;
using zav_fuzz::Signed;

#define CHECK(c)                      \
  do {                                \
    if (!(c)) zav_fuzz::fail(__LINE__); \
  } while (0)

struct World {
  World() {
    zav_fuzz::quiet();
    host = std::make_shared<zav_fuzz::TunnelHost>(false);
    streams = qs::BasicStreamHost::create(std::weak_ptr<qt::TunnelHost>(host), qs::StreamConfig{});
    container = qt::TunnelContainer::create(host, remote.shared(), host->config);
  }
  std::shared_ptr<zav_fuzz::TunnelHost> host;
  std::shared_ptr<qs::BasicStreamHost> streams;
  Signed remote{"fuzz-remote"};
  Signed stranger{"fuzz-stranger"};
  Signed unsigned_remote{"fuzz-remote", false, {}, std::nullopt};
  std::shared_ptr<qt::TunnelContainer> container;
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

// ---- answers to a TcpSynConnection ----

void fuzz_answer(zav_fuzz::Cursor& c) {
  auto& w = world();
  const quil_zav::TempSeq seq(c.u32());
  const uint8_t shape = c.u8();
  PackageBox box(w.remote.id, proto::SessionKey{});
  if (shape & 1) {
    proto::SynTunnel st{0, 0, seq, w.host->local.id, w.host->local.shared(), 0};
    box.push(proto::Exchange::from(st, {}, {}));
  }
  if (shape & 2) {
    // Shaped like the remote's answer, with fuzzed sequence, result and device.
    const uint8_t who = c.u8() % 3;
    proto::TcpAckConnection ack{(c.u8() & 1) ? seq : quil_zav::TempSeq(c.u32()), quil_zav::IncreaseId(c.u32()),
                                uint8_t(c.u8() % 3),
                                who == 0 ? w.remote.shared() : who == 1 ? w.stranger.shared()
                                                                         : w.unsigned_remote.shared(),
                                {}};
    ack.payload.data = bytes_of(c, 64);
    if (shape & 4) box.push(proto::TcpAckAckConnection{seq, 0});
    box.push(std::move(ack));
  }
  for (auto& p : zav_fuzz::decoded(c.rest())) box.push_dynamic(std::move(p));

  auto r = cs::check_tcp_answer(box, w.remote.id, seq);
  if (!r) return;
  auto after = box.packages_after_exchange();
  CHECK(after.size() == 1 && after.front().is<proto::TcpAckConnection>());
  const auto& ack = after.front().as_ref<proto::TcpAckConnection>();
  CHECK(ack.sequence == seq);
  CHECK(ack.to_device_desc.id() == w.remote.id);
  CHECK(ack.result == 0);
  CHECK(quil_zav::tunnel::verify_device(ack.to_device_desc.device()));
  CHECK(r->remote_timestamp == ack.to_device_desc.device().body->update_time);
  CHECK(r->answer.value_or(std::vector<uint8_t>{}) == ack.payload.data);
}

// ---- SYN|ACKs into the package action ----

asio::awaitable<void> continue_into(std::shared_ptr<cs::ConnectPackageStream> a,
                                    std::shared_ptr<std::optional<quil_base::Result<qs::ProviderSpec>>> out) {
  auto op = a->continue_connect();
  *out = co_await std::move(op);
}

void fuzz_syn_acks(zav_fuzz::Cursor& c) {
  auto& w = world();
  const uint32_t id = w.next++;
  auto stream = qs::StreamContainer::create(w.streams, w.container, 80, quil_zav::IncreaseId(id),
                                            quil_zav::TempSeq(id));
  stream->enter_connecting({'q'});
  auto action = cs::ConnectPackageStream::create(stream);
  const bool via_builder = c.u8() & 1;
  std::shared_ptr<cs::ConnectStreamBuilder> builder;
  if (via_builder) {
    builder = cs::ConnectStreamBuilder::create(w.streams, {w.remote.device.desc, std::nullopt, std::nullopt}, stream,
                                               w.container);
    CHECK(builder->add_action(action).has_value());
  }
  std::vector<proto::SessionData> fed;
  const size_t shaped = c.u8() % 4;
  for (size_t i = 0; i < shaped; ++i) {
    proto::SessionData s;
    if (c.u8() & 1) s.syn_info = proto::SessionSynInfo{quil_zav::TempSeq(c.u32()), quil_zav::IncreaseId(c.u32()), 0};
    s.flags = uint16_t(c.u8() << 8 | c.u8());
    s.payload.data = bytes_of(c, 32);
    fed.push_back(std::move(s));
  }
  for (auto& p : zav_fuzz::decoded(c.rest()))
    if (p.is<proto::SessionData>()) fed.push_back(p.as_ref<proto::SessionData>());

  std::optional<proto::SessionData> first_ack;
  for (const auto& s : fed) {
    const auto before = action->state();
    auto r = via_builder ? builder->on_session_data(s) : action->on_session_data(s);
    const bool ack = cs::is_syn_ack(s);
    CHECK(r.has_value() == ack);
    if (ack && !first_ack) first_ack = s;
    if (!ack) CHECK(action->state() == before);
  }
  CHECK((action->state() == cs::StreamActionState::PreEstablish) == first_ack.has_value());
  auto out = std::make_shared<std::optional<quil_base::Result<qs::ProviderSpec>>>();
  asio::co_spawn(w.host->io, continue_into(action, out), asio::detached);
  w.host->poll();
  CHECK(out->has_value());
  if (first_ack) {
    CHECK(**out);
    auto* pkg = std::get_if<qs::ProviderSpec::Package>(&(**out)->value);
    CHECK(pkg && pkg->remote_session_id == first_ack->syn_info->from_session_id);
    CHECK(pkg->answer.value_or(std::vector<uint8_t>{}) == first_ack->payload.data);
    CHECK(action->state() == cs::StreamActionState::Establish);
  } else {
    CHECK(!**out);
  }
  // The stream's end lets the watchers (action, none for the builder: never built) go.
  (void)stream->cancel_connecting_with(quil_base::Error(quil_base::ErrorCode::Failed, "fuzz end"));
  w.host->poll();
  CHECK(action->state() == cs::StreamActionState::Establish || action->state() == cs::StreamActionState::Closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  if (c.u8() & 1)
    fuzz_syn_acks(c);
  else
    fuzz_answer(c);
  return 0;
}
