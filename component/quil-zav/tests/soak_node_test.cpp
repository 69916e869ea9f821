// A whole node over a simulated day: opened stacks, an SN and a PN on loopback, every
// timer on the manual clock. A is the node; its peers are reached three ways:
//  - B over UDP, through a relay that can be partitioned; B is online at the SN;
//  - C over TCP only: C has no UDP interface and publishes a static WAN TCP endpoint,
//    which A knows, so its streams are TCP streams on a TCP tunnel;
//  - D only through the PN: the SN tells A and D each other's endpoint as a relay that
//    drops everything, and an nftables rule drops every datagram between A's and D's
//    own sockets (their published endpoints, which each learns from the other's
//    packages); D names the PN as its passive proxy and A uses it as its active one. A
//    finds D through the SN, and the tunnel runs through the PN's relay. Where nftables
//    cannot run (not root, no `nft`), the day runs without D and says so.
// Bursts of SN calls, pooled stream exchanges to B, C and D and named-data fetches from
// B alternate with idle gaps of 5 minutes, an hour and 6 hours; between them the wall
// clock steps an hour forward and later an hour back, and a 10-minute partition cuts B
// off in the middle of the day. Every call, exchange and fetch of every burst must
// succeed within a bound, each exchange on the path its peer allows; after each gap the
// counts of tunnels, streams, channels, sessions, cached chunks and keys of every stack
// are no higher than after the first burst; the log stays within a bound per burst and
// per simulated hour.
//
// The clock moves only while the process is quiet (`SettledClock`), by fixed steps: 20
// ms during a burst, a minute during a gap. Everything sent at a move is answered before
// the next, and the shortest idle time-out of the shipped configuration (the UDP
// tunnel's 180 s ping time-out) is three steps long, so a step only makes a periodic
// pass (the 10 ms stream and named-data ticks, the 30 s tunnel pings, the 25 s SN
// pings) run late, not fail.
//
// The second form runs the same day with the peers doing what the transport's rules
// promise and no more (`stack_test::promised_only`): no keep-alive Ack on an idle
// stream, no acknowledgement riding on data, the documented timings, containers that go
// on their own recycle time whatever they carried.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock_support.h"
#include "process_quiet.h"
#include "fake_pn.h"
#include "fake_sn.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/stack/stack.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_zav/utils/ndn/download.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "quil_zav/utils/stream_pool.h"
#include "sim_link.h"
#include "zav_test_util.h"
#include "stack_support.h"
#include "stream_pool_support.h"

namespace soak_node_test {

namespace {

using namespace std::chrono_literals;
namespace st = stack_test;
namespace pt = pool_test;
namespace un = quil_zav::utils::ndn;
using quil_base::Result;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 131 + (i >> 9));
  return out;
}

// `d` with `eps` in place of its endpoints, signed again by `key`.
Device announced_at(const st::LocalIdentity& me, const Device& bound, std::vector<std::string> eps) {
  st::LocalIdentity as = me;
  as.device = bound;
  auto& list = as.device.body->content.mut_endpoints();
  list.clear();
  for (const auto& e : eps) list.push_back(zav_test::endpoint(e));
  return st::signed_device(as);
}

// The port the stack bound for UDP (or TCP).
uint16_t bound_port(const quil_zav::stack::ZavStack& s, bool udp) {
  const Device device = s.local_device();
  for (const auto& e : device.body->content.endpoints())
    if (e.is_udp() == udp) return e.port();
  return 0;
}

template <class Reader>
asio::awaitable<Result<Bytes>> drain(Reader r) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto op = r.read_some(buf);
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

// While it lives, every UDP datagram between two local ports is dropped, both ways (an
// nftables table of this process). Empty `error()` once installed.
class PortPairDrop {
 public:
  PortPairDrop(uint16_t x, uint16_t y) : table_("inet", "soak_node", rules(x, y)) {}
  const std::string& error() const { return table_.error(); }

 private:
  static std::string rules(uint16_t x, uint16_t y) {
    std::ostringstream r;
    r << "  chain out {\n"
      << "    type filter hook output priority 0; policy accept;\n"
      << "    udp sport " << x << " udp dport " << y << " drop\n"
      << "    udp sport " << y << " udp dport " << x << " drop\n"
      << "  }\n";
    return r.str();
  }
  st::NftTable table_;
};

