#pragma once
// The send queue of a package stream: written bytes cut into blocks of one segment, a
// one-segment nagle buffer for a shorter tail, and the walk that puts blocks on air as
// far as the window allows and resends the overdue ones.
//
// Positions are absolute stream positions in bytes. Every time here (`now`, OnAir
// instants, `nagle_since`) is local monotonic microseconds (`cc::mono_now_us()`); only
// the send_time of a built package is node time. The queue is a plain machine used
// under its writer's lock; `name` arguments are the stream's text, the first piece of
// every log line.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/package/common.h"

namespace quil_zav::stream::package {

// A block that is not on air (never sent, or dropped out of the window).
struct BlockWait {
  friend bool operator==(const BlockWait&, const BlockWait&) = default;
};
// A block on air since `at` (local monotonic microseconds of its latest send).
struct BlockOnAir {
  uint64_t at = 0;
  friend bool operator==(const BlockOnAir&, const BlockOnAir&) = default;
};
using BlockState = std::variant<BlockWait, BlockOnAir>;

// What had been delivered when a block last went on air: the base of the delivery-rate
// sample its acknowledgement yields. Delivered means confirmed by the peer's cumulative
// acknowledgement; instants are local monotonic microseconds.
struct DeliveryMark {
  uint64_t delivered = 0;      // bytes confirmed by then
  uint64_t delivered_at = 0;   // the latest confirmation by then
  uint64_t first_sent_at = 0;  // the OnAir instant of the newest block confirmed by then
  uint64_t sent_at = 0;        // when the block itself went on air (0: never)
  friend bool operator==(const DeliveryMark&, const DeliveryMark&) = default;
};

// "Wait" or "OnAir(<at>)".
std::string debug_string(const BlockState& state);

// One queued segment: kMss bytes, fewer when made from the nagle buffer, none for a
// bare FIN.
struct Block {
  BlockState state = BlockWait{};
  uint64_t stream_pos = 0;
  // Shared with the packages that carry it: a send copies no payload.
  protocol::PayloadBytes data;
  bool fin = false;
  // Taken each time the block goes on air (a resend takes a fresh one).
  DeliveryMark mark{};
  // The peer's selective acknowledgement holds it: delivered, neither in flight nor to
  // be resent (it stays OnAir until the cumulative acknowledgement confirms it).
  bool sacked = false;
  // Judged lost (see `SendQueue::detect_losses`): no longer in flight, resent by the
  // next walk that has room for it.
  bool lost = false;
  // Sent more than once: an acknowledgement may be for an earlier copy.
  bool resent = false;
  // Its package waits in the stream's pacer: not on the wire yet, so its wait there is
  // not overdue time (a pacer at a low rate may hold a flight longer than an RTO), up to
  // twice the RTO.
  bool held = false;

  uint64_t len() const { return data.size(); }
  uint64_t end() const { return stream_pos + data.size(); }
  // The block's package: payload shared, flags kPayloadFlag (| Fin), send_time
  // `node_now`; the ack and session fields are left for the stream to fill.
  protocol::SessionData to_session_data(uint64_t node_now) const;
  // "Block [<start>..<end>) state <state> fin <bool>"
  std::string to_string() const;
};

class SendQueue {
 public:
  // What one acknowledgement confirmed.
  struct Confirmed {
    uint64_t bytes = 0;
    bool fin = false;
    // The OnAir instant of the newest confirmed block that was on air (the marker the
    // controller sees), if any was.
    std::optional<uint64_t> newest_on_air;
    // The OnAir instant of the newest block this acknowledgement showed delivered for
    // the first time that went on air once and left at once (not resent, not held by
    // the pacer): its round trip is a true one (an upper bound, the peer's ack delay
    // included).
    std::optional<uint64_t> newest_sent_once;
    // The delivery rate this acknowledgement measured, when `confirm` was given the
    // instant it arrived: the bytes delivered since the newest confirmed block went on
    // air, over the longer of its send interval (since the block then newest delivered
    // went on air) and its acknowledgement interval (since the confirmation before its
    // send). A cumulative acknowledgement that fills a hole confirms many blocks at once,
    // but its interval reaches back to before the resend, so the rate stays that of the
    // path rather than of the burst.
    struct Rate {
      uint64_t delivered = 0;
      uint64_t interval_us = 0;
      friend bool operator==(const Rate&, const Rate&) = default;
    };
    std::optional<Rate> rate;
    // Bytes this acknowledgement showed delivered for the first time: the newly
    // confirmed ones its selective ranges had not already shown, and the newly sacked.
    uint64_t delivered = 0;
    // Bytes its selective ranges newly showed delivered.
    uint64_t sacked = 0;
  };
  // What the blocks on air owe, for the tick's loss rule.
  struct Overdue {
    uint64_t lost_bytes = 0;  // lengths of the overdue OnAir blocks
    uint64_t overdue = 0;     // overdue OnAir blocks (a bare FIN counts)
    uint64_t on_air_bytes = 0;  // lengths of every OnAir block
  };

