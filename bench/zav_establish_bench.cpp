// Time from a stream `connect` to an established stream on both ends, per path the
// connect stream builder takes, between in-process stacks on 127.0.0.1, beside a TCP
// connect plus a TLS 1.3 handshake on loopback (zav_bench::Tls), all in one run: each
// benchmark iteration establishes once on every path and does one TLS handshake, so
// drift in load hits them alike.
//  - udp: the stacks publish UDP endpoints only; the package action's SYN goes in the
//    first box and B's SYN|ACK establishes a package stream;
//  - tcp: TCP endpoints only; the TCP action dials B and the stream runs on that
//    connection;
//  - reverse: A holds only the TCP tunnel B dialled, and what B announces drops every
//    datagram and connect (relays): A asks B to connect back, the stream runs on B's
//    new connection to A's listener (the tunnel B dials is set up before the clock
//    starts);
//  - sn: nothing of either side reaches the other; A's SN call (a fake SN on loopback)
//    carries the SYN to B, B connects back to A's TCP listener;
//  - pn: as sn, A announces no TCP listener either; the tunnel comes up through a fake
//    PN's relay and the package stream runs over it.
// `udp`, `tcp` and the routed paths reuse their stacks (the key confirmed after a first,
// uncounted build; both sides release their tunnel containers after each stream);
// `udp_new_key` and `tcp_new_key` open fresh stacks every time (Exchange in the first
// box). A build is timed from the connect until both ends' coroutines see the stream
// established (the accepting side confirms at once). Counters: medians in ms over the iterations, per-path ratio
// tls / ours (above 1: ours is faster), and failed_* / wrong_* (builds that failed, or
// came up on another path than meant: each must be 0).
#include <benchmark/benchmark.h>

// First: its helpers name `eventually` before fake_sn.h brings a second one.
#include "quil_testing/eventually.h"
#include "zav_bench_stream_support.h"
//
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../component/quil-zav/tests/builder_support.h"
#include "../component/quil-zav/tests/fake_pn.h"
#include "../component/quil-zav/tests/fake_sn.h"
#include "paired.h"
#include "quil_base/log/log.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/tunnel/tcp.h"

namespace {

using namespace stream_test;
using namespace tunnel_test;
using namespace iface_test;
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using builder_test::StreamRouteSide;
using quil_testing::eventually;
using iface_test::FakePn;
using iface_test::FakeSn;
using quil_zav::stream::package::PackageStream;
using Clock = std::chrono::steady_clock;
namespace qb = quil_zav::tunnel::builder;

// One end of a build: its guard and when its coroutine saw the stream established.
struct Side {
  quil_base::Result<StreamGuard> guard = quil_base::err(quil_base::ErrorCode::Failed, "not run");
  Clock::time_point at{};
};

asio::awaitable<Side> connect_timed(std::shared_ptr<StreamManager> m, uint16_t port, qb::BuildTunnelParams params) {
  auto op = m->connect(port, bytes("question"), std::move(params));
  auto r = co_await std::move(op);
  co_return Side{std::move(r), Clock::now()};
}

// Confirms every stream that reaches `listener`, at once, on its stack's io thread, and
// queues each with the moment its confirm's wait for establishment returned. One loop
// per listener for the whole run, so a build that fails leaves no waiter behind to take
// the next build's stream.
class Acceptor {
 public:
  Acceptor(TestStack& stack, StreamListenerGuard listener) : listener_(std::move(listener)) {
    done_ = stack.spawn(loop(listener_, state_));
  }
  ~Acceptor() {
    listener_->stop();
    done_.wait_for(5s);
  }
  // The next accepted stream, waited for at most `limit`.
  std::optional<Side> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->queue.empty(); })) return std::nullopt;
    Side s = std::move(state_->queue.front());
    state_->queue.pop_front();
    return s;
  }
  // Drops what a failed build left queued.
  void drain() {
    std::lock_guard lock(state_->mutex);
    state_->queue.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Side> queue;
  };
  static asio::awaitable<bool> loop(StreamListenerGuard l, std::shared_ptr<State> st) {
    for (;;) {
      auto op = l->next_pre_accepted();
      auto pre = co_await std::move(op);
      if (!pre) co_return true;
      auto c = pre->stream.stream()->confirm(bytes("answer"));
      auto confirmed = co_await std::move(c);
      Side side;
      if (confirmed)
        side = Side{std::move(pre->stream), Clock::now()};
      else
        side = Side{std::unexpected(confirmed.error()), Clock::now()};
      std::lock_guard lock(st->mutex);
      st->queue.push_back(std::move(side));
      st->cv.notify_all();
    }
  }
  StreamListenerGuard listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<bool> done_;
};

