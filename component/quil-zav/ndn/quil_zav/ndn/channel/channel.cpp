/*
 * Carries chunk transfers between the local device and one remote. Interest and RespInterest
 * commands travel over the datagram tunnel, piece data and piece controls over the container's raw
 * tunnels, and what arrives is decoded and matched to a session by its id. Running downloads sit
 * in a map here and running uploads in the tunnel that carries them; when a session ends, its
 * watch task files it in a history, so late packets still find it. One shared mutex guards these
 * tables, and a periodic tick drives the sessions, expires the histories and drops dead tunnels.
 */
#include "quil_zav/ndn/channel/channel.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/protocol/package_command.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_base/async/timer.h"

namespace quil_zav::ndn::channel {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::ndn::channel::channel";

}  // namespace

namespace channel_channel {
namespace {
// Counts an Interest task in flight for as long as it lives.
struct InFlight {
  // on_datagram has already raised the counter before it spawns the task, so the constructor only
  // takes that count over and the destructor gives it back.
  std::atomic<uint32_t>* counter;
  explicit InFlight(std::atomic<uint32_t>* c) : counter(c) {}
  // A copy would lower the counter twice for one task.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { counter->fetch_sub(1); }
};

// Hands out the next id and skips 0 when the counter wraps: the call that gets 0xFFFFFFFF returns
// it and leaves 0 behind, and the next one fetches 0, fetches again and returns 1.
TempSeq issue(std::atomic<uint32_t>& seq) {
  uint32_t v = seq.fetch_add(1);
  if (v == 0) v = seq.fetch_add(1);
  return TempSeq(v);
}
}  // namespace
}  // namespace channel_channel

// The speed counters read the member config_, because the parameter of nearly the same name has
// been moved from by then; config_ must stay declared ahead of them in the class. The download
// rate window opens at `now`, so the first calc_speed covers the time since creation.
Channel::Channel(std::weak_ptr<NdnStack> stack, std::shared_ptr<quil_zav::tunnel::TunnelContainer> container,
                 datagram::DatagramTunnelGuard datagram_tunnel, ChannelConfig config, DeviceId local, uint64_t now)
    : stack_(std::move(stack)),
      container_(std::move(container)),
      datagram_tunnel_(std::move(datagram_tunnel)),
      config_(std::move(config)),
      local_(local),
      control_seq_(quil_zav::tunnel::call_seq_seed()),
      download_id_seq_(quil_zav::tunnel::call_seq_seed()),
      download_last_calc_(now),
      download_counter_(0, config_.speed, now),
      upload_counter_(0, config_.speed, now) {}

// Returns null when the stack is gone or there is no container, so the result has to be checked.
// The channel must be owned by a shared_ptr, since its sessions and spawned tasks take it through
// shared_from_this.
std::shared_ptr<Channel> Channel::create(std::weak_ptr<NdnStack> stack,
                                         std::shared_ptr<quil_zav::tunnel::TunnelContainer> container,
                                         datagram::DatagramTunnelGuard datagram_tunnel) {
  auto s = stack.lock();
  if (!s || !container) return nullptr;
  return std::shared_ptr<Channel>(new Channel(std::move(stack), std::move(container), std::move(datagram_tunnel),
                                              s->config().channel, s->local_device_id(), quil_base::async::mono_now_us()));
}

// Needs no null check, as create refuses a null container.
const DeviceId& Channel::remote() const { return container_->remote(); }

std::string Channel::to_string() const {
  return "Channel{local:" + local_.to_string() + ", remote:" + remote().to_string() + "}";
}

// ---- sending ----

void Channel::interest(const Interest& interest) {
  // Failures stay here: an encode error is logged and the send result is ignored, so the caller
  // cannot tell whether the Interest left.
  auto encoded = encode_command(ChannelCommand{interest});
  if (!encoded) {
    QLOG_WARN("{} encode interest {} failed: {}", to_string(), interest.to_string(), encoded.error().to_string());
    return;
  }
  // The options come out of the encoder with the bytes because part of the command travels in
  // them: on_datagram passes the received sequence option back to decode_command.
  auto& [bytes, options] = *encoded;
  (void)datagram_tunnel_.send_to(bytes, options, remote(), kNdnVport);
}