// QUIL_SOAK_LOG=debug keeps the debug lines as well, so a failed burst's log tells more
// (the bounds on the log's size then do not hold and are not checked).
bool debug_log() {
  const char* v = std::getenv("QUIL_SOAK_LOG");
  return v && std::string(v) == "debug";
}

// What a stack holds, as its statistic line and key store count it.
struct Counts {
  std::string statistic;
  size_t keys = 0;
};

// One peer of the node: a stack, its pool on vport 80 and its echo server.
struct Peer {
  std::optional<st::StackGuard> guard;
  pt::StreamPool pool;
  std::shared_ptr<pt::EchoServer> server = std::make_shared<pt::EchoServer>();
  std::future<void> serving;

  const std::shared_ptr<quil_zav::stack::ZavStack>& stack() const { return guard->stack(); }
  // Opens the stack and serves its pool.
  bool open(const st::LocalIdentity& me, st::StackOpenParams params) {
    auto g = st::open_stack(me, std::move(params));
    if (!g) {
      ADD_FAILURE() << g.error().to_string();
      return false;
    }
    guard.emplace(std::move(*g));
    return serve();
  }
  bool serve() {
    auto p = pt::StreamPool::create(stack(), 80, {});
    if (!p) return false;
    pool = *p;
    serving = asio::co_spawn(stack()->executor(), pt::EchoServer::run(server, pool), asio::use_future);
    return true;
  }
  void close() {
    if (!guard) return;
    pool = pt::StreamPool();
    guard.reset();
    if (serving.valid()) {
      EXPECT_EQ(serving.wait_for(10s), std::future_status::ready) << "server did not end";
    }
  }
};

struct Options {
  // A's peers do what the rules promise and no more.
  bool promised_only_peers = false;
};

// How an exchange must reach its peer: over UDP through B's relay, over TCP, or through
// the PN.
enum class Path : uint8_t { Relayed, Tcp, Proxied };

class Day {
 public:
  explicit Day(Options o) : options_(o) {}
  ~Day() { close(); }

