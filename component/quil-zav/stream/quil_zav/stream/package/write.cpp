#include "quil_zav/stream/package/write.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/units.h"

namespace quil_zav::stream::package {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::package::write";

}  // namespace

using protocol::SessionData;
using quil_base::ErrorCode;
namespace dbg = quil_base::base;

namespace package_write {
namespace {
constexpr std::string_view kWriteClosed = "write closed";

uint32_t random_estimate_seq() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, 2147483646)(rng);
}

template <class T>
Poll<T> ready_fail(IoErrorKind kind, std::string text) {
  return Poll<T>(IoResult<T>(io_fail(kind, std::move(text))));
}
}  // namespace
}  // namespace package_write

std::string_view to_string(WriterState s) {
  switch (s) {
    case WriterState::Open: return "Open";
    case WriterState::OpenNagle: return "OpenNagle";
    case WriterState::Closed: return "Closed";
  }
  return "Unknown";
}

std::string_view to_string(ShortWriteState s) {
  switch (s) {
    case ShortWriteState::Nagle: return "Nagle";
    case ShortWriteState::Eager: return "Eager";
    case ShortWriteState::Corked: return "Corked";
    case ShortWriteState::CorkedEager: return "CorkedEager";
  }
  return "Unknown";
}

std::string_view to_string(TailDecision d) {
  switch (d) {
    case TailDecision::NoTail: return "NoTail";
    case TailDecision::SendNow: return "SendNow";
    case TailDecision::HeldForNagle: return "HeldForNagle";
    case TailDecision::HeldByCork: return "HeldByCork";
    case TailDecision::HeldByLine: return "HeldByLine";
  }
  return "Unknown";
}

void PackageWriter::Wake::add(std::optional<Waker>& w) {
  if (w && *w) wakers.push_back(std::move(*w));
  w.reset();
}

void PackageWriter::Wake::add_all(std::vector<Waker>& ws) {
  for (auto& w : ws)
    if (w) wakers.push_back(std::move(w));
  ws.clear();
}

void PackageWriter::Wake::run() {
  for (auto& w : wakers) w();
  wakers.clear();
}

PackageWriter::PackageWriter(const StreamConfig& config)
    : PackageWriter(config, cc::CongestionControl::make(kMss, config.cc)) {}

PackageWriter::PackageWriter(const StreamConfig& config, cc::CcState cc)
    : config_(config),
      queue_(std::in_place, config.send_buffer),
      last_ack_time_(cc::mono_now_us()),
      last_progress_(last_ack_time_),
      cc_(std::move(cc)),
      estimate_seq_(package_write::random_estimate_seq()),
      short_writes_(config.nagle_timeout > std::chrono::milliseconds::zero()) {}

void PackageWriter::sync_state() {
  if (state_ == WriterState::Closed) return;
  state_ = queue_->has_nagle() ? WriterState::OpenNagle : WriterState::Open;
}

void PackageWriter::enter_closed(const std::string& name, Wake& wake) {
  final_confirmed_ = queue_ ? queue_->confirmed() : final_confirmed_;
  if (queue_) {
    stats_.resent = queue_->resends();
    stats_.resent_again = queue_->resends_again();
  }
  QLOG_INFO("{} send stats: confirmed {} time-outs {} ({} ms within) tail-probes {} fast-lost {} overdue-lost {} "
            "resent {} (again {}) sack-forgets {} max-cwnd {} max-pacing {} B/s passes {} (window-full {}, "
            "pacer-held {}) srtt {} us min-rtt {} us",
            name, final_confirmed_, stats_.timeouts, stats_.timeout_us / 1000, stats_.probes, stats_.fast_lost,
            stats_.overdue_lost, stats_.resent, stats_.resent_again, stats_.sack_forgets, stats_.max_cwnd,
            stats_.max_pacing_rate, stats_.passes, stats_.window_full, stats_.pacer_held, whole_micros(cc_.srtt),
            std::max<int64_t>(cc_.min_rtt, 0));
  wake.add(write_waiter_);
  wake.add_all(close_waiters_);
  wake.add_all(flush_waiters_);
  queue_.reset();
  estimates_.clear();
  state_ = WriterState::Closed;
}

void PackageWriter::start_wait(uint64_t now) {
  if (queue_->pending() != 0 || queue_->fin_queued()) return;
  last_ack_time_ = now;
  last_progress_ = now;
}

