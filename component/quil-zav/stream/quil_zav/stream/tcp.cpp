#include "quil_zav/stream/tcp.h"

#include <limits>
#include <random>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/defer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quil_base/log/log.h"
#include "quil_zav/interface/addr.h"
#include "quil_zav/types/inline_resume.h"

namespace quil_zav::stream {

using quil_base::ErrorCode;
using quil_base::err;
using quil_base::base::EndpointProtocol;

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::tcp";

}  // namespace

namespace stream_tcp {
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// How many encoded bytes of a batch the encoder collects before it hands them to the
// send task: the socket write of one part overlaps the encryption of the next.
constexpr size_t kBatchFeedStep = 64 * 1024;
// How many times a send task that has written all published parts looks again (each
// look a turn of the executor behind the handlers already queued) before it waits for
// a signal. The encoder (several records side by side, see stream/tcp_cipher.h) is
// usually ahead of the socket, so the task rarely looks at all; when it has caught up,
// the next part is only a few records away, and a signal would cost the encoder a
// wake-up of the io thread per part.
constexpr int kSenderLooks = 1024;

// Every step of a batch's write offers the socket all that is left: Asio's transfer_all
// stops each step at 64 KiB, a system call per 64 KiB of a batch.
struct TransferRest {
  size_t operator()(const std::error_code& ec, size_t) const { return ec ? 0 : std::numeric_limits<size_t>::max(); }
};

uint32_t random_id_seed() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, 2147483646)(rng);
}

TcpSendLimits send_limits(const StreamConfig& c) { return {c.max_record, c.min_record, c.send_buffer}; }
TcpRecvLimits recv_limits(const StreamConfig& c) {
  return {std::clamp<uint16_t>(c.max_record, 1, StreamConfig::kMaxRecordLimit), c.recv_buffer, c.drain_ratio,
          c.read_timeout};
}

std::string display(const Endpoint& local, const Endpoint& remote) {
  return "TcpStream:{local:" + local.to_string() + ", remote:" + remote.to_string() + "}";
}
}  // namespace
}  // namespace stream_tcp

TcpStream::TcpStream(Private, asio::any_io_executor ex, std::shared_ptr<Socket> socket, const AesKey& key,
                     const StreamConfig& config, OnBreak on_break, Endpoint local, Endpoint remote,
                     types::ByteRing::Reader ring, std::shared_ptr<DrainChannel> drain)
    : ex_(std::move(ex)), socket_(std::move(socket)), config_(config), on_break_(std::move(on_break)),
      local_(std::move(local)), remote_(std::move(remote)), name_(stream_tcp::display(local_, remote_)), key_(key),
      send_(key, stream_tcp::send_limits(config_), stream_tcp::random_id_seed(), name_), batch_signal_(ex_, 1),
      recv_(std::move(ring), std::move(drain), stream_tcp::recv_limits(config_), name_) {}

TcpStream::~TcpStream() { QLOG_DEBUG("{} dropped", name_); }

Result<std::shared_ptr<TcpStream>> TcpStream::make(asio::any_io_executor ex, std::shared_ptr<Socket> socket,
                                                   const AesKey& key, const StreamConfig& config, OnBreak on_break) {
  if (!socket) return err(ErrorCode::InvalidParam, "no socket");
  std::error_code ec;
  const auto l = socket->local_endpoint(ec);
  if (ec) return err(quil_base::Error::from_error_code(ec));
  const auto r = socket->remote_endpoint(ec);
  if (ec) return err(quil_base::Error::from_error_code(ec));
  // Writes of a batch made in one go are first tried without waiting (see run_batch);
  // the asynchronous reads and writes do not depend on this mode. Where it cannot be
  // set, every batch goes through a send task.
  std::error_code mode;
  socket->non_blocking(true, mode);
  auto local = interface::from_asio_endpoint(l, EndpointProtocol::Tcp);
  auto remote = interface::from_asio_endpoint(r, EndpointProtocol::Tcp);
  // The loop needs room for a whole record; a ring smaller than that would never take one.
  const size_t ring_size =
      std::max<size_t>(static_cast<size_t>(config.recv_buffer), stream_tcp::recv_limits(config).max_record);
  auto [writer, reader] = types::ByteRing::make(ring_size);
  auto drain = std::make_shared<DrainChannel>(ex, kDrainChannelCapacity);
  auto s = std::make_shared<TcpStream>(Private{}, ex, std::move(socket), key, config, std::move(on_break),
                                       std::move(local), std::move(remote), std::move(reader), drain);
  s->direct_send_ = !mode;
  QLOG_DEBUG("{} created", s->name_);
  s->spawn(recv_record_loop(s, std::move(drain), std::move(writer)));
  return s;
}

