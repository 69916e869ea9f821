#include "quil_zav/sn/client/ping/udp.h"

#include <algorithm>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/protocol/common.h"
#include "quil_base/async/timer.h"

namespace quil_zav::sn::client::ping {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::sn::client::ping::udp";
using protocol::Exchange;
using protocol::PackageBox;
using protocol::SharedDevice;
using protocol::SnPing;
using protocol::SnPingResp;

}  // namespace

namespace ping_udp {
namespace {

uint64_t micros(std::chrono::nanoseconds d) { return uint64_t(std::max<int64_t>(0, d.count() / 1000)); }

// Strictly more than `limit` since `since`; nothing has elapsed unless since < now.
bool elapsed_over(uint64_t now, uint64_t since, uint64_t limit) { return since < now && now - since > limit; }

std::string endpoints_text(const std::vector<Endpoint>& eps) {
  std::string s = "[";
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i) s += ", ";
    s += eps[i].to_string();
  }
  return s + "]";
}
}  // namespace
}  // namespace ping_udp

// ---- sequence order ----

bool temp_seq_less(TempSeq a, TempSeq b) {
  const uint32_t x = a.value, y = b.value;
  const bool plain = x == 0 || y == 0 || (x > y ? x - y : y - x) < 0x80000000u;
  return plain ? x < y : x > y;
}

bool temp_seq_in_range(TempSeq seq, TempSeq first, TempSeq last) {
  return !temp_seq_less(seq, first) && !temp_seq_less(last, seq);
}

std::string PingSessionResp::debug_string() const {
  return "PingSessionResp { from: " + from.to_string() + ", err: " + err.debug_string() +
         ", endpoints: " + ping_udp::endpoints_text(endpoints) + " }";
}

// ---- UdpSession ----

struct UdpSession::Block {
  DeviceDesc sn_desc;
  mutable std::mutex mu;
  UdpSessionState::Value state{UdpSessionState::Init{}};
  std::chrono::nanoseconds resend_interval;
  std::chrono::nanoseconds resp_timeout;
  std::weak_ptr<SnClientHost> stack;
  std::shared_ptr<interface::UdpInterface> local;
  std::shared_ptr<tunnel::TempSeqGenerator> gen_seq;
  std::vector<Endpoint> sn_endpoints;
  SharedDevice local_device;
  bool with_device = false;
  DeviceId sn;
  std::string text;

  Block(DeviceDesc desc, UdpSessionParams& p, std::weak_ptr<SnClientHost> s,
        std::shared_ptr<interface::UdpInterface> l, SharedDevice dev, DeviceId sn_id)
      : sn_desc(std::move(desc)),
        resend_interval(p.resend_interval),
        resp_timeout(p.resp_timeout),
        stack(std::move(s)),
        local(std::move(l)),
        gen_seq(std::move(p.gen_seq)),
        sn_endpoints(std::move(p.sn_endpoints)),
        local_device(std::move(dev)),
        with_device(p.with_device),
        sn(sn_id) {
    text = "UdpSession{sn:" + sn.to_string() + ", local:" + local->to_string() + "}";
  }
};

Result<std::shared_ptr<UdpSession>> UdpSession::make(std::weak_ptr<SnClientHost> stack,
                                                     std::shared_ptr<interface::UdpInterface> local,
                                                     UdpSessionParams params) {
  if (!local || !params.gen_seq)
    return std::unexpected(Error(ErrorCode::InvalidParam, "ping session needs an interface and a generator"));
  QUIL_TRY(DeviceId sn, quil_base::objects::object_impl::device_id(params.sn_desc));
  QUIL_TRY(SharedDevice dev, SharedDevice::make(params.local_device));
  DeviceDesc desc = params.sn_desc;
  auto block = std::make_shared<Block>(std::move(desc), params, std::move(stack), std::move(local), std::move(dev), sn);
  return std::make_shared<UdpSession>(std::move(block));
}

std::string UdpSession::to_string() const { return block_->text; }
DeviceId UdpSession::sn() const { return block_->sn; }
Endpoint UdpSession::local() const { return block_->local->local(); }
const std::vector<Endpoint>& UdpSession::sn_endpoints() const { return block_->sn_endpoints; }
bool UdpSession::with_device() const { return block_->with_device; }