cc::Micros PackageWriter::max_rto(const StreamConfig& config) {
  const cc::Micros quarter = std::chrono::duration_cast<cc::Micros>(config.write_break_timeout) / 4;
  return std::max(config.cc.rto_min, std::min<cc::Micros>(quarter, std::chrono::seconds(10)));
}

uint64_t PackageWriter::window() const {
  const uint64_t cwnd = cc_.cc().cwnd();
  return last_rto_at_ > last_progress_ ? std::min(cwnd, kTimeoutWindow) : cwnd;
}

bool PackageWriter::line_clear(uint64_t wnd) const {
  return queue_->all_on_air() && queue_->lost_blocks() == 0 && queue_->on_air() + queue_->nagle_len() <= wnd &&
         pacer_backlog_.load(std::memory_order_relaxed) == 0;
}

void PackageWriter::set_pacer_backlog(uint64_t bytes) { pacer_backlog_.store(bytes, std::memory_order_relaxed); }

uint64_t PackageWriter::send_buffer_for(const StreamConfig& config, uint64_t cwnd) {
  const uint64_t cap = std::max(config.send_buffer, config.send_buffer_max);
  const uint64_t twice = cwnd > cap / 2 ? cap : 2 * cwnd;
  return std::clamp(twice, config.send_buffer, cap);
}

void PackageWriter::tune_send_buffer(const std::string& name) {
  const uint64_t want = send_buffer_for(config_, cc_.cc().cwnd());
  if (want <= queue_->capacity()) return;
  QLOG_DEBUG("{} send buffer grows from {} to {}", name, queue_->capacity(), want);
  queue_->grow_capacity(want);
}

uint64_t PackageWriter::reorder_window() const {
  const uint64_t min_rtt = static_cast<uint64_t>(std::max<int64_t>(cc_.min_rtt, 0));
  return std::max<uint64_t>(min_rtt / 4, kMinReorderWindowUs);
}

uint64_t PackageWriter::detect_losses(const std::string& name, uint64_t now, bool dup_ack) {
  // Before the first round-trip sample nothing is judged: the time-out repairs.
  if (cc_.srtt.count() <= 0) return 0;
  const uint64_t lost = queue_->detect_losses(now, whole_micros(cc_.srtt), reorder_window(), dup_ack);
  if (lost == 0) return 0;
  QLOG_DEBUG("{} cc lost blocks behind delivered ones, lost={}", name, lost);
  stats_.fast_lost += lost;
  // Each acknowledgement (or tick) that shows new losses is one report, as the tick's
  // report of overdue blocks is.
  cc_.cc().on_fast_loss(lost);
  return lost;
}

void PackageWriter::mark_estimate(const std::string& name, uint64_t now, Packages& out) {
  const uint64_t srtt = whole_micros(cc_.srtt);
  // A flow limited by what the application writes (requests and replies) whose round trip
  // was asked for lately asks for no new sample yet: each sample costs the peer an answer
  // package of its own, and a flow that writes once per round trip would ask each time.
  // A window-limited flow keeps its sample per round trip.
  if (estimates_.empty() && app_limited_ && last_mark_at_ != 0 && now >= last_mark_at_ &&
      now - last_mark_at_ <= std::max(srtt, whole_micros(config_.tick_interval)))
    return;
  // The newest request waits for its answer for one smoothed round trip, unless its
  // bytes are acknowledged already: the peer answers a request as it takes it, so the
  // answer (or the request) was lost. Waiting the smoothed round trip then would, after
  // a time of deep queues, hold the estimate at those queues' delay for many of them:
  // one sample per inflated round trip, each moving it by an eighth. Not for a flow
  // limited by what the application writes: a reply acknowledges its request and is
  // often taken, and the next request written, before the estimate answer of the same
  // batch, which would make every request ask again (one more answer per exchange).
  const bool last_lost = !estimates_.empty() && !app_limited_ && queue_->confirmed() >= estimates_.back().end_pos;
  for (SessionData& pkg : out) {
    // A package that already carries an id (an estimate answer) keeps it: marking would
    // overwrite the id it echoes.
    if (pkg.id_part) continue;
    const uint64_t end = pkg.stream_pos + pkg.payload.data.size();
    if (!estimates_.empty()) {
      const EstimateRecord& last = estimates_.back();
      if (end < last.end_pos || now < last.send_time || (now - last.send_time <= srtt && !last_lost)) continue;
    }
    const uint32_t id = estimate_seq_.fetch_add(1) + 1;
    pkg.flags |= SessionData::kPackageId;
    pkg.id_part = protocol::SessionDataPackageIdPart{IncreaseId{id}, 0};
    QLOG_TRACE("{} will send estimate package {}", name, pkg.to_string());
    estimates_.push_back(EstimateRecord{now, end, id});
    last_mark_at_ = now;
    if (estimates_.size() > kMaxEstimates) estimates_.pop_front();
    return;
  }
}

