/*
 * Drives one chunk's fetch from a remote as a state machine: Init sends Interests until the first
 * piece arrives, Downloading decodes pieces and asks again for lost ones, and Finished or Canceled
 * ends it. Pieces, answers to the Interest and periodic ticks are the inputs, and any of them can
 * change the state, which is guarded by `mu_`. What has to be sent or woken is picked under the
 * lock and carried out after its release. Small helpers on sorted half-open index ranges work out
 * which missing pieces to request. Waiters follow the session from Init into Downloading and are
 * woken once it ends.
 */
#include "quil_zav/ndn/channel/download.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_zav::ndn::channel {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::download";

}  // namespace

namespace base = quil_base::base;

namespace channel_download {
namespace {
// Answers that report no failure: nothing to do with them.
bool is_benign_answer(const ErrorCode& code) {
  return code == ErrorCode::Ok || code == ErrorCode::Pending || code == ErrorCode::NotChange;
}

// Draws a fresh sequence number from the channel and leaves max_index and lost_index at their
// defaults, which suits Finish and Cancel; Continue is filled in by hand where the lost ranges are
// known.
PieceControl control_of(ChannelLink& channel, TempSeq session_id, const ChunkId& chunk, PieceControlCommand cmd) {
  PieceControl c;
  c.sequence = channel.gen_seq();
  c.session_id = session_id;
  c.chunk = chunk;
  c.command = cmd;
  return c;
}

// "[0..3, 5..6]"
std::string ranges_debug(const std::vector<IndexRange>& ranges) {
  std::vector<std::string> items;
  items.reserve(ranges.size());
  for (const auto& [a, b] : ranges) items.push_back(std::to_string(a) + ".." + std::to_string(b));
  return base::debug_list(items);
}

// Sorted, disjoint half-open ranges: what lies in both.
std::vector<IndexRange> ranges_and(const std::vector<IndexRange>& x, const std::vector<IndexRange>& y) {
  // Walks both lists with one cursor each. [0..5, 8..10] and [3..9] give 3..5, then 8..9.
  std::vector<IndexRange> out;
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    const uint32_t a = std::max(x[i].first, y[j].first), b = std::min(x[i].second, y[j].second);
    // Ranges that merely touch give a == b and are dropped. The range ending first is then passed,
    // because the other one may still reach into its successor.
    if (a < b) out.push_back({a, b});
    (x[i].second < y[j].second) ? ++i : ++j;
  }
  return out;
}

// Sorted, disjoint half-open ranges: what lies in `x` and not in `y`.
std::vector<IndexRange> ranges_minus(const std::vector<IndexRange>& x, const std::vector<IndexRange>& y) {
  // Cuts each range of `x` from the left: 0..10 minus [2..4, 6..7] emits 0..2, moves `a` to 4,
  // emits 4..6, moves `a` to 7 and leaves 7..10.
  std::vector<IndexRange> out;
  size_t j = 0;
  for (auto [a, b] : x) {
    while (j < y.size() && y[j].second <= a) ++j;
    // A second cursor scans ahead while `j` stays put, since one range of `y` may also cover the
    // start of the next range of `x`.
    for (size_t k = j; k < y.size() && y[k].first < b; ++k) {
      if (y[k].first > a) out.push_back({a, y[k].first});
      a = std::max(a, y[k].second);
    }
    if (a < b) out.push_back({a, b});
  }
  return out;
}

// The holes of a chunk still arriving: the lost ranges that pieces further along the
// stream have already passed. The range at the stream's tail (not reached yet) is no hole.
// `tail_max`: the max_index that asks for no tail (the last index of the stream's
// direction), so a Continue with it re-queues only the holes and nothing on the air.
struct Holes {
  std::vector<IndexRange> holes;
  uint32_t tail_max = 0;
};
Holes holes_of(const chunk::cache::LostIndices& lost, int32_t step) {
  Holes h;
  // Without a max_index there is no position to tell holes from the tail, so no hole is reported.
  if (!lost.max_index) return h;
  const uint32_t max = *lost.max_index;
  h.tail_max = max;
  for (const auto& r : lost.lost) {
    // Upward with max 8, lost [3..5, 9..20] splits into the hole 3..5 and the tail 9..20, giving
    // tail_max 19. Downward with max 10, lost [0..10, 14..16] has the hole 14..16 and the tail
    // 0..10, giving tail_max 0.
    const bool tail = step >= 1 ? r.second > max : r.first <= max;
    if (!tail) {
      h.holes.push_back(r);
    } else if (step >= 1) {
      h.tail_max = r.second - 1;
    } else {
      h.tail_max = r.first;
    }
  }
  return h;
}

// More than `limit` passed since `since` (only when `since` lies before `now`).
bool elapsed_over(uint64_t since, uint64_t now, uint64_t limit) { return since < now && now - since > limit; }
}  // namespace
}  // namespace channel_download