size_t UdpSession::state_index() const {
  std::lock_guard l(block_->mu);
  return block_->state.index();
}

std::shared_ptr<PingSession> UdpSession::reset(std::optional<Device> local_device,
                                               std::optional<Endpoint> sn_endpoint) const {
  const Block& b = *block_;
  UdpSessionParams p{
      .gen_seq = b.gen_seq,
      .sn_desc = b.sn_desc,
      .resend_interval = b.resend_interval,
      .resp_timeout = b.resp_timeout,
      .sn_endpoints = sn_endpoint ? std::vector<Endpoint>{*sn_endpoint} : b.sn_endpoints,
      .local_device = {},
      .with_device = local_device.has_value(),
  };
  SharedDevice dev = b.local_device;
  if (local_device) {
    // A device without an id cannot be announced; keep the current one then.
    if (auto made = SharedDevice::make(std::move(*local_device)))
      dev = std::move(*made);
    else
      QLOG_WARN("{} reset keeps the current device: {}", b.text, made.error().to_string());
  }
  auto block = std::make_shared<Block>(b.sn_desc, p, b.stack, b.local, std::move(dev), b.sn);
  return std::make_shared<UdpSession>(std::move(block));
}

std::shared_ptr<PingSession> UdpSession::clone_as_ping_session() const { return std::make_shared<UdpSession>(block_); }

asio::awaitable<Result<PingSessionResp>> UdpSession::wait() {
  using S = UdpSessionState;
  std::optional<types::Waiter> waiter;
  std::optional<TempSeq> first_send;
  {
    std::lock_guard l(block_->mu);
    auto& st = block_->state;
    if (auto* init = std::get_if<S::Init>(&st)) {
      const TempSeq seq = block_->gen_seq->generate();
      const uint64_t now = quil_base::async::mono_now_us();
      waiter = init->waiters.new_waiter();
      types::WaiterList ws = init->waiters.take();
      st = S::Pinging{seq, seq, now, now, std::move(ws)};
      first_send = seq;
    } else if (auto* p = std::get_if<S::Pinging>(&st)) {
      waiter = p->waiters.new_waiter();
    } else if (auto* r = std::get_if<S::Responded>(&st)) {
      co_return r->resp;
    } else if (std::holds_alternative<S::Timeout>(st)) {
      co_return std::unexpected(Error(ErrorCode::Timeout, "sn server no response"));
    } else {
      co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
    }
  }
  if (first_send) spawn_send(*first_send);
  {
    auto woken = waiter->wait();  // named: g++ 12 destroys a temporary awaitable twice here
    co_await std::move(woken);
  }
  std::lock_guard l(block_->mu);
  const auto& st = block_->state;
  if (auto* r = std::get_if<S::Responded>(&st)) co_return r->resp;
  if (std::holds_alternative<S::Timeout>(st))
    co_return std::unexpected(Error(ErrorCode::Timeout, "sn server no response"));
  if (std::holds_alternative<S::Stopped>(st)) co_return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
  // Waiters are woken only on leaving Pinging (or when their list is dropped).
  co_return std::unexpected(Error(ErrorCode::InternalError, "ping session woken before its outcome"));
}

void UdpSession::stop() {
  using S = UdpSessionState;
  QLOG_ERROR("{} stop", block_->text);
  types::WaiterList taken;
  {
    std::lock_guard l(block_->mu);
    auto& st = block_->state;
    if (auto* i = std::get_if<S::Init>(&st)) {
      taken = i->waiters.take();
    } else if (auto* p = std::get_if<S::Pinging>(&st)) {
      taken = p->waiters.take();
    } else {
      return;
    }
    st = S::Stopped{};
  }
  taken.wake();
}