void PackageWriter::send_pass(const std::string& name, uint64_t now, uint64_t timeout_us, Packages& out,
                              bool verbose) {
  // Within a time-out episode (a time-out, and nothing new acknowledged since) the
  // window is the time-out window, for every pass: neither a write nor the next time-out
  // sends more into a path that may be cut.
  const uint64_t wnd = window();
  const size_t before = out.size();
  const uint64_t node_now = quil_base::base::time::node_time_now();
  queue_->check_wnd(name, now, node_now, timeout_us, wnd, out, verbose);
  // A short write's bytes leave at once only when they would go on the wire at once:
  // nothing waits for the window or in the pacer, and they fit. Otherwise they stay in
  // the nagle buffer, where the writes behind them fill it to a whole segment, and
  // leave with a later pass (an acknowledgement, the tick) once the line is clear.
  if (short_writes_.tail(queue_->has_nagle(), [&] { return line_clear(wnd); }) == TailDecision::SendNow) {
    queue_->seal_nagle(name);
    sync_state();
    queue_->check_wnd(name, now, node_now, timeout_us, wnd, out, verbose);
  }
  const bool held_back = short_writes_.after_pass(queue_->has_nagle());
  if (out.size() > before) last_air_at_ = now;
  ++stats_.passes;
  if (!queue_->all_on_air() && queue_->on_air() >= wnd) ++stats_.window_full;
  if (pacer_backlog_.load(std::memory_order_relaxed) != 0) ++stats_.pacer_held;
  mark_estimate(name, now, out);
  // Only this pass counts: an estimate answer queued before it is no data sent. The
  // flow is limited by what the application writes, not by the window, when the pass put
  // nothing out, or when everything written is on air with room left in the window (a
  // request and its reply): the delivery rate then says how fast the application
  // writes, not what the path carries. Taken for the path's, such samples would pull the
  // bandwidth estimate, and the pacing rate with it, down to the application's rate,
  // and the pacer would then hold each request back for the time the previous one took
  // at that rate, which lowers the next samples further.
  // A short write's bytes held back behind the window or the pacer make the flow limited
  // by the path, whatever this pass put out: such a pass sends nothing, and taking it for
  // the application's limit would mark nearly every acknowledgement of a flow of small
  // writes, whose delivery-rate samples BBR then drops.
  // A writer that waits for room in the send buffer has more to give than the buffer
  // takes: the buffer, not the application, holds the flow back, as a full window would,
  // and the samples show what the path delivers. (Taken for the application's limit, a
  // flow whose send buffer stays below the window would give BBR no sample at all.)
  const bool buffer_full = write_waiter_.has_value();
  const bool window_room = queue_->all_on_air() && queue_->lost_blocks() == 0 && queue_->on_air() < wnd;
  app_limited_ = !held_back && !buffer_full && (out.size() == before || window_room);
}