  bool open() {
    sn_ = iface_test::FakeSn::start(sn_id_);
    pn_ = iface_test::FakePn::start(pn_id_, true);
    const std::vector<Device> sns{sn_->device()};
    auto peer_params = [&] {
      auto p = st::StackOpenParams::make();
      if (options_.promised_only_peers) st::promised_only(p.config);
      return p;
    };

    auto pb = peer_params();
    pb.chunk_store = store_;
    pb.known_sn = sns;
    if (!b_.open(ib_, std::move(pb))) return fail("b did not open");
    udp_ = std::make_unique<sim_link::UdpRelay>(bound_port(*b_.stack(), true), 7);
    b_seen_ = announced_at(ib_, b_.stack()->local_device(), {"L4udp127.0.0.1:" + std::to_string(udp_->a_port())});

    if (!c_.open(ic_, peer_params())) return fail("c did not open");

    auto pd = peer_params();
    pd.known_sn = sns;
    pd.passive_pn = std::vector<Device>{pn_->device()};
    if (!d_.open(id_, std::move(pd))) return fail("d did not open");
    d_closed_ = std::make_unique<sim_link::UdpRelay>(bound_port(*d_.stack(), true), 9);
    d_closed_->partition(true);
    const Device d_seen =
        announced_at(id_, d_.stack()->local_device(), {"L4udp127.0.0.1:" + std::to_string(d_closed_->a_port())});

    auto pa = st::StackOpenParams::make();
    pa.known_sn = sns;
    // A knows its peers' devices as they announce them: B at its relay, C at its TCP
    // endpoint, D at the relay that drops everything (and with its passive PN).
    pa.known_device = std::vector<Device>{b_seen_, c_.stack()->local_device(), d_seen};
    pa.active_pn = std::vector<Device>{pn_->device()};
    auto ga = st::open_stack(ia_, std::move(pa));
    if (!ga) return fail("a: " + ga.error().to_string());
    a_.emplace(std::move(*ga));
    d_cut_.emplace(bound_port(*a(), true), bound_port(*d_.stack(), true));
    if (!d_cut_->error().empty()) {
      std::cerr << "[soak] without D: A and D cannot be kept apart (" << d_cut_->error() << ")\n";
      d_cut_.reset();
      d_.close();
    }
    auto p = pt::StreamPool::create(a(), 80, {});
    if (!p) return fail("pool not created");
    pa_ = *p;
    // What the SN tells a caller of each: B at its relay, so the partition cuts B off
    // (B's own endpoint would bypass it); A and D behind mappings that strangers cannot
    // use, a relay that drops everything.
    a_closed_ = std::make_unique<sim_link::UdpRelay>(bound_port(*a(), true), 11);
    a_closed_->partition(true);
    sn_->ping_endpoints_of[ia_.id] = {zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(a_closed_->a_port()))};
    sn_->ping_endpoints_of[ib_.id] = {zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(udp_->a_port()))};
    sn_->ping_endpoints_of[id_.id] = {zav_test::endpoint("L4udp127.0.0.1:" + std::to_string(d_closed_->a_port()))};
    // A, B and D online at the SN (C has no UDP interface to ping it from).
    note("opened");
    std::vector<const st::StackGuard*> at_sn{&*a_, &*b_.guard};
    if (with_d()) at_sn.push_back(&*d_.guard);
    for (const auto* s : at_sn) {
      hosts_.push_back(std::make_shared<st::StackSnHost>(s->stack()));
      pings_.push_back(st::ping_sn(hosts_.back(), s->stack(), sn_->device()));
    }
    if (!burst_clock().until([&] { return online(); })) {
      auto e = log_.capture().entries();
      for (size_t i = e.size() > 60 ? e.size() - 60 : 0; i < e.size(); ++i) std::cerr << e[i].message << "\n";
      return fail("not online at the SN");
    }
    note("online");
    return true;
  }

  void close() {
    for (const auto& p : pings_) p->stop();
    pings_.clear();
    pa_ = pt::StreamPool();
    a_.reset();
    for (auto* p : {&b_, &c_, &d_}) p->close();
    d_cut_.reset();
    udp_.reset();
    a_closed_.reset();
    d_closed_.reset();
    if (pn_) pn_->stop();
    pn_.reset();
    sn_.reset();
  }

  const std::shared_ptr<quil_zav::stack::ZavStack>& a() const { return a_->stack(); }
  quil_base::base::ManualClock& clock() { return *clock_; }

  // Moves by kBurstStep while the burst runs.
  clock_test::SettledClock burst_clock() { return clock_test::SettledClock{*clock_, kBurstStep, 3000}; }
  // Lets an idle gap pass, in steps of kGapStep.
  bool idle(std::chrono::nanoseconds gap) { return clock_test::SettledClock{*clock_, kGapStep}.pass(gap); }

  void partition(bool on) { udp_->partition(on); }

  // One burst: every operation must succeed. `tag` names the burst in failures.
  void burst(const std::string& tag) {
    SCOPED_TRACE(tag);
    note(tag + ": call");
    call_b();
    note(tag + ": streams");
    for (int i = 0; i < 3; ++i) exchange(ib_.id, tag + "-udp-" + std::to_string(i), Path::Relayed);
    for (int i = 0; i < 2; ++i) exchange(ic_.id, tag + "-tcp-" + std::to_string(i), Path::Tcp);
    if (with_d()) {
      const uint64_t relayed = pn_relayed();
      for (int i = 0; i < 2; ++i) exchange(id_.id, tag + "-pn-" + std::to_string(i), Path::Proxied);
      EXPECT_GT(pn_relayed(), relayed) << "nothing of the exchanges with D passed the PN's relay";
    }
    note(tag + ": fetch");
    fetch(uint8_t(bursts_++));
    note(tag + ": done");
  }

  Counts counts(const quil_zav::stack::ZavStack& s) const { return Counts{s.statistic(), s.keystore().entry_count()}; }
  std::vector<Counts> all_counts() const {
    std::vector<Counts> out{counts(*a()), counts(*b_.stack()), counts(*c_.stack())};
    if (with_d()) out.push_back(counts(*d_.stack()));
    return out;
  }
  bool with_d() const { return d_.guard.has_value(); }

  int bursts() const { return bursts_; }
  size_t log_lines() const { return log_.capture().entries().size(); }
  std::vector<quil_base::log::CaptureSink::Entry> log_entries() const { return log_.capture().entries(); }
  // The last log lines that tell of a failure (for a failure's message).
  std::string failure_lines(size_t at_most = 40) const {
    std::vector<std::string> found;
    for (const auto& e : log_.capture().entries())
      for (const char* t : {"err", "fail", "dead", "break", "timeout", "malformed"})
        if (e.message.find(t) != std::string::npos) {
          found.push_back(e.message);
          break;
        }
    std::string out;
    for (size_t i = found.size() > at_most ? found.size() - at_most : 0; i < found.size(); ++i) out += found[i] + "\n";
    return out;
  }

  // Every log line from the `from`th on, with its target, on stderr: what a failed
  // burst and the gap before it wrote.
  void dump_log(size_t from) const {
    const auto e = log_.capture().entries();
    std::cerr << "[soak] the log of the failed burst and the gap before it (" << (e.size() > from ? e.size() - from : 0)
              << " lines):\n";
    for (size_t i = from; i < e.size(); ++i) std::cerr << "  " << e[i].target << ": " << e[i].message << "\n";
  }

  // A progress line on stderr: the virtual time since open and the real time.
  void note(const std::string& what) {
    using std::chrono::duration_cast;
    std::cerr << "[soak] " << duration_cast<std::chrono::seconds>(clock_->mono_now() - start_).count() << " s virtual, "
              << duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start_).count()
              << " ms real: " << what << "\n";
  }

 private:
  static constexpr auto kGapStep = 60s;
  static constexpr auto kBurstStep = 20ms;

  bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }
  bool online() const {
    for (const auto& p : pings_)
      if (!p->is_online()) return false;
    return true;
  }

  // A calls B through the SN and learns B's device from the answer.
  void call_b() {
    auto group = a()->sn_client()->call()->call(std::nullopt, ib_.id, {sn_id_.id}, [](const quil_zav::protocol::SnCall&) {
      return Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
    });
    ASSERT_TRUE(group) << group.error().to_string();
    auto f = asio::co_spawn(a()->executor(), (*group)->next(), asio::use_future);
    ASSERT_TRUE(burst_clock().wait(f)) << "the SN call never finished";
    auto session = f.get();
    ASSERT_TRUE(session) << "no session finished";
    auto remote = session->remote_device();
    ASSERT_TRUE(remote) << "the session has no outcome";
    ASSERT_TRUE(*remote) << "call: " << remote->error().to_string();
    EXPECT_EQ(quil_base::objects::object_impl::device_id((*remote)->desc).value(), ib_.id);
  }

  // Datagrams the PN relayed between A and D so far (both ways).
  uint64_t pn_relayed() const {
    auto link = pn_->link(ia_.id, id_.id);
    return link ? link->forwarded_from(ia_.id) + link->forwarded_from(id_.id) : 0;
  }

  // What A's tunnel to `to` is made of, when it does not match `path` (empty when it does).
  std::string off_path(const DeviceId& to, Path path) {
    auto guard = a()->tunnel_manager()->container_of(to);
    if (!guard) return "no tunnel container";
    auto t = (*guard)->default_tunnel();
    if (!t || !*t) return "no default tunnel";
    const bool tcp = std::dynamic_pointer_cast<quil_zav::tunnel::TcpTunnel>(*t) != nullptr;
    const bool proxied = !(*t)->proxy().is_none();
    const uint16_t port = (*t)->remote().port();
    bool ok = false;
    switch (path) {
      case Path::Relayed: ok = !tcp && !proxied && port == udp_->a_port(); break;
      case Path::Tcp: ok = tcp && !proxied; break;
      case Path::Proxied: {
        // The tunnel runs to the PN's relay port of the pair, marked as proxied (also
        // when D's first box came through the relay before A took the PN's answer).
        auto link = pn_->link(ia_.id, id_.id);
        ok = !tcp && proxied && link && port == link->port();
        break;
      }
    }
    return ok ? "" : (*t)->to_string();
  }

  // One exchange over a pooled stream from A to `to`, on the tunnel `path` names.
  void exchange(const DeviceId& to, const std::string& text, Path path) {
    auto connect = asio::co_spawn(a()->executor(), pa_.connect(to), asio::use_future);
    ASSERT_TRUE(burst_clock().wait(connect)) << "connect to " << to.to_string() << " never finished";
    auto s = connect.get();
    ASSERT_TRUE(s) << "connect " << text << ": " << s.error().to_string() << "\n" << failure_lines();
    // The connect may end before the PN's answer that marks A's tunnel on the relay as
    // proxied is handled (D's box through the relay can come first): the path is judged
    // once everything on its way has arrived.
    ASSERT_TRUE(zav_test::process_quiet()) << "the process never came to rest";
    EXPECT_EQ(off_path(to, path), "") << text << ": A's tunnel is not on its path";
    auto asked = asio::co_spawn(a()->executor(), pt::ask(*s, text), asio::use_future);
    ASSERT_TRUE(burst_clock().wait(asked)) << "exchange " << text << " never finished";
    EXPECT_EQ(asked.get(), "re:" + text);
  }

  // A fetches a fresh chunk from B.
  void fetch(uint8_t seed) {
    const Bytes bytes = pattern(200'000 + seed * 1000, seed);
    const ChunkId id = ChunkId::calculate(bytes).value();
    auto added = asio::co_spawn(b_.stack()->executor(), store_->add(id, std::make_shared<const Bytes>(bytes)),
                                asio::use_future);
    ASSERT_TRUE(burst_clock().wait(added));
    auto ctx = asio::co_spawn(a()->executor(), un::SourceListContext::from_ids(a(), "", {ib_.id}), asio::use_future);
    ASSERT_TRUE(burst_clock().wait(ctx));
    auto context = ctx.get();
    ASSERT_TRUE(context) << context.error().to_string();
    auto chunk = un::download_chunk(a(), id, std::nullopt, *context);
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    auto got = asio::co_spawn(a()->executor(), drain(std::move(chunk->reader)), asio::use_future);
    ASSERT_TRUE(burst_clock().wait(got)) << "the fetch never finished";
    auto g = got.get();
    ASSERT_TRUE(g) << "fetch: " << g.error().to_string();
    EXPECT_TRUE(*g == bytes) << "the fetched chunk differs";
  }

  Options options_;
  mutable quil_base::log::ScopedCapture log_{debug_log() ? quil_base::log::Level::Debug : quil_base::log::Level::Info};
  quil_base::base::ScopedManualClock clock_;
  const quil_base::base::ManualClock::TimePoint start_ = clock_->mono_now();
  const std::chrono::steady_clock::time_point real_start_ = std::chrono::steady_clock::now();
  iface_test::Identity sn_id_ = iface_test::Identity::make("soak-sn", zav_test::secp_key());
  iface_test::Identity pn_id_ = iface_test::Identity::make("soak-pn", zav_test::secp_key());
  std::shared_ptr<iface_test::FakeSn> sn_;
  std::shared_ptr<iface_test::FakePn> pn_;
  // A dials out over TCP but listens on UDP only: nothing can reach A over a connection
  // of its own (D could otherwise connect back to A's listener).
  st::LocalIdentity ia_ = st::LocalIdentity::make("soak-a", {"L4udp127.0.0.1:0"});
  st::LocalIdentity ib_ = st::LocalIdentity::make("soak-b");
  // C listens on TCP only, at an endpoint it publishes as static WAN (dialled at once).
  st::LocalIdentity ic_ = st::LocalIdentity::make("soak-c", {"W4tcp127.0.0.1:0"});
  st::LocalIdentity id_ = st::LocalIdentity::make("soak-d", {"L4udp127.0.0.1:0"});
  std::shared_ptr<un::MemChunkStore> store_ = un::MemChunkStore::create();
  std::optional<st::StackGuard> a_;
  Peer b_, c_, d_;
  std::unique_ptr<sim_link::UdpRelay> udp_;
  // Relays towards A and D that drop everything: the endpoints they announce at the SN.
  std::unique_ptr<sim_link::UdpRelay> a_closed_, d_closed_;
  std::optional<PortPairDrop> d_cut_;
  Device b_seen_;
  pt::StreamPool pa_;
  std::vector<std::shared_ptr<st::StackSnHost>> hosts_;
  std::vector<std::shared_ptr<quil_zav::sn::client::ping::PingClients>> pings_;
  int bursts_ = 0;
};

