/*
 * Moves upload pieces into a TCP tunnel's raw-data ring. `create` wraps the tunnel in a queue
 * adapter and keeps both, and from then on the tick does the work: it asks the queue for free
 * slots, draws pieces from the upload sessions into a per-thread batch and writes the batch in one
 * go. The free count has to come first, because a piece drawn from a session needs a slot waiting
 * for it.
 */
#include "quil_zav/ndn/channel/tunnel/tcp.h"

#include <algorithm>
#include <array>

#include "quil_base/log/log.h"
#include "quil_zav/tunnel/tcp.h"

namespace quil_zav::ndn::channel::tunnel {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::tunnel::tcp";

}  // namespace

namespace tunnel_tcp {
namespace {
// `free_slots` passes on the ring's count of blocks and `on_tick` spends it as slots of
// kPackageBufferLen bytes, so the two sizes have to agree.
static_assert(kPackageBufferLen == quil_zav::tunnel::kTcpRawBlockSize, "a slot is one block of the tunnel's ring");

class TcpTunnelQueue final : public RawDataQueue {
 public:
  explicit TcpTunnelQueue(std::shared_ptr<quil_zav::tunnel::TcpTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  Result<bool> full() const override { return tunnel_->raw_data_buffer_full(); }
  Result<size_t> free_slots() const override { return tunnel_->raw_data_buffer_free_blocks(); }
  Result<void> write(std::span<const uint8_t> slots) override { return tunnel_->write_raw_data_buffer(slots); }

 private:
  std::shared_ptr<quil_zav::tunnel::TcpTunnel> tunnel_;
};
}  // namespace
}  // namespace tunnel_tcp

Result<std::shared_ptr<TcpChannelTunnel>> TcpChannelTunnel::create(DynamicTunnel tunnel, uint64_t remote_timestamp,
                                                                   uint64_t now) {
  auto tcp = quil_zav::tunnel::clone_as<quil_zav::tunnel::TcpTunnel>(tunnel);
  if (!tcp) return quil_base::err(ErrorCode::NotSupport, "not a tcp tunnel");
  return create_with_queue(std::move(tunnel), std::make_shared<tunnel_tcp::TcpTunnelQueue>(std::move(tcp)), remote_timestamp,
                           now);
}

std::shared_ptr<TcpChannelTunnel> TcpChannelTunnel::create_with_queue(DynamicTunnel tunnel,
                                                                      std::shared_ptr<RawDataQueue> queue,
                                                                      uint64_t remote_timestamp, uint64_t now) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<TcpChannelTunnel>(
      new TcpChannelTunnel(std::move(tunnel), std::move(queue), remote_timestamp, now));
}

std::string TcpChannelTunnel::to_string() const { return "{tunnel:" + tunnel_->to_string() + "}"; }

Result<void> TcpChannelTunnel::on_estimate_answer(const ChannelEstimate& answer, uint64_t) {
  QLOG_DEBUG("{} ignore estimate sequence {} over tcp", to_string(), answer.sequence);
  return quil_base::err(ErrorCode::InvalidData, "channel estimate over tcp");
}

Result<void> TcpChannelTunnel::on_tick(uint64_t) {
  // The tick task's batch of slots: made once per thread.
  thread_local std::array<uint8_t, kTcpSlotBatch * kPackageBufferLen> batch;
  for (;;) {
    auto free = queue_->free_slots();
    if (!free) return std::unexpected(free.error());
    if (*free == 0) return {};
    // With 70 slots free and a reader that frees none meanwhile, the rounds take 32, 32 and 6, and
    // the next count of 0 ends the tick.
    const size_t room = std::min(*free, kTcpSlotBatch);
    size_t filled = 0;
    bool drained = false;
    // A piece taken here must reach the queue: it had room for every slot of the batch.
    while (filled < room) {
      auto slot = std::span<uint8_t>(batch).subspan(filled * kPackageBufferLen, kPackageBufferLen);
      // The whole slot is written, so the bytes behind a short piece would otherwise be left over
      // from an earlier batch.
      std::fill(slot.begin(), slot.end(), uint8_t{0});
      const size_t n = uploads_.next_piece(slot.subspan(kTcpHeaderRoom));
      if (n == 0) {
        drained = true;
        break;
      }
      // A piece of 1464 bytes gives 5 and 184; lengths up to the 1470 bytes offered fit in 16
      // bits.
      slot[0] = static_cast<uint8_t>(n >> 8);
      slot[1] = static_cast<uint8_t>(n);
      ++filled;
    }
    if (filled > 0) {
      if (auto w = queue_->write(std::span<const uint8_t>(batch).first(filled * kPackageBufferLen)); !w) {
        QLOG_WARN("{} lost {} pieces: {}", to_string(), filled, w.error().to_string());
        return w;
      }
    }
    // Tested after the write, so that a partly filled last batch still goes out.
    if (drained) return {};
  }
}

}  // namespace quil_zav::ndn::channel::tunnel