Poll<size_t> PackageWriter::poll_write(const PackageStreamCtx& ctx, const Waker& waker, std::span<const uint8_t> buf,
                                       Packages& out) {
  const std::string& name = ctx.name();
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (state_ == WriterState::Closed || write_closed_)
      return package_write::ready_fail<size_t>(IoErrorKind::BrokenPipe, std::string(package_write::kWriteClosed));
    if (write_waiter_) {
      auto text = fmt::format("{} pending write for former pending write", name);
      QLOG_ERROR("{}", text);
      return package_write::ready_fail<size_t>(IoErrorKind::Other, std::move(text));
    }
    if (buf.empty()) return Poll<size_t>(IoResult<size_t>(0));
    const uint64_t now = cc::mono_now_us();
    // The wait for an acknowledgement starts with the first unconfirmed byte.
    start_wait(now);
    // Without a nagle wait, a write shorter than a segment (a request, a reply, a
    // header) leaves with the write's send pass when the line is clear; behind a full
    // window or a pacer that holds packages its bytes join the next writes in whole
    // segments (see `send_pass`). The tail of a longer write waits in the nagle buffer,
    // where a streaming writer's next write fills it, for at most the next tick: a bulk
    // flow cuts no short blocks, whatever its write size. A corked writer's bytes wait
    // for its uncork (see `set_corking`): a short write corks it when it finds earlier
    // bytes unacknowledged and would go on the wire at once.
    const bool held = short_writes_.on_write(buf.size(), queue_->pending(), [&] {
      const uint64_t wnd = window();
      return line_clear(wnd) && queue_->on_air() < wnd;
    });
    n = static_cast<size_t>(queue_->append_nagle(name, buf, now));
    sync_state();
    if (n == 0) {
      write_waiter_ = waker;
    } else if (ShortWritePolicy::pass_now(held, queue_->pending() - queue_->on_air())) {
      send_pass(name, now, SendQueue::kNoTimeout, out, false);
    }
  }
  if (n == 0) {
    QLOG_DEBUG("{} write {} bytes pending", name, buf.size());
    return std::nullopt;
  }
  QLOG_DEBUG("{} write {} bytes {} writen", name, buf.size(), n);
  return Poll<size_t>(IoResult<size_t>(n));
}

void PackageWriter::set_corking(bool on) {
  std::lock_guard lock(mu_);
  short_writes_.set_corking(on);
}

bool PackageWriter::take_uncork_owed() { return short_writes_.take_uncork_owed(); }

void PackageWriter::uncork(const PackageStreamCtx& ctx, Packages& out) {
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed || !short_writes_.end_cork()) return;
  send_pass(ctx.name(), cc::mono_now_us(), SendQueue::kNoTimeout, out, false);
}

Poll<void> PackageWriter::poll_flush(const PackageStreamCtx& ctx, const Waker& waker, Packages& out) {
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed) return package_write::ready_fail<void>(IoErrorKind::BrokenPipe, std::string(package_write::kWriteClosed));
  if (queue_->pending() == 0) return Poll<void>(IoResult<void>());
  const bool was_corked = short_writes_.end_cork();
  if (queue_->seal_nagle(ctx.name())) sync_state();
  if (was_corked || !queue_->all_on_air()) send_pass(ctx.name(), cc::mono_now_us(), SendQueue::kNoTimeout, out, false);
  flush_waiters_.push_back(waker);
  return std::nullopt;
}

bool PackageWriter::close_write(const PackageStreamCtx& ctx, std::optional<Waker> waker, Packages& out) {
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed) return false;
  write_closed_ = true;
  const uint64_t now = cc::mono_now_us();
  // A FIN on an idle queue starts the wait for its acknowledgement.
  start_wait(now);
  (void)short_writes_.end_cork();
  queue_->close(ctx.name());
  sync_state();
  if (waker && *waker) close_waiters_.push_back(std::move(*waker));
  send_pass(ctx.name(), now, SendQueue::kNoTimeout, out, false);
  return true;
}

Poll<void> PackageWriter::poll_close(const PackageStreamCtx& ctx, const Waker& waker, Packages& out) {
  {
    std::lock_guard lock(mu_);
    if (state_ == WriterState::Closed) return Poll<void>(IoResult<void>());
    if (!close_waiters_.empty()) {
      auto text = fmt::format("{} pending close for former pending close", ctx.name());
      QLOG_ERROR("{}", text);
      return package_write::ready_fail<void>(IoErrorKind::Other, std::move(text));
    }
  }
  if (!close_write(ctx, waker, out)) return Poll<void>(IoResult<void>());
  return std::nullopt;
}

bool PackageWriter::peer_silent_too_long(uint64_t now) const {
  // Bytes (or a FIN) wait for the peer and nothing at all came from it for the break
  // time: the peer is gone or cut off, whatever was resent meanwhile.
  return !queue_->blocks().empty() && now > last_ack_time_ &&
         now - last_ack_time_ > whole_micros(config_.write_break_timeout);
}

