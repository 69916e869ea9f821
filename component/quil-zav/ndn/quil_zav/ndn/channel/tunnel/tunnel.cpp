/*
 * Times downloads over UDP, shares a tunnel's sending among its upload sessions, and builds the
 * UDP or TCP channel tunnel for an active tunnel. In the timer, arriving pieces and blocked reads
 * move a deadline, and the tick reports when it has passed. The upload list and its cursor are
 * guarded by one mutex, which is released before a session is asked for a piece or cancelled.
 */
#include "quil_zav/ndn/channel/tunnel/tunnel.h"

#include <algorithm>

#include "quil_base/base/endpoint.h"
#include "quil_zav/ndn/channel/tunnel/tcp.h"
#include "quil_zav/ndn/channel/tunnel/udp.h"
#include "quil_zav/ndn/channel/upload.h"

namespace quil_zav::ndn::channel::tunnel {

// ---- UdpDownloadTimer ----

void UdpDownloadTimer::on_piece(uint64_t now) {
  // After the first event only a later time counts, which keeps the unsigned `now - stamp_` below
  // from wrapping.
  if (state_ != State::Initial && stamp_ >= now) return;
  if (state_ == State::Receiving) {
    // The wait follows the last gap between pieces, with b_ as floor and a_ as cap: for a_ 1000
    // and b_ 100, gaps of 30, 400 and 5000 wait 100, 400 and 1000.
    next_ = now + std::min(a_, std::max(b_, now - stamp_));
    stamp_ = now;
    return;
  }
  state_ = State::Receiving;
  stamp_ = now;
  next_ = now + a_;
}

void UdpDownloadTimer::on_would_block(uint64_t now) {
  if (state_ == State::Initial) {
    state_ = State::Blocked;
    stamp_ = now;
    next_ = now + a_;
    return;
  }
  if (stamp_ >= now) return;
  const bool was_blocked = state_ == State::Blocked;
  state_ = State::Blocked;
  // A repeated block waits as long again as the time since the last one: blocked at 1000 and at
  // 1300, the deadline is 1600.
  next_ = was_blocked ? now + (now - stamp_) : now + a_;
  stamp_ = now;
}

// A deadline equal to `now` has not passed yet. Each expiry pushes it on from its old value, not
// from `now`: with stamp 1000, deadline 1500 and max_step_ 4000 it moves to 2500, 5500, then 9500.
bool UdpDownloadTimer::on_tick(uint64_t now) {
  if (!next_ || *next_ >= now) return false;
  // The deadline was set after the stamp, so the gap is never negative.
  next_ = *next_ + std::min(2 * (*next_ - stamp_), max_step_);
  return true;
}

// ---- TunnelUploads ----

bool TunnelUploads::add(std::shared_ptr<UploadSession> session) {
  std::lock_guard l(mu_);
  for (const auto& s : sessions_)
    if (s->session_id() == session->session_id()) return false;
  sessions_.push_back(std::move(session));
  return true;
}

std::shared_ptr<UploadSession> TunnelUploads::remove(TempSeq session_id) {
  std::lock_guard l(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const auto& s) { return s->session_id() == session_id; });
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(*it);
  sessions_.erase(it);
  return s;
}

std::shared_ptr<UploadSession> TunnelUploads::find(TempSeq session_id) const {
  std::lock_guard l(mu_);
  for (const auto& s : sessions_)
    if (s->session_id() == session_id) return s;
  return nullptr;
}

void TunnelUploads::cancel_all(const Error& err) {
  std::vector<std::shared_ptr<UploadSession>> taken;
  {
    std::lock_guard l(mu_);
    // Emptying the list under the lock and cancelling outside it lets a session call back into
    // this object; `remove` then finds nothing.
    taken.swap(sessions_);
  }
  for (auto& s : taken) s->cancel_upload(Error(err));
}

size_t TunnelUploads::next_piece(std::span<uint8_t> buf) {
  size_t tries = 0;
  size_t noted = 0;
  do {
    std::shared_ptr<UploadSession> session;
    {
      std::lock_guard l(mu_);
      if (sessions_.empty()) return 0;
      noted = sessions_.size();
      // The cursor carries over between calls, so the next call starts after the session that was
      // served last. With three sessions and cursor 7 the order is 1, 2, 0.
      session = sessions_[cursor_ % noted];
      ++cursor_;
    }
    auto n = session->next_piece(buf);
    ++tries;
    if (n && *n > 0) {
      // Added without the mutex, hence atomic; `calc_speed` swaps it for 0, so each byte counts in
      // one interval.
      bytes_.fetch_add(*n, std::memory_order_relaxed);
      return *n;
    }
    // Nothing now, or an error (the session has dealt with it): the next one.
  } while (tries < noted);
  return 0;
}

std::pair<uint32_t, size_t> TunnelUploads::calc_speed(uint64_t now) {
  std::lock_guard l(mu_);
  // A call at the same or an earlier time returns the last speed, so the elapsed time is never
  // zero or wrapped.
  if (last_calc_ < now) {
    speed_ = speed_of(bytes_.exchange(0, std::memory_order_relaxed), now - last_calc_);
    last_calc_ = now;
  }
  return {speed_, sessions_.size()};
}

size_t TunnelUploads::count() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

std::vector<std::shared_ptr<UploadSession>> TunnelUploads::snapshot() const {
  std::lock_guard l(mu_);
  return sessions_;
}

uint64_t TunnelUploads::cursor() const {
  std::lock_guard l(mu_);
  return cursor_;
}

// ---- new_channel_tunnel ----

Result<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const ChannelConfig& config, const DynamicTunnel& tunnel,
                                                          TempSeq estimate_seed, uint64_t now) {
  if (!tunnel) return quil_base::err(ErrorCode::ErrorState, "tunnel's dead");
  // Read once, so the remote timestamp belongs to the very state that was found active.
  const TunnelState state = tunnel->state();
  if (!state.is_active()) return quil_base::err(ErrorCode::ErrorState, "tunnel's dead");
  if (tunnel->local().protocol() == quil_base::base::EndpointProtocol::Udp)
    return std::shared_ptr<ChannelTunnel>(
        UdpChannelTunnel::create(config, tunnel, estimate_seed, state.remote_timestamp, now));
  auto tcp = TcpChannelTunnel::create(tunnel, state.remote_timestamp, now);
  if (!tcp) return std::unexpected(tcp.error());
  return std::shared_ptr<ChannelTunnel>(std::move(*tcp));
}

}  // namespace quil_zav::ndn::channel::tunnel