std::string DownloadSessionState::to_string() const {
  switch (kind) {
    case Kind::Downloading:
      return "Downloading";
    case Kind::Finished:
      return "Finished";
    case Kind::Canceled:
      return "Canceled(" + (error ? error->to_string() : std::string("None")) + ")";
  }
  return "Downloading";
}

// Finished is the starting state; the factories replace it with Init or Canceled, except when the
// cache already holds the chunk.
DownloadSession::DownloadSession(ChunkId chunk, TempSeq session_id, SessionSource source,
                                 std::optional<std::string> referer, std::optional<std::string> group_path)
    : chunk_(chunk),
      session_id_(session_id),
      source_(std::move(source)),
      referer_(std::move(referer)),
      group_path_(std::move(group_path)),
      state_(Finished{}) {}

std::shared_ptr<DownloadSession> DownloadSession::create(ChunkId chunk, TempSeq session_id,
                                                         std::shared_ptr<ChannelLink> channel, SessionSource source,
                                                         std::shared_ptr<chunk::cache::ChunkStreamCache> cache,
                                                         std::optional<std::string> referer,
                                                         std::optional<std::string> group_path, uint64_t now) {
  std::shared_ptr<DownloadSession> s(
      new DownloadSession(chunk, session_id, std::move(source), std::move(referer), std::move(group_path)));
  const SpeedSettings speed = channel->config().speed;
  // Finished and Canceled hold no strong reference to the channel, so this link is what
  // on_resp_interest falls back on after the end.
  s->home_ = channel;
  // A chunk whose cache already holds it needs no Interest: the session starts Finished
  // (the channel files it straight into its history).
  if (cache && cache->readable()) {
    QLOG_DEBUG("{} finished for cache exists", s->to_string());
    return s;
  }
  // Both send times are empty, so nothing goes out until start(). The idle clock already runs from
  // `now`, the moment of creation.
  s->state_.emplace<Init>(Init{SpeedCounter(0, speed, now), std::nullopt, std::nullopt, types::WaiterList{},
                               std::move(cache), std::move(channel), now});
  return s;
}

// g++ 12 reports the moves of a disengaged std::optional in <optional> as reads of
// uninitialised members (a known false positive once they are inlined here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::shared_ptr<DownloadSession> DownloadSession::canceled(ChunkId chunk, SessionSource source, Error err) {
  // Made without a channel and with session id 0: it holds an error for its caller and has nobody
  // to send to.
  std::shared_ptr<DownloadSession> s(
      new DownloadSession(chunk, TempSeq(0), std::move(source), std::nullopt, std::nullopt));
  s->state_.emplace<Canceled>(Canceled{std::nullopt, std::move(err)});
  return s;
}
#pragma GCC diagnostic pop

std::string DownloadSession::to_string() const {
  return fmt::format("DownloadSession{{session_id:{}, chunk:{}, source:{}}}", session_id_.debug_string(),
                     chunk_.to_string(), source_.target.to_string());
}