  // A `check_wnd` time-out that no block reaches: the walk resends only lost blocks.
  static constexpr uint64_t kNoTimeout = UINT64_MAX;

  // `capacity`: bytes that may be unconfirmed at once (blocks plus nagle bytes).
  explicit SendQueue(uint64_t capacity);

  uint64_t capacity() const { return capacity_; }
  uint64_t confirmed() const { return confirmed_; }
  // End of the data in blocks (the nagle bytes follow it).
  uint64_t end() const { return blocks_.empty() ? confirmed_ : blocks_.back().end(); }
  uint64_t on_air() const { return on_air_; }
  bool has_nagle() const { return nagle_len_ > 0; }
  uint64_t nagle_len() const { return nagle_len_; }
  uint64_t nagle_since() const { return nagle_since_; }
  std::span<const uint8_t> nagle_bytes() const { return {nagle_.data(), static_cast<size_t>(nagle_len_)}; }
  // Unconfirmed bytes, nagle bytes included.
  uint64_t pending() const { return end() - confirmed_ + nagle_len_; }
  uint64_t free_space() const { return capacity_ - pending(); }
  bool full() const { return free_space() == 0; }
  // End of the furthest block ever put on air: no acknowledgement counts beyond it.
  uint64_t highest_sent() const { return highest_sent_; }
  // The delivery state a block going on air now would take.
  DeliveryMark delivery_state() const { return {delivered_, delivered_at_, first_sent_at_}; }
  // The last block carries the end of the stream.
  bool fin_queued() const { return !blocks_.empty() && blocks_.back().fin; }
  const std::deque<Block>& blocks() const { return blocks_; }

