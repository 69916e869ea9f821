#include "quil_zav/stream/tcp_queue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"

namespace quil_zav::stream {

using quil_base::ErrorCode;
using quil_base::err;

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::tcp";

}  // namespace

namespace stream_tcp_queue {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void put_be16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint64_t queue_micros(quil_base::async::MonoTime t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}
}  // namespace
}  // namespace stream_tcp_queue

quil_base::Result<void> check_record_len(uint16_t len, uint16_t max_record) {
  if (len < AesKey::kBlock) return err(ErrorCode::InvalidData, fmt::format("record length {} below one block", len));
  if (len % AesKey::kBlock != 0)
    return err(ErrorCode::InvalidData, fmt::format("record length {} not a multiple of the block", len));
  if (len > tcp_padded_record(max_record))
    return err(ErrorCode::InvalidData,
               fmt::format("record length {} above {}", len, tcp_padded_record(max_record)));
  return {};
}

// ---- send side ---------------------------------------------------------------------

TcpSendStateKind kind_of(const TcpSendState& s) { return static_cast<TcpSendStateKind>(s.index()); }

std::string_view to_string(TcpSendStateKind k) {
  switch (k) {
    case TcpSendStateKind::Idle: return "idle";
    case TcpSendStateKind::Recording: return "recording";
    case TcpSendStateKind::Sending: return "sending";
    case TcpSendStateKind::Closed: return "closed";
  }
  return "?";
}

namespace stream_tcp_queue {
namespace {
TcpSendLimits sane(TcpSendLimits l) {
  l.max_record = std::clamp<uint16_t>(l.max_record, 1, 65519);
  l.min_record = std::min(l.min_record, l.max_record);
  return l;
}
}  // namespace
}  // namespace stream_tcp_queue

TcpSendQueue::TcpSendQueue(AesKey key, TcpSendLimits limits, uint32_t id_seed, std::string name)
    : cipher_(key), limits_(stream_tcp_queue::sane(limits)), name_(std::move(name)),
      slot_count_(static_cast<size_t>(limits_.send_buffer / limits_.max_record) + 1),
      buffer_(slot_count_ * tcp_record_slot(limits_.max_record), 0), id_counter_(id_seed) {}

size_t TcpSendQueue::encode(const TcpEncodeJob& job, const std::function<void(size_t)>& progress, size_t step) {
  QLOG_TRACE("{} encode_record {{data_len:{},exists_len:{}}}", name_, job.data.size(), job.recorded);
  std::span<uint8_t> buf(buffer_);
  // Records are laid out one behind the other and encrypted in groups, several side by
  // side; `p` is the end of the records laid out so far.
  std::array<TcpRecordCipher::Record, TcpRecordCipher::kLanes> group;
  size_t count = 0;
  size_t p = 0;
  auto encrypt_group = [&] {
    if (count > 0 && !cipher_.encrypt(std::span<const TcpRecordCipher::Record>(group.data(), count)))
      quil_base::panic("tcp stream record cipher failed");
    count = 0;
  };
  auto add = [&](const uint8_t* src, size_t m, std::string_view misfit) {
    const size_t len = AesKey::padded_len(m);
    if (p + 2 + len > buf.size()) quil_base::panic(misfit);
    stream_tcp_queue::put_be16(buf.data() + p, len);
    group[count++] = {src, buf.data() + p + 2, m};
    p += 2 + len;
    if (count == group.size()) encrypt_group();
  };
  // A recording's plaintext already lies at offset 2: encrypted in place.
  if (job.recorded > 0) add(buf.data() + 2, job.recorded, "tcp stream record does not fit its slot");
  size_t told = 0;
  std::span<const uint8_t> data = job.data;
  while (!data.empty()) {
    const size_t m = std::min<size_t>(data.size(), limits_.max_record);
    add(data.data(), m, "tcp stream batch does not fit its buffer");
    data = data.subspan(m);
    // Only whole groups are told: every record before `p` is encrypted then.
    if (step > 0 && count == 0 && p - told >= step && !data.empty()) {
      progress(p);
      told = p;
    }
  }
  encrypt_group();
  return p;
}

void TcpSendQueue::encoded() {
  encoding_ = false;
  if (std::holds_alternative<tcp_send::Closed>(state_)) release_buffer();
}

void TcpSendQueue::start_batch(TcpEncodeJob job, TcpSendEffects& fx) {
  state_ = tcp_send::Sending{};
  encoding_ = true;
  fx.encode = job;
}

