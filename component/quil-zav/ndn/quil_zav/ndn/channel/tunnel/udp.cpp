#include "quil_zav/ndn/channel/tunnel/udp.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_zav/tunnel/udp.h"

namespace quil_zav::ndn::channel::tunnel {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::tunnel::udp";

}  // namespace

namespace tunnel_udp {
namespace {
// Passes per window, and the fewest pieces a pass holds when the window allows them.
// Each pass's answer clocks the next one out, so a window leaves in bursts of a 32nd of
// itself spread over the round trip: a burst of an eighth of the window queued at the
// bottleneck for an eighth of the round trip, which the delay samples took for a queue.
constexpr uint64_t kPassesPerWindow = 32;
constexpr uint64_t kMinPassPieces = 16;
// The send budget: its depth, in passes, bounds a burst; its refill, in windows per
// round trip, is far above what the answers clock out, so that it holds back only
// answers that arrive together and never spreads what the answers pace. While the
// window doubles, each answer must release its two passes at once: the short queue
// they make at the bottleneck is what shows in the delay before the doubling overflows
// it.
constexpr uint64_t kBudgetPasses = 2;
constexpr double kStartBudgetRate = 16;
constexpr double kBudgetRate = 4;
// An answer that shows more than 1 / this of its pieces lost ends the doubling.
constexpr uint64_t kBurstLossShare = 4;
// The delay growth (one-way microseconds) that ends the window's doubling.
constexpr int64_t kStartQueueMin = 2'000;
constexpr int64_t kStartQueueMax = 8'000;
// After the doubling and until the first burst of loss, an answer opens the window by
// the pieces it acknowledged times how far below LEDBAT's target the queue is, over
// this: a quarter of the window per round trip on an empty queue, nothing at the target.
constexpr uint64_t kProbeShare = 4;
// While the window grows so, a round trip that lost more than 1 / this of what it
// acknowledged ends it (random loss of a few percent does not).
constexpr uint64_t kRoundLossShare = 8;

std::string dur(cc::Micros d) { return quil_base::base::debug_duration(d); }

// A pass of a window of `window` pieces, and the send budget's depth.
uint64_t pass_pieces(uint64_t window) { return std::max(kMinPassPieces, window / kPassesPerWindow); }
double budget_depth(uint64_t window) { return static_cast<double>(kBudgetPasses * pass_pieces(window)); }

// The delay grew by `times` an eighth of the base (2 to 8 ms each): a queue shows.
// LEDBAT's own target is far above what a bottleneck queue of a few tens of milliseconds
// ever shows, and a fast growth would run on into tail drops.
bool queue_grown(const cc::Ledbat& ledbat, int64_t times) {
  const int64_t base = ledbat.base_delay(), current = ledbat.current_delay();
  return base != cc::Ledbat::kNoSample && current != cc::Ledbat::kNoSample &&
         current - base > times * std::clamp<int64_t>(base / 8, kStartQueueMin, kStartQueueMax);
}

// The calling thread's piece buffers: made once per thread, zeroed. A pass fills them in
// turn and hands them to the tunnel a batch at a time.
using PieceBuffer = std::array<uint8_t, kPackageBufferLen>;
std::array<PieceBuffer, kUdpSendBatch>& thread_buffers() {
  thread_local std::array<PieceBuffer, kUdpSendBatch> buffers{};
  return buffers;
}
}  // namespace
}  // namespace tunnel_udp

std::shared_ptr<UdpChannelTunnel> UdpChannelTunnel::create(const ChannelConfig& config, DynamicTunnel tunnel,
                                                           TempSeq estimate_seed, uint64_t remote_timestamp,
                                                           uint64_t now) {
  return std::shared_ptr<UdpChannelTunnel>(
      new UdpChannelTunnel(config, std::move(tunnel), estimate_seed, remote_timestamp, now));
}

UdpChannelTunnel::UdpChannelTunnel(const ChannelConfig& config, DynamicTunnel tunnel, TempSeq estimate_seed,
                                   uint64_t remote_timestamp, uint64_t now)
    : config_(config), tunnel_(std::move(tunnel)), udp_(quil_zav::tunnel::clone_as<quil_zav::tunnel::UdpTunnel>(tunnel_)),
      created_at_(now), remote_timestamp_(remote_timestamp),
      uploads_(now), estimate_seq_(estimate_seed.value), cc_(cc::CongestionControl::make(kUdpSegment, config.cc)) {
  // The controller sees this tunnel's times only: a LEDBAT made on another clock would
  // roll its base delays at the wrong moments.
  if (config.cc.kind == 0) {
    const auto* l = std::get_if<cc::LedbatConfig>(&config.cc.variant);
    cc_.controller = std::make_unique<cc::Ledbat>(kUdpSegment, l ? *l : cc::LedbatConfig{}, now);
  }
}