  // Appends one Wait block at the end of the queued data.
  void append(std::string_view name, std::vector<uint8_t> data, bool fin);
  // The same with a copy of `data` in a reused block buffer.
  void append_copy(std::string_view name, std::span<const uint8_t> data, bool fin);
  // Takes as much of `buf` as fits: full segments become blocks, a shorter tail joins
  // the nagle buffer (which leaves as a block once it holds kMss bytes). Returns the
  // bytes taken; 0 when the queue is full.
  uint64_t append_nagle(std::string_view name, std::span<const uint8_t> buf, uint64_t now);
  // Turns the nagle bytes into a block once they have waited longer than `timeout_us`.
  bool check_nagle_timeout(std::string_view name, uint64_t now, uint64_t timeout_us);
  // Turns the nagle bytes into a block at once (a zero nagle wait). False without any.
  bool seal_nagle(std::string_view name);
  // Raises the capacity to `capacity` (never lowers it: queued bytes stay).
  void grow_capacity(uint64_t capacity);
  // Queues the end of the stream once: the nagle bytes as a FIN block, or an empty FIN.
  void close(std::string_view name);
  // Confirms the blocks that end at or before `ack_pos`, which is first clamped to
  // `highest_sent()`. A FIN block is confirmed only with `fin_acked` and once sent.
  // With `now` (the acknowledgement's arrival), the delivery state moves on and the
  // result carries the delivery-rate sample of the newest delivered OnAir block.
  // `sack`: the acknowledgement's selective ranges; the sent blocks wholly inside one
  // count as delivered (sacked), and what the acknowledgement shows of the peer's
  // holes feeds `detect_losses`. `min_rtt_us`: the path's least round trip, below which
  // the acknowledgement of a resent block is taken for that of an earlier copy.
  Confirmed confirm(std::string_view name, uint64_t ack_pos, bool fin_acked,
                    std::optional<uint64_t> now = std::nullopt, std::span<const protocol::StreamRange> sack = {},
                    uint64_t min_rtt_us = 0);
  // Marks as lost, at `now`, the blocks in flight that the acknowledgements show missing
  // while a block sent after them arrived: with selective ranges, every block below the
  // last range's end that none of them holds, once a block sent at least `reorder_us`
  // after it was delivered, or once it has been out `rtt_us + reorder_us` and a block
  // sent no earlier was delivered. Without ranges (a peer that sends none) only the
  // first unconfirmed block is judged, on a `dup_ack` (an acknowledgement that moved
  // nothing: data arrived behind the hole), once it has been out `rtt_us + reorder_us`.
  // Returns the bytes newly judged lost.
  uint64_t detect_losses(uint64_t now, uint64_t rtt_us, uint64_t reorder_us, bool dup_ack);
  // Marks as lost the blocks in flight overdue by more than `rto_us` at `now` that went
  // on air before the newest delivered block: acknowledgements came for data sent after
  // them, so they (or their acknowledgements) were lost. An overdue block without such a
  // later delivery is left to the resend time-out. Returns the bytes newly judged lost.
  uint64_t judge_overdue(uint64_t now, uint64_t rto_us);
  // Blocks judged lost and not yet resent.
  size_t lost_blocks() const { return lost_count_; }
  // Every queued block is on air (as of the latest walk): none waits for the window.
  bool all_on_air() const { return air_count_ == blocks_.size(); }
  // Forgets every selective mark (a peer that dropped what it had reported keeps a
  // resend time-out from repairing it otherwise): the marked blocks count as in flight
  // again. True when any was marked.
  bool forget_sacks();
  // Walks the blocks against window `wnd`: Wait blocks that fit go on air (their
  // packages appended to `out`, built at node time `node_now`), lost blocks and OnAir
  // blocks overdue by more than `timeout_us` (`kNoTimeout`: none) are resent, blocks
  // beyond the window turn Wait. Sets on_air.
  // Every block that goes on air takes the current delivery state as its mark; when
  // nothing was on air before, that state restarts at `now` (an idle gap is no
  // delivery interval).
  void check_wnd(std::string_view name, uint64_t now, uint64_t node_now, uint64_t timeout_us, uint64_t wnd,
                 Packages& out, bool verbose);
  // The package of the OnAir block at `stream_pos`, held back by the stream's pacer, left
  // at `now`: the block counts as on air from then, so the time it waited in the pacer
  // is no round-trip time and no send interval. The rest of its delivery mark stays that
  // of when the pacer took it: the older base only lengthens the sample's interval (a
  // base taken at the departure can sit just behind a bunched acknowledgement and
  // overstate the rate). False when no such block is on air (confirmed, or out of the
  // window).
  bool departed(uint64_t stream_pos, uint64_t now);
  // Puts the newest block in flight (on air, neither delivered nor judged lost) on air
  // again at `now`, its package appended to `out`: a probe that draws an acknowledgement
  // when the tail of a flight, or the acknowledgement of it, was lost. False when no block
  // is in flight.
  bool probe_tail(std::string_view name, uint64_t now, uint64_t node_now, Packages& out);
  // The package of the OnAir block at `stream_pos` waits in the stream's pacer (until
  // `departed`): the overdue rules give it twice the RTO, the tail probe leaves it.
  // False when no such block is on air.
  bool held(uint64_t stream_pos);
  // The OnAir blocks whose latest send is more than `rto_us` before `now`. None
  // overdue: every count is 0 (the flight is then not walked).
  Overdue overdue(uint64_t now, uint64_t rto_us);
  // Blocks put on air again, and of those the ones resent before.
  uint64_t resends() const { return resends_; }
  uint64_t resends_again() const { return resends_again_; }
  // Block buffers kept for reuse (confirmed blocks give theirs back).
  size_t spare_buffers() const { return spare_.size(); }