Result<std::shared_ptr<TcpStream>> TcpStream::create(const StreamContainerPtr& owner,
                                                     const std::shared_ptr<interface::PackageInterface>& iface,
                                                     const StreamConfig& config) {
  if (!iface || !iface->socket()) return err(ErrorCode::InvalidParam, "no connection");
  auto host = owner ? owner->stack() : nullptr;
  auto ex = host ? host->executor() : iface->socket()->get_executor();
  // The owner is held weakly: the container holds its provider, and a failed send
  // only matters while the container is still there.
  std::weak_ptr<StreamContainer> weak = owner;
  OnBreak on_break = [weak](const Error& e) {
    if (auto o = weak.lock()) o->break_with_error(e, false, false);
  };
  return make(std::move(ex), iface->socket(), iface->key().enc_key, config, std::move(on_break));
}

Result<std::shared_ptr<TcpStream>> TcpStream::create_with(std::shared_ptr<Socket> socket, const AesKey& key,
                                                          const StreamConfig& config, OnBreak on_break) {
  if (!socket) return err(ErrorCode::InvalidParam, "no socket");
  auto ex = socket->get_executor();
  return make(std::move(ex), std::move(socket), key, config, std::move(on_break));
}

void TcpStream::spawn(asio::awaitable<void> task) { asio::co_spawn(ex_, std::move(task), asio::detached); }

void TcpStream::shutdown_socket(asio::socket_base::shutdown_type how) {
  std::error_code ec;
  socket_->shutdown(how, ec);  // a connection already gone cannot be shut down: ignored
}

template <class F>
auto TcpStream::on_send(F&& step) {
  TcpSendEffects fx;
  using R = decltype(step(send_, fx));
  if constexpr (std::is_void_v<R>) {
    {
      std::unique_lock lock(send_mu_);
      step(send_, fx);
    }
    apply(std::move(fx));
  } else {
    std::optional<R> r;
    {
      std::unique_lock lock(send_mu_);
      r.emplace(step(send_, fx));
    }
    apply(std::move(fx));
    return std::move(*r);
  }
}

template <class F>
auto TcpStream::on_recv(F&& step) {
  TcpRecvEffects fx;
  using R = decltype(step(recv_, fx));
  if constexpr (std::is_void_v<R>) {
    {
      std::unique_lock lock(recv_mu_);
      step(recv_, fx);
    }
    apply(std::move(fx));
  } else {
    std::optional<R> r;
    {
      std::unique_lock lock(recv_mu_);
      r.emplace(step(recv_, fx));
    }
    apply(std::move(fx));
    return std::move(*r);
  }
}

void TcpStream::publish_batch(size_t ready, bool done) {
  batch_ready_.store(ready, std::memory_order_seq_cst);
  if (done) batch_done_.store(true, std::memory_order_seq_cst);
  if (sender_waiting_.exchange(false, std::memory_order_seq_cst))
    (void)batch_signal_.try_send(std::error_code{}, true);  // full: a signal is there already
}

