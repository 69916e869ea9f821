#pragma once
// The sending half of moving one chunk over one channel, the answer to one Interest: its
// encoder knows which pieces still have to go out; the channel tunnels pull them one
// PieceData at a time. It reacts to the remote's PieceControl (re-queue lost pieces,
// finish, cancel) and answers with RespInterest when it cannot go on. It is also a task
// of the upload tree.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "quil_zav/ndn/channel/link.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/types/waiter_list.h"

namespace quil_zav::ndn::channel {

class UploadSession final : public UploadTask {
 public:
  static std::shared_ptr<UploadSession> create(ChunkId chunk, TempSeq session_id, ChunkCodingDesc prefer_type,
                                               std::shared_ptr<chunk::cache::ChunkEncoder> encoder,
                                               std::shared_ptr<ChannelLink> channel, uint64_t now);

  TempSeq session_id() const { return session_id_; }
  const ChunkId& chunk() const { return chunk_; }
  const DeviceId& remote() const { return remote_; }
  const ChunkCodingDesc& prefer_type() const { return prefer_type_; }
  // "UploadSession{session_id:<id>, chunk:<chunk>, remote:<id>}"
  std::string to_string() const;
  bool is_uploading() const;

  // The next PieceData written into `buf`; 0 when nothing is to be sent now.
  Result<size_t> next_piece(std::span<uint8_t> buf);
  // A repeated Interest of this session arrived.
  Result<void> on_interest(uint64_t now);
  Result<void> on_piece_control(const PieceControl& control, uint64_t now);
  void cancel_upload(Error err);
  // Once no longer Uploading.
  asio::awaitable<void> wait_finish();
  // Ends a session that has heard nothing from its remote for `idle` (Timeout), so one
  // never finished cannot stay for the tunnel's life. A session that has neither sent a
  // piece nor heard its remote for the channel's `block_interval` answers WouldBlock
  // unasked, again after twice the previous wait each time: a remote that finished (or
  // canceled) and whose Finish (or Cancel) was lost answers that with its control again.
  // `reliable`: the session's tunnel delivers every piece it takes (TCP), where a remote
  // that asked once hears the pieces and says nothing until it has all: a piece taken
  // since the last tick counts as a sign of the remote, and `idle_us` already holds the
  // wait for the kernel's retransmission back-off.
  void on_tick(uint64_t now, uint64_t idle_us, bool reliable = false);

  // ---- UploadTask ----
  TaskState state() const override;
  TaskControlState control_state() const override { return TaskControlState::Normal; }
  quil_base::Result<TaskControlState> cancel() override { return TaskControlState::Normal; }
  quil_base::Result<TaskControlState> cancel_by_error(quil_base::Error) override { return TaskControlState::Normal; }
  quil_base::Result<void> close(bool) override { return {}; }
  uint32_t cur_speed() const override;
  uint32_t average_speed() const override;
  uint64_t transferred() const override;
  quil_base::Result<void> add_task(std::optional<std::string>, std::shared_ptr<UploadTask>) override;
  std::shared_ptr<UploadTask> sub_task(std::optional<std::string_view>) const override { return nullptr; }
  uint32_t calc_speed(uint64_t now) override;

 private:
  UploadSession(ChunkId chunk, TempSeq session_id, ChunkCodingDesc prefer_type, DeviceId remote);
  std::pair<std::shared_ptr<chunk::cache::ChunkEncoder>, std::optional<ErrorCode>> heard_from_remote(uint64_t now);
  struct Uploading {
    std::shared_ptr<chunk::cache::ChunkEncoder> encoder;
    SpeedCounter speed;
    types::WaiterList waiters;
    uint64_t send_bytes = 0;
    uint64_t last_calc_time = 0;
    uint32_t cur_speed = 0;
    uint64_t uploaded = 0;
    std::shared_ptr<ChannelLink> channel;
    uint64_t last_heard = 0;
    // The quiet-time probe: due after `next_probe`; `probe_gap` doubles with each probe
    // and goes back to the block interval whenever a piece leaves or the remote speaks.
    uint64_t next_probe = 0;
    uint64_t probe_gap = 0;
    bool sent_since_tick = false;
  };
  struct Finished {
    uint64_t uploaded = 0;
  };
  struct Canceled {
    Error error;
  };

  const ChunkId chunk_;
  const TempSeq session_id_;
  const ChunkCodingDesc prefer_type_;
  const DeviceId remote_;
  // Answers of an ended session go through this; the session holds its channel strongly
  // only while Uploading, so an ended one kept in the channel's history is no cycle.
  std::weak_ptr<ChannelLink> link_;
  mutable std::shared_mutex mu_;
  std::variant<Uploading, Finished, Canceled> state_;

  // A RespInterest with `code` to the remote, when the channel is still there.
  void answer(ErrorCode code) const;
  // Moves an Uploading session to Canceled(err) under the lock and hands back its
  // waiters (to wake after the lock); nullopt when it was no longer Uploading.
  std::optional<types::WaiterList> to_canceled(Error err);
};

}  // namespace quil_zav::ndn::channel
