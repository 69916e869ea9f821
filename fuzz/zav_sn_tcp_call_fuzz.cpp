// The answer path of the SN call over TCP (`TcpCall`): the call is handed the near end
// of a loopback socket pair, and the far end (the SN's side) has already written what
// the input makes of its answer, then shut its sending side. The input is either the
// bytes on the wire as they stand, or one frame the SN would write (a box under the
// call's session key, a leading SnCallResp with fields from the input and any decoded
// packages after it, or a raw-data frame), cut short, with one byte flipped or with
// bytes after it, as the input picks.
//
// Checked: every call ends (the far end's shutdown ends any read), in Responded or
// Failed, Responded with the (unspecified, SN) pair; an answer that counts carries the
// called device, verified; the handed connection serves one call only; the call
// writes exactly one frame, its length word as long as the frame, a signed Exchange in
// front exactly while the key is unconfirmed; its connection is closed when it ends.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/call/tcp.h"
#include "quil_zav/sn/client/host.h"
#include "quil_zav/tunnel/verify_device.h"
#include "zav_fuzz_support.h"
#include "zav_sn_fuzz_host.h"

namespace {
namespace sc = quil_zav::sn::client;
namespace call = quil_zav::sn::client::call;
namespace proto = quil_zav::protocol;
using proto::DynamicPackage;
using proto::PackageBox;
using quil_base::objects::DeviceId;
using zav_fuzz::Endpoint;
using zav_fuzz::ep;
using zav_fuzz::Signed;
using tcp = asio::ip::tcp;

struct World {
  // The budget runs on a clock that never moves: only the far end's shutdown ends a read.
  std::shared_ptr<quil_base::base::ManualClock> clock = [] {
    auto c = std::make_shared<quil_base::base::ManualClock>();
    quil_base::base::set_clock(c);
    return c;
  }();
  std::shared_ptr<zav_fuzz::SnHost> host = std::make_shared<zav_fuzz::SnHost>("fuzz-tcp-call-local");
  Signed sn{"fuzz-tcp-call-sn", true, {ep("L4tcp127.0.0.1:40010")}};
  Signed callee{"fuzz-tcp-call-callee", true, {ep("L4udp127.0.0.1:40011")}};
  Signed unsigned_callee{"fuzz-tcp-call-callee", false, {}, &callee};
  Signed other{"fuzz-tcp-call-other"};
  tcp::acceptor acceptor{host->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  quil_zav::history::Keystore sn_keys{sn.key, sn.signer(), {}};
  uint32_t seq = 100;
  size_t uses = 0;

  World() { host->cache->add_static(sn.id, sn.device); }

  std::shared_ptr<call::CallSession> session() {
    proto::SnCall c{.seq = quil_zav::TempSeq(++seq), .sn_peer_id = sn.id, .to_peer_id = callee.id,
                    .from_peer_id = host->local.id, .peer_info = host->local.shared(),
                    .send_time = quil_base::base::time::node_time_now()};
    auto s = call::CallSession::create(host, std::make_shared<sc::SnCache>(), std::move(c), host->call_config);
    if (!s) zav_fuzz::fail(__LINE__);
    return *s;
  }
  // The key goes back to unconfirmed now and then, so both first-box forms are written.
  void maybe_reset_key(uint8_t pick) {
    if (pick % 16 == 0) host->keystore().reset_peer(sn.id);
  }
  std::optional<proto::SharedDevice> device_pick(uint8_t pick) const {
    switch (pick % 5) {
      case 0: return std::nullopt;
      case 1: return callee.shared();
      case 2: return unsigned_callee.shared();
      case 3: return other.shared();
      default: return sn.shared();
    }
  }
};

World& world() {
  static World* w = [] {
    zav_fuzz::quiet();
    return new World();
  }();
  return *w;
}

// What the SN side writes: the input's bytes, or one frame built from them.
std::vector<uint8_t> answer_bytes(World& w, zav_fuzz::Cursor& in, const PackageBox& sent) {
  const uint8_t mode = in.u8();
  if (mode % 4 == 0) {
    auto rest = in.rest();
    return {rest.begin(), rest.end()};
  }
  std::vector<uint8_t> out(quil_zav::interface::kBoxBufferSize);
  size_t n = 0;
  if (mode % 4 == 3) {
    // A raw-data frame of the input's length (low bits).
    const size_t len = in.u8() % 64;
    out[0] = 0x80 | uint8_t(len >> 8);
    out[1] = uint8_t(len);
    n = 2 + len;
  } else {
    const uint8_t sn_pick = in.u8(), seq_pick = in.u8(), result = in.u8(), dev_pick = in.u8();
    PackageBox resp(w.host->local.id, sent.key());
    if (mode % 4 == 1) {
      const DeviceId sn_peer = sn_pick % 4 == 0 ? w.other.id : w.sn.id;
      const auto& call = sent.packages_after_exchange().front().as_ref<proto::SnCall>();
      const auto seq = seq_pick % 4 == 0 ? quil_zav::TempSeq(call.seq.value + seq_pick) : call.seq;
      resp.push(proto::SnCallResp{seq, sn_peer, result, w.device_pick(dev_pick)});
    }
    for (auto& p : zav_fuzz::decoded(in.rest())) resp.push_dynamic(std::move(p));
    if (resp.is_empty()) resp.push(proto::SnCallResp{quil_zav::TempSeq(1), w.sn.id, result, std::nullopt});
    auto rest = quil_zav::interface::encode_tcp_box(resp, out);
    if (!rest) return {};
    n = out.size() - rest->size();
  }
  out.resize(n);
  // Cut, flip or extend, as the mode's high bits say.
  const uint8_t at = in.u8();
  switch ((mode >> 2) % 4) {
    case 1: out.resize(out.size() * at / 256); break;
    case 2:
      if (!out.empty()) out[(out.size() * at) / 256] ^= uint8_t(1u << (mode >> 4) % 8);
      break;
    case 3: out.insert(out.end(), 1 + at % 16, at); break;
    default: break;
  }
  return out;
}

// Runs the call on the host's io until it ends (5 s at most: a call that does not end is
// a fault).
call::CallOutcome run(World& w, const std::shared_ptr<call::TcpCall>& tc) {
  auto f = asio::co_spawn(w.host->io, tc->call(), asio::use_future);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) zav_fuzz::fail(__LINE__);
    w.host->io.run_one_for(std::chrono::milliseconds(1));
  }
  w.host->io.restart();
  return f.get();
}