PackageWriter::TickLoss PackageWriter::judge_flight(const std::string& name, uint64_t now, cc::Micros rto) {
  // Blocks behind delivered ones that have now been out for longer than the round trip
  // and the reorder window. Not within a time-out episode (nothing new since the last
  // time-out): then every resend waits for the next time-out, so the resends into a cut
  // path keep backing off.
  TickLoss t;
  t.event = last_progress_ > last_rto_at_ && detect_losses(name, now, false) > 0;
  const SendQueue::Overdue o = queue_->overdue(now, whole_micros(rto));
  if (o.overdue == 0) return t;
  // No progress for an RTO since the last progress or the last time-out: a
  // retransmission time-out, whichever part of the flight is overdue yet.
  const uint64_t since = std::max(last_progress_, last_rto_at_);
  t.timed_out = o.lost_bytes >= o.on_air_bytes || (now > since && now - since > whole_micros(rto));
  if (t.timed_out) {
    take_timeout(name, now, rto, o);
    t.event = true;
  } else if (last_progress_ > last_rto_at_) {
    // Acknowledgements still move: the overdue blocks sent before data that was
    // acknowledged since were lost. The others wait for the time-out: an
    // acknowledgement of older data (the last ones before a cut, late) shows nothing
    // of them.
    if (const uint64_t lost = queue_->judge_overdue(now, whole_micros(rto)); lost > 0) {
      QLOG_DEBUG("{} cc lost some package's ack, lost={}", name, lost);
      stats_.overdue_lost += lost;
      cc_.cc().on_loss(lost);
      t.event = true;
    }
  }
  // Else, within a time-out episode: what fell overdue since the last time-out waits
  // for the next one, so the whole flight is resent together.
  return t;
}

void PackageWriter::take_timeout(const std::string& name, uint64_t now, cc::Micros rto, const SendQueue::Overdue& o) {
  QLOG_DEBUG("{} cc no ack in rto, lost={}", name, o.lost_bytes);
  ++stats_.timeouts;
  if (last_rto_at_ <= last_progress_) episode_start_ = now;
  // A second time-out without progress: the peer may have dropped what its selective
  // ranges reported, so those blocks count as unsent again.
  if (last_rto_at_ > last_progress_ && queue_->forget_sacks()) {
    QLOG_DEBUG("{} selective marks forgotten after repeated time-out", name);
    ++stats_.sack_forgets;
  }
  const cc::Micros cap = std::max(rto, max_rto(config_));
  cc_.rto = std::min(cc_.cc().on_rto_timeout(rto, o.lost_bytes), cap);
  last_rto_at_ = now;
}

void PackageWriter::probe_tail_once(const std::string& name, uint64_t now, cc::Micros rto, Packages& out) {
  // The tail of a flight, or the acknowledgement of it, lost: nothing sent after it can
  // show the loss, and the resend time-out (never below the RTO floor, however short
  // the round trip) would stall the stream. Once per wait, the newest block in flight
  // goes again after a probe time-out of two round trips: its acknowledgement confirms
  // it or shows, with its selective ranges, what is missing. Not within a time-out
  // episode: there the resends back off.
  if (probed_ || last_progress_ <= last_rto_at_ || cc_.srtt.count() <= 0 || queue_->on_air() == 0) return;
  const uint64_t pto = std::max<uint64_t>(2 * whole_micros(cc_.srtt) + reorder_window(), kMinProbeUs);
  const uint64_t since = std::max(last_progress_, last_air_at_.value_or(0));
  if (pto < whole_micros(rto) && now > since && now - since > pto &&
      queue_->probe_tail(name, now, quil_base::base::time::node_time_now(), out)) {
    QLOG_DEBUG("{} tail probe after {} us without acknowledgement", name, now - since);
    probed_ = true;
    last_air_at_ = now;
    ++stats_.probes;
  }
}

