#pragma once
// The two queues of a TCP stream and its record framing, as synchronous machines.
//
// On the wire each direction is a run of records: a u16 big-endian length L, then L
// bytes of AES-256-CBC ciphertext (PKCS#7 padding) of 1 to `max_record` plaintext bytes,
// each record encrypted by itself from the key's fixed initial vector. Records carry no
// MAC: the peer speaks exactly this format.
//
// `TcpSendQueue` cuts writes into records inside one send buffer allocated at creation;
// `TcpRecvQueue` hands out what the receive loop put into the byte ring. Both are
// plain state machines that their owner calls under its own mutex; whatever must
// happen after the mutex is released (waking, starting a send or a timer) comes back
// in an effects record. `TcpRecordParser` frames, checks and decrypts what the socket
// delivers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quil_zav/stream/units.h"

#include <asio/experimental/concurrent_channel.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_zav/stream/tcp_cipher.h"
#include "quil_zav/types/byte_ring.h"
#include "quil_base/async/timer.h"

namespace quil_zav::stream {

using quil_base::IoErrorKind;
using quil_base::IoFailure;
using quil_base::crypto::AesKey;

// Resumes a task that waits on a queue; called once, after the queue's mutex is released.
using TcpWaker = std::function<void()>;
template <class T>
using TcpIo = std::expected<T, IoFailure>;
// nullopt: pending, the waker was kept (or, for a refused second call, not needed).
template <class T>
using TcpPoll = std::optional<TcpIo<T>>;

inline IoFailure tcp_io_failure(IoErrorKind kind, std::string text = {}) {
  IoFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}

// The text of errors from write and flush once the write side is closing or closed.
inline constexpr std::string_view kSendQueueClosing = "send queue closing";
// The text of errors from read and readable after the read side was closed locally.
inline constexpr std::string_view kReadClosed = "read closed";

// Ciphertext bytes of the largest record of `max_record` plaintext bytes.
constexpr size_t tcp_padded_record(uint16_t max_record) { return AesKey::padded_len(max_record); }
// Wire bytes of one full record, length word included.
constexpr size_t tcp_record_slot(uint16_t max_record) { return 2 + tcp_padded_record(max_record); }

// Checks a received length word: a record holds whole AES blocks, at least one, and
// no more than the largest record this end takes. InvalidData names what is wrong.
quil_base::Result<void> check_record_len(uint16_t len, uint16_t max_record);

// ---- send side ---------------------------------------------------------------------

namespace tcp_send {
struct Idle {};
// Plaintext of `len` bytes collected at offset 2 of the send buffer.
struct Recording {
  uint32_t id = 0;
  uint16_t len = 0;
};
// One encoded batch is being written to the socket.
struct Sending {};
// Buffer and waiters released; nothing more is sent.
struct Closed {};
}  // namespace tcp_send

using TcpSendState = std::variant<tcp_send::Idle, tcp_send::Recording, tcp_send::Sending, tcp_send::Closed>;
enum class TcpSendStateKind : uint16_t { Idle = 0, Recording = 1, Sending = 2, Closed = 3 };
TcpSendStateKind kind_of(const TcpSendState& s);
std::string_view to_string(TcpSendStateKind k);

// A batch the queue handed out when it moved to Sending: `recorded` plaintext bytes
// already collected at offset 2 of the send buffer, then `data` (the caller's bytes,
// valid only during the write that made the job) cut into records behind them.
struct TcpEncodeJob {
  size_t recorded = 0;
  std::span<const uint8_t> data;
};

// What the owner does once it released the send mutex, in this order: shut the
// socket's write side; encode the batch with `TcpSendQueue::encode` (still without the
// mutex, before the write that made it returns), report it with `encoded` and send
// buffer bytes [0, encoded length); start the nagle task of a new recording; wake the
// wakers.
struct TcpSendEffects {
  bool shutdown_write = false;
  std::optional<TcpEncodeJob> encode;
  std::optional<uint32_t> nagle_id;
  std::vector<TcpWaker> wake;
};

struct TcpSendLimits {
  uint16_t max_record = 2048;
  uint16_t min_record = 1024;
  uint64_t send_buffer = 524288;
};

class TcpSendQueue {
 public:
  // `name` starts every log line. `id_seed` is the recording id counter's start.
  TcpSendQueue(AesKey key, TcpSendLimits limits, uint32_t id_seed, std::string name);