std::string UdpChannelTunnel::to_string() const { return "{tunnel:" + tunnel_->to_string() + "}"; }

uint32_t UdpChannelTunnel::next_estimate_seq() {
  uint32_t v = estimate_seq_.fetch_add(1, std::memory_order_relaxed);
  if (v == 0) v = estimate_seq_.fetch_add(1, std::memory_order_relaxed);
  return v;
}

uint64_t UdpChannelTunnel::send_raw(std::span<uint8_t> buf, size_t len) {
  auto r = tunnel_->send_raw_data(buf.first(len));
  return r ? len : 0;
}

uint64_t UdpChannelTunnel::send_raw_many(std::span<const std::span<uint8_t>> bufs) {
  if (bufs.empty()) return 0;
  if (udp_) {
    auto r = udp_->send_raw_data_many(bufs);
    return r ? *r : 0;
  }
  uint64_t sent = 0;
  for (const auto& b : bufs) sent += send_raw(b, b.size());
  return sent;
}

std::unique_ptr<DownloadTimer> UdpChannelTunnel::new_download_timer() {
  // A quarter of the idle time-out between two asks at most: a few lost Continues in a
  // row are asked again before the session gives the source up.
  return std::make_unique<UdpDownloadTimer>(static_cast<uint64_t>(config_.block_interval.count()),
                                            static_cast<uint64_t>(config_.cc.rto_min.count()),
                                            static_cast<uint64_t>(config_.download_idle_timeout.count()) / 4);
}

Result<void> UdpChannelTunnel::on_piece_data(const PieceData& piece) {
  QLOG_TRACE("{} got piece data est_seq:{} chunk:{} desc:{} data:{}", to_string(),
             piece.est_seq ? quil_base::base::some(piece.est_seq->debug_string()) : std::string("None"),
             piece.chunk.to_string(), piece.desc.to_string(), piece.data.size());
  const uint64_t received = received_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (piece.est_seq) {
    const uint32_t seq = piece.est_seq->value;
    QLOG_DEBUG("{} got estimate seqenuce:{}", to_string(), seq);
    std::array<uint8_t, kEstimateAnswerLen> buf{};
    const ChannelEstimate answer{seq, received};
    if (auto r = answer.encode(std::span<uint8_t>(buf).subspan(kUdpHeaderRoom)); !r) return std::unexpected(r.error());
    QLOG_DEBUG("{} will send resp estimate with {{sequence:{}}}", to_string(), seq);
    (void)tunnel_->send_raw_data(buf);
  }
  return {};
}