struct Built {
  double ms = -1;  // negative: failed
  StreamGuard connector, acceptor;
  std::string error;
};

// A connects to B's vport 80 (`params` say what A knows of B); B's acceptor confirms.
Built build(TestStack& a, const std::shared_ptr<StreamManager>& a_streams, Acceptor& acceptor,
            qb::BuildTunnelParams params) {
  acceptor.drain();
  const auto t0 = Clock::now();
  auto connected = a.spawn(connect_timed(a_streams, 80, std::move(params)));
  Built out;
  auto cb = acceptor.next(15s);
  if (connected.wait_for(cb ? 15s : 0s) != std::future_status::ready) {
    out.error = cb ? "connect did not end" : "nothing reached B's listener, connect did not end";
    return out;
  }
  auto ca = connected.get();
  if (!cb) {
    out.error = "nothing reached B's listener; " +
                (ca.guard ? std::string("connect succeeded") : "connect: " + ca.guard.error().to_string());
    return out;
  }
  if (!ca.guard || !cb->guard) {
    out.error = !ca.guard ? "connect: " + ca.guard.error().to_string() : "accept: " + cb->guard.error().to_string();
    return out;
  }
  out.ms = std::chrono::duration<double, std::milli>(std::max(ca.at, cb->at) - t0).count();
  out.connector = std::move(*ca.guard);
  out.acceptor = std::move(*cb->guard);
  return out;
}

bool is_package(const StreamGuard& g) {
  return g.stream() && std::dynamic_pointer_cast<PackageStream>(g.stream()->provider()) != nullptr;
}

// Ends both streams, waits until both are Closed, then both sides release their tunnel
// containers (the next build starts from no tunnel).
void finish(Built& b, TestStack& x, TestStack& y) {
  auto cs = b.connector.stream(), as = b.acceptor.stream();
  if (cs) (void)b.connector.shutdown(qs::ShutdownHow::Both);
  if (as) (void)b.acceptor.shutdown(qs::ShutdownHow::Both);
  b.connector = StreamGuard{};
  b.acceptor = StreamGuard{};
  eventually([&] {
    return (!cs || cs->phase() == StreamPhase::Closed) && (!as || as->phase() == StreamPhase::Closed);
  }, 3000ms);
  x.manager->release_all();
  y.manager->release_all();
  eventually([&] { return !x.manager->container_of(y.id()) && !y.manager->container_of(x.id()); }, 3000ms);
}

// Figures of one path over the run.
struct Path {
  std::vector<double> ms, over_tls;
  size_t builds = 0, failed = 0, wrong = 0;
  std::string last_error;
  void add(const Built& b, bool right_path, double tls_ms) {
    ++builds;
    if (b.ms < 0) {
      ++failed;
      last_error = b.error;
      if (std::getenv("QUIL_EST_VERBOSE")) std::fprintf(stderr, "build %zu failed: %s\n", builds, b.error.c_str());
      return;
    }
    if (!right_path) ++wrong;
    ms.push_back(b.ms);
    over_tls.push_back(tls_ms / b.ms);
  }
};

StreamStack::Options only(const char* ep) {
  StreamStack::Options o;
  o.stack.endpoints = {ep};
  return o;
}

// Two stream stacks on one protocol, reused: `once` builds a stream and lets it go.
struct Direct {
  bool tcp;
  StreamStack a, b;
  Acceptor acceptor;
  explicit Direct(bool over_tcp, const std::string& tag)
      : tcp(over_tcp),
        a(StreamStack::open("est-" + tag + "-a", only(over_tcp ? "L4tcp127.0.0.1:0" : "L4udp127.0.0.1:0"))),
        b(StreamStack::open("est-" + tag + "-b", only(over_tcp ? "L4tcp127.0.0.1:0" : "L4udp127.0.0.1:0"))),
        acceptor(*b, b.streams->listen(80).value()) {}
  bool right(const Built& x) const {
    if (!tcp) return is_package(x.connector) && is_package(x.acceptor);
    auto p = x.connector.stream()->provider();
    return p && !is_package(x.connector) && p->remote_endpoint().port() == b->tcp_endpoint()->port();
  }
  void once(Path& path, double tls_ms) {
    // QUIL_EST_DEBUG=1: a failed build prints the stream and builder logs of its run.
    std::optional<quil_base::log::ScopedCapture> logs;
    if (std::getenv("QUIL_EST_DEBUG")) logs.emplace(quil_base::log::Level::Debug);
    auto x = build(*a, a.streams, acceptor, b->params());
    if (logs && x.ms < 0)
      for (const auto& e : logs->capture().entries())
        std::fprintf(stderr, "  %s: %s\n", e.target.c_str(), e.message.substr(0, 240).c_str());
    logs.reset();
    path.add(x, x.ms >= 0 && right(x), tls_ms);
    finish(x, *a, *b);
  }
};