  // Takes some of `data`: all of a write that only extends a recording, else one batch
  // of at most the buffer's slots. Pending while a batch is on its way (the waker is
  // kept); a second write while one waits fails at once (kind Other).
  TcpPoll<size_t> write(const TcpWaker& waker, std::span<const uint8_t> data, TcpSendEffects& fx);
  // Ready once the queue is Idle.
  TcpPoll<void> flush(const TcpWaker& waker, TcpSendEffects& fx);
  // Closes the write side after what was accepted has been sent. Ready once Closed.
  TcpPoll<void> close_write(const TcpWaker* waker, TcpSendEffects& fx);
  // The nagle task of recording `id` found its time up.
  void nagle(uint32_t id, TcpSendEffects& fx);
  // A flush found a recording: it becomes the batch now rather than at its nagle task,
  // which then finds nothing to do. The record is the same: the flush's caller wrote
  // its whole message before flushing.
  void send_recording(TcpSendEffects& fx);
  // The batch in flight was written whole.
  void sending_to_idle(TcpSendEffects& fx);
  // The batch in flight failed: Closed, every waiter woken.
  void send_failed(TcpSendEffects& fx);

  // Encodes the job that the last step handed out into the send buffer from offset 0
  // and returns the encoded length. Called WITHOUT the send mutex, by the one owner of
  // that job, before `encoded`: meanwhile no step touches the buffer, and a Closed
  // queue keeps it until `encoded`. Every `step` bytes or more (when step > 0),
  // `progress` gets the length encoded so far, so that a sender can start on the
  // records already made; the whole length is only returned.
  size_t encode(const TcpEncodeJob& job, const std::function<void(size_t)>& progress = {}, size_t step = 0);
  // Under the mutex again: the job is encoded. A queue that was Closed meanwhile
  // releases its buffer now.
  void encoded();

  // The start of the encoded batch; valid while the queue is Sending.
  const uint8_t* batch_data() const { return buffer_.data(); }

  const TcpSendState& state() const { return state_; }
  bool closing() const { return closing_; }
  bool has_pending_writer() const { return pending_writer_.has_value(); }
  size_t slot_count() const { return slot_count_; }
  size_t buffer_size() const { return buffer_.size(); }
  uint32_t id_counter() const { return id_counter_; }

 private:
  struct PendingWriter {
    TcpWaker waker;
    size_t len;
  };
  // Moves to Sending with the batch `job` handed to the owner.
  void start_batch(TcpEncodeJob job, TcpSendEffects& fx);
  void take_all_waiters(TcpSendEffects& fx);
  void enter_closed();
  void release_buffer();

  TcpRecordCipher cipher_;
  TcpSendLimits limits_;
  std::string name_;
  TcpSendState state_ = tcp_send::Idle{};
  bool closing_ = false;
  std::optional<PendingWriter> pending_writer_;
  std::vector<TcpWaker> flush_waiters_;
  std::vector<TcpWaker> close_waiters_;
  size_t slot_count_;
  std::vector<uint8_t> buffer_;
  uint32_t id_counter_;
  // A handed-out job is being encoded outside the mutex.
  bool encoding_ = false;
};

// ---- receive side ------------------------------------------------------------------

namespace tcp_recv {
struct Open {};
// The remote ended its direction; buffered bytes may remain.
struct RemoteClosed {};
// Final: every read returns this (a count of 0, or an error of its kind).
struct Closed {
  TcpIo<size_t> result;
};
}  // namespace tcp_recv

using TcpRecvState = std::variant<tcp_recv::Open, tcp_recv::RemoteClosed, tcp_recv::Closed>;
enum class TcpRecvStateKind : uint8_t { Open = 0, RemoteClosed = 1, Closed = 2 };
TcpRecvStateKind kind_of(const TcpRecvState& s);
std::string_view to_string(TcpRecvStateKind k);

// The drain signal: a read that frees enough ring space for the receive loop's next
// record sends one; closing the channel ends the loop's wait.
using DrainChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
inline constexpr size_t kDrainChannelCapacity = 100;

struct TcpRecvLimits {
  uint16_t max_record = 2048;
  uint64_t recv_buffer = 1048576;
  float drain_ratio = 0.5f;
  std::chrono::nanoseconds read_timeout = std::chrono::milliseconds(200);
};

// What the owner does after releasing the receive mutex: start the read timeout task
// for the read that began at `timeout_start`, then wake the wakers.
struct TcpRecvEffects {
  std::optional<quil_base::async::MonoTime> timeout_start;
  std::vector<TcpWaker> wake;
};

class TcpRecvQueue {
 public:
  TcpRecvQueue(types::ByteRing::Reader ring, std::shared_ptr<DrainChannel> drain, TcpRecvLimits limits,
               std::string name);