Result<void> UdpChannelTunnel::on_estimate_answer(const ChannelEstimate& answer, uint64_t now) {
  QLOG_DEBUG("{} recv RespEstimate with sequence {}", to_string(), answer.sequence);
  std::unique_lock l(send_mu_);
  auto it = std::find_if(batches_.rbegin(), batches_.rend(),
                         [&](const EstimateBatch& b) { return b.sequence == answer.sequence; });
  if (it == batches_.rend()) return {};
  const EstimateBatch matched = *it;
  const auto rtt = cc::Micros(static_cast<int64_t>(now) - static_cast<int64_t>(matched.send_time));
  const auto delay = rtt / 2;
  cc_.on_estimate(rtt, delay, false, now);
  QLOG_DEBUG("{} estimate rtt:{} delay:{} rto:{}", to_string(), tunnel_udp::dur(rtt), tunnel_udp::dur(delay), tunnel_udp::dur(cc_.rto));

  // The matched batch and every older one leave the list.
  const auto matched_pos = static_cast<size_t>(std::distance(it, batches_.rend()) - 1);
  uint64_t acked = 0;
  for (size_t i = 0; i <= matched_pos; ++i) acked += batches_[i].pieces;
  batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(matched_pos + 1));

  on_air_ = on_air_ > acked ? on_air_ - acked : 0;
  QLOG_DEBUG("{} cc on ack on_air:{}, ack:{}", to_string(), on_air_, acked);
  no_resp_count_ = 0;
  timeout_count_ = 0;
  // Markers are local send times: the matched pass's is the one acknowledged.
  const uint64_t window_before = cc_.cc().cwnd();
  cc_.cc().on_ack(on_air_ * kUdpSegment, acked * kUdpSegment, true, matched.send_time, now, false);
  // The answer counts the pieces the peer took in by the matched pass's last piece: a
  // shortfall that grew since the last answer is loss, known a round trip after it
  // happened instead of an RTO later. It ends a slow start, whose doubling would
  // otherwise go on for the RTO and overflow the bottleneck queue many times over.
  const uint64_t shortfall = matched.sent_through > answer.received ? matched.sent_through - answer.received : 0;
  const uint64_t newly_lost = shortfall > last_shortfall_ ? shortfall - last_shortfall_ : 0;
  last_shortfall_ = shortfall;
  // A few pieces lost at random tell of no queue; a burst (a quarter of what the answer
  // acknowledged) is an overflowing bottleneck.
  // The controller is looked up per answer: the record may be given another one.
  auto* ledbat = dynamic_cast<cc::Ledbat*>(cc_.controller.get());
  // Loss over the round trip so far: an overflowing queue under a window that grows by
  // a quarter per round trip drops a share of every pass, too little for a burst in any
  // one answer but plain over a round.
  round_acked_ += acked;
  round_lost_ += newly_lost;
  const bool round_loss = round_lost_ * tunnel_udp::kRoundLossShare > round_acked_;
  if (matched.send_time >= round_start_) {
    round_start_ = now;
    round_acked_ = round_lost_ = 0;
  }
  const bool burst_loss = newly_lost * tunnel_udp::kBurstLossShare > acked || (probing_ && !slow_start_ && round_loss);
  if (ledbat && burst_loss && (slow_start_ || probing_)) {
    // The first overflow ends the fast growth with one cut; later losses are brought
    // back by the sessions' Continues and leave the window to LEDBAT's delay rule.
    slow_start_ = false;
    probing_ = false;
    cc_.cc().on_loss(newly_lost * kUdpSegment);
  } else if (probing_ && !slow_start_ && ledbat && !burst_loss) {
    // LEDBAT alone adds at most its gain (8 pieces) per round trip, which on a long path
    // takes hundreds of round trips from where the doubling ended to the path's rate.
    // While the queue stays short the window grows in proportion to itself instead; a
    // queue of twice the delay growth that ended the doubling ends it without a cut (a
    // deep queue fills before a quarter more of the window would overflow it), and over
    // the target LEDBAT's own rule shrinks the window as before.
    const double off = ledbat->off_target();
    if (tunnel_udp::queue_grown(*ledbat, 2)) {
      probing_ = false;
    } else if (off > 0) {
      const auto extra = static_cast<uint64_t>(static_cast<double>(acked * kUdpSegment) * std::min(off, 1.0) /
                                               static_cast<double>(tunnel_udp::kProbeShare));
      ledbat->set_cwnd(std::max(cc_.cc().cwnd(), window_before + extra));
    }
  } else if (slow_start_ && ledbat && !burst_loss) {
    if (tunnel_udp::queue_grown(*ledbat, 1)) {
      slow_start_ = false;
    } else {
      ledbat->set_cwnd(std::max(cc_.cc().cwnd(), window_before + acked * kUdpSegment));
    }
  }
  const bool room = allowed_locked() > 0;
  l.unlock();
  // The answer opened the window: the next pass goes now, not on the next tick.
  if (room) fill_window(now, false);
  return {};
}

uint64_t UdpChannelTunnel::allowed_locked() const {
  const uint64_t window = cc_.cc().cwnd() / kUdpSegment;
  return window > on_air_ ? window - on_air_ : 0;
}

uint64_t UdpChannelTunnel::budget_locked(uint64_t now) {
  const uint64_t window = cc_.cc().cwnd() / kUdpSegment;
  const double depth = tunnel_udp::budget_depth(window);
  const int64_t srtt = cc_.srtt.count();
  if (srtt <= 0) {
    // No round trip known yet: nothing to spread over, the first window leaves whole.
    budget_ = depth;
    budget_at_ = std::max(budget_at_, now);
    return UINT64_MAX;
  }
  if (now > budget_at_) {
    const double rate = slow_start_ ? tunnel_udp::kStartBudgetRate : tunnel_udp::kBudgetRate;
    const double per_us = rate * static_cast<double>(window) / static_cast<double>(srtt);
    budget_ = std::min(depth, budget_ + per_us * static_cast<double>(now - budget_at_));
    budget_at_ = now;
  }
  return static_cast<uint64_t>(std::max(budget_, 0.0));
}

