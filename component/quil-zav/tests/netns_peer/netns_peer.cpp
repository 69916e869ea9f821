// A transport stack as a process of its own, for the tests that put two stacks in two
// network namespaces and cut, replay or flood the path between them. It opens a real
// ZavStack bound on one UDP address, prints its signed device, and then obeys one
// command per line on standard input, answering with event lines on standard output
// (its log goes to standard error):
//
//   know <device hex>                    the remote device (added to the device cache)
//   listen <vport>                       accept streams: confirm, read to the end
//   send <vport> <bytes> <rate> <seed> [<write>]
//                                        a stream to the known remote carrying <bytes>
//                                        pattern bytes at <rate> bytes per second (0:
//                                        as fast as it goes), <write> bytes per write
//                                        (default 1024)
//   stats                                streams, containers and the remote's tunnels
//   cpu                                  the process's CPU time and the pattern threads'
//   tcp-tunnel                           a TCP tunnel to the known remote's TCP endpoint
//                                        (with --tcp on both ends), kept until quit
//   ping <id>                            one PingTunnel with package id <id> on the known
//                                        remote's default tunnel
//   wall <seconds>                       steps the process's wall clock to real + seconds
//   sn <device hex>                      pings that SN (the stack's SN client), so calls
//                                        through it reach this stack
//   quit                                 closes the stack and ends the process
//
// Events: "device <hex>", "ready port=<udp port> id=<device id>[ tcp=<tcp port>]",
// "known <id>", "tcp-tunnel active", "pinged <id>",
// "listening <vport>", "accepted id=<n>", "recv id=<n> bytes=<N>" (past each 64 KiB, at most
// one each 10 ms),
// "recv-end id=<n> bytes=<N> sha256=<hex>", "recv-error id=<n> bytes=<N> error=<text>",
// "connected id=<n>", "sent id=<n> bytes=<N>" (as "recv"), "send-end id=<n>
// bytes=<N> sha256=<hex>" (every byte acknowledged), "send-error id=<n> bytes=<N>
// error=<text>", "stats streams=<n> containers=<n> tunnels=<n> active=<n> dead=<n>",
// "cpu process_ns=<n> aside_ns=<n>", "wall offset=<s>", "sn online" (once the SN answered), "error <text>" for a command
// that could not run.
//
// With --promised-only the stack does what the transport's rules promise and no more
// (`stack_test::promised_only`): a peer built to the rules alone.
//
// The pattern is made and hashed, and what arrives is hashed, on a thread of its own
// beside the stack's io threads: a figure of the transport measures the transport. With
// --aside-cpus that thread runs on those cores only, so a process pinned to the flow's
// cores leaves them to the stack (the thread's share of the CPU is otherwise taken from
// the flow it measures).
//
// The wall clock is the project clock's: every wall time the transport reads (node
// time, send times, Exchange freshness) comes from `quil_base::base::clock()`, so a
// clock whose wall part is the real one plus an offset that `wall` changes at run time
// steps this process alone, while its monotonic part stays the real one.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <CLI/CLI.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/base/time.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/stream/listener.h"
#include "quil_zav/stream/manager.h"
#include "quil_zav/tunnel/builder/action.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_base/async/timer.h"
#include "stack_support.h"

