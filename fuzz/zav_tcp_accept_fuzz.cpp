// The TCP listener's accept task (`accept_task`, with its first-box read), fed real
// loopback connections: each connection sends one first frame and ends (its send side
// shut, or silent until the first-box time-out runs out on the manual clock). The frames
// are any bytes, raw data, first boxes that open a key with an Exchange (fresh, old or
// ahead within the window, stale, ahead past it, badly signed, for another device,
// alone, bytes flipped, cut short), boxes under a key the node knows, and bodies of any
// bytes under that key. All connections of one input share the host's Exchange record
// (of the default size or a small one, with the default roads or fewer) and one log
// limiter; between connections the clock moves, or the wall clock steps either way.
// Connections come from three addresses, each from a port of its own.
//
// Checked after each connection's task has ended:
// - a first box that opens with an Exchange is handed up only with a signature that
//   verifies for this node and sent within the window of node time (SN boxes are left
//   out, as the listener leaves them out of the record);
// - an Exchange handed up again comes from an endpoint it came from before (a resend),
//   or on a road (source address and the local endpoint reached) none of its sources
//   took yet, within the record's road span of its first arrival on the steady clock
//   and while it has fewer sources than the record's roads: never from another port of
//   an address to an endpoint it already came on;
// - nothing the record let go of passes again, and a new Exchange is never behind its
//   sender's horizon: checked while the record's content is known exactly (one sender,
//   nothing it holds old enough to have left the window);
// - with a record of any size, the first fresh copy of a well-signed first box with a
//   routing package is handed up, unless what the record may have let go of could put
//   it behind its sender's horizon (the record refuses only that of a fresh Exchange);
// - a box without Exchange is handed up only under the known key, for its remote;
// - raw data, a frame over the buffer, a frame cut short and a silent connection are
//   never handed up;
// - while the clock stands still, a line of the accept path that names its sender's
//   address is written at most the limiter's burst times for that address.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/history/keystore.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/interface/host.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/types/log_limit.h"
#include "zav_fuzz_support.h"

namespace {
using namespace std::chrono_literals;
namespace qi = quil_zav::interface;
namespace qp = quil_zav::protocol;
using quil_base::log::Level;
using zav_fuzz::fail;
using Bytes = std::vector<uint8_t>;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kFirstBoxTimeout{2000};

// ---- the log: lines of the accept path, counted while the clock stands still ----

struct LogCheck : quil_base::log::Sink {
  std::mutex mu;
  // The address of the connection being served (one at a time), "" between them.
  std::string current;
  // (file, line, sender address) -> lines since the clock last moved.
  std::map<std::tuple<std::string, uint32_t, std::string>, uint32_t> lines;
  int broken = 0;

  void write(const quil_base::log::Record& r) override {
    std::lock_guard l(mu);
    if (!zav_fuzz::summary_counts(r.message)) broken = __LINE__;
    if (r.message.starts_with("suppressed ")) return;
    if (!r.file.ends_with("interface/tcp.cpp") && !r.file.ends_with("interface/udp_box.cpp")) return;
    // Warnings and errors: what a sender makes the accept path write (the stack's
    // refusals are not its doing, and never come here).
    if (r.level > Level::Warn || r.message.find("refused by the stack") != std::string_view::npos) return;
    if (current.empty()) return;
    const uint32_t n = ++lines[{std::string(r.file), r.line, current}];
    if (n > quil_zav::types::LogLimiter::Config{}.burst) broken = __LINE__;
  }
  void serving(std::string address) {
    std::lock_guard l(mu);
    current = std::move(address);
  }
  void clock_moved() {
    std::lock_guard l(mu);
    lines.clear();
  }
};

// ---- the host the accept task hands its first box to ----

struct HandedUp {
  // Node time and steady time when it was handed up.
  uint64_t at;
  quil_base::async::MonoTime mono;
  qi::Endpoint from;
  qi::Endpoint to;
  qp::PackageBox box;
  qp::SessionKey iface_key;
  qi::DeviceId iface_remote;
};

class Host : public qi::InterfaceHost {
 public:
  Host(asio::io_context& io, quil_zav::history::Keystore keystore, qi::DeviceId local,
       std::shared_ptr<qi::ExchangeRecord> record)
      : io_(io), keystore_(std::move(keystore)), local_(std::move(local)), record_(std::move(record)) {}