void Channel::resp_interest(const RespInterest& resp) {
  QLOG_DEBUG("{} will send resp interest {}", to_string(), resp.to_string());
  auto encoded = encode_command(ChannelCommand{resp});
  if (!encoded) {
    QLOG_WARN("{} encode resp interest {} failed: {}", to_string(), resp.to_string(), encoded.error().to_string());
    return;
  }
  auto& [bytes, options] = *encoded;
  (void)datagram_tunnel_.send_to(bytes, options, remote(), kNdnVport);
}

void Channel::send_piece_control(const PieceControl& control) {
  auto t = container_->default_tunnel();
  // Covers both an error from the container and a tunnel handle that is empty; in either case the
  // control is dropped, not queued for later.
  if (!t || !*t) {
    QLOG_DEBUG("{} ignore send piece control {} for channel dead", to_string(), control.to_string());
    return;
  }
  QLOG_INFO("{} will send piece control {}", to_string(), control.to_string());
  (void)control.send(**t);
}

TempSeq Channel::gen_seq() { return channel_channel::issue(control_seq_); }

// Session ids count apart from control sequences, so sending controls uses up no session ids.
TempSeq Channel::next_download_id() { return channel_channel::issue(download_id_seq_); }

// ---- tunnels ----

Result<std::shared_ptr<tunnel::ChannelTunnel>> Channel::tunnel_of(const quil_zav::tunnel::DynamicTunnel& t) {
  // Finds the ChannelTunnel that wraps this tunnel or makes one on first use; an empty handle is
  // refused before any wrapper is compared with it.
  if (!t) return quil_base::err(ErrorCode::ErrorState, "tunnel's dead");
  {
    // Every piece looks its tunnel up: the common case shares the lock.
    std::shared_lock lk(mu_);
    for (const auto& ct : tunnels_)
      if (ct->wraps_tunnel(t)) return ct;
  }
  std::unique_lock lk(mu_);
  // Looked up again because another thread may have added the wrapper between the release of the
  // shared lock and this one. A second wrapper for the same tunnel would split its uploads over
  // two lists.
  for (const auto& ct : tunnels_)
    if (ct->wraps_tunnel(t)) return ct;
  // Made and stored under the same exclusive lock as the check above; on failure the list stays as
  // it was.
  auto made = tunnel::new_channel_tunnel(config_, t, container_->sequence().generate(), quil_base::async::mono_now_us());
  if (!made) return std::unexpected(std::move(made.error()));
  tunnels_.push_back(*made);
  return std::move(*made);
}

// ---- sessions ----

Result<std::shared_ptr<DownloadSession>> Channel::download(const ChunkId& chunk, SessionSource source,
                                                           std::shared_ptr<chunk::cache::ChunkStreamCache> cache,
                                                           std::optional<std::string> referer,
                                                           std::optional<std::string> group_path) {
  const TempSeq id = next_download_id();
  auto session = DownloadSession::create(chunk, id, shared_from_this(), std::move(source), std::move(cache),
                                         std::move(referer), std::move(group_path), quil_base::async::mono_now_us());
  bool running = false;
  {
    std::unique_lock lk(mu_);
    // The history is searched too: its sessions still receive packets by id, so a new session
    // under an id kept there would make late packets ambiguous.
    if (downloads_.contains(id.value) || download_history_.contains(id.value)) {
      lk.unlock();
      Error e(ErrorCode::AlreadyExists, "duplicate");
      QLOG_DEBUG("{} add session {} failed for {}", to_string(), session->to_string(), e.to_string());
      return std::unexpected(std::move(e));
    }
    // A session that is not downloading at this point goes straight to the history and gets no
    // watch task, as there is no finish to wait for.
    running = session->state().is_downloading();
    if (running)
      downloads_.emplace(id.value, session);
    else
      download_history_[id.value] = {session, quil_base::async::mono_now_us()};
  }
  if (running) {
    auto stack = stack_.lock();
    // The task owns a reference to both the channel and the session, so neither is destroyed
    // before the session finishes. This is why sessions must be cancelled when they are taken out
    // of the tables while running.
    if (stack) asio::co_spawn(stack->executor(), watch_download(shared_from_this(), session), asio::detached);
  }
  QLOG_DEBUG("{} add session {}", to_string(), session->to_string());
  return session;
}

