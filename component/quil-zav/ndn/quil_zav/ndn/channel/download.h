#pragma once
// The receiving half of moving one chunk over one channel: asks with an Interest (again
// after 500 ms, doubling), hands each PieceData to a decoder over the chunk's stream
// cache, asks for lost pieces with Continue and ends with Finish, or with Cancel when
// canceled here.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_zav/ndn/channel/link.h"
#include "quil_zav/ndn/channel/tunnel/tunnel.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn::channel {

// What a download session reports.
struct DownloadSessionState {
  enum class Kind : uint8_t { Downloading, Finished, Canceled };
  Kind kind = Kind::Downloading;
  std::optional<Error> error;  // Canceled only
  bool is_downloading() const { return kind == Kind::Downloading; }
  bool is_finished() const { return kind == Kind::Finished; }
  bool is_canceled() const { return kind == Kind::Canceled; }
  std::string to_string() const;
};

class DownloadSession : public std::enable_shared_from_this<DownloadSession> {
 public:
  // In Init; `now` starts the speed counter and the idle clock. Over a cache that
  // already holds the whole chunk the session is made Finished and sends nothing.
  static std::shared_ptr<DownloadSession> create(ChunkId chunk, TempSeq session_id,
                                                 std::shared_ptr<ChannelLink> channel, SessionSource source,
                                                 std::shared_ptr<chunk::cache::ChunkStreamCache> cache,
                                                 std::optional<std::string> referer,
                                                 std::optional<std::string> group_path, uint64_t now);
  // Made directly in Canceled (session id 0): what a downloader keeps when the channel
  // refuses a session.
  static std::shared_ptr<DownloadSession> canceled(ChunkId chunk, SessionSource source, Error err);

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const SessionSource& source() const { return source_; }
  // "DownloadSession{session_id:<id>, chunk:<chunk>, source:<target>}"
  std::string to_string() const;

  // Sends the first Interest; later calls do nothing.
  void start(uint64_t now);
  DownloadSessionState state() const;
  // Once Finished or Canceled.
  asio::awaitable<DownloadSessionState> wait_finish();
  // A piece of this session arrived over `tunnel` of `channel`; a piece of another chunk
  // is InvalidData and changes nothing.
  Result<void> push_piece_data(const std::shared_ptr<ChannelLink>& channel, const PieceData& piece,
                               tunnel::ChannelTunnel& tunnel, uint64_t now);
  Result<void> on_resp_interest(const RespInterest& resp, uint64_t now);
  void cancel_by_error(Error err);
  Result<void> on_tick(uint64_t now);
  uint32_t calc_speed(uint64_t now);
  uint32_t cur_speed() const;
  uint32_t average_speed() const;

 private:
  DownloadSession(ChunkId chunk, TempSeq session_id, SessionSource source, std::optional<std::string> referer,
                  std::optional<std::string> group_path);
  struct PendingControl {
    std::weak_ptr<ChannelLink> channel;
    uint64_t deadline = 0;
  };
  struct Init {
    SpeedCounter speed;
    std::optional<uint64_t> last_send_time;
    std::optional<uint64_t> next_send_time;
    types::WaiterList waiters;
    std::shared_ptr<chunk::cache::ChunkStreamCache> cache;
    std::shared_ptr<ChannelLink> channel;
    uint64_t last_heard = 0;
  };
  struct Downloading {
    std::unique_ptr<tunnel::DownloadTimer> timer;
    std::shared_ptr<chunk::cache::ChunkDecoder> decoder;
    SpeedCounter speed;
    types::WaiterList waiters;
    uint64_t recv_bytes = 0;
    uint64_t last_calc_time = 0;
    uint32_t cur_speed = 0;
    std::shared_ptr<ChannelLink> channel;
    uint64_t last_heard = 0;
    // How long the session may hear nothing before it ends ("download idle"): the
    // channel's idle time-out and its tunnel's allowance (over TCP, the longest wait of
    // the kernel's retransmission back-off).
    uint64_t idle_limit = 0;
    // Holes behind the stream's front, asked for while pieces still flow: those seen on
    // the last tick, those asked for since `asked_at`, and how long before they are asked
    // again (the channel's resend interval).
    std::vector<IndexRange> seen_holes{};
    std::vector<IndexRange> asked_holes{};
    uint64_t asked_at = 0;
    uint64_t reask_interval = 0;
    // The wait before asking again: three times the last ask's round trip (the time its
    // first hole took to fill), within three ticks and the resend interval.
    uint64_t reask_wait = 0;
    bool fill_timed = false;
    uint64_t last_tick = 0;
    uint64_t tick_estimate = 0;
  };
  // A Continue for the holes that outlived a tick and were not asked for lately.
  std::optional<PieceControl> ask_holes(Downloading& d, uint64_t now);
  struct Finished {
    std::optional<PendingControl> pending_control;
  };
  struct Canceled {
    std::optional<PendingControl> pending_control;
    Error error;
  };

  const ChunkId chunk_;
  const TempSeq session_id_;
  const SessionSource source_;
  const std::optional<std::string> referer_;
  const std::optional<std::string> group_path_;
  // The channel the session was made on, for late controls after a WouldBlock answer
  // (none for a session made directly in Canceled).
  std::weak_ptr<ChannelLink> home_;
  mutable std::shared_mutex mu_;
  std::variant<Init, Downloading, Finished, Canceled> state_;
};

}  // namespace quil_zav::ndn::channel
