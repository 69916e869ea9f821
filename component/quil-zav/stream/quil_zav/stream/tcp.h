#pragma once
// `TcpStream`: the provider of an established stream that runs over its own TCP
// connection. Both directions carry nothing but records (see stream/tcp_queue.h): the
// user's writes are cut into records inside a send buffer allocated once, one batch at a
// time goes to the socket; a receive loop decrypts the records into a byte ring and
// wakes the reader. TCP gives order and delivery; the end of a direction is the TCP end
// of that direction (per-direction shutdown).
//
// Tasks (all on the socket's executor, each holding the stream): the receive loop from
// creation until the remote's end, a receive failure or the local close of the read
// side; one send task per batch; one nagle task per recording; one read timeout task
// per pending read. The send and receive queues have a mutex each; neither is held
// across a wait or while waking.
//
// Log target "quil_zav::stream::tcp"; lines begin with the stream's text form. Keys and
// record bytes are never logged.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/tcp_queue.h"

namespace quil_zav::stream {

class TcpStream final : public StreamProvider, public std::enable_shared_from_this<TcpStream> {
 public:
  using Socket = asio::ip::tcp::socket;
  // What a failed send reports upward (the owner breaks with the error).
  using OnBreak = std::function<void(const Error&)>;

  // The provider of `owner` over the established stream connection `iface` (its socket
  // and session key), configured with `config` (the stack's stream group). Fails only
  // when the socket's local or peer address cannot be read; nothing is started then.
  // Tasks run on the owner's stack executor (the socket's when the stack is gone).
  static Result<std::shared_ptr<TcpStream>> create(const StreamContainerPtr& owner,
                                                    const std::shared_ptr<interface::PackageInterface>& iface,
                                                    const StreamConfig& config);
  // Without an owner: explicit configuration and break handler (may be empty).
  static Result<std::shared_ptr<TcpStream>> create_with(std::shared_ptr<Socket> socket, const AesKey& key,
                                                         const StreamConfig& config, OnBreak on_break);
  ~TcpStream() override;

  // ---- StreamProvider ----
  // "TcpStream:{local:<ep>, remote:<ep>}"
  std::string to_string() const override { return name_; }
  IncreaseId remote_id() const override { return IncreaseId{}; }
  Endpoint local_endpoint() const override { return local_; }
  Endpoint remote_endpoint() const override { return remote_; }
  // Nothing: the receive loop runs from creation.
  void start(const StreamContainerPtr&) override {}
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override { return nullptr; }
  std::shared_ptr<StreamProvider> clone_as_provider() override { return shared_from_this(); }
  // Read: close_read. Write: close_write. Both: both, then the owner's on_closed
  // (reserve false). Always Ok.
  IoResult<void> shutdown(ShutdownHow how, const StreamContainerPtr& owner) override;
  Poll<size_t> readable(const Waker& waker) override;
  Poll<size_t> read(const Waker& waker, std::span<uint8_t> buf) override;
  Poll<size_t> write(const Waker& waker, std::span<const uint8_t> buf) override;
  Poll<void> flush(const Waker& waker) override;
  Poll<void> close(const Waker& waker) override { return close_write(&waker); }

  // ---- direction ends ----
  // Ends the write side once what was accepted is sent; ready once the send queue is
  // Closed. `waker` may be null (nobody waits).
  Poll<void> close_write(const Waker* waker);
  // Ends the read side at once: buffered bytes are dropped, readers get BrokenPipe
  // "read closed", the socket's read side is shut down.
  void close_read();

  // ---- state, for tests and the debug console ----
  TcpSendStateKind send_state() const;
  TcpRecvStateKind recv_state() const;
  // True once the receive loop has ended.
  bool recv_loop_ended() const { return recv_loop_ended_.load(std::memory_order_acquire); }
  const StreamConfig& config() const { return config_; }

  struct Private {};
  TcpStream(Private, asio::any_io_executor ex, std::shared_ptr<Socket> socket, const AesKey& key,
            const StreamConfig& config, OnBreak on_break, Endpoint local, Endpoint remote,
            types::ByteRing::Reader ring, std::shared_ptr<DrainChannel> drain);

 private:
  void apply(TcpSendEffects fx);
  void apply(TcpRecvEffects fx);
  // Runs `step` (queue, effects) on the send or receive queue under its mutex, then acts
  // on the effects with the mutex released; returns what the step returned.
  template <class F>
  auto on_send(F&& step);
  template <class F>
  auto on_recv(F&& step);
  void shutdown_socket(asio::socket_base::shutdown_type how);
  // Encodes the batch the send queue handed out (without its mutex). A large batch
  // feeds a send task as it grows; one encoded in one go is first offered to the socket
  // on the caller's thread, and a send task is started only for what the socket did
  // not take at once.
  void run_batch(const TcpEncodeJob& job);
  void publish_batch(size_t ready, bool done);
  // Writes what the socket takes of the first `len` bytes of the batch without waiting;
  // the count written (an error counts as nothing written: the send task meets it again).
  size_t send_now(size_t len);
  // The batch went out whole: Idle, or Closed when the write side is closing.
  void batch_written();
  // The nagle step of recording `id`: a batch of it unless it is gone already.
  void nagle_step(uint32_t id);
  void start_nagle(uint32_t id);

  static asio::awaitable<void> recv_record_loop(std::shared_ptr<TcpStream> self, std::shared_ptr<DrainChannel> drain,
                                                types::ByteRing::Writer ring);
  // Sends the batch in the send buffer while it is being encoded: whatever records
  // the encoder has published, until it is done and all is written.
  // `sent`: bytes of the batch already written.
  static asio::awaitable<void> send_task(std::shared_ptr<TcpStream> self, size_t sent);
  static asio::awaitable<void> nagle_task(std::shared_ptr<TcpStream> self, uint32_t id, quil_base::async::MonoTime due);
  static asio::awaitable<void> read_timeout_task(std::shared_ptr<TcpStream> self, quil_base::async::MonoTime start);
  // Writes the batch whole; a write that takes nothing is WriteZero.
  asio::awaitable<Result<void>> send_data(std::span<const uint8_t> bytes);
  void spawn(asio::awaitable<void> task);

  static Result<std::shared_ptr<TcpStream>> make(asio::any_io_executor ex, std::shared_ptr<Socket> socket,
                                                  const AesKey& key, const StreamConfig& config, OnBreak on_break);

  asio::any_io_executor ex_;
  std::shared_ptr<Socket> socket_;
  StreamConfig config_;
  OnBreak on_break_;
  Endpoint local_;
  Endpoint remote_;
  std::string name_;
  // Copied at creation; each direction works with a copy of its own.
  AesKey key_;

  mutable std::mutex send_mu_;
  TcpSendQueue send_;
  // The batch being encoded, as the send task sees it: bytes encoded from the buffer's
  // start, and whether the encoder is done. `sender_waiting_` is set by a send task that
  // is about to wait on `batch_signal_` for more.
  std::atomic<size_t> batch_ready_{0};
  std::atomic<bool> batch_done_{false};
  std::atomic<bool> sender_waiting_{false};
  // The socket is in non-blocking mode: send_now may write it directly.
  bool direct_send_ = false;
  DrainChannel batch_signal_;
  mutable std::mutex recv_mu_;
  TcpRecvQueue recv_;
  std::atomic<bool> recv_loop_ended_{false};
};

}  // namespace quil_zav::stream
