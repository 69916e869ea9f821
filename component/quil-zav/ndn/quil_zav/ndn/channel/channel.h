#pragma once
// The NDN end of the conversation with one remote device: control commands as port-1
// datagrams, pieces, piece controls and estimates as raw data over the tunnels to that
// remote; the download sessions fetching from it and the upload sessions serving it,
// one channel tunnel per tunnel used, and its periodic work on every NDN tick.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quil_zav/datagram/tunnel.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/channel/link.h"
#include "quil_zav/ndn/channel/tunnel/tunnel.h"
#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/tunnel/container.h"

namespace quil_zav::ndn {
class NdnStack;
}

namespace quil_zav::ndn::channel {

class Channel final : public ChannelLink, public std::enable_shared_from_this<Channel> {
 public:
  // The stack must still exist; the configuration is copied from it.
  static std::shared_ptr<Channel> create(std::weak_ptr<NdnStack> stack,
                                         std::shared_ptr<quil_zav::tunnel::TunnelContainer> container,
                                         datagram::DatagramTunnelGuard datagram_tunnel);

  // ---- ChannelLink ----
  const ChannelConfig& config() const override { return config_; }
  const DeviceId& remote() const override;
  std::string to_string() const override;
  void interest(const Interest& interest) override;
  void resp_interest(const RespInterest& resp) override;
  void send_piece_control(const PieceControl& control) override;
  TempSeq gen_seq() override;

  const std::shared_ptr<quil_zav::tunnel::TunnelContainer>& container() const { return container_; }

  // The channel tunnel wrapping `tunnel`, made on first use; ErrorState "tunnel's dead"
  // for a tunnel that is not Active.
  Result<std::shared_ptr<tunnel::ChannelTunnel>> tunnel_of(const quil_zav::tunnel::DynamicTunnel& tunnel);
  // A new download session fetching `chunk` from this remote; AlreadyExists "duplicate"
  // for a session id still known.
  Result<std::shared_ptr<DownloadSession>> download(const ChunkId& chunk, SessionSource source,
                                                    std::shared_ptr<chunk::cache::ChunkStreamCache> cache,
                                                    std::optional<std::string> referer,
                                                    std::optional<std::string> group_path);
  // A new upload session over the default tunnel answering `session_id`; WouldBlock past
  // `max_uploads_per_channel` running uploads.
  Result<std::shared_ptr<UploadSession>> upload(const ChunkId& chunk, TempSeq session_id, ChunkCodingDesc desc,
                                                std::shared_ptr<chunk::cache::ChunkEncoder> encoder);

  // A port-1 datagram from the remote.
  Result<void> on_datagram(const datagram::ReceivedDatagram& datagram);
  // A tunnel package (96 to 98) from the remote over `tunnel`.
  Result<void> on_raw_data(std::span<const uint8_t> data, const quil_zav::tunnel::DynamicTunnel& tunnel);
  void on_tick(uint64_t now);
  // (download speed, upload speed).
  std::pair<uint32_t, uint32_t> calc_speed(uint64_t now);
  size_t upload_session_count() const;
  size_t download_session_count() const;
  void end_download(TempSeq session_id);
  void end_upload(TempSeq session_id);

  // The next download session id to issue (0 is still skipped): a counter that wrapped
  // round meets ids still known, which `download` refuses.
  void set_next_download_id(TempSeq id) { download_id_seq_.store(id.value); }

  // Entries of the histories (ended sessions still known).
  size_t download_history_count() const;
  size_t upload_history_count() const;
  size_t tunnel_count() const;
  // Interest tasks in flight.
  uint32_t interest_task_count() const { return interest_tasks_.load(); }
  // The running download session of `session_id`, or one in the history; nullptr for none.
  std::shared_ptr<DownloadSession> download_session(TempSeq session_id) const;
  // The running upload session of `session_id`, or one in the history; nullptr for none.
  std::shared_ptr<UploadSession> upload_session(TempSeq session_id) const;
  // Ends every session and forgets the tunnels: the stack is closing (running sessions
  // hold the channel, so this breaks those references).
  void close();

 private:
  Channel(std::weak_ptr<NdnStack> stack, std::shared_ptr<quil_zav::tunnel::TunnelContainer> container,
          datagram::DatagramTunnelGuard datagram_tunnel, ChannelConfig config, DeviceId local, uint64_t now);

  static asio::awaitable<void> interest_task(std::shared_ptr<Channel> self, Interest interest);
  static asio::awaitable<void> watch_download(std::shared_ptr<Channel> self, std::shared_ptr<DownloadSession> session);
  static asio::awaitable<void> watch_upload(std::shared_ptr<Channel> self, std::shared_ptr<UploadSession> session);
  Result<void> on_piece_data(const PieceData& piece, const std::shared_ptr<tunnel::ChannelTunnel>& tunnel);
  // Under the lock: the upload session of `session_id`, running or in the history.
  std::shared_ptr<UploadSession> find_upload_locked(TempSeq session_id) const;
  void record_upload_locked(std::shared_ptr<UploadSession> session, uint64_t now);
  void end_upload_session(const std::shared_ptr<UploadSession>& session);
  TempSeq next_download_id();

  std::weak_ptr<NdnStack> stack_;
  std::shared_ptr<quil_zav::tunnel::TunnelContainer> container_;
  datagram::DatagramTunnelGuard datagram_tunnel_;
  const ChannelConfig config_;
  const DeviceId local_;
  std::atomic<uint32_t> control_seq_;
  std::atomic<uint32_t> download_id_seq_;
  std::atomic<uint32_t> interest_tasks_{0};

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<tunnel::ChannelTunnel>> tunnels_;
  std::map<uint32_t, std::shared_ptr<DownloadSession>> downloads_;
  std::map<uint32_t, std::pair<std::shared_ptr<DownloadSession>, uint64_t>> download_history_;
  std::map<uint32_t, std::pair<std::shared_ptr<UploadSession>, uint64_t>> upload_history_;
  // Piece bytes received since the last speed calculation (counted outside the lock).
  std::atomic<uint64_t> download_bytes_{0};
  uint64_t download_last_calc_ = 0;
  uint32_t download_speed_ = 0;
  uint32_t cur_download_speed_ = 0;
  uint32_t cur_upload_speed_ = 0;
  SpeedCounter download_counter_;
  SpeedCounter upload_counter_;
};

}  // namespace quil_zav::ndn::channel
