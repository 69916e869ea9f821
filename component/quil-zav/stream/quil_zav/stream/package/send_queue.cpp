#include "quil_zav/stream/package/send_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "quil_base/log/log.h"

namespace quil_zav::stream::package {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::stream::package::send_queue";
}  // namespace

std::string debug_string(const BlockState& state) {
  if (const auto* a = std::get_if<BlockOnAir>(&state)) return fmt::format("OnAir({})", a->at);
  return "Wait";
}

protocol::SessionData Block::to_session_data(uint64_t node_now) const {
  protocol::SessionData pkg;
  pkg.stream_pos = stream_pos;
  pkg.send_time = node_now;
  pkg.payload.data = data;
  pkg.flags = fin ? static_cast<uint16_t>(kPayloadFlag | protocol::SessionData::kFin) : kPayloadFlag;
  return pkg;
}

std::string Block::to_string() const {
  return fmt::format("Block [{}..{}) state {} fin {}", stream_pos, end(), debug_string(state), fin);
}

SendQueue::SendQueue(uint64_t capacity) : capacity_(capacity), nagle_(kMss) {}

void SendQueue::append(std::string_view name, std::vector<uint8_t> data, bool fin) {
  Block block{BlockWait{}, end(), std::move(data), fin};
  QLOG_TRACE("{} append send queue {}", name, block.to_string());
  blocks_.push_back(std::move(block));
}

void SendQueue::append_copy(std::string_view name, std::span<const uint8_t> data, bool fin) {
  append(name, buffer_of(data), fin);
}

std::vector<uint8_t> SendQueue::buffer_of(std::span<const uint8_t> data) {
  if (spare_.empty() || data.empty()) return {data.begin(), data.end()};
  std::vector<uint8_t> buf = std::move(spare_.back());
  spare_.pop_back();
  buf.assign(data.begin(), data.end());
  return buf;
}

void SendQueue::recycle(protocol::PayloadBytes&& bytes) {
  // As many spare buffers as full blocks fit in the queue: the bytes kept stay within
  // twice the capacity, and a queue refilled after an acknowledgement allocates nothing.
  const size_t keep = static_cast<size_t>(std::max<uint64_t>(16, capacity_ / kMss));
  if (spare_.size() >= keep) return;
  auto buf = std::move(bytes).release();
  if (!buf || buf->capacity() < kMss) return;
  spare_.push_back(std::move(*buf));
}

void SendQueue::flush_nagle(std::string_view name, bool fin) {
  const auto bytes = std::span<const uint8_t>(nagle_.data(), static_cast<size_t>(nagle_len_));
  std::vector<uint8_t> data = buffer_of(bytes);
  nagle_len_ = 0;
  nagle_since_ = 0;
  append(name, std::move(data), fin);
}

bool SendQueue::seal_nagle(std::string_view name) {
  if (nagle_len_ == 0) return false;
  QLOG_TRACE("{} exit send nagle {}", name, nagle_len_);
  flush_nagle(name, false);
  return true;
}

void SendQueue::grow_capacity(uint64_t capacity) { capacity_ = std::max(capacity_, capacity); }

uint64_t SendQueue::append_nagle(std::string_view name, std::span<const uint8_t> buf, uint64_t now) {
  const uint64_t free = free_space();
  if (free == 0) return 0;
  const uint64_t n = std::min<uint64_t>(free, buf.size());
  auto rest = buf.first(static_cast<size_t>(n));
  if (nagle_len_ > 0) {
    const uint64_t k = std::min<uint64_t>(rest.size(), kMss - nagle_len_);
    std::copy_n(rest.begin(), k, nagle_.begin() + static_cast<std::ptrdiff_t>(nagle_len_));
    nagle_len_ += k;
    rest = rest.subspan(static_cast<size_t>(k));
    if (nagle_len_ < kMss) {
      QLOG_TRACE("{} append send nagle to {}", name, nagle_len_);
      return n;
    }
    QLOG_TRACE("{} exit send nagle {}", name, nagle_len_);
    flush_nagle(name, false);
  } else if (rest.size() < kMss) {
    std::copy(rest.begin(), rest.end(), nagle_.begin());
    nagle_len_ = rest.size();
    nagle_since_ = now;
    QLOG_TRACE("{} enter nagle {}", name, nagle_len_);
    return n;
  }
  while (rest.size() >= kMss) {
    append_copy(name, rest.first(kMss), false);
    rest = rest.subspan(kMss);
  }
  if (!rest.empty()) {
    std::copy(rest.begin(), rest.end(), nagle_.begin());
    nagle_len_ = rest.size();
    nagle_since_ = now;
    QLOG_TRACE("{} enter nagle {}", name, nagle_len_);
  }
  return n;
}