std::variant<Result<void>, WriteBreak> PackageWriter::on_tick(const PackageStreamCtx& ctx, uint64_t now,
                                                              Packages& out) {
  const std::string& name = ctx.name();
  Wake wake;
  {
    std::lock_guard lock(mu_);
    if (state_ == WriterState::Closed) return Result<void>(std::unexpected(Error(ErrorCode::ErrorState, "write closed")));
    const cc::Micros rto = cc_.rto;
    // A cork whose uncork did not come (its executor is gone) ends here.
    const bool uncorked = short_writes_.end_cork();
    const bool flushed =
        queue_->check_nagle_timeout(name, now, whole_micros(config_.nagle_timeout)) || uncorked;
    sync_state();
    if (peer_silent_too_long(now)) {
      QLOG_ERROR("{} break write for no ack", name);
      enter_closed(name, wake);
    } else {
      const TickLoss t = judge_flight(name, now, rto);
      if (!t.timed_out && !t.event) probe_tail_once(name, now, rto, out);
      // Only a time-out resends by age, and then the whole flight in the window, so that
      // every block in it carries the time-out's instant and the next time-out finds it
      // all overdue at once. Any other pass sends new blocks and lost ones.
      if (flushed || t.event) send_pass(name, now, t.timed_out ? 0 : SendQueue::kNoTimeout, out, t.event);
      return Result<void>();
    }
  }
  wake.run();
  return WriteBreak{Error(ErrorCode::ErrorState, "write break")};
}

void PackageWriter::take_estimate_answer(const std::string& name, const SessionData& pkg, uint64_t now) {
  const uint32_t id = pkg.id_part ? pkg.id_part->package_id.value : 0;
  QLOG_TRACE("{} recv estimate ack package {}", name, id);
  auto it = std::find_if(estimates_.begin(), estimates_.end(),
                         [&](const EstimateRecord& r) { return pkg.id_part && r.package_id == id; });
  if (it == estimates_.end()) return;
  if (now >= it->send_time) {
    const cc::Micros rtt{static_cast<int64_t>(now - it->send_time)};
    const cc::Micros delay = rtt / 2;
    cc_.on_estimate(rtt, delay, app_limited_, now);
    QLOG_DEBUG("{} estimate rtt:{} delay:{} rto:{}", name, dbg::debug_duration(rtt), dbg::debug_duration(delay),
               dbg::debug_duration(cc_.rto));
  } else {
    QLOG_DEBUG("{} estimate answer before its request, sample dropped", name);
  }
  estimates_.erase(estimates_.begin(), std::next(it));
}

void PackageWriter::answer_estimate_request(const std::string& name, const SessionData& pkg, Packages& out) {
  if (!(pkg.flags & SessionData::kPackageId) || !pkg.id_part) return;
  SessionData answer;
  answer.flags = SessionData::kAckPackageId;
  answer.id_part = protocol::SessionDataPackageIdPart{pkg.id_part->package_id, 0};
  answer.send_time = quil_base::base::time::node_time_now();
  QLOG_TRACE("{} ack estimate {}", name, answer.to_string());
  out.push_back(std::move(answer));
}

PackageWriter::AckTaken PackageWriter::take_ack(const std::string& name, const SessionData& pkg, uint64_t now) {
  AckTaken t;
  if (!(pkg.flags & SessionData::kAck)) return t;
  const uint64_t before = queue_->confirmed();
  const std::span<const protocol::StreamRange> sack =
      pkg.sack ? std::span<const protocol::StreamRange>(pkg.sack->ranges) : std::span<const protocol::StreamRange>{};
  t.confirmed = queue_->confirm(name, pkg.ack_stream_pos, (pkg.flags & SessionData::kFinAck) != 0, now, sack,
                                static_cast<uint64_t>(std::max<int64_t>(cc_.min_rtt, 0)));
  const SendQueue::Confirmed& c = t.confirmed;
  // An acknowledgement that moved nothing while blocks are out: the peer got data
  // that did not continue its in-order bytes.
  const bool dup_ack = c.bytes == 0 && !c.fin && pkg.ack_stream_pos == before;
  t.lost = detect_losses(name, now, dup_ack);
  sample_fresh_delivery(c, now);
  return t;
}

void PackageWriter::sample_fresh_delivery(const SendQueue::Confirmed& c, uint64_t now) {
  // The estimate requests sample the round trip once per round trip, and each sample
  // moves the smoothed RTT by an eighth: after a time of deep queues (a rate cut) it
  // stays at those queues' delay for many round trips, and so do the resend time-out,
  // the tail probe and the pacer's span, while the path answers in a fraction of it.
  // A block sent once and delivered now whose round trip is below a quarter of the
  // smoothed one shows the estimate stale: it counts as a sample too.
  if (!c.newest_sent_once || cc_.srtt.count() <= 0 || now < *c.newest_sent_once) return;
  const uint64_t rtt = now - *c.newest_sent_once;
  if (4 * rtt >= whole_micros(cc_.srtt)) return;
  const cc::Micros sample{static_cast<int64_t>(rtt)};
  cc_.on_estimate(sample, sample / 2, app_limited_, now);
}

