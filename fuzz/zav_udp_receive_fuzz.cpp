// The UDP interface's receive path, fed through real loopback sockets: datagrams of any
// bytes, raw data under a key the node knows, boxes under that key, first boxes that
// open a key with an Exchange (fresh, stale, ahead, badly signed, alone, bytes flipped),
// oversized datagrams, and runs of datagrams of one length sent as one segmented send,
// which a receive-coalescing socket takes as one receive that the interface must cut.
// The first input byte picks the receiving side: on a receive thread of its own
// (receive_many) or on the executor the target runs, receive coalescing on or off, SN
// traffic only or all, and the log level (error, warn or debug: each runs the
// interface's log limiter). The clock is a manual one; time steps are input too.
//
// Checked after every drain (a marker from a socket of the target's own, sent behind
// the datagrams, an SN box that every receiving side hands up: once it is, everything
// before it was handled):
// - raw data is handed up exactly as sent: every raw datagram under the known key and
//   of an accepted length arrives, once, in order, from its sender, with its bytes
//   intact (a coalesced run cut into its own datagrams); one too long never does;
// - a box that opens with an Exchange arrives only with a signature that verifies, for
//   this node, sent within the interface's window of node time, and from the one
//   address that Exchange first came from; the first copy of a fresh, well-signed one
//   does arrive; with SN traffic only, only SN boxes and no raw data arrive;
// - while the clock stands still, a line of the receive path that names its sender's
//   address is written at most the limiter's burst times for that address, and one that
//   names none at most that often for each sender in use; summaries count something.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_platform/socket.h"
#include "quil_zav/interface/host.h"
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
using udp = asio::ip::udp;

// ---- the log: lines of the receive path, counted while the clock stands still ----

struct LogCheck : quil_base::log::Sink {
  std::mutex mu;
  // (file, line, sender address or "") -> lines since the clock last moved.
  std::map<std::tuple<std::string, uint32_t, std::string>, uint32_t> lines;
  size_t senders_in_use = 0;
  int broken = 0;

  // The address behind the first "from" of a line ("from=L4udp127.0.0.2:5000").
  static std::string sender_of(std::string_view m) {
    for (size_t at = m.find("from"); at != std::string_view::npos; at = m.find("from", at + 4)) {
      auto rest = m.substr(at + 4);
      if (rest.empty() || (rest[0] != '=' && rest[0] != ' ')) continue;
      rest.remove_prefix(1);
      if (!rest.starts_with("L4udp")) continue;
      rest.remove_prefix(5);
      const size_t colon = rest.find(':');
      return std::string(rest.substr(0, colon));
    }
    return {};
  }

  void write(const quil_base::log::Record& r) override {
    std::lock_guard l(mu);
    if (!zav_fuzz::summary_counts(r.message)) broken = __LINE__;
    if (r.message.starts_with("suppressed ")) return;
    if (!r.file.ends_with("interface/udp.cpp") && !r.file.ends_with("interface/udp_box.cpp")) return;
    // Not limited: each datagram longer than any box is dropped with a debug line of its
    // own, whoever sends it.
    if (r.message.find("drop datagram of") != std::string_view::npos) return;
    const std::string source = sender_of(r.message);
    const uint32_t n = ++lines[{std::string(r.file), r.line, source}];
    const uint32_t burst = quil_zav::types::LogLimiter::Config{}.burst;
    const uint32_t bound = source.empty() ? burst * uint32_t(std::max<size_t>(1, senders_in_use)) : burst;
    if (n > bound) broken = __LINE__;
  }
  void clock_moved() {
    std::lock_guard l(mu);
    lines.clear();
  }
};

// ---- the host the interface hands what it received to ----

struct Delivered {
  enum Kind { Raw, Box } kind;
  Bytes data;  // raw: the bytes behind the mix hash
  std::optional<qp::PackageBox> box;
  qi::Endpoint from;
};

class Host : public qi::InterfaceHost {
 public:
  Host(asio::io_context& io, quil_zav::history::Keystore keystore, qi::DeviceId local, qi::DeviceId known_remote,
       qi::Endpoint marker_from)
      : known_remote(std::move(known_remote)), io_(io), keystore_(std::move(keystore)), local_(std::move(local)),
        marker_from_(std::move(marker_from)) {}

