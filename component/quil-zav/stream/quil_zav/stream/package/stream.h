#pragma once
// `PackageStream`: the provider of an established stream that carries its bytes in
// SessionData packages over the remote's UDP tunnel. It joins the receive side
// (`PackageReader`), the send side (`PackageWriter`) and a pacer; it completes every
// outgoing package (session id, ack position, FinAck) and sends it, dispatches the
// packages the stream manager routes to it, and runs one task per stream that ticks
// every `tick_interval` (delayed acks, resends, the read time-out, the break rule).
// What the packages of one receive batch call for (acknowledgements, the data they let
// out, the reader's wake-up) goes out once, at the batch's end.
//
// The task body is `run_once(now)`: in production a task on the stack's executor calls
// it and sleeps `tick_interval` on the project clock; a detached stream (tests, the
// simulator) has no task and is driven by whoever owns it.
//
// Locks, in the order they nest (never the other way round): the pacer's `mu` → the
// held-back queue's `delay_mu` → `send_mu`, which keeps batches leaving in the order they
// were made. Under `mu` or `delay_mu` the writer's and the reader's own mutexes are
// taken for short calls (the pacing rate, what the pacer holds, the acknowledgement a
// package carries) that take no lock of the stream in turn; the writer and the reader
// never hold each other's. `batch_mu_` and `run_mu_` are leaves.
// What is held while sending: a batch goes to the tunnel under `send_mu` alone, `mu` and
// `delay_mu` released, so that acknowledgements arriving on another thread are taken
// meanwhile. One exception: `send_packages` first flushes the held-back packages that
// are due (`flush_delayed`), and that flush sends while its caller still holds `mu`, so
// that nothing the pacer lets through now overtakes them. Wakers are woken with no lock
// held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/stream/config.h"
#include "quil_zav/stream/container.h"
#include "quil_zav/stream/package/common.h"
#include "quil_zav/stream/package/write.h"
#include "quil_zav/types.h"
#include "quil_zav/types/log_limit.h"

namespace quil_zav::tunnel {
class UdpTunnel;
}

namespace quil_zav::stream::package {

class PackageReader;  // stream/package/read.h
class RecvBudget;     // stream/package/recv_queue.h
class FlushGather;    // stream/package/flush_gather.h

// A UDP tunnel as a package stream's tunnel: every package goes out alone in a box.
class UdpPackageTunnel final : public PackageTunnel {
 public:
  explicit UdpPackageTunnel(std::shared_ptr<tunnel::UdpTunnel> tunnel);
  quil_base::Result<uint64_t> send_package(const protocol::SessionData& pkg) override;
  quil_base::Result<uint64_t> send_package_owned(protocol::SessionData&& pkg) override;
  std::optional<quil_base::Error> send_packages_owned(std::span<protocol::SessionData> packages,
                                                      std::span<uint64_t> sent) override;
  quil_base::base::Endpoint local_endpoint() const override;
  quil_base::base::Endpoint remote_endpoint() const override;
  bool dead() const override;
  // The UDP tunnel: the streams of one remote share it.
  const void* path() const override { return tunnel_.get(); }
  const std::shared_ptr<tunnel::UdpTunnel>& tunnel() const { return tunnel_; }