TcpPoll<size_t> TcpSendQueue::write(const TcpWaker& waker, std::span<const uint8_t> data, TcpSendEffects& fx) {
  if (closing_ || std::holds_alternative<tcp_send::Closed>(state_))
    return std::unexpected(tcp_io_failure(IoErrorKind::BrokenPipe, std::string(kSendQueueClosing)));
  const size_t n = data.size();
  // An empty write takes nothing: an empty record would end the stream at the peer.
  if (n == 0) return TcpIo<size_t>(0);
  const size_t max = limits_.max_record;
  const size_t min = limits_.min_record;
  if (std::holds_alternative<tcp_send::Idle>(state_)) {
    if (n < min) {
      std::memcpy(buffer_.data() + 2, data.data(), n);
      const uint32_t id = ++id_counter_;
      state_ = tcp_send::Recording{id, static_cast<uint16_t>(n)};
      fx.nagle_id = id;
      QLOG_DEBUG("{} write {} bytes less than min record, send state idle=>recording(id={},len={})", name_, n, id,
                 n);
      return TcpIo<size_t>(n);
    }
    QLOG_DEBUG("{} write {} bytes larger than min record, send state idle=>sending", name_, n);
    const size_t m = std::min(n, slot_count_ * max);
    start_batch({0, data.first(m)}, fx);
    return TcpIo<size_t>(m);
  }
  if (auto* rec = std::get_if<tcp_send::Recording>(&state_)) {
    const size_t r = rec->len;
    if (r + n < min) {
      std::memcpy(buffer_.data() + 2 + r, data.data(), n);
      rec->len = static_cast<uint16_t>(r + n);
      QLOG_DEBUG("{} write {} bytes in recording(id={},len={})=>recording(id={},len={})", name_, n, rec->id, r,
                 rec->id, r + n);
      return TcpIo<size_t>(n);
    }
    QLOG_DEBUG("{} write {} bytes from recording(id={},len={}) to sending", name_, n, rec->id, r);
    const size_t k = std::min(max - r, n);
    std::memcpy(buffer_.data() + 2 + r, data.data(), k);
    const size_t extra = std::min(n - k, (slot_count_ - 1) * max);
    start_batch({r + k, data.subspan(k, extra)}, fx);
    return TcpIo<size_t>(k + extra);
  }
  // Sending: one writer may wait for the batch in flight.
  QLOG_DEBUG("{} write {} bytes pending for sending", name_, n);
  if (pending_writer_) {
    auto text = fmt::format("{} pending write for former pending write", name_);
    QLOG_ERROR("{}", text);
    return std::unexpected(tcp_io_failure(IoErrorKind::Other, std::move(text)));
  }
  pending_writer_ = PendingWriter{waker, n};
  return std::nullopt;
}

TcpPoll<void> TcpSendQueue::flush(const TcpWaker& waker, TcpSendEffects&) {
  if (closing_ || std::holds_alternative<tcp_send::Closed>(state_))
    return std::unexpected(tcp_io_failure(IoErrorKind::BrokenPipe, std::string(kSendQueueClosing)));
  if (std::holds_alternative<tcp_send::Idle>(state_)) return TcpIo<void>();
  flush_waiters_.push_back(waker);
  return std::nullopt;
}

void TcpSendQueue::take_all_waiters(TcpSendEffects& fx) {
  for (auto& w : close_waiters_) fx.wake.push_back(std::move(w));
  for (auto& w : flush_waiters_) fx.wake.push_back(std::move(w));
  if (pending_writer_) fx.wake.push_back(std::move(pending_writer_->waker));
  close_waiters_.clear();
  flush_waiters_.clear();
  pending_writer_.reset();
}

void TcpSendQueue::release_buffer() { std::vector<uint8_t>().swap(buffer_); }

void TcpSendQueue::enter_closed() {
  state_ = tcp_send::Closed{};
  // A job being encoded still writes into the buffer: `encoded` releases it then.
  if (!encoding_) release_buffer();
  std::vector<TcpWaker>().swap(flush_waiters_);
  std::vector<TcpWaker>().swap(close_waiters_);
  pending_writer_.reset();
}