void UdpChannelTunnel::fill_window(uint64_t now, bool from_tick) {
  std::unique_lock l(send_mu_);
  if (pass_running_) {
    // The running pass's thread sends what the window now allows before it leaves.
    pass_again_ = true;
    return;
  }
  pass_running_ = true;
  bool first = true;
  for (;;) {
    pass_again_ = false;
    // A pass asks for one estimate at its end; a window sent as one pass would hear one
    // answer per round trip, and lose the whole window's acknowledgement (until the RTO)
    // with that one piece or its answer. Passes of a 32nd of the window get about 32
    // answers per round trip: each later answer acknowledges a lost one's pieces, and
    // the answers spread the next sends over the round trip instead of one burst.
    const uint64_t window = cc_.cc().cwnd() / kUdpSegment;
    const uint64_t pass = tunnel_udp::pass_pieces(window);
    const uint64_t room = allowed_locked();
    // While pieces are on the air a pass waits until it can be whole (at most an eighth
    // of the window): a window that opened by a piece or two would otherwise go out as
    // a pass of its own, and its answer would open it by as little again, until every
    // pass is a piece or two long, each with its answer and its send call.
    const uint64_t least = on_air_ == 0 ? 1 : std::min(pass, std::max<uint64_t>(1, window / 8));
    if (room == 0 || room < least) break;
    const uint64_t budget = budget_locked(now);
    // Only a pass whose answers are yet to come may wait: with fewer pieces on the air
    // than the budget's depth, nothing but the tick would send the rest.
    const bool may_wait = static_cast<double>(on_air_) >= tunnel_udp::budget_depth(window);
    if (budget < least && may_wait) {
      // The rest leaves on a later answer or tick, when the budget has refilled.
      ++budget_holds_;
      break;
    }
    const uint64_t allowed = may_wait ? std::min({room, pass, budget}) : std::min(room, pass);
    budget_ = std::max(0.0, budget_ - static_cast<double>(allowed));
    l.unlock();
    const uint64_t produced = send_pieces(allowed, now, first && from_tick);
    if (produced > 0 && (!from_tick || !first)) ack_passes_.fetch_add(1, std::memory_order_relaxed);
    first = false;
    l.lock();
    // Pieces the sessions did not have stay in the budget (not beyond its depth).
    budget_ = std::min(budget_ + static_cast<double>(allowed - produced), tunnel_udp::budget_depth(window));
    // Sessions out of pieces end the run; an answer during the pass asks for one more.
    if (produced < allowed && !pass_again_) break;
    if (produced == 0) break;
  }
  pass_running_ = false;
}

Result<void> UdpChannelTunnel::on_tick(uint64_t now) {
  if (tunnel_->state().is_dead()) return quil_base::err(ErrorCode::ErrorState, "tunnel's dead");
  uint64_t allowed = 0;
  {
    std::unique_lock l(send_mu_);
    cc_.cc().on_tick(now);
    size_t timed_out = 0;
    uint64_t lost = 0;
    if (!batches_.empty() && batches_.front().send_time < now) {
      const auto rto = static_cast<uint64_t>(std::max<int64_t>(cc_.rto.count(), 0));
      for (const auto& b : batches_) {
        if (b.send_time >= now || now - b.send_time <= rto) break;
        lost += b.pieces;
        ++timed_out;
      }
    }
    if (timed_out > 0) {
      slow_start_ = false;
      probing_ = false;
      ++no_resp_count_;
      ++timeout_count_;
      if (timeout_count_ > config_.break_limit) {
        batches_.clear();
        on_air_ = 0;
        no_resp_count_ = 0;
        timeout_count_ = 0;
        l.unlock();
        tunnel_->mark_dead(TunnelState::active(remote_timestamp_));
        return quil_base::err(ErrorCode::Timeout, "udp outcome break");
      }
      batches_.erase(batches_.begin(), batches_.begin() + static_cast<std::ptrdiff_t>(timed_out));
      on_air_ = on_air_ > lost ? on_air_ - lost : 0;
      if (no_resp_count_ > config_.no_resp_limit) {
        QLOG_DEBUG("{} outcome on no resp {} rto {} ", to_string(), lost, tunnel_udp::dur(cc_.rto));
        no_resp_count_ = 0;
        cc_.rto = cc_.cc().on_rto_timeout(cc_.rto, lost * kUdpSegment);
      } else {
        QLOG_DEBUG("{} outcome on loss count {} rto {} ", to_string(), lost, tunnel_udp::dur(cc_.rto));
        cc_.cc().on_loss(lost * kUdpSegment);
      }
    }
    allowed = allowed_locked();
  }
  if (allowed > 0) fill_window(now, true);
  return {};
}

