/*
 * Runs one upload as a state machine: Uploading from creation until the remote finishes it, either
 * side cancels it or it goes idle, then Finished or Canceled for good. Pieces are pulled through
 * next_piece, while the remote's messages and a tick update the same state under mu_. An ending
 * moves waiters and channel out of Uploading, replaces the state under the lock, and wakes or
 * answers after releasing it. Encoding also runs outside mu_, so code that returns to the state
 * checks again that it is still Uploading.
 */
#include "quil_zav/ndn/channel/upload.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_base/base/overloaded.h"

namespace quil_zav::ndn::channel {

namespace {
constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::upload";
}  // namespace

std::shared_ptr<UploadSession> UploadSession::create(ChunkId chunk, TempSeq session_id, ChunkCodingDesc prefer_type,
                                                     std::shared_ptr<chunk::cache::ChunkEncoder> encoder,
                                                     std::shared_ptr<ChannelLink> channel, uint64_t now) {
  auto self = std::shared_ptr<UploadSession>(new UploadSession(chunk, session_id, std::move(prefer_type), channel->remote()));
  self->link_ = channel;
  const uint64_t block = static_cast<uint64_t>(channel->config().block_interval.count());
  // A braced list is evaluated left to right, so the speed counter reads channel->config() before
  // std::move(channel) empties the pointer. The block interval is used after that move and was
  // therefore read beforehand.
  Uploading up{std::move(encoder), SpeedCounter(0, channel->config().speed, now), types::WaiterList(), 0, now, 0, 0,
               std::move(channel), now, now + block, block, false};
  self->state_.emplace<Uploading>(std::move(up));
  return self;
}

UploadSession::UploadSession(ChunkId chunk, TempSeq session_id, ChunkCodingDesc prefer_type, DeviceId remote)
    : chunk_(chunk), session_id_(session_id), prefer_type_(std::move(prefer_type)), remote_(std::move(remote)),
      state_(Finished{}) {}

std::string UploadSession::to_string() const {
  return fmt::format("UploadSession{{session_id:{}, chunk:{}, remote:{}}}", session_id_.debug_string(),
                     chunk_.to_string(), remote_.to_string());
}

bool UploadSession::is_uploading() const {
  std::shared_lock l(mu_);
  return std::holds_alternative<Uploading>(state_);
}

// Reads just link_ and constant members, so it needs no lock and also works for an ended session,
// which has given up its strong channel handle.
void UploadSession::answer(ErrorCode code) const {
  auto link = link_.lock();
  if (!link) return;
  RespInterest resp;
  resp.session_id = session_id_;
  resp.chunk = chunk_;
  resp.err = code;
  link->resp_interest(resp);
}

std::optional<types::WaiterList> UploadSession::to_canceled(Error err) {
  // Released after the lock: the last handle on a channel must not go under it.
  std::shared_ptr<ChannelLink> channel;
  std::unique_lock l(mu_);
  auto* up = std::get_if<Uploading>(&state_);
  if (!up) return std::nullopt;
  channel = std::move(up->channel);
  types::WaiterList waiters = up->waiters.take();
  state_.emplace<Canceled>(Canceled{std::move(err)});
  return waiters;
}

// Takes an encoder handle under a shared lock, builds the piece with no lock held, then counts it
// under the exclusive lock, so encoding does not hold up controls or ticks. A result of 0 leaves
// sent_since_tick alone, and the wait for the next probe goes on.
Result<size_t> UploadSession::next_piece(std::span<uint8_t> buf) {
  std::shared_ptr<chunk::cache::ChunkEncoder> encoder;
  {
    std::shared_lock l(mu_);
    auto* up = std::get_if<Uploading>(&state_);
    if (!up) return size_t{0};
    encoder = up->encoder->clone_as_encoder();
  }
  auto n = encoder->next_piece(session_id_, buf);
  if (!n) {
    const Error e = n.error();
    // cancel_upload locks mu_ itself, so no lock may be held here.
    cancel_upload(Error(e.code(), "encoder failed"));
    return std::unexpected(e);
  }
  std::unique_lock l(mu_);
  auto* up = std::get_if<Uploading>(&state_);
  // Ended while the piece was built: the tunnel must not send it.
  if (!up) return quil_base::err(ErrorCode::ErrorState, "not uploading");
  if (*n > 0) {
    up->send_bytes += *n;
    up->uploaded += *n;
    up->sent_since_tick = true;
  }
  return *n;
}

// The remote spoke at `now`: a running session notes it and gives a handle on its
// encoder; a canceled one gives its error's code (to answer with).
std::pair<std::shared_ptr<chunk::cache::ChunkEncoder>, std::optional<ErrorCode>> UploadSession::heard_from_remote(
    uint64_t now) {
  std::unique_lock l(mu_);
  if (auto* up = std::get_if<Uploading>(&state_)) {
    up->last_heard = std::max(up->last_heard, now);
    up->probe_gap = static_cast<uint64_t>(up->channel->config().block_interval.count());
    up->next_probe = now + up->probe_gap;
    return {up->encoder->clone_as_encoder(), std::nullopt};
  }
  if (auto* c = std::get_if<Canceled>(&state_)) return {nullptr, c->error.code()};
  return {nullptr, std::nullopt};
}

// A repeated Interest refills the encoder's queue from the start. If that changes nothing, because
// the whole range is still queued, the remote gets WouldBlock; a canceled session repeats its
// error code, and a Finished one stays silent.
Result<void> UploadSession::on_interest(uint64_t now) {
  auto [encoder, canceled] = heard_from_remote(now);
  if (encoder) {
    QLOG_DEBUG("{} will reset index", to_string());
    if (!encoder->reset()) answer(ErrorCode::WouldBlock);
  } else if (canceled) {
    answer(*canceled);
  }
  return {};
}

Result<void> UploadSession::on_piece_control(const PieceControl& control, uint64_t now) {
  // The session id found this session; a control naming another chunk is not ours.
  if (control.chunk != chunk_) return quil_base::err(ErrorCode::InvalidData, "piece control of another chunk");
  switch (control.command) {
    case PieceControlCommand::Continue:
    case PieceControlCommand::Pause: {
      // Either command counts as a sign of life, even a Continue without max_index, which gets no
      // merge and no answer.
      auto [encoder, canceled] = heard_from_remote(now);
      if (canceled) {
        answer(*canceled);
      } else if (encoder && control.command == PieceControlCommand::Pause) {
        // A pause changes nothing here: answered like a Continue that re-queued nothing.
        answer(ErrorCode::WouldBlock);
      } else if (encoder && control.max_index) {
        static const std::vector<IndexRange> kNoLost;
        const auto& lost = control.lost_index ? *control.lost_index : kNoLost;
        if (!encoder->merge(*control.max_index, lost)) answer(ErrorCode::WouldBlock);
      }
      break;
    }
    case PieceControlCommand::Finish: {
      types::WaiterList waiters;
      std::shared_ptr<ChannelLink> channel;
      {
        std::unique_lock l(mu_);
        auto* up = std::get_if<Uploading>(&state_);
        if (!up) break;
        QLOG_INFO("{} finished", to_string());
        channel = std::move(up->channel);
        waiters = up->waiters.take();
        // Copied first, because the emplace destroys the Uploading that holds it; transferred
        // later reads it from Finished.
        const uint64_t uploaded = up->uploaded;
        state_.emplace<Finished>(Finished{uploaded});
      }
      waiters.wake();
      break;
    }
    case PieceControlCommand::Cancel: {
      QLOG_INFO("{} canceled by remote", to_string());
      // Unlike cancel_upload, this path sends no RespInterest: the cancel came from the remote.
      auto waiters = to_canceled(Error(ErrorCode::Interrupted, "cancel by remote"));
      if (waiters) waiters->wake();
      break;
    }
  }
  return {};
}

// Ends the session from this side and tells the remote why. The first caller to find it Uploading
// does the work and later ones return, so this sends at most one RespInterest. The code is copied
// up front because err is moved into Canceled before the answer is built.
void UploadSession::cancel_upload(Error err) {
  const ErrorCode code = err.code();
  std::optional<types::WaiterList> waiters;
  std::shared_ptr<ChannelLink> channel;
  {
    std::unique_lock l(mu_);
    auto* up = std::get_if<Uploading>(&state_);
    if (!up) return;
    QLOG_INFO("{} canceled by err:{}", to_string(), err.to_string());
    waiters = up->waiters.take();
    channel = std::move(up->channel);
    state_.emplace<Canceled>(Canceled{std::move(err)});
  }
  if (channel) {
    RespInterest resp;
    resp.session_id = session_id_;
    resp.chunk = chunk_;
    resp.err = code;
    channel->resp_interest(resp);
  }
  waiters->wake();
}

// The state check and the new waiter share one lock, and the endings take the waiters and change
// the state under that same lock, so no waiter is left behind unwoken. A wake merely leads back to
// the check. The lock is released before the coroutine suspends.
asio::awaitable<void> UploadSession::wait_finish() {
  for (;;) {
    std::optional<types::Waiter> waiter;
    {
      std::unique_lock l(mu_);
      auto* up = std::get_if<Uploading>(&state_);
      if (!up) co_return;
      waiter = up->waiters.new_waiter();
    }
    // A named awaitable: this compiler mishandles some temporaries of a co_await.
    auto wait = waiter->wait();
    co_await std::move(wait);
  }
}

void UploadSession::on_tick(uint64_t now, uint64_t idle_us, bool reliable) {
  bool probe = false;
  {
    std::unique_lock l(mu_);
    auto* up = std::get_if<Uploading>(&state_);
    if (!up) return;
    // Without `reliable`, sent pieces do not refresh last_heard, so a silent remote times out even
    // while pieces go out.
    if (reliable && up->sent_since_tick) up->last_heard = std::max(up->last_heard, now);
    // The first test guards the unsigned subtraction: with now behind last_heard it would wrap to
    // a huge value and end a live session.
    const bool idle = up->last_heard < now && now - up->last_heard > idle_us;
    if (!idle) {
      const uint64_t block = static_cast<uint64_t>(up->channel->config().block_interval.count());
      if (up->sent_since_tick) {
        up->sent_since_tick = false;
        up->probe_gap = block;
        up->next_probe = now + block;
      } else if (now > up->next_probe) {
        probe = true;
        // With a block interval of 500 and nothing sent or heard since creation at 0, a tick at
        // 600 probes and sets the gap to 1000 and next_probe to 1600; a tick at 1700 probes again
        // and sets 2000 and 3700.
        up->probe_gap = std::max(block, 2 * up->probe_gap);
        up->next_probe = now + up->probe_gap;
      }
    }
    if (!idle && !probe) return;
  }
  if (probe) {
    // Nothing left to send and nothing heard: the remote's Finish may have been lost.
    QLOG_DEBUG("{} quiet, ask the remote with would block", to_string());
    answer(ErrorCode::WouldBlock);
    return;
  }
  cancel_upload(Error(ErrorCode::Timeout, "upload idle"));
}

// ---- UploadTask ----

TaskState UploadSession::state() const {
  std::shared_lock l(mu_);
  return std::visit(quil_base::base::Overloaded{
                        [](const Uploading&) { return TaskState::running(); },
                        [](const Finished&) { return TaskState::finished(); },
                        [](const Canceled& c) { return TaskState::failed(c.error); },
                    },
                    state_);
}

uint32_t UploadSession::cur_speed() const {
  std::shared_lock l(mu_);
  auto* up = std::get_if<Uploading>(&state_);
  return up ? up->speed.latest() : 0;
}

uint32_t UploadSession::average_speed() const {
  std::shared_lock l(mu_);
  auto* up = std::get_if<Uploading>(&state_);
  return up ? up->speed.average() : 0;
}

// Finished keeps its total; Canceled stores no count and reports 0.
uint64_t UploadSession::transferred() const {
  std::shared_lock l(mu_);
  if (auto* up = std::get_if<Uploading>(&state_)) return up->uploaded;
  if (auto* f = std::get_if<Finished>(&state_)) return f->uploaded;
  return 0;
}

quil_base::Result<void> UploadSession::add_task(std::optional<std::string>, std::shared_ptr<UploadTask>) {
  return std::unexpected(no_implement_error());
}

// Turns the bytes counted since the last calculation into bytes per second, with times in
// microseconds: 500000 bytes over 250000 give 2000000. If time has not moved on, the previous
// speed is reused and send_bytes keeps adding up, which avoids dividing by zero.
uint32_t UploadSession::calc_speed(uint64_t now) {
  std::unique_lock l(mu_);
  auto* up = std::get_if<Uploading>(&state_);
  if (!up) return 0;
  uint32_t speed = up->cur_speed;
  if (up->last_calc_time < now) {
    speed = clamp_speed(static_cast<double>(up->send_bytes) * 1'000'000.0 /
                        static_cast<double>(now - up->last_calc_time));
    up->cur_speed = speed;
    up->send_bytes = 0;
    up->last_calc_time = now;
  }
  up->speed.update(true, speed, now);
  return speed;
}

}  // namespace quil_zav::ndn::channel