  quil_base::Result<void> on_udp_package_box(qp::PackageBox, std::shared_ptr<qi::UdpInterface>,
                                             const qi::Endpoint&) override {
    fail(__LINE__);
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t>, const quil_zav::history::FoundKey&,
                                          std::shared_ptr<qi::UdpInterface>, const qi::Endpoint&) override {
    fail(__LINE__);
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<qi::AcceptInterface> iface,
                                             qp::PackageBox first) override {
    got.push_back(HandedUp{quil_base::base::time::node_time_now(), quil_base::async::mono_now(), iface->remote(),
                           iface->local(), std::move(first), iface->key(), iface->remote_device_id()});
    return {};
  }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  qi::DeviceId local_device_id() const override { return local_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return kFirstBoxTimeout; }
  std::shared_ptr<qi::ExchangeRecord> exchange_record() const override { return record_; }

  std::vector<HandedUp> got;

 private:
  asio::io_context& io_;
  quil_zav::history::Keystore keystore_;
  qi::DeviceId local_;
  std::shared_ptr<qi::ExchangeRecord> record_;
};

// ---- what is built once per process ----

const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

// Within the narrowest window the record has had (10 minutes), and outside.
constexpr int64_t kMinute = 60'000'000;
constexpr zav_fuzz::FirstBoxVariant kVariants[] = {
    {0},            {-11 * kMinute}, {11 * kMinute},    {-25 * kMinute},
    {25 * kMinute}, {0, false},      {0, true, false},  {0, true, true, false},
};

struct World : zav_fuzz::FirstBoxWorld {
  std::shared_ptr<LogCheck> log = std::make_shared<LogCheck>();
  asio::io_context io;  // never run: the listening socket only
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  World() : FirstBoxWorld("tcp-accept", 3, kVariants) { quil_base::log::set_sink(log); }
};

World& world() {
  static World w;
  return w;
}

// ---- what the Exchange record holds ----

// The record's content as far as the Exchanges handed up tell it. While every Exchange
// handed up came from one sender and none it holds could have been let go for its age
// (every look lets go of those more than a window behind node time), the record holds
// the newest `capacity` of them and its horizon is the newest send time among the rest:
// `exact`. After that only a bound is known: the horizon is no newer than the newest
// send time handed up.
struct RecordModel {
  using Key = std::pair<quil_base::crypto::HashValue, qi::DeviceId>;
  size_t capacity;
  uint64_t window_us;
  bool exact = true;
  std::optional<qi::DeviceId> sender;
  std::set<std::pair<uint64_t, Key>> held;
  std::set<Key> let_go;
  uint64_t horizon = 0;
  uint64_t newest = 0;

  explicit RecordModel(const qi::ExchangeRecord::Config& config)
      : capacity(config.capacity),
        window_us(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(config.window).count())) {}

  static Key key(const qp::Exchange& ex) { return {qp::sign_hash(ex), ex.from_device_desc.id()}; }

  // The record may look at node time `now` (a connection begins).
  void may_look(uint64_t now) {
    if (exact && !held.empty() && held.begin()->first + window_us < now) exact = false;
  }
  void admitted(const qp::Exchange& ex) {
    newest = std::max(newest, ex.send_time);
    const auto id = ex.from_device_desc.id();
    if (!sender) sender = id;
    if (!(*sender == id)) exact = false;
    if (!exact) return;
    held.emplace(ex.send_time, key(ex));
    while (held.size() > capacity) {
      horizon = std::max(horizon, held.begin()->first);
      let_go.insert(held.begin()->second);
      held.erase(held.begin());
    }
  }
  // Whether a fresh Exchange sent at `send_time`, never admitted, may be refused as
  // behind a horizon.
  bool may_be_behind(uint64_t send_time) const {
    const uint64_t h = exact ? horizon : newest;
    return h != 0 && send_time <= h;
  }
  // Whether the record surely refuses `ex` as behind: let go of, or not newer than its
  // sender's horizon.
  bool surely_behind(const qp::Exchange& ex, bool seen) const {
    if (!exact || !sender || !(*sender == ex.from_device_desc.id())) return false;
    if (seen) return let_go.contains(key(ex));
    return horizon != 0 && ex.send_time <= horizon;
  }
};