 private:
  // The steps of `confirm`.
  // The acknowledgement's instant and the path's least round trip.
  struct DeliveryScan {
    std::optional<uint64_t> now;
    uint64_t min_rtt_us = 0;
  };
  // What the blocks delivered by one acknowledgement show: the newest OnAir one (latest
  // OnAir instant; of equals, the later one) and the oldest OnAir instant among them
  // (the sample reaches back at least that far).
  struct DeliveryTally {
    std::optional<std::pair<uint64_t, DeliveryMark>> newest;
    std::optional<uint64_t> oldest;
  };
  // A block this acknowledgement shows delivered for the first time.
  void deliver(const Block& b, const DeliveryScan& scan, Confirmed& c, DeliveryTally& tally);
  // The blocks up to `ack_pos` (the FIN only when acknowledged) leave the queue.
  void confirm_in_order(std::string_view name, uint64_t ack_pos, bool fin_acked, const DeliveryScan& scan,
                        Confirmed& c, DeliveryTally& tally);
  // The sent blocks wholly inside a selective range are marked delivered.
  void confirm_selective(std::span<const protocol::StreamRange> sack, const DeliveryScan& scan, Confirmed& c,
                         DeliveryTally& tally);
  // The delivery-rate sample of an acknowledgement at `now` that delivered bytes.
  void sample_delivery_rate(uint64_t now, const DeliveryTally& tally, Confirmed& c);

  void flush_nagle(std::string_view name, bool fin);
  // How long `b` may be out before it is overdue.
  static uint64_t overdue_after(const Block& b, uint64_t rto_us);
  // The OnAir block at `stream_pos`, or null.
  Block* on_air_at(uint64_t stream_pos);
  // The block (on air since `a`) went on air before the newest delivered block.
  bool sent_before_newest(const Block& b, const BlockOnAir& a) const;
  // Puts `b` on air at `now`: its package goes to `out`, it takes the current delivery
  // state, a block sent before counts as resent.
  void put_on_air(Block& b, uint64_t now, uint64_t node_now, Packages& out);
  // Marks an in-flight block lost; returns its length.
  uint64_t mark_lost(Block& b);
  // A buffer holding a copy of `data`, reused from a confirmed block when one is spare.
  std::vector<uint8_t> buffer_of(std::span<const uint8_t> data);
  // Keeps the buffer of a confirmed block for a later one, once no package still in the
  // stream's pacer shares it.
  void recycle(protocol::PayloadBytes&& buf);

  uint64_t capacity_;
  uint64_t confirmed_ = 0;
  std::deque<Block> blocks_;
  uint64_t on_air_ = 0;
  std::vector<uint8_t> nagle_;
  uint64_t nagle_since_ = 0;
  uint64_t nagle_len_ = 0;
  uint64_t highest_sent_ = 0;
  bool fin_sent_ = false;
  // Delivery state: bytes confirmed, the instant of the latest confirmation, and the
  // OnAir instant of the newest block it confirmed.
  uint64_t delivered_ = 0;
  uint64_t delivered_at_ = 0;
  uint64_t first_sent_at_ = 0;
  // The latest acknowledgement that confirmed blocks which had waited behind a hole.
  std::optional<uint64_t> hole_filled_at_;
  // The newest delivered block by its latest send (OnAir instant, then end): what
  // `detect_losses` compares against. 0: none yet.
  uint64_t rack_at_ = 0;
  uint64_t rack_end_ = 0;
  // What the latest acknowledgement showed: the end of its last selective range (no
  // hole above it is known), or no ranges at all.
  uint64_t sack_until_ = 0;
  bool sack_seen_ = false;
  size_t lost_count_ = 0;
  // The OnAir blocks are always the front of `blocks_` (a walk puts Wait blocks on air
  // in order and stops at the first that does not fit; blocks beyond the window turn
  // Wait from there on; confirmation removes from the front): `air_count_` of them,
  // whose OnAir instants are none earlier than `min_air_at_` (a bound, exact after a
  // full walk). A walk that can find nothing overdue and whose window holds them all
  // starts after them, so a send pass costs the blocks it puts on air, not the queue.
  size_t air_count_ = 0;
  uint64_t min_air_at_ = 0;
  uint64_t resends_ = 0;
  uint64_t resends_again_ = 0;
  // Buffers of confirmed blocks, for the blocks to come: a steady flow allocates none.
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace quil_zav::stream::package