TcpPoll<void> TcpSendQueue::close_write(const TcpWaker* waker, TcpSendEffects& fx) {
  if (std::holds_alternative<tcp_send::Closed>(state_)) {
    fx.shutdown_write = true;
    return TcpIo<void>();
  }
  if (closing_) {
    if (waker) close_waiters_.push_back(*waker);
    return std::nullopt;
  }
  closing_ = true;
  // A waiting write or flush retries and gets "send queue closing".
  if (pending_writer_) fx.wake.push_back(std::move(pending_writer_->waker));
  pending_writer_.reset();
  for (auto& w : flush_waiters_) fx.wake.push_back(std::move(w));
  flush_waiters_.clear();
  return std::visit(stream_tcp_queue::Overloaded{
                        [&](tcp_send::Idle&) -> TcpPoll<void> {
                          fx.shutdown_write = true;
                          enter_closed();
                          return TcpIo<void>();
                        },
                        [&](tcp_send::Recording& rec) -> TcpPoll<void> {
                          if (waker) close_waiters_.push_back(*waker);
                          start_batch({rec.len, {}}, fx);
                          return std::nullopt;
                        },
                        [&](tcp_send::Sending&) -> TcpPoll<void> {
                          if (waker) close_waiters_.push_back(*waker);
                          return std::nullopt;
                        },
                        [&](tcp_send::Closed&) -> TcpPoll<void> { return TcpIo<void>(); },
                    },
                    state_);
}

void TcpSendQueue::nagle(uint32_t id, TcpSendEffects& fx) {
  auto* rec = std::get_if<tcp_send::Recording>(&state_);
  if (!rec || rec->id != id) return;
  QLOG_TRACE("{} send recording(id={},len={})=>sending for nagle", name_, rec->id, rec->len);
  start_batch({rec->len, {}}, fx);
}

void TcpSendQueue::send_recording(TcpSendEffects& fx) {
  auto* rec = std::get_if<tcp_send::Recording>(&state_);
  if (!rec || closing_) return;
  QLOG_TRACE("{} send recording(id={},len={})=>sending for flush", name_, rec->id, rec->len);
  start_batch({rec->len, {}}, fx);
}

void TcpSendQueue::sending_to_idle(TcpSendEffects& fx) {
  if (!std::holds_alternative<tcp_send::Sending>(state_)) return;
  if (!closing_) {
    QLOG_TRACE("{} sending=>idle", name_);
    state_ = tcp_send::Idle{};
    if (pending_writer_) fx.wake.push_back(std::move(pending_writer_->waker));
    pending_writer_.reset();
    for (auto& w : flush_waiters_) fx.wake.push_back(std::move(w));
    flush_waiters_.clear();
    return;
  }
  fx.shutdown_write = true;
  take_all_waiters(fx);
  enter_closed();
}

void TcpSendQueue::send_failed(TcpSendEffects& fx) {
  take_all_waiters(fx);
  enter_closed();
}

// ---- receive side ------------------------------------------------------------------

TcpRecvStateKind kind_of(const TcpRecvState& s) { return static_cast<TcpRecvStateKind>(s.index()); }

std::string_view to_string(TcpRecvStateKind k) {
  switch (k) {
    case TcpRecvStateKind::Open: return "open";
    case TcpRecvStateKind::RemoteClosed: return "remote closed";
    case TcpRecvStateKind::Closed: return "closed";
  }
  return "?";
}

TcpRecvQueue::TcpRecvQueue(types::ByteRing::Reader ring, std::shared_ptr<DrainChannel> drain, TcpRecvLimits limits,
                           std::string name)
    : limits_(limits), drain_threshold_(drain_threshold(limits.recv_buffer, limits.drain_ratio)),
      name_(std::move(name)), ring_(std::move(ring)), drain_(std::move(drain)) {}

void TcpRecvQueue::take_waiters(TcpRecvEffects& fx) {
  if (readable_waiter_) fx.wake.push_back(std::move(*readable_waiter_));
  readable_waiter_.reset();
  if (pending_) fx.wake.push_back(std::move(pending_->waker));
  pending_.reset();
}

void TcpRecvQueue::enter_closed(TcpIo<size_t> result) {
  state_ = tcp_recv::Closed{std::move(result)};
  // A read copying out of the ring still uses it: `finish_read` releases it then.
  if (!copying_) ring_ = {};
  if (drain_) drain_->close();
  drain_.reset();
  readable_waiter_.reset();
  pending_.reset();
}

TcpPoll<size_t> TcpRecvQueue::read(const TcpWaker& waker, std::span<uint8_t> buf, quil_base::async::MonoTime now,
                                   TcpRecvEffects& fx) {
  auto start = start_read(waker, buf.size(), now, fx);
  if (!start.copy) return std::move(start.result);
  return finish_read(copy_out(buf), fx);
}