namespace channel_download {
namespace {
// The group path is a separate argument because the first Interest carries it and the resends
// leave it out.
Interest make_interest(TempSeq session_id, const ChunkId& chunk, const SessionSource& source,
                       const std::optional<std::string>& referer, std::optional<std::string> group_path) {
  Interest i;
  i.session_id = session_id;
  i.chunk = chunk;
  i.prefer_type = source.codec_desc;
  i.referer = referer;
  i.group_path = std::move(group_path);
  return i;
}
}  // namespace
}  // namespace channel_download

// Sends the first Interest. Calling it again, or after the session has left Init, does nothing.
void DownloadSession::start(uint64_t now) {
  std::shared_ptr<ChannelLink> channel;
  {
    std::unique_lock lk(mu_);
    auto* init = std::get_if<Init>(&state_);
    // last_send_time doubles as the "already started" mark; it is set under the same lock, so of
    // two concurrent calls one sends.
    if (!init || init->last_send_time) return;
    init->last_send_time = now;
    init->next_send_time = now + static_cast<uint64_t>(init->channel->config().resend_interval.count());
    channel = init->channel;
  }
  const Interest interest = channel_download::make_interest(session_id_, chunk_, source_, referer_, group_path_);
  QLOG_INFO("{} sent {}", to_string(), interest.to_string());
  // Called with `mu_` released, so a channel that calls back into this session does not meet a
  // lock held by its own thread.
  channel->interest(interest);
}

DownloadSessionState DownloadSession::state() const {
  std::shared_lock lk(mu_);
  if (std::holds_alternative<Finished>(state_)) return {DownloadSessionState::Kind::Finished, std::nullopt};
  if (auto* c = std::get_if<Canceled>(&state_)) return {DownloadSessionState::Kind::Canceled, Error(c->error)};
  // Init and Downloading are both reported as Downloading; a caller cannot tell from this whether
  // a piece has arrived yet.
  return {};
}

// Waits until the session is Finished or Canceled, and returns at once if it already is. There is
// no time limit here; the idle check in on_tick is what ends a silent session.
asio::awaitable<DownloadSessionState> DownloadSession::wait_finish() {
  // Keeps the session alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    std::optional<types::Waiter> waiter;
    {
      // The state check and the registration share one lock, so the session cannot end between
      // them and leave this waiter unwoken. After a wake the loop reads the state again.
      std::unique_lock lk(mu_);
      if (auto* i = std::get_if<Init>(&state_)) {
        waiter = i->waiters.new_waiter();
      } else if (auto* d = std::get_if<Downloading>(&state_)) {
        waiter = d->waiters.new_waiter();
      } else if (std::holds_alternative<Finished>(state_)) {
        co_return DownloadSessionState{DownloadSessionState::Kind::Finished, std::nullopt};
      } else {
        co_return DownloadSessionState{DownloadSessionState::Kind::Canceled,
                                       Error(std::get<Canceled>(state_).error)};
      }
    }
    co_await waiter->wait();
  }
}