void TcpStream::run_batch(const TcpEncodeJob& job) {
  // The send task of the batch before has ended: this batch began at Idle, which only
  // its last step reaches.
  batch_done_.store(false, std::memory_order_seq_cst);
  batch_ready_.store(0, std::memory_order_seq_cst);
  sender_waiting_.store(false, std::memory_order_seq_cst);
  bool started = false;
  auto progress = [&](size_t ready) {
    publish_batch(ready, false);
    if (!started) {
      started = true;
      spawn(send_task(shared_from_this(), 0));
    }
  };
  const size_t len = send_.encode(job, progress, stream_tcp::kBatchFeedStep);
  {
    std::unique_lock lock(send_mu_);
    send_.encoded();
  }
  // The length goes first: a send task that sees `done` takes `ready` as final.
  publish_batch(len, true);
  if (started) return;
  // Encoded in one go (a recording, a write of a few records): the socket usually takes
  // it whole at once, and the batch is done without a task, a completion handler and a
  // wake-up of its own.
  const size_t sent = send_now(len);
  if (sent == len) {
    batch_written();
    return;
  }
  spawn(send_task(shared_from_this(), sent));
}

size_t TcpStream::send_now(size_t len) {
  if (!direct_send_) return 0;
  QLOG_TRACE("{} pre send {} bytes", name_, len);
  // The queue is Sending: nobody else writes the socket or touches the batch.
  const uint8_t* base = send_.batch_data();
  size_t sent = 0;
  while (sent < len) {
    std::error_code ec;
    const size_t n = socket_->write_some(asio::buffer(base + sent, len - sent), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) break;
    sent += n;
  }
  if (sent == len) QLOG_TRACE("{} sent {} bytes", name_, sent);
  return sent;
}

void TcpStream::batch_written() {
  on_send([](TcpSendQueue& q, TcpSendEffects& fx) { q.sending_to_idle(fx); });
}

void TcpStream::start_nagle(uint32_t id) {
  if (config_.nagle_timeout <= std::chrono::nanoseconds::zero()) {
    // No wait: one look once the writer's current handler has run (never inline, so the
    // writer's next write still joins the recording).
    asio::defer(ex_, [self = shared_from_this(), id] { self->nagle_step(id); });
    return;
  }
  // The delay runs from the write that began the recording, not from when the task
  // first gets to run.
  spawn(nagle_task(shared_from_this(), id,
                   quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(config_.nagle_timeout)));
}

void TcpStream::nagle_step(uint32_t id) {
  on_send([id](TcpSendQueue& q, TcpSendEffects& fx) { q.nagle(id, fx); });
}

void TcpStream::apply(TcpSendEffects fx) {
  if (fx.shutdown_write) shutdown_socket(asio::socket_base::shutdown_send);
  if (fx.encode) run_batch(*fx.encode);
  if (fx.nagle_id) start_nagle(*fx.nagle_id);
  for (auto& w : fx.wake)
    if (w) w();
}

void TcpStream::apply(TcpRecvEffects fx) {
  if (fx.timeout_start) spawn(read_timeout_task(shared_from_this(), *fx.timeout_start));
  for (auto& w : fx.wake)
    if (w) w();
}

// ---- StreamProvider ----------------------------------------------------------------

IoResult<void> TcpStream::shutdown(ShutdownHow how, const StreamContainerPtr& owner) {
  switch (how) {
    case ShutdownHow::Read:
      close_read();
      break;
    case ShutdownHow::Write:
      (void)close_write(nullptr);
      break;
    case ShutdownHow::Both:
      (void)close_write(nullptr);
      close_read();
      if (owner) owner->on_closed(false);
      break;
  }
  return {};
}

Poll<size_t> TcpStream::readable(const Waker& waker) {
  std::unique_lock lock(recv_mu_);
  return recv_.readable(waker);
}

Poll<size_t> TcpStream::read(const Waker& waker, std::span<uint8_t> buf) {
  auto start = on_recv([&](TcpRecvQueue& q, TcpRecvEffects& fx) {
    return q.start_read(waker, buf.size(), quil_base::async::mono_now(), fx);
  });
  if (!start.copy) return std::move(start.result);
  // The copy runs without the mutex, so the receive loop pushing the next records is
  // never held up by it.
  const size_t k = recv_.copy_out(buf);
  return on_recv([k](TcpRecvQueue& q, TcpRecvEffects& fx) { return q.finish_read(k, fx); });
}