namespace {

using namespace std::chrono_literals;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
namespace qs = quil_zav::stream;

constexpr size_t kDefaultWrite = 1024;
constexpr uint64_t kReportEvery = 64 * 1024;
// A progress line at most this often: on a bulk flow one every 64 KiB was a write to the
// pipe and a wake-up of its reader 16 times a MB, on the io thread whose CPU a figure of
// the transport counts. A crossing skipped is reported by the next one (or the end line).
constexpr auto kReportGap = 10ms;

// Whether the count, grown from `before` to `now`, earns a progress line.
class Progress {
 public:
  bool due(uint64_t before, uint64_t now) {
    if (before / kReportEvery == now / kReportEvery) return false;
    const auto at = std::chrono::steady_clock::now();
    if (last_ && at - *last_ < kReportGap) return false;
    last_ = at;
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The buffers passed between the io thread and the pattern thread: as many bytes as the
// kernel TCP anchor writes and reads at a time.
constexpr size_t kBufferBytes = 128 * 1024;
constexpr size_t kBuffers = 32;
// Buffers given back before the worker is woken, while more than as many are ready.
constexpr size_t kWakeBatch = 8;
// How long a coroutine waits before it looks again for a buffer the pattern thread owes.
constexpr auto kBufferPoll = 50us;

// The cores of the pattern threads (--aside-cpus); unset, they run where the process may.
std::optional<cpu_set_t> g_aside_cpus;
// CPU time the pattern threads took, nanoseconds: `cpu` reports it beside the process's,
// so that a figure of the transport's CPU can leave it out.
std::atomic<uint64_t> g_aside_cpu_ns{0};

uint64_t cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// A core list as taskset takes it ("4", "4-6,9"), or nothing when it is not one.
std::optional<cpu_set_t> parse_cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(text);
  bool any = false;
  for (std::string part; std::getline(in, part, ',');) {
    unsigned lo = 0, hi = 0;
    char dash = 0;
    std::stringstream p(part);
    if (!(p >> lo)) return std::nullopt;
    hi = lo;
    if (p >> dash && (dash != '-' || !(p >> hi))) return std::nullopt;
    if (hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (unsigned c = lo; c <= hi; ++c) CPU_SET(c, &set);
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

// The project clock of this process: the real clocks, the wall one moved by an offset
// that may change at any time.
class WallOffsetClock final : public quil_base::base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s_.load());
  }
  std::chrono::steady_clock::time_point mono_now() const override { return std::chrono::steady_clock::now(); }
  void set_offset(int64_t seconds) { offset_s_.store(seconds); }

 private:
  std::atomic<int64_t> offset_s_{0};
};

std::mutex g_out_mu;
void emit(const std::string& line) {
  std::lock_guard l(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex_of(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }

std::string io_text(const quil_base::IoFailure& f) {
  auto t = qs::to_string(f);
  for (auto& c : t)
    if (c == '\n') c = ' ';
  return t;
}

// The bytes a sender writes: a 64-bit xorshift stream of its seed, eight bytes per step,
// cut into chunks anywhere. A byte per step cost the sender about as much CPU as the
// stream that carries the bytes, and on shared cores that share comes out of the
// stream's own.
class Pattern {
 public:
  explicit Pattern(uint32_t seed) : x_(uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(std::span<uint8_t> out) {
    size_t i = 0;
    // What is left of the last word comes first, then whole words, then part of one.
    while (i < out.size() && used_ < sizeof word_) out[i++] = word_[used_++];
    for (; i + sizeof word_ <= out.size(); i += sizeof word_) {
      step();
      std::memcpy(out.data() + i, word_, sizeof word_);
    }
    if (i < out.size()) {
      step();
      used_ = 0;
      while (i < out.size()) out[i++] = word_[used_++];
    }
  }

 private:
  void step() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    std::memcpy(word_, &x_, sizeof word_);
  }
  uint64_t x_;
  uint8_t word_[8] = {};
  size_t used_ = sizeof word_;
};

// The buffers of ended streams, kept for the next ones: memory the process already
// touched. A crowd of short streams otherwise faults in fresh pages for every buffer it
// uses (the kernel zeroes each), on the io thread that reads into them, and a figure of
// the transport would count that. A new buffer is touched whole when it is made: a
// short stream uses only the first few of its loop's buffers, so a crowd that warms the
// pool would otherwise leave most of them to fault in a later crowd.
class BufferPool {
 public:
  static std::unique_ptr<uint8_t[]> take(size_t n) {
    if (n == kBufferBytes) {
      std::lock_guard l(mu());
      if (!free().empty()) {
        auto b = std::move(free().back());
        free().pop_back();
        return b;
      }
    }
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    std::memset(b.get(), 0, n);
    return b;
  }
  static void give(std::unique_ptr<uint8_t[]> b, size_t n) {
    if (!b || n != kBufferBytes) return;
    std::lock_guard l(mu());
    free().push_back(std::move(b));
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::unique_ptr<uint8_t[]>>& free() {
    static std::vector<std::unique_ptr<uint8_t[]>> f;
    return f;
  }
};

// The threads that make and hash the pattern, a few for every stream of the process
// (as many as the --aside-cpus list names, else two). A thread of its own for each
// stream had a crowd of 128 streams create 128 threads on the io thread at its start and
// join each at its end, which a figure of the transport counted and the one stream it
// is read against did not. A job is a stream's buffer loop; the threads take the loops
// with work in turn, a buffer at a time, so no stream waits behind another's.
class PatternWorkers {
 public:
  struct Job {
    virtual ~Job() = default;
    // Does one piece of work; false when the job has none left for now (it is then off
    // the queue until it is put on again).
    virtual bool step() = 0;
  };
  static PatternWorkers& get() {
    static PatternWorkers w;
    return w;
  }
  void put(std::shared_ptr<Job> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  PatternWorkers() {
    const size_t n = g_aside_cpus ? std::max(1, CPU_COUNT(&*g_aside_cpus)) : 2;
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~PatternWorkers() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void run() {
    if (g_aside_cpus && pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &*g_aside_cpus) != 0)
      emit("error aside-cpus: the pattern thread could not move to those cores");
    uint64_t counted = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      const bool more = job->step();
      const uint64_t now = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      g_aside_cpu_ns += now - counted;
      counted = now;
      l.lock();
      if (more) jobs_.push_back(std::move(job));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Buffers that go round between a coroutine on an io thread and the pattern workers:
// the coroutine takes a ready buffer (never blocking: it waits on a timer when none is
// ready), uses it and gives it back; a worker does `work` on each given buffer, in
// order, and makes it ready again. `first_ready`: the buffers start ready (a reader
// reads into them) or with the workers (a writer's loop fills them first).
class BufferLoop {
 public:
  // Zeroed once, when the pool makes it (BufferPool::take), never for each stream.
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t cap = 0;
    size_t len = 0;
    std::span<uint8_t> data() const { return {bytes.get(), cap}; }
  };
  BufferLoop(size_t buffer_bytes, bool first_ready, std::function<void(Buffer&)> work)
      : state_(std::make_shared<State>(std::move(work))) {
    for (size_t i = 0; i < kBuffers; ++i) {
      Buffer b{BufferPool::take(buffer_bytes), buffer_bytes, 0};
      (first_ready ? state_->ready : state_->given).push_back(std::move(b));
    }
    if (!first_ready) {
      std::lock_guard l(state_->mu);
      state_->put_on_locked(state_);
    }
  }
  // Normally after `finish`. A stream that failed on its way leaves its given buffers
  // undone, and waits here only for the piece of work a worker may be doing: `work`
  // refers to the stream's own state.
  ~BufferLoop() {
    std::unique_lock l(state_->mu);
    for (auto& b : state_->given) BufferPool::give(std::move(b.bytes), b.cap);
    state_->given.clear();
    state_->idle.wait(l, [&] { return !state_->queued; });
    for (auto& b : state_->ready) BufferPool::give(std::move(b.bytes), b.cap);
  }
  BufferLoop(const BufferLoop&) = delete;
  BufferLoop& operator=(const BufferLoop&) = delete;

  // The next ready buffer, in the order the workers made them ready.
  asio::awaitable<Buffer> take() {
    for (;;) {
      {
        std::lock_guard l(state_->mu);
        if (!state_->ready.empty()) {
          Buffer b = std::move(state_->ready.front());
          state_->ready.pop_front();
          co_return b;
        }
      }
      auto wait = quil_base::async::sleep_until(quil_base::async::mono_now() + kBufferPoll);
      (void)co_await std::move(wait);
    }
  }
  // The loop goes to the workers once a few buffers wait for them, or when the ready
  // ones run low: a reader of one of many streams gives a buffer for each small read,
  // and handing each over cost the io thread a wake-up per read.
  void give(Buffer b) {
    std::lock_guard l(state_->mu);
    state_->given.push_back(std::move(b));
    if (state_->given.size() >= kWakeBatch || state_->ready.size() < kWakeBatch) state_->put_on_locked(state_);
  }
  // Ends once the workers did every given buffer; the io thread waits on a timer, as
  // `take` does, never blocked.
  asio::awaitable<void> finish() {
    {
      std::lock_guard l(state_->mu);
      state_->put_on_locked(state_);
    }
    for (;;) {
      {
        std::lock_guard l(state_->mu);
        if (!state_->queued) co_return;
      }
      auto wait = quil_base::async::sleep_until(quil_base::async::mono_now() + kBufferPoll);
      (void)co_await std::move(wait);
    }
  }

 private:
  struct State final : PatternWorkers::Job {
    explicit State(std::function<void(Buffer&)> w) : work(std::move(w)) {}
    // On the workers' queue, or a worker's: set by whoever puts it on, cleared by the
    // worker that finds nothing given.
    void put_on_locked(const std::shared_ptr<State>& self) {
      if (queued || given.empty()) return;
      queued = true;
      PatternWorkers::get().put(self);
    }
    bool step() override {
      Buffer b;
      {
        std::lock_guard l(mu);
        if (given.empty()) {
          queued = false;
          idle.notify_all();
          return false;
        }
        b = std::move(given.front());
        given.pop_front();
      }
      work(b);
      std::lock_guard l(mu);
      ready.push_back(std::move(b));
      return true;
    }
    std::function<void(Buffer&)> work;
    std::mutex mu;
    std::condition_variable idle;
    std::deque<Buffer> ready, given;
    bool queued = false;
  };
  std::shared_ptr<State> state_;
};

struct Peer {
  std::shared_ptr<quil_zav::stack::ZavStack> stack;
  std::optional<Device> remote;
  std::vector<qs::StreamListenerGuard> listeners;
  std::atomic<uint32_t> next_id{0};
  // The container that holds the TCP tunnel the `tcp-tunnel` command opened.
  std::optional<quil_zav::tunnel::TunnelGuard> tcp_container;
  // The SN pings of the `sn` command.
  std::shared_ptr<stack_test::StackSnHost> sn_host;
  std::shared_ptr<quil_zav::sn::client::ping::PingClients> sn_pings;
};

// Says "sn online" once the pings got their answer: a pass in which every SN failed
// is followed by the next, which is waited for in turn; a stop ends the wait.
asio::awaitable<void> report_online(std::shared_ptr<quil_zav::sn::client::ping::PingClients> pings) {
  for (;;) {
    auto online = pings->wait_online();
    auto status = co_await std::move(online);
    if (!status) co_return;
    if (*status == quil_zav::sn::client::ping::SnStatus::Online) break;
  }
  emit("sn online");
}

asio::awaitable<void> serve_one(qs::StreamGuard s, uint32_t id) {
  auto c = s.stream()->confirm(std::vector<uint8_t>{'o', 'k'});
  if (auto r = co_await std::move(c); !r) {
    emit("recv-error id=" + std::to_string(id) + " bytes=0 error=confirm " + r.error().to_string());
    co_return;
  }
  emit("accepted id=" + std::to_string(id));
  quil_base::crypto::Sha256Hasher h;
  // Read into a ready buffer; the pattern thread hashes it and makes it ready again.
  BufferLoop loop(kBufferBytes, true, [&h](BufferLoop::Buffer& b) {
    h.update(std::span<const uint8_t>(b.data()).first(b.len));
  });
  uint64_t got = 0;
  Progress progress;
  for (;;) {
    auto taking = loop.take();
    BufferLoop::Buffer buf = co_await std::move(taking);
    auto op = s.read_some(buf.data());
    auto n = co_await std::move(op);
    if (!n) {
      emit("recv-error id=" + std::to_string(id) + " bytes=" + std::to_string(got) + " error=" + io_text(n.error()));
      co_return;
    }
    if (*n == 0) break;
    buf.len = *n;
    loop.give(std::move(buf));
    const uint64_t before = got;
    got += *n;
    if (progress.due(before, got)) emit("recv id=" + std::to_string(id) + " bytes=" + std::to_string(got));
  }
  auto finishing = loop.finish();
  co_await std::move(finishing);
  emit("recv-end id=" + std::to_string(id) + " bytes=" + std::to_string(got) +
       " sha256=" + hex_of(h.finish().as_slice()));
  (void)s.shutdown(qs::ShutdownHow::Both);
}

asio::awaitable<void> accept_loop(qs::StreamListenerIncoming incoming, Peer* peer) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = incoming.next();
    auto pre = co_await std::move(next);
    if (!pre) co_return;
    asio::co_spawn(ex, serve_one(std::move(pre->stream), peer->next_id++), asio::detached);
  }
}

asio::awaitable<void> send_stream(std::shared_ptr<quil_zav::stack::ZavStack> stack, Device remote, uint16_t vport,
                                  uint64_t bytes, uint64_t rate, uint32_t seed, size_t write_size, uint32_t id) {
  const std::string tag = " id=" + std::to_string(id);
  auto manager = stack->stream_manager();
  if (!manager) {
    emit("send-error" + tag + " bytes=0 error=stack closed");
    co_return;
  }
  quil_zav::tunnel::builder::BuildTunnelParams params{remote.desc, std::nullopt, remote};
  auto connecting = manager->connect(vport, std::vector<uint8_t>{'h', 'i'}, std::move(params));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    emit("send-error" + tag + " bytes=0 error=connect " + connected.error().to_string());
    co_return;
  }
  const qs::StreamGuard s = std::move(*connected);
  emit("connected" + tag);
  // The pattern thread fills each buffer with the next pattern bytes (the last one with
  // what is left) and hashes them; here they are only written, `write_size` at a time.
  Pattern pattern(seed);
  quil_base::crypto::Sha256Hasher h;
  uint64_t made = 0;
  BufferLoop loop(std::max(kBufferBytes, write_size), false, [&](BufferLoop::Buffer& b) {
    b.len = size_t(std::min<uint64_t>(b.cap, bytes - made));
    auto part = b.data().first(b.len);
    pattern.fill(part);
    h.update(part);
    made += b.len;
  });
  uint64_t sent = 0;
  Progress progress;
  const auto start = quil_base::async::mono_now();
  while (sent < bytes) {
    auto taking = loop.take();
    BufferLoop::Buffer buf = co_await std::move(taking);
    for (size_t at = 0; at < buf.len;) {
      const size_t n = std::min(write_size, buf.len - at);
      auto op = s.write_all(std::span<const uint8_t>(buf.data()).subspan(at, n));
      if (auto w = co_await std::move(op); !w) {
        emit("send-error" + tag + " bytes=" + std::to_string(sent) + " error=" + io_text(w.error()));
        co_return;
      }
      at += n;
      const uint64_t before = sent;
      sent += n;
      if (progress.due(before, sent)) emit("sent" + tag + " bytes=" + std::to_string(sent));
      if (rate > 0) {
        // The writer's pace: byte k leaves no earlier than k / rate seconds after the start.
        const auto due = start + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(
                                     std::chrono::duration<double>(double(sent) / double(rate)));
        auto wait = quil_base::async::sleep_until(due);
        (void)co_await std::move(wait);
      }
    }
    loop.give(std::move(buf));
  }
  auto finishing = loop.finish();
  co_await std::move(finishing);
  auto flushing = s.flush();
  if (auto f = co_await std::move(flushing); !f) {
    emit("send-error" + tag + " bytes=" + std::to_string(sent) + " error=flush " + io_text(f.error()));
    co_return;
  }
  emit("send-end" + tag + " bytes=" + std::to_string(sent) + " sha256=" + hex_of(h.finish().as_slice()));
  (void)s.shutdown(qs::ShutdownHow::Both);
}

std::string stats(const Peer& peer) {
  auto streams = peer.stack->stream_manager();
  auto tunnels = peer.stack->tunnel_manager();
  size_t total = 0, active = 0, dead = 0;
  if (tunnels && peer.remote) {
    if (auto c = tunnels->container_of(quil_base::objects::object_impl::device_id(peer.remote->desc).value())) {
      for (const auto& t : (*c)->tunnels()) {
        ++total;
        const auto st = t->state();
        if (st.is_active()) ++active;
        if (st.is_dead()) ++dead;
      }
    }
  }
  std::ostringstream o;
  o << "stats streams=" << (streams ? streams->stream_count() : 0)
    << " containers=" << (tunnels ? tunnels->container_count() : 0) << " tunnels=" << total << " active=" << active
    << " dead=" << dead;
  return o.str();
}

// A device in its hex form, with its id; the error's text otherwise. A device of a peer
// (`verified`) must have a body whose signature verifies.
std::optional<std::pair<Device, DeviceId>> device_of(const std::string& hex, bool verified, std::string& error) {
  std::vector<uint8_t> scratch;
  auto d = quil_base::codec::raw_decode_from_hex<Device>(hex, scratch);
  if (!d) {
    error = d.error().to_string();
    return std::nullopt;
  }
  if (verified && !quil_zav::tunnel::verify_device(*d)) {
    error = "device body signature not verified";
    return std::nullopt;
  }
  auto id = quil_base::objects::object_impl::device_id(d->desc);
  if (!id) {
    error = id.error().to_string();
    return std::nullopt;
  }
  return std::pair{std::move(*d), std::move(*id)};
}

void run_command(Peer& peer, WallOffsetClock& clock, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "know") {
    std::string hex, error;
    in >> hex;
    auto known = device_of(hex, true, error);
    if (!known) return emit("error know: " + error);
    const auto& [device, id] = *known;
    peer.stack->device_cache()->add(id, device);
    peer.remote = device;
    return emit("known " + id.to_string());
  }
  if (verb == "listen") {
    uint32_t vport = 0;
    in >> vport;
    auto l = peer.stack->stream_manager()->listen(uint16_t(vport));
    if (!l) return emit("error listen: " + l.error().to_string());
    asio::co_spawn(peer.stack->executor(), accept_loop(l->incoming(), &peer), asio::detached);
    peer.listeners.push_back(std::move(*l));
    return emit("listening " + std::to_string(vport));
  }
  if (verb == "send") {
    uint32_t vport = 0, seed = 0;
    uint64_t bytes = 0, rate = 0, write_size = kDefaultWrite;
    in >> vport >> bytes >> rate >> seed;
    if (!in || !peer.remote) return emit("error send: needs <vport> <bytes> <rate> <seed> and a known remote");
    if (std::string w; in >> w) {
      write_size = std::strtoull(w.c_str(), nullptr, 10);
      if (write_size == 0 || write_size > (64u << 20)) return emit("error send: <write> must lie in 1..64 MiB");
    }
    asio::co_spawn(peer.stack->executor(),
                   send_stream(peer.stack, *peer.remote, uint16_t(vport), bytes, rate, seed, size_t(write_size),
                               peer.next_id++),
                   asio::detached);
    return;
  }
  if (verb == "stats") return emit(stats(peer));
  if (verb == "cpu")
    return emit("cpu process_ns=" + std::to_string(cpu_ns(CLOCK_PROCESS_CPUTIME_ID)) +
                " aside_ns=" + std::to_string(g_aside_cpu_ns.load()));
  if (verb == "tcp-tunnel") {
    if (!peer.remote || !peer.remote->body) return emit("error tcp-tunnel: no known remote");
    std::optional<quil_base::base::Endpoint> remote_ep;
    for (const auto& e : peer.remote->body->content.endpoints())
      if (e.is_tcp()) remote_ep = e;
    if (!remote_ep) return emit("error tcp-tunnel: the remote has no TCP endpoint");
    auto shared = quil_zav::protocol::SharedDevice::make(*peer.remote);
    if (!shared) return emit("error tcp-tunnel: " + shared.error().to_string());
    auto container = peer.stack->tunnel_manager()->create_container(*shared);
    auto created = container->create_tunnel_as<quil_zav::tunnel::TcpTunnel>(
        quil_zav::tunnel::EndpointPair(quil_base::base::Endpoint::default_tcp(*remote_ep), *remote_ep),
        quil_zav::tunnel::ProxyType::none());
    if (!created) return emit("error tcp-tunnel: " + created.error().to_string());
    auto tunnel = created->first;
    if (auto c = tunnel->connect(); !c) return emit("error tcp-tunnel: connect " + c.error().to_string());
    peer.tcp_container = std::move(container);
    // The container leaves Connecting within the connect and confirm time-outs; the bound
    // is there only for a hang.
    auto settled = asio::co_spawn(
        peer.stack->executor(),
        [c = peer.tcp_container->container()]() -> asio::awaitable<void> {
          for (;;) {
            const auto s = co_await c->wait_active();
            if (s.is_active() || s.is_dead()) co_return;
          }
        },
        asio::use_future);
    if (settled.wait_for(std::chrono::seconds(60)) == std::future_status::ready && tunnel->state().is_active())
      return emit("tcp-tunnel active");
    return emit("error tcp-tunnel: not active: " + tunnel->state().to_string());
  }
  if (verb == "ping") {
    uint32_t id = 0;
    in >> id;
    if (!in || !peer.remote) return emit("error ping: needs <id> and a known remote");
    auto remote = quil_base::objects::object_impl::device_id(peer.remote->desc);
    auto c = remote ? peer.stack->tunnel_manager()->container_of(*remote) : std::nullopt;
    if (!c) return emit("error ping: no container for the remote");
    auto t = (*c)->default_tunnel();
    if (!t) return emit("error ping: " + t.error().to_string());
    auto sent = (*t)->send_package(quil_zav::protocol::DynamicPackage::from<quil_zav::protocol::PingTunnel>(
        quil_zav::protocol::PingTunnel{id, quil_base::base::time::node_time_now(), 0}));
    if (!sent) return emit("error ping: " + sent.error().to_string());
    return emit("pinged " + std::to_string(id));
  }
  if (verb == "sn") {
    std::string hex, error;
    in >> hex;
    auto known = device_of(hex, false, error);
    if (!known) return emit("error sn: " + error);
    const auto& [device, id] = *known;
    peer.stack->device_cache()->add_static(id, device);
    peer.stack->reset_known_sn_list({device});
    peer.sn_host = std::make_shared<stack_test::StackSnHost>(peer.stack);
    peer.sn_pings = stack_test::ping_sn(peer.sn_host, peer.stack, device);
    asio::co_spawn(peer.stack->executor(), report_online(peer.sn_pings), asio::detached);
    return;
  }
  if (verb == "wall") {
    int64_t s = 0;
    in >> s;
    if (!in) return emit("error wall: needs <seconds>");
    clock.set_offset(s);
    return emit("wall offset=" + std::to_string(s));
  }
  emit("error unknown command: " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"transport test peer"};
  std::string name = "peer", addr = "127.0.0.1", level = "info";
  uint32_t ping_interval_ms = 0, ping_timeout_ms = 0;
  bool udp_offload = true, with_tcp = false, promised_only = false;
  bool udp_send_thread = quil_zav::interface::InterfaceConfig{}.udp_send_thread;
  bool udp_receive_thread = quil_zav::interface::InterfaceConfig{}.udp_receive_thread;
  size_t exchange_record_cap = 0;
  app.add_option("--name", name, "device label");
  app.add_option("--addr", addr, "IPv4 address to bind the UDP interface on");
  app.add_option("--log", level, "log level: error, warn, info, debug, trace");
  app.add_option("--ping-interval-ms", ping_interval_ms, "UDP tunnel keep-alive interval (0: the default)");
  app.add_option("--ping-timeout-ms", ping_timeout_ms, "UDP tunnel keep-alive time-out (0: the default)");
  app.add_option("--udp-offload", udp_offload, "segmented sends and coalesced receives (default on)");
  size_t open_workers = quil_zav::interface::InterfaceConfig{}.udp_open_workers;
  app.add_option("--open-workers", open_workers, "threads that open received datagrams beside the receiving one");
  app.add_option("--udp-send-thread", udp_send_thread, "package-stream sends through the interface's send thread");
  app.add_option("--udp-receive-thread", udp_receive_thread,
                 "the UDP interface receives on a thread of its own, not on the stack's executor");
  app.add_flag("--tcp", with_tcp, "a TCP listener on the same address beside the UDP interface");
  app.add_option("--exchange-record-cap", exchange_record_cap, "Exchanges the stack's record holds (0: the default)");
  app.add_flag("--promised-only", promised_only, "do what the transport's rules promise and no more");
  uint64_t listen_backlog = 0;
  app.add_option("--listen-backlog", listen_backlog,
                 "streams a listener holds before they are taken (0: the default); a crowd of streams "
                 "opened at once beyond it finds its surplus dropped");
  std::string aside_cpus;
  app.add_option("--aside-cpus", aside_cpus, "cores of the threads that make and hash the pattern (taskset's list)");
  CLI11_PARSE(app, argc, argv);
  if (!aside_cpus.empty()) {
    g_aside_cpus = parse_cpu_list(aside_cpus);
    if (!g_aside_cpus) {
      emit("error bad --aside-cpus " + aside_cpus);
      return 2;
    }
  }

  using quil_base::log::Level;
  const Level lvl = level == "error" ? Level::Error
                    : level == "warn" ? Level::Warn
                    : level == "debug" ? Level::Debug
                    : level == "trace" ? Level::Trace
                                       : Level::Info;
  quil_base::log::set_max_level(lvl);
  auto clock = std::make_shared<WallOffsetClock>();
  quil_base::base::set_clock(clock);

  auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  auto ep = quil_base::base::Endpoint::from_str("L4udp" + addr + ":0");
  if (!ep) {
    emit("error bad address " + addr);
    return 2;
  }
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  std::vector<quil_base::base::Endpoint> endpoints{*ep};
  if (with_tcp) {
    auto tcp_ep = quil_base::base::Endpoint::from_str("L4tcp" + addr + ":0");
    if (!tcp_ep) {
      emit("error bad address " + addr);
      return 2;
    }
    endpoints.push_back(*tcp_ep);
  }
  auto device = quil_base::objects::object_impl::device_new(std::nullopt, uid, endpoints, {}, {}, key.public_key(),
                                                            quil_base::objects::Area{}, 0)
                    .build();
  auto params = quil_zav::stack::StackOpenParams::make();
  if (promised_only) stack_test::promised_only(params.config);
  if (ping_interval_ms) params.config.tunnel.udp_ping_interval = std::chrono::milliseconds(ping_interval_ms);
  if (ping_timeout_ms) params.config.tunnel.udp_ping_timeout = std::chrono::milliseconds(ping_timeout_ms);
  params.config.interface.udp_offload = udp_offload;
  params.config.interface.udp_open_workers = open_workers;
  params.config.interface.udp_send_thread = udp_send_thread;
  params.config.interface.udp_receive_thread = udp_receive_thread;
  if (exchange_record_cap) params.config.interface.exchange_record_cap = exchange_record_cap;
  if (listen_backlog) params.config.stream.listen_backlog = listen_backlog;
  auto opened = quil_zav::stack::ZavStack::open(device, key, std::move(params));
  if (!opened) {
    emit("error open: " + opened.error().to_string());
    return 1;
  }
  Peer peer;
  peer.stack = opened->stack();
  const Device local = peer.stack->local_device();
  uint16_t port = 0, tcp_port = 0;
  for (const auto& e : local.body->content.endpoints()) {
    if (e.is_udp()) port = e.port();
    if (e.is_tcp()) tcp_port = e.port();
  }
  emit("device " + quil_base::codec::raw_encode_to_hex(local).value());
  emit("ready port=" + std::to_string(port) + " id=" + peer.stack->local_device_id().to_string() +
       (tcp_port ? " tcp=" + std::to_string(tcp_port) : ""));

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (!line.empty()) run_command(peer, *clock, line);
  }
  peer.listeners.clear();
  if (peer.sn_pings) peer.sn_pings->stop();
  peer.sn_pings.reset();
  peer.sn_host.reset();
  peer.stack.reset();
  // Dropping the last guard closes the stack, from this thread.
  { auto guard = std::move(*opened); }
  emit("closed");
  return 0;
}