// Works in three steps: fetch or create the decoder under the lock, decode without it, then lock
// again to record the outcome. Decoding therefore does not block state queries or ticks.
Result<void> DownloadSession::push_piece_data(const std::shared_ptr<ChannelLink>& channel, const PieceData& piece,
                                              tunnel::ChannelTunnel& tunnel, uint64_t now) {
  if (piece.chunk != chunk_ || piece.session_id != session_id_) {
    return std::unexpected(Error(ErrorCode::InvalidData, "piece of another session"));
  }
  std::shared_ptr<chunk::cache::ChunkDecoder> decoder;
  std::optional<Error> start_failure;
  {
    std::unique_lock lk(mu_);
    // The first piece creates the decoder and moves the session to Downloading. An earlier failure
    // to create it ends the session instead.
    if (auto* init = std::get_if<Init>(&state_)) {
      auto made = chunk::cache::StreamDecoder::create(chunk_, source_.codec_desc, init->cache);
      if (!made) {
        // Carried out of this block because cancel_by_error takes `mu_` itself.
        start_failure = made.error();
      } else {
        decoder = *made;
        auto timer = tunnel.new_download_timer();
        auto& home = channel ? channel : init->channel;
        // The limit is fixed at the first piece: the configured timeout plus what the tunnel's
        // timer allows on top.
        const uint64_t idle_limit =
            static_cast<uint64_t>(home->config().download_idle_timeout.count()) + timer->idle_allowance();
        // The speed counter and the waiters move over from Init, so the history goes on and nobody
        // already waiting is lost. The first piece's bytes are counted here, as the other branch
        // does for later ones.
        Downloading d{.timer = std::move(timer),
                      .decoder = decoder,
                      .speed = std::move(init->speed),
                      .waiters = init->waiters.take(),
                      .recv_bytes = piece.data.size(),
                      .last_calc_time = now,
                      .cur_speed = 0,
                      .channel = home,
                      .last_heard = now,
                      .idle_limit = idle_limit};
        d.reask_interval = static_cast<uint64_t>(home->config().resend_interval.count());
        // Until ask_holes has timed a filled hole, a repeated ask waits the full resend interval.
        d.reask_wait = d.reask_interval;
        // emplace destroys Init, and `home` may refer to its channel, so everything needed from
        // either must be read before this line.
        state_.emplace<Downloading>(std::move(d));
      }
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      d->recv_bytes += piece.data.size();
      d->last_heard = now;
      decoder = d->decoder->clone_as_decoder();
    } else {
      // A piece after the end means the remote is still sending. One control is scheduled instead
      // of one per piece: with an interval of 500, pieces at 1000 to 1009 set a single deadline of
      // 1500, and the first tick past it sends Finish or Cancel.
      auto& pending = std::holds_alternative<Finished>(state_) ? std::get<Finished>(state_).pending_control
                                                               : std::get<Canceled>(state_).pending_control;
      if (!pending && channel) {
        pending = PendingControl{channel, now + static_cast<uint64_t>(channel->config().resend_interval.count())};
      }
      return {};
    }
  }
  if (start_failure) {
    cancel_by_error(*start_failure);
    return std::unexpected(std::move(*start_failure));
  }

  auto pushed = decoder->push_piece_data(piece);
  if (!pushed) {
    // A store failure or a completed chunk whose hash does not match: what this source
    // sent cannot make the chunk, so the session ends with that error.
    cancel_by_error(pushed.error());
    return std::unexpected(pushed.error());
  }

  types::WaiterList waiters;
  std::shared_ptr<ChannelLink> finish_channel;
  {
    std::unique_lock lk(mu_);
    auto* d = std::get_if<Downloading>(&state_);
    // Another thread may have ended the session while the piece was decoded; its result then
    // stands.
    if (!d) return {};
    if (pushed->valid) d->timer->on_piece(now);
    if (pushed->finished) {
      QLOG_INFO("{} finished", to_string());
      // The waiters must be taken before emplace destroys Downloading together with its list.
      waiters = d->waiters.take();
      finish_channel = d->channel;
      state_.emplace<Finished>();
    }
  }
  // Set only by the call that made the change to Finished, so two threads pushing pieces do not
  // both announce it.
  if (finish_channel) {
    waiters.wake();
    finish_channel->send_piece_control(
        channel_download::control_of(*finish_channel, session_id_, chunk_, PieceControlCommand::Finish));
  }
  return {};
}