void PackageWriter::note_heard(const SendQueue::Confirmed& c, uint64_t now) {
  // Any package shows the peer alive (a peer whose reader is full still acks, at the
  // same position); only newly delivered bytes are progress for the retransmission
  // timer.
  last_ack_time_ = now;
  if (c.bytes == 0 && !c.fin && c.sacked == 0) return;
  if (last_rto_at_ > last_progress_ && now > episode_start_) stats_.timeout_us += now - episode_start_;
  last_progress_ = now;
  probed_ = false;
}

void PackageWriter::feed_delivery(const std::string& name, const SendQueue::Confirmed& c, uint64_t now) {
  if (c.delivered == 0) return;
  QLOG_TRACE("{} newly ack {} to {} ({} sacked)", name, c.bytes, queue_->confirmed(), c.sacked);
  // The controller takes its bandwidth sample from the delivery rate the queue
  // measured per block; without one (no delivered block was on air) this ack gives
  // no sample.
  cc::AckSample ack{queue_->on_air(), c.delivered, c.newest_on_air, now, app_limited_};
  if (c.rate) ack.rate = cc::DeliveryRate{c.rate->delivered, c.rate->interval_us};
  cc_.cc().on_ack_with_rate(ack);
  QLOG_DEBUG("{} update cwnd:{}", name, cc_.cc().cwnd());
  stats_.max_cwnd = std::max(stats_.max_cwnd, cc_.cc().cwnd());
  stats_.max_pacing_rate = std::max(stats_.max_pacing_rate, cc_.cc().pacing_rate());
  tune_send_buffer(name);
}

void PackageWriter::wake_for_room(const std::string& name, const SendQueue::Confirmed& c, Wake& wake) {
  if (c.bytes > 0) {
    const uint64_t pending = queue_->pending();
    if (write_waiter_ && (pending == 0 || pending < drain_threshold(queue_->capacity(), config_.drain_ratio))) {
      wake.add(write_waiter_);
      QLOG_DEBUG("{} send queue wake write waiter", name);
    }
    if (pending == 0) {
      QLOG_TRACE("{} send queue empty", name);
      if (!flush_waiters_.empty()) {
        wake.add_all(flush_waiters_);
        QLOG_DEBUG("{} send queue wake flush waiter", name);
      }
    }
  }
  if (c.fin) {
    QLOG_DEBUG("{} send queue got fin ack, enter Closed", name);
    enter_closed(name, wake);
  }
}

Result<bool> PackageWriter::on_package(const SessionData& pkg, const PackageStreamCtx& ctx, Packages& out,
                                       std::vector<Waker>* woken, PacerRate* pacer_rate) {
  const std::string& name = ctx.name();
  Wake wake;
  {
    std::lock_guard lock(mu_);
    // The pacer's rate as the package leaves the writer, on every way out of the lock.
    struct RateOnExit {
      const PackageWriter& w;
      PacerRate* r;
      ~RateOnExit() {
        if (r) r->rate = w.pacer_rate_locked(r->pacer_on);
      }
    } rate_on_exit{*this, pacer_rate};
    if (state_ == WriterState::Closed) return false;
    const uint64_t now = cc::mono_now_us();
    if (pkg.flags & SessionData::kAckPackageId) {
      take_estimate_answer(name, pkg, now);
      return true;
    }
    answer_estimate_request(name, pkg, out);
    const AckTaken t = take_ack(name, pkg, now);
    note_heard(t.confirmed, now);
    feed_delivery(name, t.confirmed, now);
    if (t.confirmed.delivered > 0 || t.lost > 0) send_pass(name, now, SendQueue::kNoTimeout, out, false);
    wake_for_room(name, t.confirmed, wake);
  }
  if (woken) {
    for (auto& w : wake.wakers) woken->push_back(std::move(w));
  } else {
    wake.run();
  }
  return false;
}