// ---- one input ----

// How a connection ends after its bytes: its send side shut, or silent until the task's
// first-box time-out (the bytes then never hold a whole frame).
enum class End : uint8_t { Shut, Silent };

struct Run {
  World& w = world();
  asio::io_context io;
  quil_zav::history::Keystore keystore{w.local.key, w.local.signer(), {}};
  std::shared_ptr<qi::ExchangeRecord> record;
  std::shared_ptr<quil_zav::types::LogLimiter> limiter = std::make_shared<quil_zav::types::LogLimiter>();
  std::shared_ptr<Host> host;
  std::optional<RecordModel> model;
  // Each Exchange handed up: when it first was, and the sources it came from.
  struct Source {
    qi::Endpoint from;
    qi::Endpoint to;
  };
  struct Seen {
    quil_base::async::MonoTime first;
    std::vector<Source> sources;
  };
  std::map<RecordModel::Key, Seen> seen;
  // Prepared boxes a copy of which (flipped or not) was sent while fresh: that copy may
  // have claimed the Exchange for its connection.
  std::set<size_t> prepared_sent;

  explicit Run(uint8_t mode) {
    static constexpr Level kLevels[] = {Level::Off, Level::Warn, Level::Debug, Level::Debug};
    quil_base::log::set_max_level(kLevels[mode & 3]);
    qi::ExchangeRecord::Config config;
    if (mode & 0x04) config.capacity = 1 + (mode >> 4) % 4;
    // Fewer roads than the three addresses give, so that the bound on them is reached.
    if (mode & 0x08) config.roads = 1 + (mode >> 6) % 3;
    record = std::make_shared<qi::ExchangeRecord>(config);
    model.emplace(config);
    w.log->clock_moved();
    w.clock.set_wall(zav_fuzz::FirstBoxWorld::kBaseWall);
    keystore.add_key(w.known, w.remote.id);
    host = std::make_shared<Host>(io, keystore, w.local.id, record);
  }

  ~Run() {
    host.reset();
    io.restart();
    io.poll();
    limiter.reset();
    quil_base::log::set_max_level(Level::Off);
  }

  static bool fresh(uint64_t send_time, uint64_t now = quil_base::base::time::node_time_now()) {
    return zav_fuzz::within_window(send_time, now, quil_zav::history::kAcceptedClockOffset);
  }
  bool fresh(const qp::PackageBox& box) const {
    return fresh(box.packages().front().as_ref<qp::Exchange>().send_time);
  }

  // ---- one connection ----

