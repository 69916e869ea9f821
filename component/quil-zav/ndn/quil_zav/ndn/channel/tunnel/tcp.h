#pragma once
// `TcpChannelTunnel`: the channel tunnel over a TCP tunnel. TCP delivers every piece, so
// there is no estimate exchange and no congestion controller: each tick fills the
// tunnel's raw-data queue with whole 1472-byte slots (u16 big-endian length, then the
// piece) until the queue reports itself full, and its sessions' encoders never send a
// piece twice.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quil_zav/ndn/channel/tunnel/tunnel.h"

namespace quil_zav::ndn::channel::tunnel {

// Bytes in front of a piece in a slot: its length.
inline constexpr size_t kTcpHeaderRoom = 2;
// Slots filled before they go to the queue in one write.
inline constexpr size_t kTcpSlotBatch = 32;

// Where the TCP kind puts its slots: the TCP tunnel's raw-data ring. The ring holds whole
// slots only, so a queue that does not report itself full takes one more slot.
class RawDataQueue {
 public:
  virtual ~RawDataQueue() = default;
  // ErrorState "not active" when the tunnel cannot carry raw data.
  virtual Result<bool> full() const = 0;
  // How many whole slots one write takes now; never fewer later (only the queue's
  // reader frees slots). A queue that cannot tell answers 1 unless it is full.
  virtual Result<size_t> free_slots() const {
    auto f = full();
    if (!f) return std::unexpected(f.error());
    return size_t(*f ? 0 : 1);
  }
  // Whole 1472-byte slots, all or none.
  virtual Result<void> write(std::span<const uint8_t> slots) = 0;
};

// An encoder that never re-queues: `reset` and `merge` answer false (merge drops the
// lost list), everything else goes to the wrapped encoder. It keeps no state of its own,
// so a handle on it is the same wrapper (the session takes one for every piece). Held by
// a shared_ptr.
class NoResendEncoder final : public ChunkEncoder, public std::enable_shared_from_this<NoResendEncoder> {
 public:
  explicit NoResendEncoder(std::shared_ptr<ChunkEncoder> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return inner_->chunk(); }
  const ChunkCodingDesc& desc() const override { return inner_->desc(); }
  Result<size_t> next_piece(TempSeq session_id, std::span<uint8_t> buf) override {
    return inner_->next_piece(session_id, buf);
  }
  bool reset() override { return false; }
  bool merge(uint32_t, const std::vector<IndexRange>&) override { return false; }

 private:
  std::shared_ptr<ChunkEncoder> inner_;
};

class TcpChannelTunnel final : public ChannelTunnel {
 public:
  // Over the raw-data ring of `tunnel`, which must be a TCP tunnel (NotSupport else).
  static Result<std::shared_ptr<TcpChannelTunnel>> create(DynamicTunnel tunnel, uint64_t remote_timestamp,
                                                          uint64_t now);
  // Over another queue (tests).
  static std::shared_ptr<TcpChannelTunnel> create_with_queue(DynamicTunnel tunnel, std::shared_ptr<RawDataQueue> queue,
                                                             uint64_t remote_timestamp, uint64_t now);

  std::string to_string() const override;
  TunnelState state() const override { return tunnel_->state(); }
  bool wraps_tunnel(const DynamicTunnel& tunnel) const override { return tunnel_->ptr_eq(tunnel); }
  const DynamicTunnel& tunnel() const override { return tunnel_; }
  uint64_t remote_timestamp() const override { return remote_timestamp_; }
  uint64_t created_at() const override { return created_at_; }
  Result<void> on_piece_data(const PieceData&) override { return {}; }
  // Estimates are a UDP exchange: InvalidData, nothing else happens.
  Result<void> on_estimate_answer(const ChannelEstimate& answer, uint64_t now) override;
  // Fills whole slots while the queue is not full and a session has a piece; the
  // queue's errors are returned. Pieces are taken only for slots the queue has free and
  // go to it a batch at a time (at most kTcpSlotBatch slots per write).
  Result<void> on_tick(uint64_t now) override;
  TunnelUploads& uploads() override { return uploads_; }
  std::shared_ptr<ChunkEncoder> adapt_encoder(std::shared_ptr<ChunkEncoder> encoder) override {
    return std::make_shared<NoResendEncoder>(std::move(encoder));
  }
  std::unique_ptr<DownloadTimer> new_download_timer() override { return std::make_unique<TcpDownloadTimer>(); }
  bool delivers_every_piece() const override { return true; }

 private:
  TcpChannelTunnel(DynamicTunnel tunnel, std::shared_ptr<RawDataQueue> queue, uint64_t remote_timestamp,
                   uint64_t now)
      : tunnel_(std::move(tunnel)), queue_(std::move(queue)), created_at_(now), remote_timestamp_(remote_timestamp),
        uploads_(now) {}

  const DynamicTunnel tunnel_;
  const std::shared_ptr<RawDataQueue> queue_;
  const uint64_t created_at_;
  const uint64_t remote_timestamp_;
  TunnelUploads uploads_;
};

}  // namespace quil_zav::ndn::channel::tunnel