void PackageWriter::on_sent(uint64_t bytes, uint64_t marker) {
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed) return;
  const uint64_t now = cc::mono_now_us();
  if (last_air_at_ && *last_air_at_ <= now)
    marker = *last_air_at_;
  else if (marker == 0 || marker > now)
    marker = now;
  cc_.cc().on_send(now, bytes, marker);
}

void PackageWriter::on_departed(std::span<const Departure> departed, uint64_t now) {
  if (departed.empty()) return;
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed) return;
  bool moved = false;
  for (const Departure& d : departed) {
    moved = queue_->departed(d.stream_pos, now) || moved;
    if (!d.estimate_id) continue;
    for (EstimateRecord& r : estimates_)
      if (r.package_id == *d.estimate_id && r.send_time < now) r.send_time = now;
  }
  if (!moved) return;
  // The round marker follows the blocks: an acknowledgement reports the newest confirmed
  // block's OnAir instant, which is now this departure.
  if (!last_air_at_ || *last_air_at_ < now) last_air_at_ = now;
  cc_.cc().on_send(now, 0, *last_air_at_);
}

void PackageWriter::on_held(std::span<const uint64_t> positions) {
  if (positions.empty()) return;
  std::lock_guard lock(mu_);
  if (state_ == WriterState::Closed) return;
  for (const uint64_t pos : positions) queue_->held(pos);
}

uint64_t PackageWriter::pacing_rate() const {
  std::lock_guard lock(mu_);
  return state_ == WriterState::Closed ? 0 : cc_.cc().pacing_rate();
}

uint64_t PackageWriter::pacer_rate(bool pacer_on) const {
  std::lock_guard lock(mu_);
  return pacer_rate_locked(pacer_on);
}

uint64_t PackageWriter::pacer_rate_locked(bool pacer_on) const {
  if (state_ == WriterState::Closed) return 0;
  const uint64_t estimate = cc_.cc().pacing_rate();
  if (estimate == 0 || !pacer_on) return estimate;
  return std::max(cc_.cc().paced_rate(), pacer_rate_floor(cc_.cc().cwnd(), cc_.srtt));
}

uint64_t pacer_rate_floor(uint64_t cwnd, std::chrono::microseconds srtt) {
  const int64_t span_us = srtt.count() > 0 ? std::max<int64_t>(1, srtt.count() + srtt.count() / 4) : kMaxPacerSpan.count();
  const unsigned __int128 rate = static_cast<unsigned __int128>(cwnd) * 1'000'000 / static_cast<uint64_t>(span_us);
  return rate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(rate);
}

void PackageWriter::reset(const PackageStreamCtx& ctx) { fail(ctx, "reset write"); }

void PackageWriter::fail(const PackageStreamCtx& ctx, std::string_view why) {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    if (state_ == WriterState::Closed) return;
    QLOG_INFO("{} {}", ctx.name(), why);
    enter_closed(ctx.name(), wake);
  }
  wake.run();
}

WriterState PackageWriter::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint64_t PackageWriter::cwnd() const {
  std::lock_guard lock(mu_);
  return cc_.cc().cwnd();
}

cc::Micros PackageWriter::srtt() const {
  std::lock_guard lock(mu_);
  return cc_.srtt;
}

cc::Micros PackageWriter::rto() const {
  std::lock_guard lock(mu_);
  return cc_.rto;
}

uint64_t PackageWriter::on_air() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->on_air() : 0;
}

uint64_t PackageWriter::send_capacity() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->capacity() : 0;
}

uint64_t PackageWriter::confirmed() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->confirmed() : final_confirmed_;
}

uint64_t PackageWriter::pending() const {
  std::lock_guard lock(mu_);
  return queue_ ? queue_->pending() : 0;
}

bool PackageWriter::app_limited() const {
  std::lock_guard lock(mu_);
  return app_limited_;
}

SendStats PackageWriter::stats() const {
  std::lock_guard lock(mu_);
  SendStats s = stats_;
  if (queue_) {
    s.resent = queue_->resends();
    s.resent_again = queue_->resends_again();
  }
  return s;
}

std::vector<EstimateRecord> PackageWriter::estimates() const {
  std::lock_guard lock(mu_);
  return {estimates_.begin(), estimates_.end()};
}

}  // namespace quil_zav::stream::package