TcpRecvQueue::ReadStart TcpRecvQueue::start_read(const TcpWaker& waker, size_t len, quil_base::async::MonoTime now,
                                                 TcpRecvEffects& fx) {
  auto answer = [](TcpPoll<size_t> r) { return ReadStart{false, std::move(r)}; };
  if (len == 0) return answer(TcpIo<size_t>(0));
  if (auto* c = std::get_if<tcp_recv::Closed>(&state_)) return answer(c->result);
  if (pending_ || copying_) {
    auto text = fmt::format("{} pending read for former pending read", name_);
    QLOG_ERROR("{}", text);
    return answer(std::unexpected(tcp_io_failure(IoErrorKind::Other, std::move(text))));
  }
  const size_t readable = readable_count();
  const bool remote_closed = std::holds_alternative<tcp_recv::RemoteClosed>(state_);
  if (readable >= len) {
    QLOG_DEBUG("{} read {} bytes ready for buffer enough", name_, len);
  } else if (readable > drain_threshold_) {
    QLOG_DEBUG("{} read {} bytes ready for buffer greater than drain", name_, len);
  } else if (remote_closed) {
    QLOG_DEBUG("{} read {} bytes ready for remote closed", name_, len);
  } else if (timeout_flag_ && readable > 0) {
    QLOG_DEBUG("{} read {} bytes ready for timeout", name_, len);
  } else {
    pending_ = PendingRead{waker, len, now};
    QLOG_DEBUG("{} pending read at {} for no enough buffer {} ", name_, stream_tcp_queue::queue_micros(now), readable);
    if (!timer_armed_) {
      timer_armed_ = true;
      fx.timeout_start = now;
    }
    return answer(std::nullopt);
  }
  timeout_flag_ = false;
  copying_ = true;
  return ReadStart{true, std::nullopt};
}

size_t TcpRecvQueue::copy_out(std::span<uint8_t> buf) { return ring_.read_some(buf); }

TcpIo<size_t> TcpRecvQueue::finish_read(size_t k, TcpRecvEffects&) {
  copying_ = false;
  if (auto* c = std::get_if<tcp_recv::Closed>(&state_)) {
    // Closed while copying: what was copied is the reader's; the ring goes now.
    ring_ = {};
    if (k > 0) return TcpIo<size_t>(k);
    return c->result;
  }
  // Free space as it is now, and as it was just before this copy: the receive loop
  // waits only while fewer than max_record bytes are free, and it pushes without this
  // mutex, so both are taken from a fresh count.
  const size_t free_after = ring_.capacity() - ring_.readable();
  if (k > 0 && free_after >= limits_.max_record && free_after - k < limits_.max_record) {
    QLOG_TRACE("{} self read drain, wake recv record loop", name_);
    // A full channel already holds a signal for the loop; a closed one has no loop.
    (void)drain_->try_send(std::error_code{}, true);
  }
  QLOG_DEBUG("{} poll read return {} bytes", name_, k);
  if (k == 0) {
    QLOG_DEBUG("{} close recv queue for remote closed and no pending read", name_);
    enter_closed(TcpIo<size_t>(0));
  }
  return TcpIo<size_t>(k);
}

TcpPoll<size_t> TcpRecvQueue::readable(const TcpWaker& waker) {
  if (auto* c = std::get_if<tcp_recv::Closed>(&state_)) return c->result;
  if (const size_t n = readable_count(); n > 0) return TcpIo<size_t>(n);
  // The remote's end with nothing left: nothing would ever wake a waiter.
  if (std::holds_alternative<tcp_recv::RemoteClosed>(state_)) return TcpIo<size_t>(0);
  readable_waiter_ = waker;
  return std::nullopt;
}

bool TcpRecvQueue::on_data(bool remote_closed, quil_base::async::MonoTime now, TcpRecvEffects& fx) {
  if (std::holds_alternative<tcp_recv::Closed>(state_)) return false;
  if (readable_waiter_) fx.wake.push_back(std::move(*readable_waiter_));
  readable_waiter_.reset();
  if (remote_closed) state_ = tcp_recv::RemoteClosed{};
  if (!pending_) return true;
  const size_t readable = readable_count();
  bool take = false;
  if (std::holds_alternative<tcp_recv::RemoteClosed>(state_)) {
    take = true;
  } else if (pending_->len <= readable) {
    QLOG_DEBUG("{} wake read at {} {} bytes for enough buffer", name_, stream_tcp_queue::queue_micros(pending_->start), pending_->len);
    take = true;
  } else if (now > pending_->start && now - pending_->start > limits_.read_timeout) {
    QLOG_DEBUG("{} wake read at {} {} bytes for timeout", name_, stream_tcp_queue::queue_micros(pending_->start), pending_->len);
    timeout_flag_ = true;
    take = true;
  } else if (readable > drain_threshold_) {
    QLOG_DEBUG("{} wake read at {} {} bytes for drain", name_, stream_tcp_queue::queue_micros(pending_->start), pending_->len);
    take = true;
  }
  if (take) {
    fx.wake.push_back(std::move(pending_->waker));
    pending_.reset();
  }
  return true;
}