bool SendQueue::check_nagle_timeout(std::string_view name, uint64_t now, uint64_t timeout_us) {
  if (nagle_len_ == 0 || nagle_since_ >= now || now - nagle_since_ <= timeout_us) return false;
  QLOG_TRACE("{} exit send nagle {}", name, nagle_len_);
  flush_nagle(name, false);
  return true;
}

void SendQueue::close(std::string_view name) {
  if (fin_queued()) return;
  if (nagle_len_ > 0) {
    QLOG_TRACE("{} exit send nagle for close {}", name, nagle_len_);
    flush_nagle(name, true);
  } else {
    append(name, {}, true);
  }
}

void SendQueue::deliver(const Block& b, const DeliveryScan& scan, Confirmed& c, DeliveryTally& tally) {
  c.delivered += b.len();
  if (const auto* a = std::get_if<BlockOnAir>(&b.state)) {
    if (!tally.newest || a->at >= tally.newest->first) tally.newest.emplace(a->at, b.mark);
    // A resent block acknowledged sooner than the path's round trip was delivered by
    // an earlier copy: its latest send says nothing of what else must have arrived.
    const bool earlier_copy = b.resent && scan.now && *scan.now >= a->at && *scan.now - a->at < scan.min_rtt_us;
    if (!earlier_copy && (a->at > rack_at_ || (a->at == rack_at_ && b.end() > rack_end_))) {
      rack_at_ = a->at;
      rack_end_ = b.end();
    }
  }
  // A block that left the window (Wait) may have been delivered all the same.
  if (b.mark.sent_at > 0) tally.oldest = std::min(tally.oldest.value_or(b.mark.sent_at), b.mark.sent_at);
}

void SendQueue::confirm_in_order(std::string_view name, uint64_t ack_pos, bool fin_acked, const DeliveryScan& scan,
                                 Confirmed& c, DeliveryTally& tally) {
  while (!blocks_.empty()) {
    const Block& b = blocks_.front();
    if (b.end() > ack_pos) break;
    if (b.fin && !(fin_acked && fin_sent_)) break;
    QLOG_TRACE("{} send queue confirm block [{}..{})", name, b.stream_pos, b.end());
    if (const auto* a = std::get_if<BlockOnAir>(&b.state)) {
      if (b.lost)
        --lost_count_;
      else if (!b.sacked)
        on_air_ -= std::min(on_air_, b.len());
      if (air_count_ > 0) --air_count_;
      c.newest_on_air = std::max(c.newest_on_air.value_or(0), a->at);
      if (!b.sacked && !b.resent && !b.held) c.newest_sent_once = std::max(c.newest_sent_once.value_or(0), a->at);
    }
    if (!b.sacked) deliver(b, scan, c, tally);
    c.bytes += b.len();
    c.fin = c.fin || b.fin;
    confirmed_ = b.end();
    recycle(std::move(blocks_.front().data));
    blocks_.pop_front();
  }
}

void SendQueue::confirm_selective(std::span<const protocol::StreamRange> sack, const DeliveryScan& scan, Confirmed& c,
                                  DeliveryTally& tally) {
  // What the selective ranges show: the sent blocks wholly inside one arrived.
  sack_seen_ = !sack.empty();
  sack_until_ = confirmed_;
  for (const protocol::StreamRange& r : sack) {
    const uint64_t lo = r.pos, hi = r.pos + r.length;
    if (hi <= confirmed_ || lo >= highest_sent_) continue;
    sack_until_ = std::max(sack_until_, std::min(hi, highest_sent_));
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), lo,
                               [](const Block& b, uint64_t pos) { return b.stream_pos < pos; });
    for (; it != blocks_.end() && it->end() <= hi; ++it) {
      Block& b = *it;
      const auto* a = std::get_if<BlockOnAir>(&b.state);
      if (!a || b.sacked || b.len() == 0) continue;
      b.sacked = true;
      if (b.lost) {
        b.lost = false;
        --lost_count_;
      } else {
        on_air_ -= std::min(on_air_, b.len());
      }
      c.sacked += b.len();
      c.newest_on_air = std::max(c.newest_on_air.value_or(0), a->at);
      if (!b.resent && !b.held) c.newest_sent_once = std::max(c.newest_sent_once.value_or(0), a->at);
      deliver(b, scan, c, tally);
    }
  }
}