// The pointers are taken by value so that the coroutine frame owns them; it outlives the call that
// spawned it.
asio::awaitable<void> Channel::watch_download(std::shared_ptr<Channel> self, std::shared_ptr<DownloadSession> session) {
  auto wait = session->wait_finish();
  (void)co_await std::move(wait);
  // Runs whatever the outcome was. If end_download was called earlier, the id is no longer among
  // the running downloads and this does nothing.
  self->end_download(session->session_id());
}

Result<std::shared_ptr<UploadSession>> Channel::upload(const ChunkId& chunk, TempSeq session_id, ChunkCodingDesc desc,
                                                       std::shared_ptr<chunk::cache::ChunkEncoder> encoder) {
  // The upload is bound to the tunnel that is the default at this moment: that tunnel's wrapper
  // adapts the encoder and keeps the session in its list.
  auto def = container_->default_tunnel();
  if (!def) return std::unexpected(std::move(def.error()));
  auto ct = tunnel_of(*def);
  if (!ct) return std::unexpected(std::move(ct.error()));
  auto adapted = (*ct)->adapt_encoder(std::move(encoder));
  auto session = UploadSession::create(chunk, session_id, std::move(desc), std::move(adapted), shared_from_this(),
                                       quil_base::async::mono_now_us());
  {
    std::unique_lock lk(mu_);
    // The limit holds for the channel, not for one tunnel: with a maximum of 4 and tunnels holding
    // 3 and 1 uploads, the sum is 4 and the new one is refused. If the event handler passes this
    // WouldBlock on, interest_task reports it to the remote.
    size_t running = 0;
    for (const auto& t : tunnels_) running += t->uploads().count();
    if (running >= config_.max_uploads_per_channel)
      return quil_base::err(ErrorCode::WouldBlock, "too many uploads on the channel");
    // Also refuses the id of an ended upload still in the history. The count, this check and the
    // add share one exclusive lock, so two concurrent calls for one session id cannot both
    // succeed.
    if (find_upload_locked(session_id)) return quil_base::err(ErrorCode::AlreadyExists, "duplicate");
    if (!(*ct)->uploads().add(session)) return quil_base::err(ErrorCode::AlreadyExists, "duplicate");
  }
  if (auto stack = stack_.lock())
    asio::co_spawn(stack->executor(), watch_upload(shared_from_this(), session), asio::detached);
  QLOG_DEBUG("{} add upload session {}", to_string(), session->to_string());
  return session;
}

asio::awaitable<void> Channel::watch_upload(std::shared_ptr<Channel> self, std::shared_ptr<UploadSession> session) {
  auto wait = session->wait_finish();
  co_await std::move(wait);
  // Hands over the session and not just its id, because its tunnel may have dropped it by now and
  // it must still reach the history.
  self->end_upload_session(session);
}

// The caller must hold mu_, at least shared. Running uploads are searched before the history, so
// an ended session is returned only when no tunnel holds that id.
std::shared_ptr<UploadSession> Channel::find_upload_locked(TempSeq session_id) const {
  for (const auto& ct : tunnels_)
    if (auto s = ct->uploads().find(session_id)) return s;
  if (auto it = upload_history_.find(session_id.value); it != upload_history_.end()) return it->second.first;
  return nullptr;
}

// The caller must hold mu_ exclusively. The time given here decides both when the entry expires
// and which entry is pushed out first.
void Channel::record_upload_locked(std::shared_ptr<UploadSession> session, uint64_t now) {
  // Read before the session is moved from on the next line.
  const uint32_t id = session->session_id().value;
  upload_history_[id] = {std::move(session), now};
  // Bounded: a remote that opens session after session cannot grow it without end.
  while (upload_history_.size() > config_.upload_history) {
    // The loop condition guarantees at least one entry, so the result can be erased. With a limit
    // of 2 and filing times 10, 30 and 20, the entry of time 10 goes; with a limit of 0 even the
    // entry just filed goes.
    auto oldest = std::min_element(upload_history_.begin(), upload_history_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    });
    upload_history_.erase(oldest);
  }
}

