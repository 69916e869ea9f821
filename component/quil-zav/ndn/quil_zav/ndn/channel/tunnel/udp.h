#pragma once
// `UdpChannelTunnel`: the channel tunnel over a UDP tunnel. Every send pass ends with a
// piece that carries an estimate sequence; the remote answers it with a ChannelEstimate,
// which gives the round trip and acknowledges that pass and every older one. Passes not
// answered within the RTO count as lost; the congestion controller (LEDBAT by default)
// sets how many pieces may be on the air. A tunnel whose passes keep timing out for more
// than `break_limit` ticks is marked dead.
//
// Passes are clocked by the answers: an answer that opens the window sends the next pass
// at once, on the thread that took the answer in, so the rate follows the round trip and
// not the tick. The tick still sends (the first pass, and after losses) and times passes
// out. One pass runs at a time per tunnel: a window opened while a pass runs is filled
// by that pass's runner before it leaves. Once a round trip is known, a send budget
// bounds the bursts: answers that come back together release two passes at most, and
// the rest of what they opened leaves on the next answers or tick.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "quil_zav/cc/cc.h"
#include "quil_zav/cc/ledbat.h"
#include "quil_zav/ndn/channel/tunnel/tunnel.h"

namespace quil_zav::tunnel {
class UdpTunnel;
}

namespace quil_zav::ndn::channel::tunnel {

// Bytes the UDP tunnel writes in front of raw data (the key's mix hash).
inline constexpr size_t kUdpHeaderRoom = 8;
// Segment size of the controller: the piece payload of a UDP piece.
inline constexpr uint64_t kUdpSegment = kPieceMaxPayload;
// An estimate answer as sent: the header room, then the 13-byte ChannelEstimate.
inline constexpr size_t kEstimateAnswerLen = kUdpHeaderRoom + ChannelEstimate::kLen;
// Pieces of a send pass handed to the tunnel in one call (the per-thread buffers).
inline constexpr size_t kUdpSendBatch = 64;

// One send pass waiting for its estimate answer.
struct EstimateBatch {
  uint64_t send_time = 0;
  uint64_t pieces = 0;
  uint32_t sequence = 0;
  // Pieces this tunnel had sent by the end of the pass (all passes, resends included):
  // the answer's `received` below it tells of pieces lost on the way.
  uint64_t sent_through = 0;
  friend bool operator==(const EstimateBatch&, const EstimateBatch&) = default;
};

class UdpChannelTunnel final : public ChannelTunnel {
 public:
  // `estimate_seed` is the first estimate sequence (0 is skipped). The controller is
  // made from `config.cc` with the 1416-byte segment; LEDBAT runs on the times this
  // tunnel is given (`now`), so its base-delay rolls count from creation.
  static std::shared_ptr<UdpChannelTunnel> create(const ChannelConfig& config, DynamicTunnel tunnel,
                                                  TempSeq estimate_seed, uint64_t remote_timestamp, uint64_t now);

  std::string to_string() const override;
  TunnelState state() const override { return tunnel_->state(); }
  bool wraps_tunnel(const DynamicTunnel& tunnel) const override { return tunnel_->ptr_eq(tunnel); }
  const DynamicTunnel& tunnel() const override { return tunnel_; }
  uint64_t remote_timestamp() const override { return remote_timestamp_; }
  uint64_t created_at() const override { return created_at_; }
  // Counts the piece; a piece with an est_seq is answered with a ChannelEstimate.
  Result<void> on_piece_data(const PieceData& piece) override;
  // Round trip, acknowledgement of the matched pass and the older ones; an unknown
  // sequence is ignored.
  Result<void> on_estimate_answer(const ChannelEstimate& answer, uint64_t now) override;
  // Time-outs (loss, RTO back-off, break), then a send pass within the window.
  // ErrorState "tunnel's dead" on a Dead tunnel; Timeout "udp outcome break" when the
  // tunnel breaks.
  Result<void> on_tick(uint64_t now) override;
  TunnelUploads& uploads() override { return uploads_; }
  std::shared_ptr<ChunkEncoder> adapt_encoder(std::shared_ptr<ChunkEncoder> encoder) override { return encoder; }
  std::unique_ptr<DownloadTimer> new_download_timer() override;

  // One send pass of at most `allowed` pieces at `now`; returns the pieces produced.
  // Only the last piece of a pass carries an estimate sequence. A pass without pieces
  // still tells the controller (a send of 0 bytes) when `report_empty` is set.
  uint64_t send_pieces(uint64_t allowed, uint64_t now, bool report_empty = true);
  // Send passes while the window has room and the sessions have pieces; the passes the
  // answers started (tests and statistics).
  uint64_t ack_passes() const { return ack_passes_.load(std::memory_order_relaxed); }
  // Times a pass waited for the send budget to refill.
  uint64_t budget_holds() const;