// Sorts the answer into three groups: WouldBlock delays the session, a benign code merely proves
// the remote alive, and any other code cancels.
Result<void> DownloadSession::on_resp_interest(const RespInterest& resp, uint64_t now) {
  if (resp.chunk != chunk_ || resp.session_id != session_id_) {
    return std::unexpected(Error(ErrorCode::InvalidData, "answer of another session"));
  }
  if (resp.err == ErrorCode::WouldBlock) {
    std::unique_lock lk(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      init->last_heard = now;
      // last_send_time stays as it was, so the next doubling in on_tick covers this longer gap.
      // Sent at 0 and blocked at 100 with a block interval of 1000, the resend is due after 1100;
      // a tick at 1110 then sets the following one to 1110 + 2 * 1100 = 3310.
      init->next_send_time = now + static_cast<uint64_t>(init->channel->config().block_interval.count());
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      d->last_heard = now;
      d->timer->on_would_block(now);
    } else {
      // The remote answered a session that is already over here, so the same delayed Finish or
      // Cancel is scheduled as for a late piece.
      auto* f = std::get_if<Finished>(&state_);
      auto& pending = f ? f->pending_control : std::get<Canceled>(state_).pending_control;
      // A session made directly in Canceled has no channel and never sends.
      auto home = home_.lock();
      if (!pending && home) {
        pending = PendingControl{home_, now + static_cast<uint64_t>(home->config().resend_interval.count())};
      }
    }
    return {};
  }
  if (channel_download::is_benign_answer(resp.err)) {
    std::unique_lock lk(mu_);
    if (auto* init = std::get_if<Init>(&state_)) init->last_heard = now;
    if (auto* d = std::get_if<Downloading>(&state_)) d->last_heard = now;
    return {};
  }
  QLOG_ERROR("{} cancel by err {}", to_string(), resp.err.debug_string());
  types::WaiterList waiters;
  {
    std::unique_lock lk(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      waiters = init->waiters.take();
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      waiters = d->waiters.take();
    } else {
      return {};
    }
    // The remote's own code becomes the session's error. Unlike cancel_by_error, no Cancel is sent
    // back.
    state_.emplace<Canceled>(Canceled{std::nullopt, Error(resp.err, "cancel by remote")});
  }
  waiters.wake();
  return {};
}

// Must be called without `mu_` held. The first error wins: on an ended session it changes nothing
// and sends nothing.
void DownloadSession::cancel_by_error(Error err) {
  QLOG_ERROR("{} cancel by err {}", to_string(), err.to_string());
  types::WaiterList waiters;
  std::shared_ptr<ChannelLink> channel;
  {
    std::unique_lock lk(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      waiters = init->waiters.take();
      channel = init->channel;
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      waiters = d->waiters.take();
      channel = d->channel;
    } else {
      return;
    }
    state_.emplace<Canceled>(Canceled{std::nullopt, std::move(err)});
  }
  // Woken after the state is set and the lock released, so a resumed wait_finish finds Canceled
  // and can lock at once.
  waiters.wake();
  if (channel) channel->send_piece_control(channel_download::control_of(*channel, session_id_, chunk_, PieceControlCommand::Cancel));
}