Poll<size_t> TcpStream::write(const Waker& waker, std::span<const uint8_t> buf) {
  return on_send([&](TcpSendQueue& q, TcpSendEffects& fx) { return q.write(waker, buf, fx); });
}

Poll<void> TcpStream::flush(const Waker& waker) {
  // What was written goes out now; the flush is then usually done at once.
  on_send([](TcpSendQueue& q, TcpSendEffects& fx) { q.send_recording(fx); });
  return on_send([&](TcpSendQueue& q, TcpSendEffects& fx) { return q.flush(waker, fx); });
}

Poll<void> TcpStream::close_write(const Waker* waker) {
  return on_send([&](TcpSendQueue& q, TcpSendEffects& fx) { return q.close_write(waker, fx); });
}

void TcpStream::close_read() {
  on_recv([](TcpRecvQueue& q, TcpRecvEffects& fx) { q.close_read(fx); });
  shutdown_socket(asio::socket_base::shutdown_receive);
}

TcpSendStateKind TcpStream::send_state() const {
  std::unique_lock lock(send_mu_);
  return kind_of(send_.state());
}

TcpRecvStateKind TcpStream::recv_state() const {
  std::unique_lock lock(recv_mu_);
  return kind_of(recv_.state());
}

// ---- tasks -------------------------------------------------------------------------

asio::awaitable<Result<void>> TcpStream::send_data(std::span<const uint8_t> bytes) {
  QLOG_TRACE("{} pre send {} bytes", name_, bytes.size());
  auto op = asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()), stream_tcp::TransferRest{}, stream_tcp::use_tuple);
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return err(quil_base::Error::from_error_code(ec));
  if (n < bytes.size()) co_return err(ErrorCode::WriteZero, "socket took no bytes");
  QLOG_TRACE("{} sent {} bytes", name_, n);
  co_return Result<void>{};
}

asio::awaitable<void> TcpStream::send_task(std::shared_ptr<TcpStream> self, size_t sent) {
  const uint8_t* base;
  {
    std::unique_lock lock(self->send_mu_);
    base = self->send_.batch_data();
  }
  Result<void> result;
  int spins = 0;
  for (;;) {
    const size_t ready = self->batch_ready_.load(std::memory_order_acquire);
    if (sent < ready) {
      auto op = self->send_data(std::span<const uint8_t>(base + sent, ready - sent));
      result = co_await std::move(op);
      if (!result) break;
      sent = ready;
      spins = 0;
      continue;
    }
    // `ready` is final once the encoder is done (it stores the length first).
    if (self->batch_done_.load(std::memory_order_acquire) &&
        sent == self->batch_ready_.load(std::memory_order_acquire))
      break;
    if (spins < stream_tcp::kSenderLooks) {
      ++spins;
      auto y = asio::defer(self->ex_, asio::use_awaitable);
      co_await std::move(y);
      continue;
    }
    self->sender_waiting_.store(true, std::memory_order_seq_cst);
    if (self->batch_ready_.load(std::memory_order_seq_cst) != sent ||
        self->batch_done_.load(std::memory_order_seq_cst)) {
      // More came meanwhile; a signal that may still be sent is taken by a later wait
      // and costs one more look.
      self->sender_waiting_.store(false, std::memory_order_seq_cst);
      continue;
    }
    auto wait = self->batch_signal_.async_receive(stream_tcp::use_tuple);
    (void)co_await std::move(wait);
  }
  if (result) {
    self->batch_written();
    co_return;
  }
  QLOG_ERROR("{} sent failed for {}", self->name_, result.error().to_string());
  self->on_send([](TcpSendQueue& q, TcpSendEffects& fx) { q.send_failed(fx); });
  (void)self->close_write(nullptr);
  self->close_read();
  if (self->on_break_) self->on_break_(result.error());
}

asio::awaitable<void> TcpStream::nagle_task(std::shared_ptr<TcpStream> self, uint32_t id, quil_base::async::MonoTime due) {
  auto sleep = quil_base::async::sleep_until(due);
  co_await std::move(sleep);
  self->nagle_step(id);
}