void SendQueue::sample_delivery_rate(uint64_t now, const DeliveryTally& tally, Confirmed& c) {
  delivered_at_ = now;
  if (!tally.newest) return;
  const auto& [sent_at, mark] = *tally.newest;
  first_sent_at_ = sent_at;
  const uint64_t send_elapsed = sent_at > mark.first_sent_at ? sent_at - mark.first_sent_at : 0;
  const uint64_t ack_elapsed = now > mark.delivered_at ? now - mark.delivered_at : 0;
  // A peer that sends no selective ranges confirms what sat behind a hole only once
  // the hole fills: those blocks arrived long before, so their bytes are spread over
  // the whole time since they went on air, never over a shorter span.
  const uint64_t in_flight_for = tally.oldest && now > *tally.oldest ? now - *tally.oldest : 0;
  const uint64_t newest_for = now > sent_at ? now - sent_at : 0;
  // Such an acknowledgement confirms blocks in flight far longer than the newest one
  // (a round trip against a round trip plus a resend time-out). Every later sample
  // that reaches back across it would count those bytes in its own span: until a
  // block sent after it is confirmed, no sample is taken.
  const bool hole_filled = in_flight_for > 2 * newest_for;
  const bool across_fill = hole_filled_at_ && sent_at < *hole_filled_at_;
  if (hole_filled) hole_filled_at_ = now;
  const uint64_t interval = std::max({send_elapsed, ack_elapsed, in_flight_for});
  if (interval > 0 && !across_fill) c.rate = Confirmed::Rate{delivered_ - mark.delivered, interval};
}

SendQueue::Confirmed SendQueue::confirm(std::string_view name, uint64_t ack_pos, bool fin_acked,
                                       std::optional<uint64_t> now, std::span<const protocol::StreamRange> sack,
                                       uint64_t min_rtt_us) {
  Confirmed c;
  DeliveryTally tally;
  const DeliveryScan scan{now, min_rtt_us};
  confirm_in_order(name, std::min(ack_pos, highest_sent_), fin_acked, scan, c, tally);
  confirm_selective(sack, scan, c, tally);
  delivered_ += c.delivered;
  if (now && c.delivered > 0) sample_delivery_rate(*now, tally, c);
  return c;
}

uint64_t SendQueue::detect_losses(uint64_t now, uint64_t rtt_us, uint64_t reorder_us, bool dup_ack) {
  uint64_t lost = 0;
  auto judge = [&](Block& b) { lost += mark_lost(b); };
  auto in_flight = [](const Block& b) -> const BlockOnAir* {
    const auto* a = std::get_if<BlockOnAir>(&b.state);
    return a && !b.sacked && !b.lost && b.len() > 0 ? a : nullptr;
  };
  auto out_long = [&](uint64_t at) { return now > at && now - at > rtt_us + reorder_us; };
  if (!sack_seen_) {
    if (!dup_ack || air_count_ == 0 || blocks_.empty()) return 0;
    Block& b = blocks_.front();
    if (const auto* a = in_flight(b); a && out_long(a->at)) judge(b);
    return lost;
  }
  if (rack_at_ == 0) return 0;
  for (size_t i = 0; i < air_count_ && i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    if (b.end() > sack_until_) break;
    const auto* a = in_flight(b);
    if (!a) continue;
    if (!sent_before_newest(b, *a)) continue;
    if (rack_at_ - a->at >= reorder_us || out_long(a->at)) judge(b);
  }
  return lost;
}

uint64_t SendQueue::judge_overdue(uint64_t now, uint64_t rto_us) {
  if (rack_at_ == 0) return 0;
  uint64_t lost = 0;
  for (size_t i = 0; i < air_count_ && i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    const auto* a = std::get_if<BlockOnAir>(&b.state);
    if (!a || b.sacked || b.lost || b.len() == 0) continue;
    if (a->at < now && now - a->at > overdue_after(b, rto_us) && sent_before_newest(b, *a)) lost += mark_lost(b);
  }
  return lost;
}

