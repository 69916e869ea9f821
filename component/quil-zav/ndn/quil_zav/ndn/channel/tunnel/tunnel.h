#pragma once
// The NDN end of one transport tunnel: it carries the upload sessions that send over the
// tunnel, fills the tunnel with their pieces on every tick and, over UDP, paces them
// with a congestion controller fed by the estimate exchange. `UdpChannelTunnel` and
// `TcpChannelTunnel` implement it (udp.h, tcp.h); `new_channel_tunnel` picks the kind.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/ndn/channel/protocol.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/config.h"
#include "quil_zav/tunnel/tunnel.h"

namespace quil_zav::ndn::channel {
class UploadSession;
}

namespace quil_zav::ndn::channel::tunnel {

using chunk::cache::ChunkEncoder;
using quil_zav::tunnel::DynamicTunnel;
using quil_zav::tunnel::TunnelState;

// When a download session over this tunnel asks its sender for lost pieces.
class DownloadTimer {
 public:
  virtual ~DownloadTimer() = default;
  // True when the deadline passed (and the next one is set).
  virtual bool on_tick(uint64_t now) = 0;
  // A valid piece arrived at `now`.
  virtual void on_piece(uint64_t now) = 0;
  // The sender answered WouldBlock at `now`.
  virtual void on_would_block(uint64_t now) = 0;
  // How much longer than the channel's idle time-out the session waits for its sender
  // over this tunnel (microseconds).
  virtual uint64_t idle_allowance() const { return 0; }
};

// The UDP timer: while pieces flow the allowed gap follows the observed one (at least
// `min_gap`, at most `max_gap`); each expiry widens the next deadline threefold from the
// stamp, but never by more than `max_step` past the former deadline (so that several
// asks for lost pieces still fit before the session's idle time-out ends it); repeated
// WouldBlock answers space themselves by the time since the last one.
class UdpDownloadTimer final : public DownloadTimer {
 public:
  enum class State : uint8_t { Initial, Blocked, Receiving };
  UdpDownloadTimer(uint64_t max_gap_us, uint64_t min_gap_us, uint64_t max_step_us = UINT64_MAX)
      : a_(max_gap_us), b_(min_gap_us), max_step_(max_step_us) {}
  bool on_tick(uint64_t now) override;
  void on_piece(uint64_t now) override;
  void on_would_block(uint64_t now) override;
  State state() const { return state_; }
  std::optional<uint64_t> next() const { return next_; }

 private:
  uint64_t a_, b_;
  uint64_t max_step_;
  State state_ = State::Initial;
  uint64_t stamp_ = 0;
  std::optional<uint64_t> next_;
};

// TCP delivers every piece: never asks for lost ones. A TCP path that loses a share of
// its packets (and of their resends) delivers nothing for as long as one retransmission
// waits now and then while it still works: the session waits that much longer (the
// kernel's cap of its back-off, 120 s on Linux) before it takes its sender for gone. A
// path that is really gone ends the TCP tunnel itself.
class TcpDownloadTimer final : public DownloadTimer {
 public:
  static constexpr uint64_t kBackoffCapUs = 120'000'000;
  bool on_tick(uint64_t) override { return false; }
  void on_piece(uint64_t) override {}
  void on_would_block(uint64_t) override {}
  uint64_t idle_allowance() const override { return kBackoffCapUs; }
};

// The upload sessions sending over one tunnel, served round-robin.
class TunnelUploads {
 public:
  explicit TunnelUploads(uint64_t now) : last_calc_(now) {}
  // Keeps the first session of a session id: a second one is not added (false).
  bool add(std::shared_ptr<UploadSession> session);
  std::shared_ptr<UploadSession> remove(TempSeq session_id);
  std::shared_ptr<UploadSession> find(TempSeq session_id) const;
  // Takes every session out, then cancels each with a copy of `err`.
  void cancel_all(const Error& err);
  // The next piece of the next session that has one, written into `buf`; 0 for none.
  size_t next_piece(std::span<uint8_t> buf);
  // (bytes per second since the last calculation, session count).
  std::pair<uint32_t, size_t> calc_speed(uint64_t now);
  size_t count() const;
  std::vector<std::shared_ptr<UploadSession>> snapshot() const;
  uint64_t cursor() const;

 private:
  mutable std::mutex mu_;
  // Bytes of pieces handed out since the last speed calculation (counted outside mu_).
  std::atomic<uint64_t> bytes_{0};
  uint64_t last_calc_;
  uint32_t speed_ = 0;
  uint64_t cursor_ = 0;
  std::vector<std::shared_ptr<UploadSession>> sessions_;
};

class ChannelTunnel : public std::enable_shared_from_this<ChannelTunnel> {
 public:
  virtual ~ChannelTunnel() = default;
  // "{tunnel:<the wrapped tunnel>}"
  virtual std::string to_string() const = 0;
  virtual TunnelState state() const = 0;
  virtual bool wraps_tunnel(const DynamicTunnel& tunnel) const = 0;
  virtual const DynamicTunnel& tunnel() const = 0;
  virtual uint64_t remote_timestamp() const = 0;
  virtual uint64_t created_at() const = 0;
  // A PieceData arrived over this tunnel (before it goes to its session).
  virtual Result<void> on_piece_data(const PieceData& piece) = 0;
  virtual Result<void> on_estimate_answer(const ChannelEstimate& answer, uint64_t now) = 0;
  // Sends pieces, handles time-outs; ErrorState "tunnel's dead" once the tunnel is Dead.
  virtual Result<void> on_tick(uint64_t now) = 0;
  virtual TunnelUploads& uploads() = 0;
  // The encoder an upload session on this tunnel uses.
  virtual std::shared_ptr<ChunkEncoder> adapt_encoder(std::shared_ptr<ChunkEncoder> encoder) = 0;
  virtual std::unique_ptr<DownloadTimer> new_download_timer() = 0;
  // True where every piece the tunnel takes reaches the remote or the tunnel dies (TCP):
  // an upload that still hands pieces to it is not idle, however long its remote has
  // had nothing to say.
  virtual bool delivers_every_piece() const { return false; }
};

// A UDP tunnel becomes a UdpChannelTunnel, any other a TcpChannelTunnel; the tunnel must
// be Active, else ErrorState "tunnel's dead". `estimate_seed` starts the UDP kind's
// estimate sequences (drawn from the tunnel's container).
Result<std::shared_ptr<ChannelTunnel>> new_channel_tunnel(const ChannelConfig& config, const DynamicTunnel& tunnel,
                                                          TempSeq estimate_seed, uint64_t now);

}  // namespace quil_zav::ndn::channel::tunnel