// Picks at most one action under the lock: give up as idle, resend the Interest, ask for pieces,
// or send the delayed end control. The sending follows after the lock is released.
Result<void> DownloadSession::on_tick(uint64_t now) {
  std::optional<Interest> resend;
  std::optional<PieceControl> control;
  std::shared_ptr<ChannelLink> channel;
  bool idle = false;
  {
    std::unique_lock lk(mu_);
    if (auto* init = std::get_if<Init>(&state_)) {
      const auto& cfg = init->channel->config();
      if (channel_download::elapsed_over(init->last_heard, now, static_cast<uint64_t>(cfg.download_idle_timeout.count()))) {
        idle = true;
      } else if (init->next_send_time && *init->next_send_time < now) {
        const uint64_t last = init->last_send_time.value_or(*init->next_send_time);
        // Doubles the gap at every resend. Sent at 0 with an interval of 500, a tick at 510
        // resends and sets 510 + 2 * 500 = 1510; a tick at 1520 then sets 1520 + 2 * 1000 = 3520.
        init->next_send_time = now + 2 * (*init->next_send_time - last);
        init->last_send_time = now;
        channel = init->channel;
        resend = channel_download::make_interest(session_id_, chunk_, source_, referer_, std::nullopt);
      }
    } else if (auto* d = std::get_if<Downloading>(&state_)) {
      if (channel_download::elapsed_over(d->last_heard, now, d->idle_limit)) {
        // Holes come before the timer: on a tick that asks for holes, the timer's on_tick is not
        // called.
        idle = true;
      } else if (auto ask = ask_holes(*d, now)) {
        channel = d->channel;
        control = std::move(ask);
      } else if (d->timer->on_tick(now)) {
        // Covers what ask_holes leaves out, such as a lost tail that no later piece has passed.
        // This request names the decoder's full lost list and its max_index.
        if (auto lost = d->decoder->require_index()) {
          QLOG_DEBUG("{} dectect loss piece max_index:{} lost_index:{}", to_string(),
                     base::debug_optional(lost->max_index ? std::optional<std::string>(std::to_string(*lost->max_index))
                                                          : std::nullopt),
                     channel_download::ranges_debug(lost->lost));
          channel = d->channel;
          PieceControl c;
          c.session_id = session_id_;
          c.chunk = chunk_;
          c.command = PieceControlCommand::Continue;
          c.max_index = lost->max_index;
          c.lost_index = std::move(lost->lost);
          control = std::move(c);
        }
      }
    } else {
      auto* f = std::get_if<Finished>(&state_);
      auto& pending = f ? f->pending_control : std::get<Canceled>(state_).pending_control;
      if (pending && pending->deadline < now) {
        // The pending control holds the channel weakly; if the channel is gone, the control is
        // dropped.
        auto target = pending->channel.lock();
        // Cleared even though the control is about to go out, so that a further late piece can
        // schedule another.
        pending.reset();
        if (target) {
          channel = std::move(target);
          PieceControl c;
          c.session_id = session_id_;
          c.chunk = chunk_;
          c.command = f ? PieceControlCommand::Finish : PieceControlCommand::Cancel;
          control = std::move(c);
        }
      }
    }
  }
  if (idle) {
    // cancel_by_error locks `mu_`, which is why the timeout was only noted above.
    cancel_by_error(Error(ErrorCode::Timeout, "download idle"));
    return {};
  }
  if (resend) {
    QLOG_INFO("{} sent {}", to_string(), resend->to_string());
    channel->interest(*resend);
  }
  if (control) {
    // Continue and the delayed end controls get their sequence number here, outside the lock.
    control->sequence = channel->gen_seq();
    channel->send_piece_control(*control);
  }
  return {};
}