uint64_t SendQueue::overdue_after(const Block& b, uint64_t rto_us) {
  // Held by the pacer, the wait there counts at half: a block whose departure never comes
  // is still resent in the end.
  return b.held ? (rto_us > UINT64_MAX / 2 ? UINT64_MAX : 2 * rto_us) : rto_us;
}

bool SendQueue::sent_before_newest(const Block& b, const BlockOnAir& a) const {
  return a.at < rack_at_ || (a.at == rack_at_ && b.end() < rack_end_);
}

uint64_t SendQueue::mark_lost(Block& b) {
  b.lost = true;
  ++lost_count_;
  on_air_ -= std::min(on_air_, b.len());
  return b.len();
}

bool SendQueue::forget_sacks() {
  bool any = false;
  for (Block& b : blocks_) {
    if (!b.sacked) continue;
    b.sacked = false;
    if (const auto* a = std::get_if<BlockOnAir>(&b.state)) {
      on_air_ += b.len();
      // In flight again since it went on air: the bound of the flight's instants
      // covers it.
      if (!b.lost) min_air_at_ = std::min(min_air_at_, a->at);
    }
    any = true;
  }
  sack_seen_ = false;
  sack_until_ = confirmed_;
  return any;
}

void SendQueue::check_wnd(std::string_view name, uint64_t now, uint64_t node_now, uint64_t timeout_us, uint64_t wnd,
                          Packages& out, bool verbose) {
  QLOG_TRACE("{} check wnd now:{} timeout:{}, wnd:{}", name, now, timeout_us, wnd);
  uint64_t used = 0;
  bool beyond = false;
  // Nothing sent is unconfirmed: the delivery interval restarts here. (Blocks that left
  // the window turned Wait but may still be in flight, so on_air says nothing here.)
  if (highest_sent_ <= confirmed_) {
    delivered_at_ = now;
    first_sent_at_ = now;
  }
  auto put_on_air = [&](Block& b) { this->put_on_air(b, now, node_now, out); };
  size_t first = 0;
  // The blocks on air all fit and none can be overdue: the walk would only count them.
  const bool none_overdue = air_count_ == 0 || !(min_air_at_ < now && now - min_air_at_ > timeout_us);
  if (!verbose && none_overdue && on_air_ <= wnd && lost_count_ == 0) {
    first = air_count_;
    used = on_air_;
  }
  const bool walk_all = first == 0;
  if (air_count_ == 0) min_air_at_ = now;
  // Room for the packages the window lets out, so that a pass grows its list once.
  const uint64_t room = wnd > used ? (wnd - used) / kMss + 1 : 0;
  out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(blocks_.size() - first, room + lost_count_)));
  // A lost block that does not fit yet: nothing new goes out before it.
  bool hold = false;
  for (size_t i = first; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    const auto* air = std::get_if<BlockOnAir>(&b.state);
    if (!air) {
      if (beyond || hold || used + b.len() > wnd) {
        QLOG_TRACE("{} exits explore block for wait block beyond wnd {}", name, b.to_string());
        break;
      }
      put_on_air(b);
      used += b.len();
      if (verbose) QLOG_TRACE("{} will send {}", name, b.to_string());
      continue;
    }
    // Delivered: it neither counts against the window nor goes out again.
    if (b.sacked) continue;
    if (b.lost) {
      if (beyond || used + b.len() > wnd) {
        hold = true;
        continue;
      }
      put_on_air(b);
      used += b.len();
      if (verbose) QLOG_TRACE("{} block resend for loss {}", name, b.to_string());
      continue;
    }
    if (beyond || used + b.len() > wnd) {
      if (verbose) QLOG_TRACE("{} change block on air to wait for beyond wnd {}", name, b.to_string());
      b.state = BlockWait{};
      beyond = true;
      continue;
    }
    used += b.len();
    if (air->at < now && now - air->at > timeout_us) {
      put_on_air(b);
      if (verbose) QLOG_TRACE("{} block resend for timeout {}", name, b.to_string());
    } else if (verbose) {
      QLOG_TRACE("{} block wont resend for hasnt timeout {}", name, b.to_string());
    }
  }
  on_air_ = used;
  // Count the prefix again (and, after a whole walk, the earliest OnAir instant).
  size_t k = walk_all ? 0 : air_count_;
  uint64_t min_at = walk_all ? now : std::min(min_air_at_, now);
  for (; k < blocks_.size(); ++k) {
    const auto* air = std::get_if<BlockOnAir>(&blocks_[k].state);
    if (!air) break;
    if (!blocks_[k].sacked && !blocks_[k].lost) min_at = std::min(min_at, air->at);
  }
  air_count_ = k;
  min_air_at_ = min_at;
}