// Fresh stacks for one build (a new key: the Exchange goes in the first box).
void new_key_once(bool tcp, int n, Path& path, double tls_ms) {
  Direct d(tcp, (tcp ? "tcpnew" : "udpnew") + std::to_string(n));
  auto x = build(*d.a, d.a.streams, d.acceptor, d.b->params());
  path.add(x, x.ms >= 0 && d.right(x), tls_ms);
  finish(x, *d.a, *d.b);
}

// The routed paths: stacks whose announced endpoints are relays that drop everything,
// a fake SN both know (B online at it), and for `pn` a fake PN.
struct Routed {
  enum Kind { kReverse, kSn, kPn } kind;
  Identity sn_id = Identity::make("est-sn", secp_key());
  std::shared_ptr<FakeSn> sn = FakeSn::start(sn_id);
  Identity pn_id = Identity::make("est-pn", secp_key());
  std::shared_ptr<FakePn> pn;
  StreamRouteSide a, b;
  std::optional<Acceptor> acceptor;
  // reverse: what A knows of B (a dropping UDP relay and a dropping TCP relay).
  std::unique_ptr<sim_link::TcpRelay> b_tcp;
  std::optional<Device> b_dropped;
  std::string error;

  explicit Routed(Kind k) : kind(k) {
    const std::string tag = k == kReverse ? "rev" : k == kSn ? "sn" : "pn";
    // QUIL_EST_REVERSE_RESEND_MS: another stream.reverse_resend_interval for both sides
    // (to see how much of a path's time is that interval).
    qs::StreamConfig config;
    if (const char* ms = std::getenv("QUIL_EST_REVERSE_RESEND_MS"))
      config.reverse_resend_interval = std::chrono::milliseconds(std::atoi(ms));
    a.open("est-" + tag + "-a", 41 + 2 * k, k != kPn, config);
    b.open("est-" + tag + "-b", 42 + 2 * k, false, config);
    for (auto* s : {&a, &b}) s->use_sn(sn_id.id, sn->device());
    a.inbound->partition(true);
    b.inbound->partition(true);
    if (k == kPn) {
      pn = FakePn::start(pn_id, true);
      for (auto* s : {&a, &b})
        if (!s->use_pn(pn->device())) error = "pn refused";
      a.seam->active = {pn_id.id};
      b.seam->passive = {pn_id.id};
    }
    if (k == kReverse) {
      b_tcp = std::make_unique<sim_link::TcpRelay>(b.stack->tcp_endpoint()->port());
      b_tcp->partition(true);
      b_dropped = builder_test::announced(
          *b.stack, {endpoint("L4udp127.0.0.1:" + std::to_string(b.inbound->a_port())),
                     endpoint("L4tcp127.0.0.1:" + std::to_string(b_tcp->port()))});
    }
    auto set = b.sn->ping({sn->device()});
    if (!eventually([&] { return set->is_online(); }, 5000ms)) error = "B not online at the SN";
    acceptor.emplace(*b.stack, b.streams->listen(80).value());
  }
  ~Routed() {
    acceptor.reset();
    a.close();
    b.close();
    if (pn) pn->stop();
  }

  bool right(const Built& x) {
    switch (kind) {
      case kReverse:
      case kSn: {
        // The stream runs on the connection B opened to A's listener.
        auto p = x.connector.stream()->provider();
        return p && !is_package(x.connector) && p->local_endpoint().port() == a.stack->tcp_endpoint()->port();
      }
      case kPn: {
        auto t = a.default_of(*b.stack);
        return is_package(x.connector) && t && !t->proxy().is_none();
      }
    }
    return false;
  }