void TcpRecvQueue::on_error(TcpRecvEffects& fx) {
  if (std::holds_alternative<tcp_recv::Closed>(state_)) return;
  take_waiters(fx);
  enter_closed(std::unexpected(tcp_io_failure(IoErrorKind::BrokenPipe)));
}

void TcpRecvQueue::close_read(TcpRecvEffects& fx) {
  if (std::holds_alternative<tcp_recv::Closed>(state_)) return;
  take_waiters(fx);
  enter_closed(std::unexpected(tcp_io_failure(IoErrorKind::BrokenPipe, std::string(kReadClosed))));
}

std::optional<quil_base::async::MonoTime> TcpRecvQueue::check_timeout(quil_base::async::MonoTime start, TcpRecvEffects& fx) {
  if (std::holds_alternative<tcp_recv::Closed>(state_)) {
    timer_armed_ = false;
    return std::nullopt;
  }
  const auto at = stream_tcp_queue::queue_micros(start);
  QLOG_TRACE("{} checking timeout of read at {}", name_, at);
  if (timeout_flag_) {
    QLOG_TRACE("{} checking timeout of read at {} has another timeout", name_, at);
  } else if (std::holds_alternative<tcp_recv::RemoteClosed>(state_)) {
    QLOG_TRACE("{} checking timeout of read at {} remote closed", name_, at);
  } else if (!pending_) {
    QLOG_TRACE("{} checking timeout of read at {} waiter has removed", name_, at);
  } else if (readable_count() == 0) {
    QLOG_TRACE("{} checking timeout of read at {} no data", name_, at);
  } else if (pending_->start != start) {
    QLOG_TRACE("{} checking timeout of read at {} waiter has changed", name_, at);
  } else {
    QLOG_DEBUG("{} wake read at {} {} bytes for timeout", name_, at, pending_->len);
    timeout_flag_ = true;
    fx.wake.push_back(std::move(pending_->waker));
    pending_.reset();
  }
  // A read that began after `start` is still waiting: its own check comes next.
  if (pending_ && pending_->start != start && !std::holds_alternative<tcp_recv::RemoteClosed>(state_))
    return pending_->start;
  timer_armed_ = false;
  return std::nullopt;
}

// ---- record parser -----------------------------------------------------------------

TcpRecordParser::TcpRecordParser(AesKey key, uint16_t max_record, size_t read_size)
    : key_(std::move(key)), max_record_(std::clamp<uint16_t>(max_record, 1, 65519)),
      buf_(std::max(read_size, tcp_record_slot(max_record_))) {}

std::span<uint8_t> TcpRecordParser::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (buf_.size() - end_ < tcp_record_slot(max_record_)) {
    // Too little room behind a partial record for the rest of it: move it to the front.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<uint8_t>(buf_).subspan(end_);
}

void TcpRecordParser::commit(size_t n) { end_ = std::min(end_ + n, buf_.size()); }

quil_base::Result<std::optional<std::span<const uint8_t>>> TcpRecordParser::next() {
  const size_t avail = end_ - begin_;
  if (avail < 2) return std::optional<std::span<const uint8_t>>();
  uint8_t* p = buf_.data() + begin_;
  const uint16_t len = static_cast<uint16_t>((p[0] << 8) | p[1]);
  QUIL_TRY_VOID(check_record_len(len, max_record_));
  if (avail < 2 + size_t(len)) return std::optional<std::span<const uint8_t>>();
  auto n = key_.inplace_decrypt(std::span<uint8_t>(p + 2, len), len);
  if (!n) return err(ErrorCode::InvalidData, fmt::format("record of length {} does not decrypt", len));
  if (*n > max_record_)
    return err(ErrorCode::InvalidData, fmt::format("record plaintext {} above max record {}", *n, max_record_));
  begin_ += 2 + len;
  return std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(p + 2, *n));
}

}  // namespace quil_zav::stream