void SendQueue::put_on_air(Block& b, uint64_t now, uint64_t node_now, Packages& out) {
  out.push_back(b.to_session_data(node_now));
  if (std::holds_alternative<BlockOnAir>(b.state) || b.mark.sent_at > 0) {
    ++resends_;
    if (b.resent) ++resends_again_;
    b.resent = true;
  }
  if (b.lost) {
    b.lost = false;
    --lost_count_;
  }
  b.state = BlockOnAir{now};
  b.held = false;
  b.mark = delivery_state();
  b.mark.sent_at = now;
  highest_sent_ = std::max(highest_sent_, b.end());
  fin_sent_ = fin_sent_ || b.fin;
}

bool SendQueue::probe_tail(std::string_view name, uint64_t now, uint64_t node_now, Packages& out) {
  for (size_t i = std::min(air_count_, blocks_.size()); i-- > 0;) {
    Block& b = blocks_[i];
    if (!std::holds_alternative<BlockOnAir>(b.state) || b.sacked || b.lost) continue;
    // Its package has not left yet: the probe would only queue behind it.
    if (b.held) return false;
    put_on_air(b, now, node_now, out);
    QLOG_TRACE("{} block resend for tail probe {}", name, b.to_string());
    return true;
  }
  return false;
}

Block* SendQueue::on_air_at(uint64_t stream_pos) {
  if (blocks_.empty()) return nullptr;
  // A bulk flow's blocks are all one segment long: the block's index follows from its
  // position, which spares the search through the queue (the pacer asks for every
  // package it holds and lets go).
  const uint64_t front = blocks_.front().stream_pos;
  if (stream_pos >= front && (stream_pos - front) % kMss == 0) {
    const uint64_t guess = (stream_pos - front) / kMss;
    if (guess < blocks_.size()) {
      Block& b = blocks_[static_cast<size_t>(guess)];
      if (b.stream_pos == stream_pos) return std::holds_alternative<BlockOnAir>(b.state) ? &b : nullptr;
    }
  }
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), stream_pos,
                             [](const Block& b, uint64_t pos) { return b.stream_pos < pos; });
  if (it == blocks_.end() || it->stream_pos != stream_pos || !std::holds_alternative<BlockOnAir>(it->state))
    return nullptr;
  return &*it;
}

bool SendQueue::held(uint64_t stream_pos) {
  Block* b = on_air_at(stream_pos);
  if (!b || b->sacked || b->lost) return false;
  b->held = true;
  return true;
}

bool SendQueue::departed(uint64_t stream_pos, uint64_t now) {
  Block* b = on_air_at(stream_pos);
  if (!b) return false;
  b->held = false;
  auto* air = std::get_if<BlockOnAir>(&b->state);
  if (b->sacked || b->lost || air->at >= now) return false;
  air->at = now;
  b->mark.sent_at = now;
  return true;
}

SendQueue::Overdue SendQueue::overdue(uint64_t now, uint64_t rto_us) {
  Overdue o;
  // No block in flight went on air longer than an RTO ago: none can be overdue. A
  // stream's tick asks every `tick_interval`, and a walk of its flight each time, for
  // each of many streams, found nothing almost always.
  if (lost_count_ == 0 && (air_count_ == 0 || min_air_at_ >= now || now - min_air_at_ <= rto_us)) return o;
  uint64_t min_at = now;
  for (size_t i = 0; i < air_count_ && i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const auto* air = std::get_if<BlockOnAir>(&b.state);
    // Delivered blocks owe nothing.
    if (!air || b.sacked) continue;
    if (!b.lost) min_at = std::min(min_at, air->at);
    o.on_air_bytes += b.len();
    if (air->at < now && now - air->at > overdue_after(b, rto_us)) {
      ++o.overdue;
      o.lost_bytes += b.len();
    }
  }
  // The walk saw the whole flight: its earliest instant is exact now.
  min_air_at_ = min_at;
  return o;
}

}  // namespace quil_zav::stream::package