uint64_t UdpChannelTunnel::send_pieces(uint64_t allowed, uint64_t now, bool report_empty) {
  auto& bufs = tunnel_udp::thread_buffers();
  std::array<std::span<uint8_t>, kUdpSendBatch> out;
  uint64_t produced = 0;
  uint64_t sent_bytes = 0;
  // Buffers 0..filled-1 hold pieces not sent yet; the newest of them is held back, since
  // it may be the last of the pass.
  size_t filled = 0;
  for (uint64_t i = 0; i < allowed; ++i) {
    const size_t n = uploads_.next_piece(std::span<uint8_t>(bufs[filled]).subspan(kUdpHeaderRoom));
    if (n == 0) break;
    out[filled] = std::span<uint8_t>(bufs[filled]).first(kUdpHeaderRoom + n);
    ++filled;
    ++produced;
    if (filled == kUdpSendBatch) {
      // Every buffer is taken: all but the newest are not the last of the pass.
      sent_bytes += send_raw_many(std::span(out).first(filled - 1));
      const auto held = out[filled - 1];
      std::copy(held.begin(), held.end(), bufs[0].begin());
      out[0] = std::span<uint8_t>(bufs[0]).first(held.size());
      filled = 1;
    }
  }

  uint32_t seq = 0;
  // The pass's marker for the controller: its send time, 0 for a pass without pieces.
  uint64_t marker = 0;
  if (produced > 0) {
    marker = now;
    {
      std::lock_guard l(send_mu_);
      on_air_ += produced;
      seq = next_estimate_seq();
      sent_total_ += produced;
      batches_.push_back(EstimateBatch{now, produced, seq, sent_total_});
    }
    QLOG_DEBUG("{} send estimate sequence:{} sent:{}", to_string(), seq, produced);
    // Only the pass's last piece asks for an estimate; it leaves with the rest.
    const auto last = out[filled - 1];
    (void)PieceData::write_est_seq(last.subspan(kUdpHeaderRoom), TempSeq(seq));
    sent_bytes += send_raw_many(std::span(out).first(filled));
  }
  if (produced == 0 && !report_empty) return 0;
  std::lock_guard l(send_mu_);
  cc_.cc().on_send(now, sent_bytes, marker);
  return produced;
}

// ---- read-only views ----

uint64_t UdpChannelTunnel::received() const { return received_.load(std::memory_order_relaxed); }
uint64_t UdpChannelTunnel::on_air() const {
  std::lock_guard l(send_mu_);
  return on_air_;
}
std::deque<EstimateBatch> UdpChannelTunnel::batches() const {
  std::lock_guard l(send_mu_);
  return batches_;
}
cc::Micros UdpChannelTunnel::rto() const {
  std::lock_guard l(send_mu_);
  return cc_.rto;
}
uint64_t UdpChannelTunnel::cwnd() const {
  std::lock_guard l(send_mu_);
  return cc_.cc().cwnd();
}
uint32_t UdpChannelTunnel::no_resp_count() const {
  std::lock_guard l(send_mu_);
  return no_resp_count_;
}
bool UdpChannelTunnel::slow_start() const {
  std::lock_guard l(send_mu_);
  return slow_start_;
}
bool UdpChannelTunnel::probing() const {
  std::lock_guard l(send_mu_);
  return probing_;
}
uint64_t UdpChannelTunnel::budget_holds() const {
  std::lock_guard l(send_mu_);
  return budget_holds_;
}
uint32_t UdpChannelTunnel::timeout_count() const {
  std::lock_guard l(send_mu_);
  return timeout_count_;
}

}  // namespace quil_zav::ndn::channel::tunnel