void UdpSession::on_time_escape(uint64_t now) {
  using S = UdpSessionState;
  types::WaiterList taken;
  std::optional<TempSeq> resend;
  bool timed_out = false;
  {
    std::lock_guard l(block_->mu);
    auto* p = std::get_if<S::Pinging>(&block_->state);
    if (!p) return;
    if (ping_udp::elapsed_over(now, p->first_send_time, ping_udp::micros(block_->resp_timeout))) {
      taken = p->waiters.take();
      block_->state = S::Timeout{};
      timed_out = true;
    } else if (ping_udp::elapsed_over(now, p->last_send_time, ping_udp::micros(block_->resend_interval))) {
      p->last_seq = block_->gen_seq->generate();
      p->last_send_time = now;
      resend = p->last_seq;
    }
  }
  if (timed_out) {
    QLOG_ERROR("{} timeout", block_->text);
    taken.wake();
  }
  if (resend) spawn_send(*resend);
}

void UdpSession::on_ping_resp(const SnPingResp& resp, const Endpoint& from) {
  using S = UdpSessionState;
  // Only an endpoint this session pinged may answer it.
  if (std::find(block_->sn_endpoints.begin(), block_->sn_endpoints.end(), from) == block_->sn_endpoints.end()) {
    QLOG_DEBUG("{} ignore ping-resp from unpinged {}", block_->text, from);
    return;
  }
  types::WaiterList taken;
  {
    std::lock_guard l(block_->mu);
    auto* p = std::get_if<S::Pinging>(&block_->state);
    if (!p || !temp_seq_in_range(resp.seq, p->first_seq, p->last_seq)) return;
    PingSessionResp out{from, ErrorCode::from_u16(resp.result), resp.end_point_array};
    taken = p->waiters.take();
    block_->state = S::Responded{std::move(out)};
  }
  QLOG_INFO("{} got response", block_->text);
  taken.wake();
}

void UdpSession::spawn_send(TempSeq seq) const {
  auto stack = block_->stack.lock();
  if (!stack) return;
  asio::post(stack->executor(), [self = UdpSession(block_), seq] { (void)self.send_ping(seq); });
}

Result<size_t> UdpSession::send_ping(TempSeq seq) const {
  const Block& b = *block_;
  auto stack = b.stack.lock();
  if (!stack) return std::unexpected(Error(ErrorCode::Interrupted, "user canceled"));
  SnPing ping{
      .protocol_version = 0,
      .stack_version = 0,
      .seq = seq,
      .sn_peer_id = b.sn,
      .from_peer_id = stack->local_device_id(),
      .peer_info = b.with_device ? std::optional<SharedDevice>(b.local_device) : std::nullopt,
      .send_time = quil_base::base::time::node_time_now(),
      .contract_id = std::nullopt,
      .receipt = std::nullopt,
  };
  auto keystore = stack->keystore();
  QUIL_TRY(auto key, keystore.create_key(Device(b.sn_desc), true));
  QLOG_INFO("{} send sn ping, seq={} key={}", b.text, seq.debug_string(), key.key.to_string());
  PackageBox box(b.sn, key.key);
  if (key.encrypted.is_unconfirmed()) {
    Exchange ex = Exchange::from(ping, b.local_device, key.encrypted.bytes, key.key.mix_key);
    // Never an Exchange without a valid signature: a signer failure fails this send.
    if (auto signed_ok = protocol::sign_package(ex, stack->signer()); !signed_ok) {
      QLOG_ERROR("{} sign exchange failed, seq={}, err={}", b.text, seq.debug_string(), signed_ok.error().to_string());
      return std::unexpected(std::move(signed_ok.error()));
    }
    box.push(std::move(ex));
  }
  box.push(std::move(ping));
  const std::string text = b.text;
  const Endpoint local = b.local->local();
  const DeviceId sn = b.sn;
  return b.local->send_box_mult(
      box, {}, b.sn_endpoints,
      [&](const interface::UdpInterface&, const Endpoint& to, const Result<size_t>& r) {
        QLOG_DEBUG("{} ping seq:{} from {} to {}/{}, result: {}", text, seq.debug_string(), local, sn, to,
                   r ? quil_base::base::ok(std::to_string(*r)) : quil_base::base::err(r.error().debug_string()));
      });
}

}  // namespace quil_zav::sn::client::ping