// A session filed while still running would never be ticked again, and it and its
// parked watch task would hold each other once the history dropped it: it is ended
// first (outside the lock, since ending it sends its control).
void Channel::end_download(TempSeq session_id) {
  std::shared_ptr<DownloadSession> session;
  {
    std::unique_lock lk(mu_);
    auto it = downloads_.find(session_id.value);
    // Makes a repeated call harmless: the cancel below finishes the session, and its watch task
    // then comes here again with the same id.
    if (it == downloads_.end()) return;
    session = it->second;
    // Filed and erased under one lock, so a lookup by another thread finds the session in one
    // table or the other, with no gap between them.
    download_history_[session_id.value] = {it->second, quil_base::async::mono_now_us()};
    downloads_.erase(it);
  }
  if (session->state().is_downloading()) session->cancel_by_error(Error(ErrorCode::Interrupted, "user canceled"));
}

void Channel::end_upload(TempSeq session_id) {
  std::shared_ptr<UploadSession> session;
  {
    std::unique_lock lk(mu_);
    // The assignment inside the condition keeps the removed session and stops at the tunnel that
    // held it.
    for (const auto& ct : tunnels_)
      if ((session = ct->uploads().remove(session_id))) break;
    if (!session) return;
    record_upload_locked(session, quil_base::async::mono_now_us());
  }
  // Cancelled after it was filed: when the watch task wakes, end_upload_session finds this same
  // session in the history and leaves it there.
  if (session->is_uploading()) session->cancel_upload(Error(ErrorCode::Interrupted, "user canceled"));
}

// Compares the session itself and not only its id, so a different session under the same id is not
// removed.
void Channel::end_upload_session(const std::shared_ptr<UploadSession>& session) {
  std::unique_lock lk(mu_);
  for (const auto& ct : tunnels_)
    if (ct->uploads().find(session->session_id()) == session) {
      ct->uploads().remove(session->session_id());
      break;
    }
  // Also a session its dead tunnel took out: the history still answers its controls.
  auto it = upload_history_.find(session->session_id().value);
  // end_upload may have filed it already; filing it again would renew its time and lengthen its
  // stay.
  if (it != upload_history_.end() && it->second.first == session) return;
  record_upload_locked(session, quil_base::async::mono_now_us());
}

// ---- receiving ----

Result<void> Channel::on_datagram(const datagram::ReceivedDatagram& datagram) {
  auto decoded = decode_command(datagram.data, datagram.options.sequence);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (auto* interest = std::get_if<Interest>(&*decoded)) {
    // Bounded: every task may await the store; a flood of Interests is dropped.
    if (interest_tasks_.fetch_add(1) >= config_.max_interest_tasks) {
      // fetch_add returns the count before this Interest: with a limit of 2 and two tasks in
      // flight it returns 2, and the place just taken is given back. Raising first and testing
      // afterwards keeps two concurrent datagrams from both getting the last place.
      interest_tasks_.fetch_sub(1);
      QLOG_DEBUG("{} drop {} for too many interests", to_string(), interest->to_string());
      return quil_base::err(ErrorCode::OutOfLimit, "too many interests");
    }
    auto stack = stack_.lock();
    if (!stack) {
      interest_tasks_.fetch_sub(1);
      return quil_base::err(ErrorCode::Interrupted, "user canceled");
    }
    // From here the task's InFlight guard lowers the counter, which the early returns above had to
    // do by hand.
    asio::co_spawn(stack->executor(), interest_task(shared_from_this(), std::move(*interest)), asio::detached);
    return {};
  }
  // Whatever is not an Interest must be a RespInterest, or std::get throws.
  const auto& resp = std::get<RespInterest>(*decoded);
  // The lock stays held, shared, while the session handles the answer. on_resp_interest must
  // therefore not lead back on this thread to a method that locks mu_, such as end_download: a
  // shared mutex is not recursive.
  std::shared_lock lk(mu_);
  auto it = downloads_.find(resp.session_id.value);
  if (it != downloads_.end()) return it->second->on_resp_interest(resp, quil_base::async::mono_now_us());
  auto h = download_history_.find(resp.session_id.value);
  if (h != download_history_.end()) return h->second.first->on_resp_interest(resp, quil_base::async::mono_now_us());
  return quil_base::err(ErrorCode::NotFound, "session not found");
}

