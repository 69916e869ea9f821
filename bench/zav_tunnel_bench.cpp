// The tunnel layer between two in-process stacks on 127.0.0.1, each figure beside an
// anchor measured in the same run:
//  - tunnel establishment by the connect builder, until the container is Active on both
//    sides, over UDP alone and TCP alone, under a new key (fresh stacks, Exchange in the
//    first box) and a confirmed key (same stacks, containers released between builds);
//    anchor: a TCP connect plus an OpenSSL TLS 1.3 handshake (RSA-2048 certificate made
//    here) on loopback, both ends in this process. BM_OpensslSTime runs
//    `openssl s_time -new` against an `openssl s_server` for ~3 s beside it.
//  - 1 KB datagrams through the datagram layer (boxed and plaintext) against two plain
//    Asio UDP sockets; BM_Iperf3Udp runs `iperf3 -u -l 1000` on loopback beside it.
// Establishment runs alternate ours and the anchor per iteration; ours_ms / anchor_ms
// are medians, ratio = anchor / ours (above 1: ours is faster).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/tunnel/builder/common.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/host.h"
#include "quil_zav/tunnel/manager.h"
#include "run_verdict.h"
#include "zav_bench_support.h"

namespace {
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
namespace qt = quil_zav::tunnel;
namespace qb = quil_zav::tunnel::builder;
using quil_base::base::Endpoint;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Polls without sleeping, so a measured time is not rounded up by a sleep interval; the yield
// gives other threads a turn between checks. The predicate is tried once more after the deadline,
// so a condition that turns true at the last moment still counts. It runs on the calling thread
// and may run many times, so it must be cheap and free of side effects.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

// ---- a bench stack: identity, key store, device cache, listener, tunnel manager with
// the real builders, datagram manager, one io thread ----

Device sign_body(Device d, const quil_base::crypto::PrivateKey& key) {
  // The signature is made over the hash of the body, so a later change to the body would leave it
  // stale: fill in the body first, then call this.
  auto h = d.body->body_hash().value();
  d.signs = {};
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

// Answers the builder's questions about SN with nothing: a null call manager, a cache that starts
// empty and no PN ids. What the builder has to work with is the peer device handed to it by
// start_build. The local device is a copy taken at construction, so the object must be made after
// the device is signed.
struct NoSn : qb::BuilderSnSeam {
  Device local;
  std::shared_ptr<sn::client::SnCache> cache = std::make_shared<sn::client::SnCache>();
  explicit NoSn(Device d) : local(std::move(d)) {}
  std::shared_ptr<sn::client::call::CallManager> call_manager() const override { return nullptr; }
  std::shared_ptr<sn::client::SnCache> sn_cache() const override { return cache; }
  Device local_device() const override { return local; }
  std::vector<DeviceId> active_pn_list() const override { return {}; }
  std::vector<DeviceId> passive_pn_list() const override { return {}; }
};

// One complete endpoint of the tunnel layer. It is the host that both the listener and the
// managers call back into, and it owns them in turn, so they are given weak pointers to it. It
// must live in a shared_ptr, which open() ensures, since the constructor is private.
class BenchStack : public qt::TunnelHost,
                   public interface::InterfaceHost,
                   public std::enable_shared_from_this<BenchStack> {
 public:
  // Construction and start are separate steps because start() calls shared_from_this(), which
  // works only once a shared_ptr owns the object.
  static std::shared_ptr<BenchStack> open(std::string_view label, std::vector<std::string> eps) {
    auto s = std::shared_ptr<BenchStack>(new BenchStack(label));
    s->start(eps);
    return s;
  }
  ~BenchStack() override { close(); }
  // Runs once, however often it is called: the exchange lets the first caller through, and the
  // destructor's later call returns at once. The managers and the listener stop while the io
  // thread still runs; then the thread is joined. It must not be called from the io thread, which
  // cannot join itself.
  void close() {
    if (closed_.exchange(true)) return;
    manager->stop();
    listener->stop();
    manager->release_all();
    work_.reset();
    // Dropping the work guard would let run() return only after all pending operations had
    // finished; stop() makes it return without waiting for them.
    io.stop();
    if (runner_.joinable()) runner_.join();
    manager->release_all();
    // A stopped context runs no handlers until it is restarted. The poll then runs whatever is
    // ready, on this thread; the join above means no other thread of this stack runs handlers at
    // the same time.
    io.restart();
    io.poll();
  }

  qt::TunnelGuard container_for(const BenchStack& peer) {
    return manager->create_container(SharedDevice::make(peer.device_).value());
  }
  // Looks the container up without creating one, so polling it has no effect on the build; no
  // container counts as not active.
  bool active_with(const BenchStack& peer) const {
    auto g = manager->container_of(peer.id_);
    return g && (*g)->state().is_active();
  }
  // Starts the connect builder as a send does: a datagram to a port nobody binds.
  bool start_build(const BenchStack& peer) {
    // Reports only whether the build could be started. Whether the tunnel comes up is a separate
    // question, which establish() answers by polling active_with on both sides.
    auto g = container_for(peer);
    return g->build_send(DynamicPackage::from(Datagram{.to_vport = 9, .from_vport = 9}),
                         {peer.device_.desc, std::nullopt, peer.device_}, false)
        .has_value();
  }

  // InterfaceHost
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<interface::UdpInterface> iface,
                                             const Endpoint& from) override {
    // The key goes into the store before the box is passed on, so the manager can already find it
    // there while it handles the box. It is stored even when the check below then refuses the box.
    if (box.starts_with_exchange()) keystore_.add_key(box.key(), box.remote());
    if (interface::is_sn_box(box)) return quil_base::err(quil_base::ErrorCode::NotSupport, "no sn client");
    return manager->on_udp_package_box(box, iface, from);
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> data, const history::FoundKey& key,
                                          std::shared_ptr<interface::UdpInterface> iface,
                                          const Endpoint& from) override {
    return manager->on_udp_raw_data(data, key, iface, from);
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<interface::AcceptInterface> iface,
                                             PackageBox first) override {
    // The key must be taken here, as the next statement moves the box away.
    if (first.starts_with_exchange()) keystore_.add_key(first.key(), first.remote());
    return manager->on_tcp_interface(std::move(iface), std::move(first));
  }
  history::Keystore keystore() const override { return keystore_; }
  DeviceId local_device_id() const override { return id_; }
  asio::any_io_executor executor() const override { return io.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return 5000ms; }

  // TunnelHost
  Device local_device() const override { return device_; }
  std::shared_ptr<finder::DeviceCache> device_cache() const override { return cache_; }
  std::shared_ptr<interface::NetListener> net_listener() const override { return listener; }
  const qt::TunnelConfig& tunnel_config() const override { return tunnel_config_; }
  const qt::DatagramConfig& datagram_config() const override { return datagram_config_; }
  std::shared_ptr<qt::TunnelManager> tunnel_manager() const override { return manager; }
  // Streams and channels are left out with null seams: these benchmarks use containers and
  // datagrams alone.
  std::shared_ptr<qt::StreamSeam> streams() const override { return nullptr; }
  std::shared_ptr<qt::BuilderSeam> builders() const override { return builders_; }
  std::shared_ptr<qt::DatagramSink> datagrams() const override { return datagram_manager; }
  std::shared_ptr<qt::ChannelSink> channels() const override { return nullptr; }

  DeviceId id() const { return id_; }

  // Mutable because the const executor() needs get_executor(), which Asio declares non-const. As
  // the first member it is built before the work guard that refers to it and destroyed after the
  // listener, the managers and the guard, which may still hold objects tied to it.
  mutable asio::io_context io;
  std::shared_ptr<interface::NetListener> listener;
  std::shared_ptr<qt::TunnelManager> manager;
  std::shared_ptr<datagram::DatagramManager> datagram_manager;

 private:
  explicit BenchStack(std::string_view label)
      : key_(quil_base::crypto::PrivateKey::generate_secp256k1()),
        keystore_(key_, quil_base::crypto::Signer(key_.public_key(), key_), {}),
        device_(make_device(label, key_)),
        id_(quil_base::objects::object_impl::device_id(device_.desc).value()),
        cache_(std::make_shared<finder::DeviceCache>(finder::DeviceCacheConfig{})),
        work_(io.get_executor()) {}
  static Device make_device(std::string_view label, const quil_base::crypto::PrivateKey& key) {
    // The raw bytes of the label become the device's unique id, so the two stacks of a run are
    // given different labels.
    auto uid = quil_base::objects::UniqueId::from_bytes_padded(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
    return quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key.public_key(),
                                                       quil_base::objects::Area{}, 0)
        .build();
  }
  // The order matters: bind, publish the bound ports in the device, sign it, create the managers,
  // start the io thread, and let traffic in last.
  void start(const std::vector<std::string>& texts) {
    std::vector<Endpoint> eps;
    for (const auto& t : texts) eps.push_back(Endpoint::from_str(t).value());
    listener = interface::NetListener::bind(id_, {}, eps, std::nullopt).value();
    std::vector<Endpoint> bound;
    for (const auto& u : listener->udp()) {
      auto ep = u->local();
      // The endpoint texts ask for port 0, so the system picks the port at bind time. A peer needs
      // the real one: if the system chose 40123, the device must list 40123 and not 0.
      ep.set_port(u->bound_port());
      bound.push_back(ep);
    }
    for (const auto& t : listener->tcp()) {
      auto ep = t->local();
      ep.set_port(t->bound_port());
      bound.push_back(ep);
    }
    device_.body->content.mut_endpoints() = bound;
    device_.body->update_time = quil_base::base::time::node_time_now();
    // Signed after the endpoints and the update time are set, since both are part of the body. The
    // id was taken from the desc in the constructor and is not affected.
    device_ = sign_body(std::move(device_), key_);
    auto self = shared_from_this();
    // Weak pointers here and below avoid a cycle: this stack holds the managers by shared_ptr, and
    // a strong pointer back would keep both alive for good.
    datagram_manager = datagram::DatagramManager::create(std::weak_ptr<qt::TunnelHost>(self)).value();
    manager = qt::TunnelManager::create(std::weak_ptr<qt::TunnelHost>(self));
    // Copies device_ into NoSn, so this must follow the signing.
    builders_ = qb::make_builder_seam(std::weak_ptr<qt::TunnelHost>(self), std::make_shared<NoSn>(device_));
    // The thread uses a raw this, which stays valid because close() joins it before the members
    // are destroyed.
    runner_ = std::thread([this] { io.run(); });
    manager->start();
    // Started last: a box that arrives is passed straight to the manager, which must exist and be
    // running by then.
    listener->start(std::weak_ptr<interface::InterfaceHost>(self));
  }

  // Members are initialised in the order declared here: keystore_ and device_ read key_, and id_
  // reads device_. Reordering them would make one read another before it is built.
  quil_base::crypto::PrivateKey key_;
  history::Keystore keystore_;
  Device device_;
  DeviceId id_;
  std::shared_ptr<finder::DeviceCache> cache_;
  qt::TunnelConfig tunnel_config_{};
  qt::DatagramConfig datagram_config_{};
  std::shared_ptr<qt::BuilderSeam> builders_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::atomic<bool> closed_{false};
};

// Builds a->b and waits until both containers are Active; returns the milliseconds.
double establish(BenchStack& a, BenchStack& b) {
  // The clock starts before the container is created, so the figure covers creating it, building
  // the first package and the whole exchange. It ends at the first poll that finds both sides
  // Active; after 5 seconds without that, the run throws instead of recording a time.
  const auto t0 = Clock::now();
  if (!a.start_build(b)) throw std::runtime_error("build_send failed");
  if (!wait_until([&] { return a.active_with(b) && b.active_with(a); }))
    throw std::runtime_error("tunnel did not come up");
  return ms_since(t0);
}

// The TLS 1.3 anchor is shared with the stream establishment bench.
using zav_bench::Tls;
using zav_bench::tls;

void report_pairs(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor) {
  paired::report_rounds(state, ours, anchor, "ms");
}

// With port 0, stacks opened side by side never ask for the same port. Each list names a single
// transport, so the listener has just that one to publish to the peer.
const std::vector<std::string> kUdpOnly{"W4udp127.0.0.1:0"};
const std::vector<std::string> kTcpOnly{"W4tcp127.0.0.1:0"};

// arg 0: UDP, 1: TCP.
void BM_Establish_NewKey_vs_TcpTls13(benchmark::State& state) {
  // Logging is off so that writing log lines does not add to the measured times.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const auto& eps = state.range(0) ? kTcpOnly : kUdpOnly;
  std::vector<double> ours, anchor;
  int n = 0;
  for (auto _ : state) {
    // Opening the stacks, with key generation, binding and a new thread, is not part of the
    // figure: establish() takes its own time and that alone is reported as the iteration time.
    auto a = BenchStack::open("est-a" + std::to_string(n), eps);
    auto b = BenchStack::open("est-b" + std::to_string(n), eps);
    ++n;
    const double t = establish(*a, *b);
    ours.push_back(t);
    // Run in the same iteration as ours, so entry i of both vectors was measured under nearly the
    // same conditions.
    anchor.push_back(tls().handshake());
    // The library expects seconds while t is in milliseconds: 2.5 ms is passed as 0.0025.
    state.SetIterationTime(t / 1e3);
    a->close();
    b->close();
  }
  report_pairs(state, ours, anchor);
  state.SetLabel(state.range(0) ? "tcp" : "udp");
}
// The count is fixed because, with manual time, the library would choose it from the timed part
// alone and could repeat the much longer untimed setup very many times.
BENCHMARK(BM_Establish_NewKey_vs_TcpTls13)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_Establish_ConfirmedKey_vs_TcpTls13(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const auto& eps = state.range(0) ? kTcpOnly : kUdpOnly;
  // Both stacks live through the whole run. Their key stores therefore outlast the containers,
  // which is what sets this case apart from the new-key one.
  auto a = BenchStack::open("cest-a", eps);
  auto b = BenchStack::open("cest-b", eps);
  establish(*a, *b);  // the key is confirmed from here on
  std::vector<double> ours, anchor;
  int unconfirmed = 0;
  for (auto _ : state) {
    a->manager->release_all();
    b->manager->release_all();
    // Without this wait establish() could find the previous containers still Active and return a
    // time close to zero.
    if (!wait_until([&] { return !a->manager->container_of(b->id()) && !b->manager->container_of(a->id()); }))
      throw std::runtime_error("containers not released");
    // Over TCP the first build may leave the key unconfirmed; such builds are counted.
    const bool confirmed = wait_until(
        [&] {
          auto key = a->keystore().get_key_by_remote(b->id(), false);
          return key && !key->encrypted.is_unconfirmed();
        },
        200ms);
    // An unconfirmed build is still timed and goes into the medians; the counter tells the reader
    // how many of the 200 builds were of that kind.
    if (!confirmed) ++unconfirmed;
    const double t = establish(*a, *b);
    ours.push_back(t);
    anchor.push_back(tls().handshake());
    state.SetIterationTime(t / 1e3);
  }
  report_pairs(state, ours, anchor);
  state.counters["builds_key_unconfirmed"] = unconfirmed;
  state.SetLabel(state.range(0) ? "tcp" : "udp");
  a->close();
  b->close();
}
BENCHMARK(BM_Establish_ConfirmedKey_vs_TcpTls13)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

using zav_bench::run_command;

// `openssl s_time -new` for 3 s against `openssl s_server` with the same certificate.
void BM_OpensslSTime(benchmark::State& state) {
  if (::system("command -v openssl >/dev/null 2>&1") != 0) {
    run_verdict::fail(state, "openssl not installed");
    return;
  }
  // The process id in the name keeps the files of two runs at the same time apart.
  const std::string dir = "/tmp/zav_tunnel_bench_" + std::to_string(::getpid());
  ::system(("mkdir -p " + dir).c_str());
  tls().write_pem(dir + "/cert.pem", dir + "/key.pem");
  // Gives a port from 20000 to 39999 that differs between most processes: pid 45123 leaves 5123
  // and yields 25123.
  const int port = 20000 + ::getpid() % 20000;
  // The server runs in the background with its output discarded, so the text that comes back is
  // just the pid printed by echo $!. That pid is used to end the server after the loop.
  const std::string server = "openssl s_server -quiet -tls1_3 -num_tickets 0 -accept 127.0.0.1:" +
                             std::to_string(port) + " -cert " + dir + "/cert.pem -key " + dir +
                             "/key.pem -www >/dev/null 2>&1 & echo $!";
  const int pid = std::stoi(run_command(server));
  // Gives the server time to start listening before the first connection.
  std::this_thread::sleep_for(500ms);
  double conns = 0, secs = 0;
  for (auto _ : state) {
    const auto out = run_command("openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                 " -new -time 3 2>&1");
    std::smatch m;
    // Picks the summary line that counts wall-clock time. "1500 connections in 4 real seconds"
    // gives conns 1500 and secs 4, hence 375 connections per second and about 2.67 ms per
    // connection.
    static const std::regex re(R"((\d+) connections in ([0-9.]+) real seconds)");
    if (std::regex_search(out, m, re)) {
      conns = std::stod(m[1]);
      secs = std::stod(m[2]);
    }
    state.SetIterationTime(secs);
  }
  ::kill(pid, SIGTERM);
  ::system(("rm -rf " + dir).c_str());
  // Without a matching line conns stays 0; the counters are then left out, which also avoids
  // dividing by it.
  if (conns > 0) {
    state.counters["connections"] = conns;
    state.counters["conn_per_s"] = conns / secs;
    state.counters["ms_per_conn"] = secs * 1e3 / conns;
  }
}
BENCHMARK(BM_OpensslSTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- datagrams ----

using zav_bench::kBurst;
using zav_bench::PlainPair;
constexpr size_t kDgram = 1024;

// Receives on `g` in a loop on the stack's io thread, counting datagrams.
asio::awaitable<void> count_loop(datagram::DatagramTunnelGuard g, std::shared_ptr<std::atomic<uint64_t>> n,
                                 std::shared_ptr<std::atomic<bool>> stop) {
  // The guard, the counter and the flag are parameters taken by value, so the coroutine frame
  // keeps them alive. It is spawned detached and must not depend on locals of the benchmark
  // function.
  for (;;) {
    auto op = g.recv_v();
    auto got = co_await std::move(op);
    // One resume may deliver several datagrams, so the size of the batch is added, not one.
    n->fetch_add(got.size(), std::memory_order_release);
    // The flag is looked at only after a receive. A loop that is waiting needs one more datagram
    // to notice it.
    if (stop->load()) co_return;
  }
}

void BM_Datagram1K_vs_PlainAsio(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const bool plaintext = state.range(0) != 0;
  auto a = BenchStack::open("dg-a", kUdpOnly);
  auto b = BenchStack::open("dg-b", kUdpOnly);
  // The tunnel is up before the first burst, so no burst pays for building it.
  establish(*a, *b);
  auto ga = a->datagram_manager->bind(6000).value();
  auto gb = b->datagram_manager->bind(6001).value();
  auto received = std::make_shared<std::atomic<uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(b->io, count_loop(gb, received, stop), asio::detached);
  const std::vector<uint8_t> data(kDgram, 0x5a);
  uint64_t expected = 0, lost = 0, failed = 0;
  PlainPair plain;
  paired::run(
      state,
      [&] {
        for (size_t i = 0; i < kBurst; ++i) {
          datagram::DatagramOptions o;
          o.plaintext = plaintext;
          // Only datagrams that were accepted for sending are expected to arrive. Counting a
          // refused one there would make await_count wait for something that was never sent and
          // book it as lost.
          if (ga.send_to(data, o, b->id(), 6001))
            ++expected;
          else
            ++failed;
        }
        zav_bench::await_count(*received, expected, lost);
      },
      [&] { plain.burst(data); }, 2e-3);
  state.counters["ours_lost"] = double(lost);
  state.counters["ours_send_failed"] = double(failed);
  state.counters["anchor_lost"] = double(plain.lost);
  zav_bench::report_dgram_rates(state);
  state.SetLabel(plaintext ? "plaintext" : "encrypted");
  // Wake the receive loop so it sees the stop flag, then close from this thread.
  stop->store(true);
  // Sent after the flag is set: in the other order the loop could take this datagram, see no flag
  // and go back to waiting.
  datagram::DatagramOptions o;
  ga.send_to(data, o, b->id(), 6001);
  // Leaves the io thread time to finish the receive loop before the stacks are closed.
  std::this_thread::sleep_for(20ms);
  a->close();
  b->close();
}
BENCHMARK(BM_Datagram1K_vs_PlainAsio)->Arg(0)->Arg(1)->UseManualTime()->MinTime(2.0);

// `iperf3 -u -l 1000` on loopback for 3 s at an unbounded rate: datagrams per second
// the receiver got.
void BM_Iperf3Udp(benchmark::State& state) {
  if (::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    run_verdict::fail(state, "iperf3 not installed");
    return;
  }
  const int port = zav_bench::free_tcp_port();
  // With -1 the iperf3 server handles one test and then exits.
  const int pid = zav_bench::start_iperf3_server(port, "-1");
  if (pid == 0) {
    run_verdict::fail(state, "the iperf3 server never listened on port " + std::to_string(port));
    return;
  }
  double pps = 0, loss = 0;
  std::string failed;
  for (auto _ : state) {
    const auto out = run_command("iperf3 -c 127.0.0.1 -p " + std::to_string(port) +
                                 " -u -l 1000 -b 0 -t 3 -J 2>&1");
    // The receiver's summary: packets and lost packets over its seconds.
    std::smatch m;
    // Excluding the closing brace keeps the match inside one JSON object, so the three numbers
    // come from the same summary. They must appear in this order: seconds, lost_packets, packets.
    static const std::regex sum(R"re("sum"\s*:\s*\{[^}]*"seconds"\s*:\s*([0-9.eE+-]+)[^}]*"lost_packets"\s*:\s*(\d+)[^}]*"packets"\s*:\s*(\d+))re");
    // The interval reports carry a "sum" object as well, so the search starts at the last one. The
    // closing quote in the pattern keeps names such as "sum_sent" from matching.
    auto end = out.rfind("\"sum\"");
    if (end != std::string::npos) {
      const std::string tail = out.substr(end);
      if (std::regex_search(tail, m, sum)) {
        const double secs = std::stod(m[1]);
        const double lostp = std::stod(m[2]), packets = std::stod(m[3]);
        // Sent minus lost, over the time: 300000 packets with 6000 lost in 3 seconds give 98000
        // per second and a loss of 0.02. Zero seconds or zero packets give 0 instead of a division
        // by zero.
        pps = secs > 0 ? (packets - lostp) / secs : 0;
        loss = packets > 0 ? lostp / packets : 0;
      }
    }
    // No match leaves pps at 0. The start of the output is kept for the failure message, cut to
    // 400 characters because the JSON report can be long.
    if (pps <= 0) failed = out.substr(0, 400);
    state.SetIterationTime(3);
  }
  ::kill(pid, SIGTERM);
  if (!failed.empty()) {
    run_verdict::fail(state, "iperf3 gave no figure: " + failed);
    return;
  }
  state.counters["received_dgram_per_s"] = pps;
  state.counters["loss_fraction"] = loss;
}
// One iteration to match the server, which exits after one test.
BENCHMARK(BM_Iperf3Udp)->UseManualTime()->Iterations(1);

}  // namespace