  // Copies out what is there when the read can be filled, when much is buffered, when
  // the remote has closed or after the read timeout; else pending. A second read while
  // one waits fails at once (kind Other). The three steps below in one.
  TcpPoll<size_t> read(const TcpWaker& waker, std::span<uint8_t> buf, quil_base::async::MonoTime now, TcpRecvEffects& fx);

  // A read in three steps, so that the copy runs without the receive mutex and the
  // receive loop never waits for it: `start_read` (under the mutex) decides; when it
  // allows the copy, `copy_out` (WITHOUT the mutex, by that caller only) takes at most
  // `len` bytes out of the ring, and `finish_read` (under the mutex) ends the read with
  // the count copied. Meanwhile a second read is refused like one beside a pending
  // read, and a queue closed meanwhile keeps its ring until `finish_read`.
  struct ReadStart {
    // Go ahead: copy, then finish. Otherwise `result` is the read's answer.
    bool copy = false;
    TcpPoll<size_t> result;
  };
  ReadStart start_read(const TcpWaker& waker, size_t len, quil_base::async::MonoTime now, TcpRecvEffects& fx);
  size_t copy_out(std::span<uint8_t> buf);
  TcpIo<size_t> finish_read(size_t copied, TcpRecvEffects& fx);
  // The readable count, the final result, or pending. On RemoteClosed with nothing
  // buffered: 0 at once.
  TcpPoll<size_t> readable(const TcpWaker& waker);

  // Receive loop: a record's bytes (or the remote's end, `remote_closed`) are in the
  // ring. False when the queue is Closed: the loop ends.
  bool on_data(bool remote_closed, quil_base::async::MonoTime now, TcpRecvEffects& fx);
  // Receive loop: the connection failed or sent a bad record. Closed with BrokenPipe.
  void on_error(TcpRecvEffects& fx);
  // Local close of the read side: Closed with BrokenPipe "read closed".
  void close_read(TcpRecvEffects& fx);
  // The read timeout task's check of the read that began at `start`. One task serves
  // every pending read in turn: the result is the start of a newer pending read it must
  // check next; nothing when the task ends.
  std::optional<quil_base::async::MonoTime> check_timeout(quil_base::async::MonoTime start, TcpRecvEffects& fx);

  const TcpRecvState& state() const { return state_; }
  bool has_pending_read() const { return pending_.has_value(); }
  bool timeout_flag() const { return timeout_flag_; }
  uint64_t drain_at() const { return drain_threshold_; }

 private:
  struct PendingRead {
    TcpWaker waker;
    uint64_t len;
    quil_base::async::MonoTime start;
  };
  void take_waiters(TcpRecvEffects& fx);
  void enter_closed(TcpIo<size_t> result);
  size_t readable_count() const { return ring_ ? ring_.readable() : 0; }

  TcpRecvLimits limits_;
  uint64_t drain_threshold_;
  std::string name_;
  TcpRecvState state_ = tcp_recv::Open{};
  std::optional<PendingRead> pending_;
  std::optional<TcpWaker> readable_waiter_;
  types::ByteRing::Reader ring_;
  std::shared_ptr<DrainChannel> drain_;
  bool timeout_flag_ = false;
  // A read is copying out of the ring without the mutex.
  bool copying_ = false;
  // A read timeout task is running.
  bool timer_armed_ = false;
};

// Frames, checks and decrypts the bytes of one direction. The owner reads socket bytes
// into `space()`, commits them and takes records with `next()`; one buffer, allocated
// at creation, serves every record.
class TcpRecordParser {
 public:
  // `read_size`: how many socket bytes one read may bring (at least one full record).
  TcpRecordParser(AesKey key, uint16_t max_record, size_t read_size = 65536);

  // Where the next socket read goes; never empty while a record is incomplete.
  std::span<uint8_t> space();
  void commit(size_t n);
  // The plaintext of the next whole record (valid until the next call), nothing when
  // more bytes are needed, or InvalidData for a bad length, a record that does not
  // decrypt or a plaintext above `max_record`. An empty plaintext is the remote's end.
  quil_base::Result<std::optional<std::span<const uint8_t>>> next();
  // True when no partial record is held: an end of connection here is orderly.
  bool at_boundary() const { return begin_ == end_; }

 private:
  AesKey key_;
  uint16_t max_record_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace quil_zav::stream