asio::awaitable<void> Channel::interest_task(std::shared_ptr<Channel> self, Interest interest) {
  // Placed first so that each way out of the task, an exception included, gives the place back.
  channel_channel::InFlight guard(&self->interest_tasks_);
  QLOG_INFO("{} got interest {}", self->to_string(), interest.to_string());
  std::shared_ptr<UploadSession> existing;
  {
    std::unique_lock lk(self->mu_);
    existing = self->find_upload_locked(interest.session_id);
  }
  // A repeated Interest goes to the session it already has, running or in the history, and does
  // not reach the event handler, which might open a second upload for it.
  if (existing) {
    QLOG_INFO("{} ignore {} for upload session exists", self->to_string(), interest.to_string());
    (void)existing->on_interest(quil_base::async::mono_now_us());
    co_return;
  }
  auto stack = self->stack_.lock();
  if (!stack) co_return;
  auto handler = stack->event_handler();
  if (!handler) co_return;
  // Copied out because the Interest is moved into the handler, while the log line and the answer
  // below still need both values.
  const TempSeq session_id = interest.session_id;
  const ChunkId chunk = interest.chunk;
  auto op = handler->on_interest(stack, std::move(interest), self);
  // Drops this frame's strong reference before the wait, so that the suspended task does not
  // itself keep the stack alive.
  stack.reset();
  auto r = co_await std::move(op);
  if (!r) {
    QLOG_DEBUG("{} interest of session {} not served: {}", self->to_string(), session_id.debug_string(),
               r.error().to_string());
    // Only a busy answer is sent back to the remote; other errors end with the debug line above.
    if (r.error().code() == ErrorCode::WouldBlock) {
      RespInterest resp;
      resp.session_id = session_id;
      resp.chunk = chunk;
      resp.err = ErrorCode::WouldBlock;
      self->resp_interest(resp);
    }
  }
}

Result<void> Channel::on_raw_data(std::span<const uint8_t> data, const quil_zav::tunnel::DynamicTunnel& t) {
  // Looked up before the bytes are examined, so a tunnel gets its wrapper with its first packet
  // even if that packet is then refused.
  auto ct = tunnel_of(t);
  if (!ct) return std::unexpected(std::move(ct.error()));
  // Must come before the read of data[0]. A packet of the command byte alone passes, and its empty
  // body is left to the decoder of that command.
  if (data.empty()) return quil_base::err(ErrorCode::InvalidData, "empty raw data");
  auto cmd = protocol::package_command_try_from(data[0]);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  const Input body = data.subspan(1);
  switch (*cmd) {
    case protocol::PackageCommand::PieceData: {
      auto piece = PieceData::decode(body);
      if (!piece) return std::unexpected(std::move(piece.error()));
      // The tunnel sees the piece before the session does, and an error from it keeps the piece
      // from the session.
      if (auto r = (*ct)->on_piece_data(*piece); !r) return r;
      return on_piece_data(*piece, *ct);
    }
    case protocol::PackageCommand::PieceControl: {
      auto control = PieceControl::decode(body);
      if (!control) return std::unexpected(std::move(control.error()));
      QLOG_DEBUG("{} got piece control {}", to_string(), control->to_string());
      std::shared_ptr<UploadSession> session;
      {
        // Held for the lookup only; the shared_ptr keeps the session alive while it handles the
        // control without the lock.
        std::unique_lock lk(mu_);
        session = find_upload_locked(control->session_id);
      }
      if (!session) return quil_base::err(ErrorCode::NotFound, "session not found");
      return session->on_piece_control(*control, quil_base::async::mono_now_us());
    }
    case protocol::PackageCommand::ChannelEstimate: {
      auto est = ChannelEstimate::decode(body);
      if (!est) return std::unexpected(std::move(est.error()));
      // An estimate answer concerns the tunnel it came over, so no session is looked up.
      return (*ct)->on_estimate_answer(*est, quil_base::async::mono_now_us());
    }
    // Reached by commands that are known to the protocol but have no meaning on a channel.
    default:
      return quil_base::err(ErrorCode::InvalidData, "not a channel package");
  }
}