  void once(Path& path, double tls_ms) {
    if (!error.empty()) {
      ++path.failed;
      path.last_error = error;
      return;
    }
    if (pn) pn->drop_links();
    if (kind == kReverse) {
      // The one tunnel: B dials A's listener (not timed).
      auto bc = b.stack->container_for(*a.stack);
      auto created = bc->create_tunnel_as<qt::TcpTunnel>(b.stack->tcp_pair_to(*a.stack), qt::ProxyType::none());
      if (!created || !created->first->connect() || !eventually([&] {
            auto ac = a.stack->manager->container_of(b.stack->id());
            return bc->state().is_active() && ac && (*ac)->state().is_active();
          }, 5000ms)) {
        ++path.failed;
        path.last_error = "B's tunnel to A did not come up";
        b.stack->manager->release_all();
        a.stack->manager->release_all();
        return;
      }
    }
    const qb::BuildTunnelParams params =
        kind == kReverse ? qb::BuildTunnelParams{b_dropped->desc, std::nullopt, *b_dropped} : b.params({sn_id.id});
    auto x = build(*a.stack, a.streams, *acceptor, params);
    path.add(x, x.ms >= 0 && right(x), tls_ms);
    finish(x, *a.stack, *b.stack);
  }
};

// A tunnel container seeds its sequences with ten times the wall-clock second, and the
// stream's SYN takes the next one: a container for the same remote made again within the
// same second hands out the sequence of the stream before it, which the remote still
// holds (closed, for its retain time) and so refuses the new SYN ("syn session data on
// error state"); the connect then fails at the stream's time-out. The reused paths wait
// for the next wall second between iterations so that every build gets a sequence of
// its own; QUIL_EST_SAME_SECOND=1 skips the wait (and shows the failures).
void next_wall_second() {
  if (std::getenv("QUIL_EST_SAME_SECOND")) return;
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now) + 5ms;
  std::this_thread::sleep_until(next);
}

void BM_StreamEstablish_PerPath_vs_TcpTls13(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  Direct udp(false, "udp"), tcp(true, "tcp");
  Routed reverse(Routed::kReverse), via_sn(Routed::kSn), via_pn(Routed::kPn);
  std::map<std::string, Path> paths;
  std::vector<double> tls_ms;
  // One uncounted build per reused path: its key is confirmed from here on.
  {
    Path warm;
    udp.once(warm, 1);
    tcp.once(warm, 1);
    reverse.once(warm, 1);
    via_sn.once(warm, 1);
    via_pn.once(warm, 1);
    zav_bench::tls().handshake();
    next_wall_second();
  }
  int n = 0;
  for (auto _ : state) {
    const double t = zav_bench::tls().handshake();
    tls_ms.push_back(t);
    udp.once(paths["udp"], t);
    tcp.once(paths["tcp"], t);
    new_key_once(false, n, paths["udp_new_key"], t);
    new_key_once(true, n, paths["tcp_new_key"], t);
    reverse.once(paths["reverse"], t);
    via_sn.once(paths["sn"], t);
    via_pn.once(paths["pn"], t);
    ++n;
    next_wall_second();
    double total = t;
    for (auto& [name, p] : paths)
      if (!p.ms.empty()) total += p.ms.back();
    state.SetIterationTime(total / 1e3);
  }
  state.counters["tls_ms"] = paired::median(tls_ms);
  std::fprintf(stderr, "--- stream establishment, medians over %d builds; TCP + TLS 1.3: %.3f ms\n", n,
               paired::median(tls_ms));
  for (auto& [name, p] : paths) {
    state.counters[name + "_ms"] = paired::median(p.ms);
    state.counters[name + "_tls_over_ours"] = paired::median(p.over_tls);
    state.counters["failed_" + name] = double(p.failed);
    state.counters["wrong_" + name] = double(p.wrong);
    std::fprintf(stderr, "--- %-12s %8.3f ms (min %.3f, max %.3f; tls/ours %.3f) failed %zu wrong %zu%s%s\n",
                 name.c_str(), paired::median(p.ms), p.ms.empty() ? 0 : *std::min_element(p.ms.begin(), p.ms.end()),
                 p.ms.empty() ? 0 : *std::max_element(p.ms.begin(), p.ms.end()), paired::median(p.over_tls), p.failed,
                 p.wrong, p.last_error.empty() ? "" : " last error: ", p.last_error.c_str());
  }
}
// QUIL_EST_ITERS overrides the 25 iterations.
int iterations() {
  const char* n = std::getenv("QUIL_EST_ITERS");
  return n ? std::max(1, std::atoi(n)) : 25;
}
BENCHMARK(BM_StreamEstablish_PerPath_vs_TcpTls13)
    ->UseManualTime()
    ->Iterations(iterations())
    ->Unit(benchmark::kMillisecond);

}  // namespace