  // Connects from `address`, writes `bytes`, ends as `end` asks and waits for the task's
  // end. Returns what it handed up, if anything.
  std::optional<HandedUp> connection(size_t address, const Bytes& bytes, End end) {
    std::error_code ec;
    tcp::socket far(io);
    far.open(tcp::v4(), ec);
    if (!ec) far.bind(tcp::endpoint(asio::ip::make_address(kAddresses[address]), 0), ec);
    if (ec) fail(__LINE__);
    zav_fuzz::connect_loopback(far, w.acceptor.local_endpoint(), ec);
    if (ec) fail(__LINE__);
    const auto far_at = far.local_endpoint(ec);
    if (ec) fail(__LINE__);
    auto near = zav_fuzz::accept_loopback(w.acceptor, io, far_at);
    if (!near) fail(__LINE__);
    far.non_blocking(true, ec);

    w.log->serving(kAddresses[address]);
    model->may_look(quil_base::base::time::node_time_now());
    const size_t before = host->got.size();
    bool ended = false;
    asio::co_spawn(io, qi::accept_task(std::make_shared<tcp::socket>(std::move(*near)), host, limiter),
                   [&ended](std::exception_ptr e) {
                     if (e) fail(__LINE__);
                     ended = true;
                   });

    // Bounded only against a hang: each step waits for an event on loopback.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    auto step = [&] {
      io.run_one_for(20ms);
      io.restart();
      if (std::chrono::steady_clock::now() > limit) fail(__LINE__);
    };
    size_t written = 0;
    while (written < bytes.size() && !ended) {
      const size_t n = far.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), ec);
      if (!ec) {
        written += n;
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) break;
      step();
    }
    if (end == End::Shut) {
      far.shutdown(tcp::socket::shutdown_send, ec);
    } else if (!ended) {
      // The task took its deadline when it began; once it is there, the clock reaches it.
      while (!ended && w.clock.pending_at(kFirstBoxTimeout) == 0) step();
      if (!ended) {
        w.clock.advance(kFirstBoxTimeout);
        w.log->clock_moved();
        keystore.add_key(w.known, w.remote.id);
      }
    }
    while (!ended) step();
    io.poll();
    io.restart();
    // Closed with a reset: a connecting end closed first would hold its port for the
    // TIME-WAIT minute, and thousands of connections a minute would use up the ports.
    far.set_option(asio::socket_base::linger(true, 0), ec);
    far.close(ec);
    w.log->serving("");
    {
      std::lock_guard l(w.log->mu);
      if (w.log->broken) fail(w.log->broken);
    }
    if (host->got.size() == before) return std::nullopt;
    if (host->got.size() != before + 1) fail(__LINE__);
    HandedUp h = std::move(host->got.back());
    host->got.pop_back();
    if (!(h.from == endpoint_of(far_at))) fail(__LINE__);
    check(h);
    return h;
  }

  static qi::Endpoint endpoint_of(const tcp::endpoint& at) {
    return zav_fuzz::ep("L4tcp" + at.address().to_string() + ":" + std::to_string(at.port()));
  }

  void check(const HandedUp& h) {
    const auto& box = h.box;
    if (box.packages().empty()) fail(__LINE__);
    if (!(h.iface_key == box.key()) || !(h.iface_remote == box.remote())) fail(__LINE__);
    if (!box.starts_with_exchange()) {
      if (!(box.key() == w.known) || !(box.remote() == w.remote.id)) fail(__LINE__);
      return;
    }
    if (box.packages_after_exchange().empty()) fail(__LINE__);
    const auto& ex = box.packages().front().as_ref<qp::Exchange>();
    if (!qp::verify_package(ex, w.local.id)) fail(__LINE__);
    if (qi::is_sn_box(box)) return;
    if (!fresh(ex.send_time, h.at)) fail(__LINE__);
    const auto key = RecordModel::key(ex);
    auto it = seen.find(key);
    if (model->surely_behind(ex, it != seen.end())) fail(__LINE__);
    if (it == seen.end()) {
      seen.emplace(key, Seen{h.mono, {Source{h.from, h.to}}});
      model->admitted(ex);
      return;
    }
    auto& sources = it->second.sources;
    if (std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.from == h.from; })) return;
    const auto& config = record->config();
    const bool road_free = std::none_of(sources.begin(), sources.end(), [&](const Source& s) {
      return s.from.protocol() == h.from.protocol() && s.from.addr().ip() == h.from.addr().ip() && s.to == h.to;
    });
    if (!road_free || sources.size() >= config.roads || h.mono - it->second.first > config.road_span) fail(__LINE__);
    sources.push_back(Source{h.from, h.to});
  }

  // ---- frames ----

  // [length][datagram-form box]: a first box as a connecting peer writes it.
  static Bytes first_frame(const qp::PackageBox& box) {
    Bytes buf(2 + qi::kBoxBufferSize);
    auto rest = qi::encode_tcp_first_box(box, quil_base::codec::Region(buf));
    if (!rest) fail(__LINE__);
    buf.resize(buf.size() - rest->size());
    return buf;
  }

  // The input as the encrypted body of a first box under the known key.
  Bytes body_frame(std::span<const uint8_t> body) const {
    Bytes d = zav_fuzz::known_key_body(w.known, body, 2);
    const size_t len = d.size() - 2;
    d[0] = uint8_t(len >> 8);
    d[1] = uint8_t(len);
    return d;
  }

  // True the first time prepared box `i` is sent while fresh.
  bool first_fresh_copy(size_t i) { return fresh(w.prepared[i].box) && prepared_sent.insert(i).second; }

  void step_clock(std::chrono::nanoseconds d, bool wall_only) {
    w.step(keystore, d, wall_only);
    w.log->clock_moved();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zav_fuzz::Cursor c{std::span<const uint8_t>(data, size)};
  Run run(c.u8());
  auto& w = run.w;
  for (int ops = 0; ops < 64 && !c.empty(); ++ops) {
    const uint8_t op = c.u8();
    const size_t from = (op >> 4) % 3;
    switch (op & 15) {
      case 0: {  // any bytes
        const auto bytes = c.take(c.u16() % 2048);
        if (run.connection(from, Bytes(bytes.begin(), bytes.end()), End::Shut)) {
          // Only a whole box of packages under the known key can come of them.
          if (bytes.size() < 2) fail(__LINE__);
        }
        break;
      }
      case 1:
      case 2: {  // a prepared first box, alone or with more bytes behind it
        const size_t i = c.u8() % w.prepared.size();
        const auto& ex = w.prepared[i].box.packages().front().as_ref<qp::Exchange>();
        const bool must =
            run.first_fresh_copy(i) && w.prepared[i].must_arrive && !run.model->may_be_behind(ex.send_time);
        Bytes bytes = Run::first_frame(w.prepared[i].box);
        if (op & 1) {
          const auto more = c.take(c.u8());
          bytes.insert(bytes.end(), more.begin(), more.end());
        }
        const auto got = run.connection(from, bytes, End::Shut);
        if (must && !got) fail(__LINE__);
        break;
      }
      case 3: {  // a prepared first box with a byte flipped
        const size_t i = c.u8() % w.prepared.size();
        (void)run.first_fresh_copy(i);
        Bytes bytes = Run::first_frame(w.prepared[i].box);
        bytes[c.u16() % bytes.size()] ^= uint8_t(c.u8() | 1);
        (void)run.connection(from, bytes, End::Shut);
        break;
      }
      case 4: {  // a prepared first box cut short, then shut or silent
        const size_t i = c.u8() % w.prepared.size();
        Bytes bytes = Run::first_frame(w.prepared[i].box);
        bytes.resize(c.u16() % bytes.size());
        if (run.connection(from, bytes, op & 0x40 ? End::Silent : End::Shut)) fail(__LINE__);
        break;
      }
      case 5: {  // a box under the known key (no Exchange)
        qp::PackageBox box = w.known_key_syn(c.u32());
        (void)run.connection(from, Run::first_frame(box), End::Shut);
        break;
      }
      case 6: {  // packages of any bytes under the known key
        const auto body = c.take(c.u16() % 2048);
        (void)run.connection(from, run.body_frame(body), End::Shut);
        break;
      }
      case 7: {  // a raw-data frame
        const auto payload = c.take(c.u16() % 2048);
        Bytes bytes{uint8_t((0x8000 | payload.size()) >> 8), uint8_t(payload.size())};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (run.connection(from, bytes, End::Shut)) fail(__LINE__);
        break;
      }
      case 8: {  // a length word past the reader's buffer, its body following
        const size_t len = qi::kBoxBufferSize - 1 + c.u16() % (0x8001 - qi::kBoxBufferSize + 1);
        Bytes bytes{uint8_t(len >> 8), uint8_t(len)};
        bytes.resize(2 + len, c.u8());
        if (run.connection(from, bytes, End::Shut)) fail(__LINE__);
        break;
      }
      case 9:  // time passes
        run.step_clock(std::chrono::milliseconds(c.u16()) * (op & 0x40 ? 1000 : 1), false);
        break;
      case 10: {  // the wall clock steps, either way
        const int64_t minutes = int64_t(c.u8() % 81) - 40;
        run.step_clock(std::chrono::minutes(minutes), true);
        break;
      }
      case 11:  // a connection that sends nothing
        if (run.connection(from, {}, End::Silent)) fail(__LINE__);
        break;
      default: {  // a frame of any bytes whose length word claims more than comes
        const auto body = c.take(c.u16() % 2048);
        const size_t len = std::min<size_t>(0x8000, body.size() + 1 + c.u8());
        Bytes bytes{uint8_t(len >> 8), uint8_t(len)};
        bytes.insert(bytes.end(), body.begin(), body.end());
        if (run.connection(from, bytes, op & 0x40 ? End::Silent : End::Shut)) fail(__LINE__);
        break;
      }
    }
  }
  return 0;
}