// The numbers of the statistic line, by name ("TunnelCount: 1, ..." -> {TunnelCount: 1}).
std::map<std::string, uint64_t> numbers(const std::string& statistic) {
  std::map<std::string, uint64_t> out;
  size_t pos = 0;
  while (pos < statistic.size()) {
    const size_t colon = statistic.find(':', pos);
    if (colon == std::string::npos) break;
    size_t end = statistic.find(',', colon);
    if (end == std::string::npos) end = statistic.size();
    std::string name = statistic.substr(pos, colon - pos);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    out[name] = std::stoull(statistic.substr(colon + 1, end - colon - 1));
    pos = end + 1;
  }
  return out;
}

// What happens between two bursts.
struct Step {
  enum Kind : uint8_t { Idle, WallForward, WallBack, Partition } kind;
  std::chrono::nanoseconds length{};
};

// The day: gaps of 5 minutes, an hour and 6 hours, the wall clock an hour forward
// early on and back late, the 10-minute partition at midday.
const std::vector<Step>& day_plan() {
  static const std::vector<Step> plan = {
      {Step::Idle, 5min},       {Step::Idle, 1h},  {Step::WallForward, 0s}, {Step::Idle, 6h},
      {Step::Idle, 5min},       {Step::Partition, 10min}, {Step::Idle, 1h},  {Step::Idle, 5min},
      {Step::Idle, 6h},         {Step::WallBack, 0s}, {Step::Idle, 5min},    {Step::Idle, 1h},
      {Step::Idle, 6h},         {Step::Idle, 5min},    {Step::Idle, 1h},      {Step::Idle, 1h},
      {Step::Idle, 1h},         {Step::Idle, 5min},
  };
  return plan;
}