  quil_base::Result<void> on_udp_package_box(qp::PackageBox box, std::shared_ptr<qi::UdpInterface>,
                                             const qi::Endpoint& from) override {
    {
      std::lock_guard l(mu);
      if (from == marker_from_) {
        if (box.packages().size() != 1 || box.packages().front().cmd_code() != qp::PackageCommand::SnPing)
          fail(__LINE__);
        marker_seen = std::max<uint64_t>(marker_seen, box.packages().front().as_ref<qp::SnPing>().seq.value);
      } else {
        got.push_back(Delivered{Delivered::Box, {}, std::move(box), from});
      }
    }
    cv.notify_all();
    return {};
  }
  quil_base::Result<void> on_udp_raw_data(std::span<const uint8_t> data, const quil_zav::history::FoundKey& key,
                                          std::shared_ptr<qi::UdpInterface>, const qi::Endpoint& from) override {
    std::lock_guard l(mu);
    if (from == marker_from_ || key.remote != known_remote) fail(__LINE__);
    got.push_back(Delivered{Delivered::Raw, Bytes(data.begin(), data.end()), std::nullopt, from});
    return {};
  }
  quil_base::Result<void> on_tcp_package_box(std::shared_ptr<qi::AcceptInterface>, qp::PackageBox) override {
    fail(__LINE__);
  }
  quil_zav::history::Keystore keystore() const override { return keystore_; }
  qi::DeviceId local_device_id() const override { return local_; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  std::chrono::milliseconds first_box_timeout() const override { return 5000ms; }

  const qi::DeviceId known_remote;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivered> got;
  uint64_t marker_seen = 0;

 private:
  asio::io_context& io_;
  quil_zav::history::Keystore keystore_;
  qi::DeviceId local_;
  qi::Endpoint marker_from_;
};

// ---- what is built once per process ----

struct Sender {
  asio::io_context io;
  udp::socket socket{io};
  qi::Endpoint endpoint;
  explicit Sender(const std::string& ip) {
    socket.open(udp::v4());
    socket.bind(udp::endpoint(asio::ip::make_address(ip), 0));
    socket.non_blocking(true);
    endpoint = zav_fuzz::ep("L4udp" + ip + ":" + std::to_string(socket.local_endpoint().port()));
  }
};

// Within the narrowest window the interface has had (10 minutes), and outside.
constexpr int64_t kMinute = 60'000'000;
constexpr zav_fuzz::FirstBoxVariant kVariants[] = {
    {0}, {-11 * kMinute}, {11 * kMinute}, {-25 * kMinute}, {25 * kMinute}, {0, false}, {0, true, false},
};

struct World : zav_fuzz::FirstBoxWorld {
  std::shared_ptr<LogCheck> log = std::make_shared<LogCheck>();
  std::array<std::unique_ptr<Sender>, 3> senders;
  std::unique_ptr<Sender> marker;

  World() : FirstBoxWorld("udp-recv", 7, kVariants) {
    quil_base::log::set_sink(log);
    senders[0] = std::make_unique<Sender>("127.0.0.1");
    senders[1] = std::make_unique<Sender>("127.0.0.2");
    senders[2] = std::make_unique<Sender>("127.0.0.3");
    marker = std::make_unique<Sender>("127.0.0.1");
  }
};

World& world() {
  static World w;
  return w;
}

// ---- one input ----

struct Sent {
  size_t sender;
  Bytes bytes;
  // Raw data under the known key, of an accepted length: must arrive.
  bool must_arrive_raw = false;
  // The first fresh copy of a well-signed first box: the Exchange's sign hash.
  std::optional<quil_base::crypto::HashValue> must_arrive_box;
};

struct Run {
  World& w = world();
  asio::io_context io;
  quil_zav::history::Keystore keystore{w.local.key, w.local.signer(), {}};
  std::shared_ptr<Host> host;
  std::shared_ptr<qi::UdpInterface> iface;
  udp::endpoint to;
  bool on_thread = false;
  bool sn_only = false;
  uint64_t markers = 0;
  std::vector<Sent> sent;
  size_t checked_sent = 0;
  size_t pending_bytes = 0;
  size_t pending_datagrams = 0;
  std::set<size_t> senders_used;
  // Exchanges by sign hash: the address each first arrived from.
  // The sources each handed-up Exchange came from: one builder sends its first box on
  // several roads (source addresses), at most 8; another port of a source address used
  // already is a replay.
  std::map<quil_base::crypto::HashValue, std::vector<qi::Endpoint>> owners;
  // Prepared boxes a copy of which (flipped or not) was sent while fresh: that copy may
  // have claimed the Exchange for its sender.
  std::set<size_t> prepared_sent;