asio::awaitable<void> TcpStream::read_timeout_task(std::shared_ptr<TcpStream> self, quil_base::async::MonoTime start) {
  for (;;) {
    auto sleep = quil_base::async::sleep_until(start + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(
                                                self->config_.read_timeout));
    co_await std::move(sleep);
    auto next =
        self->on_recv([start](TcpRecvQueue& q, TcpRecvEffects& fx) { return q.check_timeout(start, fx); });
    if (!next) co_return;
    start = *next;
  }
}

asio::awaitable<void> TcpStream::recv_record_loop(std::shared_ptr<TcpStream> self,
                                                  std::shared_ptr<DrainChannel> drain, types::ByteRing::Writer ring) {
  const auto& name = self->name_;
  const size_t max = stream_tcp::recv_limits(self->config_).max_record;
  TcpRecordParser parser(self->key_, static_cast<uint16_t>(max));
  for (;;) {
    // Room for a whole record first; while there is none the socket is not read, so
    // TCP flow control slows the sender.
    bool queue_closed = false;
    while (ring.free_space() < max) {
      QLOG_TRACE("{} recv buffer full waiting", name);
      auto op = drain->async_receive(stream_tcp::use_tuple);
      auto [ec, signal] = co_await std::move(op);
      (void)signal;
      if (ec) {
        QLOG_DEBUG("{} recv record loop break for recv queue closed", name);
        queue_closed = true;
        break;
      }
      QLOG_TRACE("{} recv record loop continue", name);
    }
    if (queue_closed) break;

    // Every whole record already read goes to the ring while it has room; the socket
    // is read only when no whole record is left.
    QLOG_TRACE("{} pre recv record", name);
    size_t pushed = 0;
    bool remote_end = false;
    std::optional<Error> failure;
    for (;;) {
      auto rec = parser.next();
      if (!rec) {
        failure = std::move(rec.error());
        break;
      }
      if (*rec) {
        const auto plain = **rec;
        if (plain.empty()) {
          QLOG_DEBUG("{} recv record bytes {}", name, 0);
          remote_end = true;
          break;
        }
        QLOG_TRACE("{} recv record bytes {}", name, plain.size());
        (void)ring.try_write(plain);  // fits: at least max_record bytes were free
        pushed += plain.size();
        if (ring.free_space() < max) break;
        continue;
      }
      if (pushed > 0) break;
      auto space = parser.space();
      auto op = self->socket_->async_read_some(asio::buffer(space.data(), space.size()), stream_tcp::use_tuple);
      auto [ec, n] = co_await std::move(op);
      parser.commit(n);
      if (ec == asio::error::eof) {
        if (parser.at_boundary()) {
          QLOG_DEBUG("{} recv record bytes {}", name, 0);
          remote_end = true;
        } else {
          failure = Error(ErrorCode::UnexpectedEof, "connection ended inside a record");
        }
        break;
      }
      if (ec) {
        failure = quil_base::Error::from_error_code(ec);
        break;
      }
    }

    if (pushed > 0 || remote_end) {
      bool open;
      {
        // The effects run after the queue's lock is released, and the loop only reads on
        // afterwards: a reader waiting on this executor takes its bytes at once rather
        // than a turn later.
        types::InlineResumeScope at_once;
        open = self->on_recv(
            [remote_end](TcpRecvQueue& q, TcpRecvEffects& fx) { return q.on_data(remote_end, quil_base::async::mono_now(), fx); });
      }
      if (!open) {
        QLOG_DEBUG("{} recv record loop break recv queue closed", name);
        break;
      }
    }
    if (failure) {
      QLOG_DEBUG("{} recv record loop break for err {}", name, failure->to_string());
      self->on_recv([](TcpRecvQueue& q, TcpRecvEffects& fx) { q.on_error(fx); });
      break;
    }
    if (remote_end) {
      QLOG_DEBUG("{} recv record loop break for remote closed", name);
      break;
    }
  }
  self->recv_loop_ended_.store(true, std::memory_order_release);
}

}  // namespace quil_zav::stream