// Log lines a burst and the gap before it may write, on top of a first burst's; an
// hour of idle time adds its own share (the SN pings' and the statistic task's lines).
constexpr size_t kLinesPerBurst = 400;
constexpr size_t kLinesPerIdleHour = 1000;

void run_day(Options options) {
  Day day(options);
  ASSERT_TRUE(day.open());
  day.burst("first");
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the first burst failed";
  const auto base = day.all_counts();
  size_t lines = day.log_lines();
  auto& clock = day.clock();
  std::chrono::nanoseconds idle_total{};
  int n = 0;
  // QUIL_SOAK_LAST_BURST=N ends the day after burst N: to repeat the start of the day
  // quickly while hunting a fault in one of its bursts.
  const char* last_env = std::getenv("QUIL_SOAK_LAST_BURST");
  const int last = last_env ? std::atoi(last_env) : 0;
  for (const auto& step : day_plan()) {
    if (last > 0 && n >= last) {
      day.note("stopped after burst " + std::to_string(n) + " (QUIL_SOAK_LAST_BURST)");
      return;
    }
    std::string tag = "burst " + std::to_string(++n) + " after ";
    switch (step.kind) {
      case Step::Idle:
        tag += std::to_string(std::chrono::duration_cast<std::chrono::minutes>(step.length).count()) + " min idle";
        ASSERT_TRUE(day.idle(step.length)) << tag << ": the clock did not move";
        idle_total += step.length;
        break;
      case Step::WallForward:
      case Step::WallBack:
        tag += step.kind == Step::WallForward ? "the wall clock stepped an hour forward"
                                              : "the wall clock stepped an hour back";
        clock.set_wall(clock.wall_now() + (step.kind == Step::WallForward ? 1h : -1h));
        break;
      case Step::Partition:
        tag += "a 10 min partition";
        day.partition(true);
        ASSERT_TRUE(day.idle(step.length));
        day.partition(false);
        idle_total += step.length;
        break;
    }
    // After a gap, nothing is left over from the bursts before: no more tunnels, streams,
    // channels, sessions or cached chunks than after the first, and the key stores hold
    // no more than the keys of one replaced tunnel beside the live ones.
    if (step.length >= 5min) {
      const auto now = day.all_counts();
      for (size_t i = 0; i < now.size(); ++i) {
        SCOPED_TRACE(tag + ", stack " + std::to_string(i));
        const auto b = numbers(base[i].statistic), c = numbers(now[i].statistic);
        for (const auto& [name, value] : c) EXPECT_LE(value, b.at(name)) << name << ": " << now[i].statistic;
        EXPECT_LE(now[i].keys, base[i].keys + 2);
      }
    }
    day.burst(tag);
    // What went wrong in a burst may have begun in the gap before it.
    if (::testing::Test::HasFailure()) day.dump_log(lines);
    ASSERT_FALSE(::testing::Test::HasFailure()) << tag << " failed";
    const size_t written = day.log_lines() - lines;
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(step.length).count() + 1;
    if (!debug_log()) {
      EXPECT_LE(written, kLinesPerBurst + kLinesPerIdleHour * size_t(hours)) << tag << " wrote " << written << " lines";
    }
    lines = day.log_lines();
    day.note(tag + ": " + std::to_string(written) + " log lines");
  }
  EXPECT_GE(idle_total, 24h) << "the day is shorter than a day";
}

// A whole day of the shipped configuration at every end.
TEST(SoakNode, ADayOfBurstsGapsClockStepsAndAPartition) { run_day({}); }

// The same day with the peers doing what the rules promise and no more: nothing of A's
// may depend on a keep-alive, an acknowledgement riding on data, or a peer that keeps
// its container while traffic passes.
TEST(SoakNode, ADayAgainstPeersThatDoWhatTheRulesPromise) { run_day({.promised_only_peers = true}); }

}  // namespace

}  // namespace soak_node_test