Result<void> Channel::on_piece_data(const PieceData& piece, const std::shared_ptr<tunnel::ChannelTunnel>& t) {
  QLOG_TRACE("{} got piece data est_seq:{} chunk:{} desc:{} data:{}", to_string(),
             piece.est_seq ? piece.est_seq->value : 0, piece.chunk.to_string(), piece.desc.to_string(),
             piece.data.size());
  // Counted before the lookup, so pieces for ended or unknown sessions also add to the download
  // speed. Relaxed order is enough, since no other data is published through this counter.
  download_bytes_.fetch_add(piece.data.size(), std::memory_order_relaxed);
  std::shared_ptr<DownloadSession> session;
  {
    std::shared_lock lk(mu_);
    if (auto it = downloads_.find(piece.session_id.value); it != downloads_.end())
      session = it->second;
    else if (auto h = download_history_.find(piece.session_id.value); h != download_history_.end())
      session = h->second.first;
  }
  // Called after the lock is released, so the session may use channel methods that lock mu_.
  if (session) return session->push_piece_data(shared_from_this(), piece, *t, quil_base::async::mono_now_us());
  // No session has this id: the piece is offered to the event handler, and without a stack or
  // handler it is dropped without an error.
  auto stack = stack_.lock();
  if (!stack || !stack->event_handler()) return {};
  (void)stack->event_handler()->on_unmatched_piece_data(stack, piece, shared_from_this());
  return {};
}

// ---- periodic work ----

void Channel::on_tick(uint64_t now) {
  // Everything to be ticked is collected under the lock and run after it, because ticks and
  // cancels call into sessions and tunnels that may come back to the channel.
  std::vector<std::shared_ptr<tunnel::ChannelTunnel>> alive, dead;
  std::vector<std::shared_ptr<DownloadSession>> downloads;
  // Each upload with whether its tunnel delivers every piece it takes.
  std::vector<std::pair<std::shared_ptr<UploadSession>, bool>> uploads;
  // In microseconds, like `now`. It serves twice: as the age at which history entries expire and
  // as the silence allowed to an upload's remote.
  const uint64_t keep = 2 * uint64_t(config_.history_time.count());
  {
    std::unique_lock lk(mu_);
    std::vector<std::shared_ptr<tunnel::ChannelTunnel>> kept;
    for (auto& ct : tunnels_) (ct->state().is_dead() ? dead : kept).push_back(ct);
    // A copy, since the same list is moved into `alive` next.
    tunnels_ = kept;
    alive = std::move(kept);
    // Entries carry their own clock reading and may be later than `now`; without the first test
    // the unsigned difference would wrap and expire a fresh entry. With a keep of 100, an entry of
    // time 5 stays at 105 and goes at 106.
    auto expired = [&](uint64_t at) { return at < now && now - at > keep; };
    std::erase_if(download_history_, [&](const auto& e) { return expired(e.second.second); });
    std::erase_if(upload_history_, [&](const auto& e) { return expired(e.second.second); });
    for (const auto& [id, s] : downloads_) downloads.push_back(s);
    // Ended sessions too: a late piece or WouldBlock arms their Finish or Cancel, which
    // only a tick sends.
    for (const auto& [id, e] : download_history_) downloads.push_back(e.first);
    for (const auto& ct : alive)
      for (auto& s : ct->uploads().snapshot()) uploads.emplace_back(std::move(s), ct->delivers_every_piece());
  }
  // The result is ignored so that one failing tunnel does not keep the others from their tick.
  for (const auto& ct : alive) (void)ct->on_tick(now);
  for (const auto& ct : dead) {
    QLOG_INFO("{} remove dead tunnel {}", to_string(), ct->to_string());
    // The dead tunnel has already left tunnels_, so no new lookup reaches its uploads there; once
    // cancelled, they are filed in the history by their watch tasks.
    ct->uploads().cancel_all(Error(ErrorCode::Timeout, "tunnel's dead"));
  }
  for (const auto& s : downloads) (void)s->on_tick(now);
  // An upload whose remote went silent ends instead of staying for the tunnel's life.
  // Over TCP the remote says nothing while pieces reach it, and nothing leaves while the
  // kernel waits out its retransmission back-off: such an upload waits that much longer
  // (as a download over TCP does) before its remote counts as gone.
  for (const auto& [s, reliable] : uploads)
    s->on_tick(now, reliable ? keep + tunnel::TcpDownloadTimer::kBackoffCapUs : keep, reliable);
}