  Run(uint8_t mode) {
    on_thread = mode & 1;
    static constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Debug, Level::Debug};
    quil_base::log::set_max_level(kLevels[(mode >> 1) & 3]);
    sn_only = (mode & 0x08) != 0;
    w.log->clock_moved();
    w.clock.set_wall(zav_fuzz::FirstBoxWorld::kBaseWall);
    keystore.add_key(w.known, w.remote.id);
    host = std::make_shared<Host>(io, keystore, w.local.id, w.remote.id, w.marker->endpoint);
    qi::InterfaceConfig config;
    config.udp_receive_thread = on_thread;
    config.udp_sn_only = sn_only;
    config.udp_offload = (mode & 0x10) == 0;
    config.udp_recv_buffer = 4 << 20;
    iface = qi::UdpInterface::bind(zav_fuzz::ep("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, config).value();
    iface->start(host);
    to = udp::endpoint(asio::ip::make_address("127.0.0.1"), iface->bound_port());
  }

  ~Run() {
    iface->stop();
    io.poll();
    io.restart();
    iface.reset();
    io.poll();
    quil_base::log::set_max_level(Level::Off);
  }

  // ---- sending ----

  void note(size_t sender, Bytes bytes, bool raw, std::optional<quil_base::crypto::HashValue> box = {}) {
    pending_bytes += bytes.size();
    ++pending_datagrams;
    senders_used.insert(sender);
    {
      std::lock_guard l(w.log->mu);
      w.log->senders_in_use = senders_used.size();
    }
    sent.push_back(Sent{sender, std::move(bytes), raw, box});
  }

  bool send_one(size_t sender, const Bytes& d) {
    std::error_code ec;
    quil_platform::socket::send_to_nonblocking(w.senders[sender]->socket.native_handle(), d.data(), d.size(),
                                               to.data(), to.size(), ec);
    return !ec;
  }

  void datagram(size_t sender, Bytes d, bool raw = false, std::optional<quil_base::crypto::HashValue> box = {}) {
    if (pending_bytes + d.size() > 48 * 1024 || pending_datagrams >= 48) drain();
    if (!send_one(sender, d)) {
      drain();
      if (!send_one(sender, d)) return;
    }
    note(sender, std::move(d), raw, box);
  }

  // A run of datagrams of one length (the last may be shorter) in one segmented send.
  void run_of(size_t sender, std::vector<Bytes> run, const std::vector<bool>& raw) {
    size_t total = 0;
    for (const auto& d : run) total += d.size();
    if (pending_bytes + total > 48 * 1024 || pending_datagrams + run.size() > 48) drain();
    std::vector<quil_platform::socket::OutDatagram> out;
    for (const auto& d : run) out.push_back({d.data(), d.size()});
    std::error_code ec;
    const int fd = w.senders[sender]->socket.native_handle();
    auto r = quil_platform::socket::send_segmented_to_nonblocking(fd, out, to.data(), to.size(), ec);
    size_t done = r.sent;
    if (ec && r.refused) {
      // Sent again one at a time, as the interface's own sender does.
      for (size_t i = done; i < run.size() && send_one(sender, run[i]); ++i) ++done;
    }
    for (size_t i = 0; i < done; ++i) note(sender, std::move(run[i]), raw[i]);
  }

  Bytes raw_datagram(std::span<const uint8_t> payload) const {
    Bytes d(8 + payload.size());
    (void)quil_zav::history::minute_mix_hash(w.known).raw_encode(quil_base::codec::Region(d));
    d[0] |= 0x80;
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
  }

  Bytes box_datagram(const qp::PackageBox& box) const {
    Bytes buf(qi::kBoxBufferSize);
    auto rest = qi::encode_udp_box(box, quil_base::codec::Region(buf));
    if (!rest) fail(__LINE__);
    buf.resize(buf.size() - rest->size());
    return buf;
  }

  // The input as the encrypted body of a box under the known key.
  Bytes body_datagram(std::span<const uint8_t> body) const { return zav_fuzz::known_key_body(w.known, body); }

  // ---- draining and checking ----

  // Sends the marker behind everything sent and waits until the interface handed it up,
  // then runs what the receive path posted to the executor (the Exchange checks).
  void drain() {
    const uint64_t n = ++markers;
    qp::PackageBox box(w.local.id, w.known);
    box.push(qp::SnPing{0, 0, quil_zav::TempSeq(uint32_t(n)), w.local.id, std::nullopt, std::nullopt, n});
    const Bytes d = box_datagram(box);
    std::error_code ec;
    quil_platform::socket::send_to_nonblocking(w.marker->socket.native_handle(), d.data(), d.size(), to.data(),
                                               to.size(), ec);
    if (ec) fail(__LINE__);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    auto seen = [&] {
      std::lock_guard l(host->mu);
      return host->marker_seen >= n;
    };
    if (on_thread) {
      std::unique_lock l(host->mu);
      // Bounded only against a hang: the marker is on its way through loopback.
      if (!host->cv.wait_until(l, limit, [&] { return host->marker_seen >= n; })) fail(__LINE__);
    } else {
      while (!seen()) {
        io.run_one_for(100ms);
        if (std::chrono::steady_clock::now() > limit) fail(__LINE__);
      }
    }
    io.restart();
    io.poll();
    io.restart();
    pending_bytes = 0;
    pending_datagrams = 0;
    check();
  }

  void check() {
    std::vector<Delivered> got;
    {
      std::lock_guard l(host->mu);
      got.swap(host->got);
    }
    const uint64_t now = quil_base::base::time::node_time_now();
    // Raw data: the datagrams sent, in order; each delivery is the next one that matches.
    size_t at = checked_sent;
    for (auto& g : got) {
      if (std::find_if(w.senders.begin(), w.senders.end(), [&](const auto& s) { return s->endpoint == g.from; }) ==
          w.senders.end())
        fail(__LINE__);
      if (g.kind == Delivered::Box) {
        const auto& box = *g.box;
        if (sn_only && !qi::is_sn_box(box)) fail(__LINE__);
        if (!box.starts_with_exchange()) continue;
        const auto& ex = box.packages().front().as_ref<qp::Exchange>();
        if (!qp::verify_package(ex, w.local.id)) fail(__LINE__);
        if (!zav_fuzz::within_window(ex.send_time, now, iface->config().exchange_window)) fail(__LINE__);
        auto& from = owners[qp::sign_hash(ex)];
        if (std::find(from.begin(), from.end(), g.from) == from.end()) {
          for (const auto& f : from)
            if (f.addr().ip() == g.from.addr().ip()) fail(__LINE__);
          if (from.size() >= 8) fail(__LINE__);
          from.push_back(g.from);
        }
        continue;
      }
      if (sn_only) fail(__LINE__);
      for (;; ++at) {
        if (at == sent.size()) fail(__LINE__);
        const auto& s = sent[at];
        const bool match = w.senders[s.sender]->endpoint == g.from && s.bytes.size() == g.data.size() + 8 &&
                           std::equal(g.data.begin(), g.data.end(), s.bytes.begin() + 8);
        if (match) {
          ++at;
          break;
        }
        if (s.must_arrive_raw && !sn_only) fail(__LINE__);
      }
    }
    for (; at < sent.size(); ++at)
      if (sent[at].must_arrive_raw && !sn_only) fail(__LINE__);
    // The first fresh copy of each well-signed first box arrived.
    for (size_t i = checked_sent; i < sent.size(); ++i) {
      if (!sent[i].must_arrive_box || sn_only) continue;
      const bool there = std::any_of(got.begin(), got.end(), [&](const Delivered& g) {
        return g.kind == Delivered::Box && g.box->starts_with_exchange() &&
               qp::sign_hash(g.box->packages().front().as_ref<qp::Exchange>()) == *sent[i].must_arrive_box &&
               g.from == w.senders[sent[i].sender]->endpoint;
      });
      if (!there) fail(__LINE__);
    }
    checked_sent = sent.size();
    {
      std::lock_guard l(w.log->mu);
      if (w.log->broken) fail(w.log->broken);
    }
  }

  bool fresh(const qp::PackageBox& box) const {
    return zav_fuzz::within_window(box.packages().front().as_ref<qp::Exchange>().send_time,
                                   quil_base::base::time::node_time_now(), iface->config().exchange_window);
  }

  // A prepared first box; `must` for the first copy sent while fresh (a flipped copy
  // counts as a copy, as it may keep its Exchange whole).
  std::optional<quil_base::crypto::HashValue> first_fresh_copy(size_t i, bool must) {
    const auto& p = w.prepared[i];
    if (!fresh(p.box) || !run_prepared_fresh(i)) return std::nullopt;
    if (!must || !p.must_arrive) return std::nullopt;
    return qp::sign_hash(p.box.packages().front().as_ref<qp::Exchange>());
  }
  // True the first time box `i` is sent while fresh.
  bool run_prepared_fresh(size_t i) { return prepared_sent.insert(i).second; }

  void step_clock(std::chrono::nanoseconds d, bool wall_only) {
    drain();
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
  for (int ops = 0; ops < 96 && !c.empty(); ++ops) {
    const uint8_t op = c.u8();
    const size_t sender = (op >> 4) % 3;
    switch (op & 15) {
      case 0:
      case 1: {  // any bytes
        const auto bytes = c.take(c.u16() % 1600);
        run.datagram(sender, Bytes(bytes.begin(), bytes.end()));
        break;
      }
      case 2:
      case 3: {  // raw data under the known key
        const auto payload = c.take(c.u8() + (op & 1 ? 1200 : 0));
        run.datagram(sender, run.raw_datagram(payload), true);
        break;
      }
      case 4: {  // a run of raw datagrams of one length, one segmented send
        const size_t n = 2 + c.u8() % 40;
        const size_t len = 9 + c.u16() % 1400;
        const size_t last = len - c.u8() % (len - 8);
        std::vector<Bytes> runs;
        const uint8_t fill = c.u8();
        for (size_t i = 0; i < n; ++i) {
          Bytes payload((i + 1 == n ? last : len) - 8);
          for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t(fill + i * 31 + k);
          runs.push_back(run.raw_datagram(payload));
        }
        run.run_of(sender, std::move(runs), std::vector<bool>(n, true));
        break;
      }
      case 5: {  // packages of any bytes under the known key
        const auto body = c.take(c.u16() % 1600);
        run.datagram(sender, run.body_datagram(body));
        break;
      }
      case 6: {  // a prepared first box
        const size_t i = c.u8() % w.prepared.size();
        auto must = run.first_fresh_copy(i, true);
        run.datagram(sender, run.box_datagram(w.prepared[i].box), false, must);
        break;
      }
      case 7: {  // a prepared first box with a byte flipped
        const size_t i = c.u8() % w.prepared.size();
        (void)run.first_fresh_copy(i, false);
        Bytes d = run.box_datagram(w.prepared[i].box);
        d[c.u16() % d.size()] ^= uint8_t(c.u8() | 1);
        run.datagram(sender, std::move(d));
        break;
      }
      case 8: {  // a box under the known key (no Exchange)
        qp::PackageBox box = w.known_key_syn(c.u32());
        run.datagram(sender, run.box_datagram(box));
        break;
      }
      case 9:  // time passes
        run.step_clock(std::chrono::milliseconds(c.u16()) * (op & 0x40 ? 100 : 1), false);
        break;
      case 10: {  // the wall clock steps, either way
        const int64_t minutes = int64_t(c.u8() % 41) - 20;
        run.step_clock(std::chrono::minutes(minutes), true);
        break;
      }
      case 11:
        run.drain();
        break;
      case 12: {  // a run of datagrams of any bytes, one length, one segmented send
        const size_t n = 2 + c.u8() % 16;
        const size_t len = 1 + c.u16() % 1400;
        std::vector<Bytes> runs;
        for (size_t i = 0; i < n; ++i) {
          const auto b = c.take(len);
          Bytes d(len, uint8_t(i));
          std::copy(b.begin(), b.end(), d.begin());
          runs.push_back(std::move(d));
        }
        run.run_of(sender, std::move(runs), std::vector<bool>(n, false));
        break;
      }
      case 13: {  // raw data around the longest accepted datagram
        const size_t len = qi::kMaxDatagram - 3 + c.u8() % 7;
        Bytes payload(len - 8, c.u8());
        run.datagram(sender, run.raw_datagram(payload), len <= qi::kMaxDatagram);
        break;
      }
      case 14: {  // two raw datagrams longer than any box, coalesced
        const size_t len = qi::kMaxDatagram + 1 + c.u16() % 1000;
        std::vector<Bytes> runs;
        for (int i = 0; i < 2; ++i) runs.push_back(run.raw_datagram(Bytes(len - 8, uint8_t(i))));
        run.run_of(sender, std::move(runs), {false, false});
        break;
      }
      default:  // a box of one known-key package whose body is cut short
      {
        qp::PackageBox box = w.known_key_syn(1);
        Bytes d = run.box_datagram(box);
        d.resize(std::max<size_t>(1, d.size() - 1 - c.u8() % d.size()));
        run.datagram(sender, std::move(d));
        break;
      }
    }
  }
  run.drain();
  return 0;
}