  // ---- read-only views ----
  uint64_t received() const;
  uint64_t on_air() const;
  std::deque<EstimateBatch> batches() const;
  cc::Micros rto() const;
  uint64_t cwnd() const;
  uint32_t no_resp_count() const;
  uint32_t timeout_count() const;
  // The window still doubles per round trip (no pass timed out, no queue seen yet).
  bool slow_start() const;
  // The window grows in proportion to itself (after the doubling, until a loss burst or
  // round, a queue of twice the growth that ended the doubling, or a time-out).
  bool probing() const;
  // Runs `f` on the controller record under the send lock (tests and statistics).
  template <class F>
  auto with_cc(F f) {
    std::lock_guard l(send_mu_);
    return f(cc_);
  }

 private:
  UdpChannelTunnel(const ChannelConfig& config, DynamicTunnel tunnel, TempSeq estimate_seed,
                   uint64_t remote_timestamp, uint64_t now);
  uint32_t next_estimate_seq();
  // Pieces the window allows beyond what is on the air; under the send lock.
  uint64_t allowed_locked() const;
  // The budget at `now`, under the send lock: it refills at 16 windows per round trip
  // while the window doubles and at 4 after, up to a burst of two passes. Answers that
  // arrive together (bunched on the way back, or taken in one receive batch) would each
  // release a pass at once, and the passes would leave as one burst of hundreds of
  // pieces that a short bottleneck queue drops from its tail.
  uint64_t budget_locked(uint64_t now);
  // Fills the window with passes at `now`, one runner at a time (see the header note).
  // `from_tick`: the first pass reports itself to the controller even when empty.
  void fill_window(uint64_t now, bool from_tick);
  // Sends `len` bytes of `buf` as raw data; the bytes sent (0 on a failed send).
  uint64_t send_raw(std::span<uint8_t> buf, size_t len);
  // Sends the buffers in order (one call on a UDP tunnel); the bytes sent, failed sends
  // counting 0.
  uint64_t send_raw_many(std::span<const std::span<uint8_t>> bufs);

  const ChannelConfig config_;
  const DynamicTunnel tunnel_;
  // The wrapped tunnel as a UDP tunnel, for batched sends; null for another kind.
  const std::shared_ptr<quil_zav::tunnel::UdpTunnel> udp_;
  const uint64_t created_at_;
  const uint64_t remote_timestamp_;
  TunnelUploads uploads_;
  std::atomic<uint32_t> estimate_seq_;

  // PieceData taken in over this tunnel.
  std::atomic<uint64_t> received_{0};

  mutable std::mutex send_mu_;
  std::deque<EstimateBatch> batches_;
  uint64_t on_air_ = 0;
  cc::CcState cc_;
  // While the controller is LEDBAT (BBR starts up by itself): LEDBAT alone adds at most
  // its gain (8 pieces) per window acknowledged, so a long path's window would take
  // hundreds of round trips to open: until the first pass times out or the delay grows
  // by an eighth of its base, each answer opens the window by the pieces it
  // acknowledged, doubling it per round trip.
  bool slow_start_ = true;
  // The growth in proportion to the window after the doubling (see `probing`).
  bool probing_ = true;
  // The round trip under way: it began when the answer to a pass sent after the last
  // one's start came in; pieces acknowledged and lost in it.
  uint64_t round_start_ = 0;
  uint64_t round_acked_ = 0;
  uint64_t round_lost_ = 0;
  // Pieces sent over this tunnel, and the shortfall of the last answer's count to them.
  uint64_t sent_total_ = 0;
  uint64_t last_shortfall_ = 0;
  uint32_t no_resp_count_ = 0;
  uint32_t timeout_count_ = 0;
  // The send budget that bounds bursts (see `budget_locked`): pieces that may leave
  // now, and the time it was last brought up to date.
  double budget_ = 0;
  uint64_t budget_at_ = 0;
  // Passes held back because the budget was short of a whole pass (statistics).
  uint64_t budget_holds_ = 0;
  // A pass is running; `pass_again_`: the window opened meanwhile, run one more.
  bool pass_running_ = false;
  bool pass_again_ = false;
  std::atomic<uint64_t> ack_passes_{0};
};

}  // namespace quil_zav::ndn::channel::tunnel