// The caller holds `mu_`, as `d` lives inside the state. Returns a Continue for holes that are
// confirmed and not already on request, or nothing.
std::optional<PieceControl> DownloadSession::ask_holes(Downloading& d, uint64_t now) {
  auto lost = d.decoder->require_index();
  if (!lost) {
    d.seen_holes.clear();
    return std::nullopt;
  }
  // A stream runs upward unless its desc names a negative step.
  int32_t step = 1;
  if (const auto* st = std::get_if<ChunkCodingDesc::Stream>(&source_.codec_desc.value); st && st->step) step = *st->step;
  channel_download::Holes h = channel_download::holes_of(*lost, step);
  // A hole counts once it outlived a tick: a piece overtaken by the next one is no loss.
  auto old = channel_download::ranges_and(h.holes, d.seen_holes);
  d.seen_holes = std::move(h.holes);
  // The first asked hole filled times the ask's round trip; holes still open after
  // three of those (at least three ticks, at most the resend interval) lost their resend
  // too. A shorter wait would bring their pieces twice; the fixed interval alone held
  // every lost resend for half a second on a path of a millisecond.
  if (!d.asked_holes.empty() && !d.fill_timed) {
    const auto still = channel_download::ranges_and(d.asked_holes, d.seen_holes);
    // Any shrinking of the asked ranges means at least one requested piece came in.
    if (still != d.asked_holes) {
      d.fill_timed = true;
      const uint64_t floor = 3 * d.tick_estimate;
      // With ticks of 10 and an interval of 500, a fill noticed after 10 gives a wait of 30, after
      // 40 gives 120, and after 200 is capped at 500. The inner min keeps the lower bound from
      // exceeding the upper one, which std::clamp requires.
      d.reask_wait = std::clamp<uint64_t>(3 * (now - d.asked_at), std::min(floor, d.reask_interval), d.reask_interval);
    }
  }
  if (d.last_tick && now > d.last_tick) d.tick_estimate = now - d.last_tick;
  d.last_tick = now;
  // The whole batch is forgotten at once, so every hole of it that is still open counts as fresh
  // below and is requested again.
  if (!d.asked_holes.empty() && channel_download::elapsed_over(d.asked_at, now, d.reask_wait)) d.asked_holes.clear();
  // Old [4..8] with 4..6 already asked leaves 6..8 to request.
  auto fresh = channel_download::ranges_minus(old, d.asked_holes);
  if (fresh.empty()) return std::nullopt;
  // The clock starts with the first ask of a batch. Holes added later share it, so they may be
  // asked again sooner than a full wait after their own request.
  if (d.asked_holes.empty()) {
    d.asked_at = now;
    d.fill_timed = false;
  }
  std::vector<IndexRange> merged;
  // Both lists are sorted and `fresh` has no overlap with the asked ranges, so the merge keeps the
  // order and disjointness that the range helpers rely on. Touching ranges such as 4..6 and 6..8
  // stay separate.
  std::merge(d.asked_holes.begin(), d.asked_holes.end(), fresh.begin(), fresh.end(), std::back_inserter(merged));
  d.asked_holes = std::move(merged);
  QLOG_DEBUG("{} ask holes while receiving lost_index:{}", to_string(), channel_download::ranges_debug(fresh));
  PieceControl c;
  c.session_id = session_id_;
  c.chunk = chunk_;
  c.command = PieceControlCommand::Continue;
  c.max_index = h.tail_max;
  c.lost_index = std::move(fresh);
  return c;
}

// Measures the bytes received since the previous call and resets the count, so the calling rhythm
// sets the measuring window. In Init it feeds zeros to the counter that Downloading later takes
// over.
uint32_t DownloadSession::calc_speed(uint64_t now) {
  std::unique_lock lk(mu_);
  if (auto* init = std::get_if<Init>(&state_)) {
    init->speed.update(true, 0, now);
    return 0;
  }
  if (auto* d = std::get_if<Downloading>(&state_)) {
    uint32_t speed = d->cur_speed;
    // A second call at the same `now` has no elapsed time to divide by and repeats the last speed,
    // keeping the bytes for the next call.
    if (d->last_calc_time < now) {
      speed = speed_of(d->recv_bytes, now - d->last_calc_time);
      d->cur_speed = speed;
      d->recv_bytes = 0;
      d->last_calc_time = now;
    }
    d->speed.update(true, speed, now);
    return speed;
  }
  return 0;
}

// Reads the counter's latest value without starting a new measurement; zero before the first piece
// and after the end.
uint32_t DownloadSession::cur_speed() const {
  std::shared_lock lk(mu_);
  if (auto* d = std::get_if<Downloading>(&state_)) return d->speed.latest();
  return 0;
}

// Init answers too, from the counter that calc_speed feeds with zeros; an ended session reports 0
// because its counter went with the old state.
uint32_t DownloadSession::average_speed() const {
  std::shared_lock lk(mu_);
  if (auto* i = std::get_if<Init>(&state_)) return i->speed.average();
  if (auto* d = std::get_if<Downloading>(&state_)) return d->speed.average();
  return 0;
}

}  // namespace quil_zav::ndn::channel