// Not a plain getter: each call can close the current download window and feeds both counters, so
// an extra caller would shorten the windows of the others.
std::pair<uint32_t, uint32_t> Channel::calc_speed(uint64_t now) {
  std::unique_lock lk(mu_);
  uint32_t up = 0;
  size_t count = 0;
  for (const auto& ct : tunnels_) {
    auto [speed, n] = ct->uploads().calc_speed(now);
    up += speed;
    count += n;
  }
  cur_upload_speed_ = up;
  upload_counter_.update(count > 0, up, now);
  // A second call at the same time keeps the last speed, which avoids a window of zero length; the
  // bytes stay counted for the next one.
  if (download_last_calc_ < now) {
    // exchange reads and clears in one step, so a piece arriving meanwhile counts in the next
    // window and is not lost.
    download_speed_ = speed_of(download_bytes_.exchange(0, std::memory_order_relaxed), now - download_last_calc_);
    download_last_calc_ = now;
  }
  cur_download_speed_ = download_speed_;
  download_counter_.update(!downloads_.empty(), download_speed_, now);
  return {cur_download_speed_, cur_upload_speed_};
}

size_t Channel::upload_session_count() const {
  std::shared_lock lk(mu_);
  size_t n = 0;
  for (const auto& ct : tunnels_) n += ct->uploads().count();
  return n;
}

size_t Channel::download_session_count() const {
  std::shared_lock lk(mu_);
  return downloads_.size();
}

size_t Channel::download_history_count() const {
  std::shared_lock lk(mu_);
  return download_history_.size();
}

size_t Channel::upload_history_count() const {
  std::shared_lock lk(mu_);
  return upload_history_.size();
}

size_t Channel::tunnel_count() const {
  std::shared_lock lk(mu_);
  return tunnels_.size();
}

// May return an ended session from the history, so the caller must look at its state before
// treating it as running.
std::shared_ptr<DownloadSession> Channel::download_session(TempSeq session_id) const {
  std::shared_lock lk(mu_);
  if (auto it = downloads_.find(session_id.value); it != downloads_.end()) return it->second;
  if (auto h = download_history_.find(session_id.value); h != download_history_.end()) return h->second.first;
  return nullptr;
}

std::shared_ptr<UploadSession> Channel::upload_session(TempSeq session_id) const {
  std::shared_lock lk(mu_);
  return find_upload_locked(session_id);
}

void Channel::close() {
  std::vector<std::shared_ptr<tunnel::ChannelTunnel>> tunnels;
  std::map<uint32_t, std::shared_ptr<DownloadSession>> downloads;
  {
    std::unique_lock lk(mu_);
    // The tables are emptied under the lock and the sessions cancelled after it, as cancelling
    // wakes watch tasks that take mu_ themselves. Downloads in the history need no cancel:
    // end_download ends the ones it files while still running.
    tunnels.swap(tunnels_);
    downloads.swap(downloads_);
    download_history_.clear();
    upload_history_.clear();
  }
  const Error closed(ErrorCode::Interrupted, "user canceled");
  for (const auto& ct : tunnels) ct->uploads().cancel_all(closed);
  // Finishing the session lets its watch task end and release its references; end_download then
  // finds no entry for the id and returns.
  for (const auto& [id, s] : downloads) s->cancel_by_error(closed);
}

}  // namespace quil_zav::ndn::channel