 private:
  std::shared_ptr<tunnel::UdpTunnel> tunnel_;
};

// The pacer's burst: ten full segments.
inline constexpr uint64_t kPacingQuantum = 10 * kMss;

// The break error (and read failure) of a stream whose tunnel died.
inline constexpr std::string_view kTunnelDead = "tunnel dead";
// The break error (and read failure) of a stream whose peer went silent while it owed
// bytes it had started to send.
inline constexpr std::string_view kReadBreak = "read break";

class PackageStream final : public StreamProvider,
                            public PackageStreamCtx,
                            public std::enable_shared_from_this<PackageStream> {
 public:
  // What a detached stream reports instead of telling a container: the break of its
  // send side (the stream then ends), both directions closed, and how to run something
  // later (the reader's time-out). A missing `run_after` drops such calls. `post` runs
  // something soon on the executor the stream's user runs on: the end of a receive batch
  // wakes the reader through it, so that a short request's acknowledgement can ride on
  // the reply (without it, acknowledgements never wait for a reply).
  struct Events {
    std::function<void(Error)> on_break;
    std::function<void()> on_closed;
    std::function<void(std::chrono::microseconds, std::function<void()>)> run_after;
    std::function<void(std::function<void()>)> post;
    // Runs a call once the calling task yields, at the end of its executor's turn (a
    // task's continuation). With it, a stream corks short writes (see
    // `PackageWriter::set_corking`); without it, they leave with the write.
    std::function<void(std::function<void()>)> defer;
    // The timer the pacer's held packages wait on, shared with other streams so that
    // theirs leave together; none: a timer of the stream's own (`run_after`).
    std::shared_ptr<FlushGather> gather;
  };

  // The package stream of `container` (which must be establishing over a UDP tunnel):
  // its text, the stack's stream configuration, and the tunnel container's default UDP
  // tunnel, whose errors ("no default tunnel", "default tunnel not udp") come back
  // unchanged. `start` spawns its task on the stack's executor.
  static Result<std::shared_ptr<PackageStream>> create(const StreamContainerPtr& container, IncreaseId local,
                                                       IncreaseId remote);
  // A stream without a container or a task: `name` is its owner's text, packages go to
  // `tunnel`, and `events` receive what a container would be told.
  // `budget`: what its remote's streams may grow their receive windows by together
  // (none: no common bound).
  static std::shared_ptr<PackageStream> create_detached(std::string name, StreamConfig config,
                                                        std::shared_ptr<PackageTunnel> tunnel, IncreaseId local,
                                                        IncreaseId remote, Events events,
                                                        std::shared_ptr<RecvBudget> budget = nullptr);
  ~PackageStream() override;
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;

  // One received package: a repeated answer to our opening package (Syn + Ack) is
  // answered with a bare package; Reset resets the writer and goes on to the reader;
  // any other goes to the writer and, unless it consumed it, to the reader. The first
  // side's error comes back at once and the packages queued so far are not sent.
  Result<void> on_package(const protocol::SessionData& pkg);
  // Completes (session id, one ack position per batch, FinAck) and sends `packages`; a
  // failed send is logged and the rest still go. Then tells the writer what went out.
  // When none of them carries an acknowledgement and the reader owes one that no Ack
  // package is queued for, the first data package that leaves at once carries it (flag
  // Ack, as a bare Ack would).
  void send_packages(Packages&& packages);
  // One tick at local monotonic `now` (microseconds). A dead tunnel ends the stream
  // ("tunnel dead"); then the writer's tick (a break ends the stream: "write break"); a
  // peer silent for `read_break_timeout` while it owes the reader bytes it started to
  // send ends it too ("read break"); then the reader's time-out, the packages they made,
  // and a bare Ack when the stream sent nothing for `keep_alive_interval`. An idle
  // stream whose peer sends nothing lives as long as its tunnel. An end fails every
  // pending and later read with its reason and wakes every writer. False once the stream
  // has ended (broken, or both directions closed); later calls do nothing.
  bool run_once(uint64_t now);

  IncreaseId local_id() const { return local_id_; }
  // The pacer's rate field, kept equal to the writer's pacing rate after each package.
  uint64_t pacer_rate() const;
  // Packages received from the peer so far (statistics, tests).
  uint64_t packages_received() const { return received_.load(std::memory_order_relaxed); }
  // Packages the pacer holds back now.
  size_t held_packages() const;
  // The instant (local monotonic microseconds) the last package the pacer holds is due
  // at; none while it holds nothing.
  std::optional<uint64_t> held_until() const;
  // The two sides, for statistics (the simulator, tests). Never null.
  const std::shared_ptr<PackageReader>& reader() const { return reader_; }
  PackageWriter& writer() const { return *writer_; }
  const std::shared_ptr<PackageTunnel>& tunnel() const { return tunnel_; }

  // PackageStreamCtx
  const std::string& name() const override { return name_; }
  const StreamConfig& config() const override { return config_; }
  void run_after(std::chrono::microseconds delay, std::function<void()> fn) const override;
  void arm_delayed_ack(std::chrono::microseconds delay) const override;
  // Within a UDP interface's receive batch (`quil_base::async::RecvBatch`): arms this stream's
  // batch-end call once per batch.
  bool defer_to_batch_end() const override;

  // StreamProvider
  // "PackageStream{stream:<name>, remote_id:<id>}"
  std::string to_string() const override;
  IncreaseId remote_id() const override { return remote_id_; }
  Endpoint local_endpoint() const override;
  Endpoint remote_endpoint() const override;
  void start(const StreamContainerPtr& owner) override;
  std::shared_ptr<SessionDataHandler> clone_as_package_handler() override;
  std::shared_ptr<StreamProvider> clone_as_provider() override;
  std::shared_ptr<SessionDataHandler> closed_package_handler() override;
  IoResult<void> shutdown(ShutdownHow how, const StreamContainerPtr& owner) override;
  Poll<size_t> readable(const Waker& waker) override;
  Poll<size_t> read(const Waker& waker, std::span<uint8_t> buf) override;
  Poll<size_t> write(const Waker& waker, std::span<const uint8_t> buf) override;
  Poll<void> flush(const Waker& waker) override;
  Poll<void> close(const Waker& waker) override;

 private:
  struct Private {};
  struct PacingState;
  class Handler;
  friend class FlushGather;

 public:
  PackageStream(Private, std::string name, StreamConfig config, std::shared_ptr<PackageTunnel> tunnel,
                IncreaseId local, IncreaseId remote, Events events, std::shared_ptr<RecvBudget> budget);

 private:
  // The task of a stream with a container: run_once every tick_interval.
  static asio::awaitable<void> run(std::shared_ptr<PackageStream> self, std::weak_ptr<StreamContainer> owner);
  // Closes the write direction (a FIN), with or without a waker.
  Poll<void> close_write(std::optional<Waker> waker);
  // Sends the held-back packages due at `now`.
  void flush_delayed(uint64_t now);
  // The first half of that flush, which a gather runs for several streams before one
  // send: moves the held packages due at `now` to the back of `into` (their departures
  // to the back of `departed`, one for each) and asks for the next flush. Returns `send_mu` held when it took any,
  // so that nothing of this stream leaves before them; an empty lock otherwise.
  std::unique_lock<std::mutex> take_due(uint64_t now, std::vector<protocol::SessionData>& into,
                                        std::vector<PackageWriter::Departure>& departed);
  // The packages through the tunnel in order, in few system calls: `sent[i]` gets the
  // bytes of each (0 after a failure, which is logged at error level only when it starts
  // a run of failures); returns their sum.
  uint64_t send_batch(std::span<protocol::SessionData> packages, std::span<uint64_t> sent);
  // What a send of this stream's packages gave (`sent`, the first failure): failures
  // logged as `send_batch` logs them, the instant of the last send kept; returns the sum.
  uint64_t account_sent(std::span<const uint64_t> sent, const std::optional<quil_base::Error>& failure);
  // The reader's delayed-ack timer ran out: its pending ack goes out.
  void delayed_ack_due();
  // The receive batch that armed it ended: the reader's deferred ack and wake-up.
  void batch_end();
  // Ends the stream for `error`: the writer fails, reads fail with `read_failure`, the
  // owner hears of the break. False when it had already ended.
  bool end_with(const Error& error, IoFailure read_failure);

  std::shared_ptr<PackageReader> reader_;
  std::unique_ptr<PackageWriter> writer_;
  std::unique_ptr<PacingState> pacing_;
  const std::string name_;
  const std::shared_ptr<PackageTunnel> tunnel_;
  const StreamConfig config_;
  const IncreaseId local_id_;
  const IncreaseId remote_id_;
  const Events events_;
  // The stack's executor; a detached stream has none (no task).
  std::optional<asio::any_io_executor> executor_;
  std::mutex run_mu_;
  bool ended_ = false;
  // Local monotonic instants: the last package from the peer, the last one sent.
  std::atomic<uint64_t> last_heard_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> last_sent_;
  // Tunnel sends fail since the last one that went out (logged once per run, within
  // the limiter's burst).
  std::atomic<bool> send_failing_{false};
  types::LogLimiter send_log_;
  // A batch-end call is queued on the current receive batch.
  mutable std::atomic<bool> batch_armed_{false};
  // What packages of the current receive batch called for, sent at its end, and the
  // writer's waiters they released, woken there.
  std::mutex batch_mu_;
  Packages batch_out_;
  std::vector<Waker> batch_woken_;
  // What clone_as_package_handler hands out, under the stream's own ownership.
  std::unique_ptr<Handler> handler_;
};

}  // namespace quil_zav::stream::package