// Reads what the call wrote until it closed its end; none when it stays open.
std::optional<std::vector<uint8_t>> drain_until_closed(tcp::socket& far) {
  std::vector<uint8_t> all, buf(4096);
  far.non_blocking(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    const size_t n = far.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return all;
    if (ec == asio::error::would_block) {
      pollfd p{far.native_handle(), POLLIN, 0};
      (void)::poll(&p, 1, 20);
      continue;
    }
    if (ec) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  return std::nullopt;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  zav_fuzz::Cursor in{std::span<const uint8_t>(data, size)};
  w.maybe_reset_key(in.u8());
  auto s = w.session();
  const auto sent = s->package_box();
  const bool opens_key = sent->starts_with_exchange();

  // The pair: the far end writes the answer before the call reads, then shuts its side.
  auto pair = zav_fuzz::loopback_pair(w.acceptor, w.host->io);
  if (!pair) zav_fuzz::fail(__LINE__);
  tcp::socket far = std::move(pair->first);
  auto near = std::make_shared<tcp::socket>(std::move(pair->second));
  const auto bytes = answer_bytes(w, in, *sent);
  std::error_code ec;
  zav_fuzz::write_all(far, bytes, ec);
  far.shutdown(tcp::socket::shutdown_send, ec);

  const Endpoint sn_at = ep("L4tcp127.0.0.1:" + std::to_string(w.acceptor.local_endpoint().port()));
  const Endpoint near_at = ep("L4tcp127.0.0.1:" + std::to_string(near->local_endpoint().port()));
  auto connector = call::TcpCall::handed_connector(near, near_at, sn_at);
  near.reset();
  auto tc = call::TcpCall::create(s, sn_at, std::chrono::milliseconds(5000), connector);
  const auto out = run(w, tc);

  if (tc->state_index() != (out.active ? 2u : 3u)) zav_fuzz::fail(__LINE__);
  if (out.active && (out.active->remote != sn_at || out.active->local != Endpoint::default_tcp(sn_at)))
    zav_fuzz::fail(__LINE__);
  if (out.result) {
    if (!out.active) zav_fuzz::fail(__LINE__);
    if (quil_base::objects::object_impl::device_id(out.result->desc).value() != w.callee.id ||
        !quil_zav::tunnel::verify_device(*out.result))
      zav_fuzz::fail(__LINE__);
  }
  // The handed connection serves one call only.
  const auto again = run(w, call::TcpCall::create(s, sn_at, std::chrono::milliseconds(5000), connector));
  if (again.result || again.result.error().msg() != "connection handed out") {
    if (std::getenv("FUZZ_DEBUG"))
      std::fprintf(stderr, "second call: %s\n", again.result ? "device" : again.result.error().to_string().c_str());
    zav_fuzz::fail(__LINE__);
  }

  // What the call wrote: one frame, its length word as long as the frame, and the call's
  // end closed once the call ended.
  auto written = drain_until_closed(far);
  if (!written) zav_fuzz::fail(__LINE__);
  if (written->size() < 2) zav_fuzz::fail(__LINE__);
  const auto header = quil_zav::interface::parse_frame_header(uint16_t((*written)[0] << 8 | (*written)[1]),
                                                              quil_zav::interface::kBoxBufferSize);
  if (!header || header->kind != quil_zav::interface::FrameKind::Box || header->body_len + 2 != written->size())
    zav_fuzz::fail(__LINE__);
  // The SN opens it as it opens an accepted connection's first box (a box with a key
  // block every fourth time only: opening one is the slowest step here).
  if (opens_key && ++w.uses % 4 != 0) return 0;
  w.sn_keys.add_key(sent->key(), w.host->local.id);
  auto body = std::span<uint8_t>(*written).subspan(2);
  auto first = quil_zav::interface::decode_udp_box(body, {w.sn_keys, true, body, nullptr});
  if (!first) zav_fuzz::fail(__LINE__);
  const auto& packages = first->packages();
  if (packages.size() != (opens_key ? 2u : 1u) || !packages.back().is<proto::SnCall>() ||
      packages.back().as_ref<proto::SnCall>().seq.value != w.seq)
    zav_fuzz::fail(__LINE__);
  if (opens_key && (!packages.front().is<proto::Exchange>() ||
                    !proto::verify_package(packages.front().as_ref<proto::Exchange>(), w.sn.id)))
    zav_fuzz::fail(__LINE__);
  return 0;
}
