// UDP interfaces in pairs on loopback: a box that opens a key, the answer that confirms
// it, raw data, garbage that must not stop the receive thread, SN-only interfaces,
// simulated loss, and that a stopped interface frees its port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quil_base/async/recv_batch.h"
#include "quil_testing/eventually.h"
#include "quil_base/base/clock.h"
#include "iface_support.h"
#include "quil_zav/interface/udp_send.h"

namespace interface_udp_iface_test {

namespace {
using quil_testing::eventually;
namespace history = quil_zav::history;
namespace interface = quil_zav::interface;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::ipv6_loopback_available;
using iface_test::make_syn;
using iface_test::random_session_key;
using iface_test::syn_box;
using iface_test::synthetic_id;
using quil_base::Result;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SnPing;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_zav::history::EncryptedKey;
using quil_zav::interface::InterfaceConfig;
using quil_zav::interface::UdpInterface;
using quil_zav::interface::UpdateOuterResult;

struct Side {
  Identity id;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<UdpInterface> iface;

  Side(Identity i, const std::string& local, InterfaceConfig cfg = {}) : id(std::move(i)) {
    host = std::make_shared<FakeHost>(id);
    iface = UdpInterface::bind(endpoint(local), std::nullopt, std::nullopt, cfg).value();
    iface->start(host);
  }
  ~Side() { iface->stop(); }
  Endpoint reach(const std::string& ip) const {
    const bool v6 = ip.find(':') != std::string::npos;
    return endpoint(std::string(v6 ? "L6udp[" : "L4udp") + ip + (v6 ? "]:" : ":") +
                    std::to_string(iface->bound_port()));
  }
};

// Raw bytes from a plain socket of the test's own.
void send_raw_socket(const Side& to, const std::string& ip, const Bytes& data) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  auto addr = asio::ip::make_address(ip);
  s.open(addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
  s.send_to(asio::buffer(data), asio::ip::udp::endpoint(addr, to.iface->bound_port()));
}

// The interface configuration that receives on a thread of its own (`thread`) or on the
// host's executor.
InterfaceConfig receiving(bool thread, size_t open_workers = InterfaceConfig{}.udp_open_workers) {
  InterfaceConfig c;
  c.udp_receive_thread = thread;
  c.udp_open_workers = open_workers;
  return c;
}

// The ways a receiver opens the datagrams of a large batch: alone, or beside workers
// that open them out of order while they reach the host in order.
constexpr size_t kOpenWorkerCases[] = {0, 2};

// An address of the loopback and a receive mode (true: the interface's own thread).
class UdpPair : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  void SetUp() override {
    if (ip().find(':') != std::string::npos && !ipv6_loopback_available()) GTEST_SKIP() << "no ::1";
    const std::string local = ip().find(':') != std::string::npos ? "L6udp[::1]:0" : "L4udp127.0.0.1:0";
    const auto cfg = receiving(std::get<1>(GetParam()));
    a = std::make_unique<Side>(Identity::make("udp-a-" + ip(), fixture_rsa(1024)), local, cfg);
    b = std::make_unique<Side>(Identity::make("udp-b-" + ip(), secp_key()), local, cfg);
  }
  const std::string& ip() const { return std::get<0>(GetParam()); }
  std::unique_ptr<Side> a, b;
};

TEST_P(UdpPair, ExchangeOpensKeyAndAnswerConfirmsIt) {
  auto key = a->id.keystore.create_key(b->id.device, true).value();
  ASSERT_TRUE(a->iface->send_box_to({}, syn_box(a->id, b->id.id, key), b->reach(ip())).has_value());
  ASSERT_TRUE(b->host->wait_for([&] { return b->host->udp_boxes.size() == 1; }));
  {
    std::lock_guard l(b->host->mu);
    const auto& got = b->host->udp_boxes[0];
    EXPECT_EQ(got.box.remote(), a->id.id);
    EXPECT_EQ(got.box.key(), key.key);
    EXPECT_EQ(got.from.addr().port(), a->iface->bound_port());
  }
  // b learned the key (as the stack records it) and answers under it, without Exchange.
  auto back = b->id.keystore.get_key_by_remote(a->id.id, true).value();
  EXPECT_EQ(back.encrypted.state, EncryptedKey::State::None);
  EXPECT_EQ(a->id.keystore.get_key_by_remote(b->id.id, false)->encrypted.state, EncryptedKey::State::Unconfirmed);
  ASSERT_TRUE(b->iface->send_box_to({}, syn_box(b->id, a->id.id, back), a->reach(ip())).has_value());
  ASSERT_TRUE(a->host->wait_for([&] { return a->host->udp_boxes.size() == 1; }));
  EXPECT_EQ(a->id.keystore.get_key_by_remote(b->id.id, false)->encrypted.state, EncryptedKey::State::Confirmed);
}

TEST_P(UdpPair, RawDataArrivesButNeverConfirms) {
  auto key = a->id.keystore.create_key(b->id.device, true).value();
  b->id.keystore.add_key(key.key, a->id.id);
  Bytes buf(8 + 5, 0);
  for (int i = 0; i < 5; ++i) buf[8 + i] = uint8_t(0xA0 + i);
  ASSERT_EQ(b->iface->send_raw_data(key.key, buf, a->reach(ip())).value(), 13u);
  ASSERT_TRUE(a->host->wait_for([&] { return a->host->raws.size() == 1; }));
  {
    std::lock_guard l(a->host->mu);
    EXPECT_EQ(a->host->raws[0].data, Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(a->host->raws[0].key.remote, b->id.id);
  }
  EXPECT_EQ(a->id.keystore.get_key_by_remote(b->id.id, false)->encrypted.state, EncryptedKey::State::Unconfirmed);
}

TEST_P(UdpPair, GarbageAndForgedExchangesDoNotStopTheThread) {
  send_raw_socket(*b, ip(), {0x80});
  send_raw_socket(*b, ip(), Bytes(300, 0x41));
  send_raw_socket(*b, ip(), Bytes(40000, 0x42));  // over the datagram limit
  Bytes marked(64, 0x99);
  send_raw_socket(*b, ip(), marked);  // raw data under an unknown key
  // An Exchange signed correctly but addressed to another device.
  auto key = a->id.keystore.create_key(b->id.device, true).value();
  auto misaddressed = syn_box(a->id, synthetic_id(77), key);
  ASSERT_TRUE(a->iface->send_box_to({}, misaddressed, b->reach(ip())).has_value());
  // Then a good one still gets through.
  auto box = syn_box(a->id, b->id.id, key);
  ASSERT_TRUE(a->iface->send_box_to({}, box, b->reach(ip())).has_value());
  ASSERT_TRUE(b->host->wait_for([&] { return !b->host->udp_boxes.empty(); }));
  std::lock_guard l(b->host->mu);
  ASSERT_EQ(b->host->udp_boxes.size(), 1u);
  EXPECT_EQ(b->host->udp_boxes[0].box.packages()[0].as_ref<Exchange>().to_device_id, b->id.id);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpPair,
                         ::testing::Combine(::testing::Values(std::string("127.0.0.1"), std::string("::1")), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == "::1" ? "v6" : "v4") +
                                  (std::get<1>(info.param) ? "Thread" : "Executor");
                         });

TEST(UdpInterface, SnOnlyCarriesOnlySnTraffic) {
  InterfaceConfig sn_only;
  sn_only.udp_sn_only = true;
  Side a(Identity::make("udp-sn-a", secp_key()), "L4udp127.0.0.1:0");
  Side b(Identity::make("udp-sn-b", fixture_rsa(1024)), "L4udp127.0.0.1:0", sn_only);
  const auto key = random_session_key();
  b.id.keystore.add_key(key, a.id.id);

  PackageBox syn(a.id.id, key);
  syn.push(make_syn(b.id, a.id.id));
  auto refused = b.iface->send_box_to({}, syn, a.reach("127.0.0.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().msg(), "interface is only for sn");
  Bytes raw(12, 0);
  EXPECT_EQ(b.iface->send_raw_data(key, raw, a.reach("127.0.0.1")).error().msg(), "interface is only for sn");

  // Received: the SynTunnel box is dropped, the SnPing box delivered.
  PackageBox to_b(b.id.id, key);
  to_b.push(make_syn(a.id, b.id.id));
  ASSERT_TRUE(a.iface->send_box_to({}, to_b, b.reach("127.0.0.1")).has_value());
  Bytes raw_to_b(12, 0);
  ASSERT_TRUE(a.iface->send_raw_data(key, raw_to_b, b.reach("127.0.0.1")).has_value());
  PackageBox ping(b.id.id, key);
  ping.push(SnPing{0, 0, TempSeq(3), b.id.id, a.id.id, std::nullopt, 99, std::nullopt, std::nullopt});
  ASSERT_TRUE(a.iface->send_box_to({}, ping, b.reach("127.0.0.1")).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return !b.host->udp_boxes.empty(); }));
  std::lock_guard l(b.host->mu);
  ASSERT_EQ(b.host->udp_boxes.size(), 1u);
  EXPECT_TRUE(b.host->udp_boxes[0].box.packages()[0].is<SnPing>());
  EXPECT_TRUE(b.host->raws.empty());
}

TEST(UdpInterface, SimLossReportsSentWithoutSending) {
  InterfaceConfig lossy;
  lossy.sim_loss = 255;
  Side a(Identity::make("udp-loss-a", secp_key()), "L4udp127.0.0.1:0", lossy);
  Side b(Identity::make("udp-loss-b", secp_key()), "L4udp127.0.0.1:0");
  const auto key = random_session_key();
  b.id.keystore.add_key(key, a.id.id);
  for (int i = 0; i < 200; ++i) {
    Bytes raw(10, 0);
    ASSERT_EQ(a.iface->send_raw_data(key, raw, b.reach("127.0.0.1")).value(), 10u);
  }
  // A final datagram from an honest interface marks the end.
  Side c(Identity::make("udp-loss-c", secp_key()), "L4udp127.0.0.1:0");
  Bytes last(10, 0);
  ASSERT_TRUE(c.iface->send_raw_data(key, last, b.reach("127.0.0.1")).has_value());
  ASSERT_TRUE(b.host->wait_for([&] {
    for (auto& r : b.host->raws)
      if (r.from.addr().port() == c.iface->bound_port()) return true;
    return false;
  }));
  std::lock_guard l(b.host->mu);
  EXPECT_LT(b.host->raws.size(), 10u) << "255/256 of the lossy sends never left";
}

// A plain UDP socket on 127.0.0.1 that takes every datagram sent to it, as sent.
struct RawCatcher {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  RawCatcher() {
    sock.set_option(asio::ip::udp::socket::receive_buffer_size(4 << 20));
    sock.non_blocking(true);
  }
  Endpoint reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(sock.local_endpoint().port())); }
  // The datagrams queued now, in order.
  std::vector<Bytes> drain() {
    std::vector<Bytes> got;
    Bytes buf(65536);
    for (;;) {
      std::error_code ec;
      const size_t n = sock.receive(asio::buffer(buf), 0, ec);
      if (ec) return got;
      got.emplace_back(buf.begin(), buf.begin() + ptrdiff_t(n));
    }
  }
};

// Sends `raws` from `a` to `b` as raw data while `b`'s executor is kept busy, so that
// they queue at `b` and arrive in few receives. False when the send failed.
bool send_while_busy(Side& a, Side& b, const SessionKey& key, std::span<const std::span<uint8_t>> raws) {
  std::promise<void> sent, busy;
  asio::post(b.host->io_, [&busy, done = sent.get_future().share()] {
    busy.set_value();
    done.wait();
  });
  busy.get_future().wait();
  const bool ok = a.iface->send_raw_data_many(key, raws, b.reach("127.0.0.1")).has_value();
  sent.set_value();
  return ok;
}

PackageBox data_box(const DeviceId& to, const SessionKey& key, size_t len, uint64_t pos) {
  SessionData d;
  d.session_id = IncreaseId{7};
  d.stream_pos = pos;
  d.flags = 0x0080;
  d.payload.data = Bytes(len, uint8_t(pos));
  PackageBox box(to, key);
  box.push(std::move(d));
  return box;
}

// The datagram encode_udp_box makes of `box`; empty when it cannot be encoded.
Bytes encoded(const PackageBox& box) {
  Bytes buf(quil_zav::interface::kBoxBufferSize);
  auto rest = quil_zav::interface::encode_udp_box(box, buf);
  if (!rest) return {};
  buf.resize(buf.size() - rest->size());
  return buf;
}

// Boxes sent together go out as single sends would put them: one datagram each, in
// order, byte for byte what encode_udp_box makes of it, across more boxes than one
// system call takes and boxes large enough to fill the batch buffer. A box that cannot
// be encoded gets 0 and the error; those behind it still go. A stopped interface sends
// nothing.
TEST(UdpInterface, SendBoxesGoOutAsSingleSendsWould) {
  // One minute for the whole case: a datagram's mix hash hashes the key with the
  // sender's minute, so the boxes encoded here and those sent differ when one turns.
  quil_base::base::ScopedManualClock clock;
  for (const bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "segmented sends" : "one datagram a send");
    InterfaceConfig cfg;
    cfg.udp_offload = offload;
    Side a(Identity::make("udp-many-a", secp_key()), "L4udp127.0.0.1:0", cfg);
    RawCatcher rx;
    const auto key = random_session_key();
    const DeviceId to = synthetic_id(5);
    struct Case {
      const char* name;
      std::vector<size_t> lens;  // SIZE_MAX: an empty box, which cannot be encoded
    };
    std::vector<size_t> many;
    for (size_t i = 0; i < 150; ++i) many.push_back(1 + (i * 97) % 1400);
    std::vector<size_t> large{1292, 20000, 20000, 1292, 20000, 20000, 20000, 20000, 5};
    std::vector<size_t> with_empty{1292, 1292, SIZE_MAX, 1292, 10};
    // Runs of one length, as a stream in bulk sends them, with a short one among them.
    std::vector<size_t> runs(130, 1292);
    runs[40] = 200;
    runs[99] = SIZE_MAX;
    const Case cases[] = {{"one", {1292}},
                          {"150 of many lengths", many},
                          {"large boxes", large},
                          {"an empty box in the middle", with_empty},
                          {"runs of one length", runs}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<PackageBox> boxes;
      std::vector<Bytes> expected;
      for (size_t i = 0; i < c.lens.size(); ++i) {
        if (c.lens[i] == SIZE_MAX) {
          boxes.emplace_back(to, key);
          expected.emplace_back();
          continue;
        }
        boxes.push_back(data_box(to, key, c.lens[i], i));
        expected.push_back(encoded(boxes.back()));
        ASSERT_FALSE(expected.back().empty());
      }
      std::vector<size_t> sent(boxes.size(), 99);
      auto failure = a.iface->send_boxes_to({}, boxes, rx.reach(), sent);
      std::vector<Bytes> want;
      for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(sent[i], expected[i].size()) << i;
        if (!expected[i].empty()) want.push_back(expected[i]);
      }
      if (want.size() == boxes.size()) {
        EXPECT_FALSE(failure.has_value());
      } else {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->msg(), "encode empty package box");
      }
      std::vector<Bytes> got;
      ASSERT_TRUE(eventually([&] {
        for (auto& d : rx.drain()) got.push_back(std::move(d));
        return got.size() >= want.size();
      }));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
    }

    a.iface->stop();
    std::vector<PackageBox> boxes{data_box(to, key, 10, 0), data_box(to, key, 10, 1)};
    std::vector<size_t> sent(2, 99);
    auto failure = a.iface->send_boxes_to({}, boxes, rx.reach(), sent);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->msg(), "interface stopped");
    EXPECT_EQ(sent, std::vector<size_t>(2, 0));
  }
}

// Package-stream sends through the interface's send thread: several threads send
// bursts at once (more than the thread queues, so senders also send for it), long ones
// and short ones (which a sender sends itself while the thread is idle); every
// datagram leaves once, as the box of its package would, and each sender's datagrams
// leave in the order it sent them. Once stopped, a send fails whole, also one that
// races the stop.
TEST(UdpInterface, SendThreadKeepsEachSendersOrderAndStopsCleanly) {
  quil_base::base::ScopedManualClock clock;
  InterfaceConfig cfg;
  cfg.udp_send_thread = true;
  Side a(Identity::make("udp-thread-a", secp_key()), "L4udp127.0.0.1:0", cfg);
  RawCatcher rx;
  const auto key = random_session_key();
  const DeviceId to = synthetic_id(6);
  constexpr size_t kSenders = 4, kBursts = 12, kPerBurst = 40;
  auto package = [](size_t t, size_t pos) {
    SessionData d;
    d.session_id = IncreaseId{uint32_t(t + 1)};
    d.stream_pos = pos;
    d.flags = 0x0080;
    d.payload.data = Bytes(1 + (pos * 37 + t * 11) % 400, uint8_t(pos + t));
    return d;
  };
  // The datagram each package must be, and whose it is.
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // Every third burst is short, as an acknowledgement or a lone resend is: one the caller
  // may send itself while the thread is idle, never ahead of a burst queued before it.
  auto burst_len = [](size_t t, size_t k) { return k % 3 == 2 ? 1 + (t + k) % 3 : kPerBurst; };
  std::unordered_map<std::string, std::pair<size_t, size_t>> owner;
  size_t packages = 0;
  for (size_t t = 0; t < kSenders; ++t)
    for (size_t k = 0; k < kBursts; ++k)
      for (size_t i = 0; i < burst_len(t, k); ++i, ++packages) {
        const size_t pos = k * kPerBurst + i;
        PackageBox box(to, key);
        box.push(package(t, pos));
        owner.emplace(text(encoded(box)), std::pair{t, pos});
      }
  ASSERT_EQ(owner.size(), packages);
  std::vector<std::thread> senders;
  std::atomic<size_t> wrong{0};
  for (size_t t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (size_t k = 0; k < kBursts; ++k) {
        std::vector<SessionData> burst;
        for (size_t i = 0; i < burst_len(t, k); ++i) burst.push_back(package(t, k * kPerBurst + i));
        std::vector<size_t> sent(burst.size(), 0);
        if (a.iface->send_session_data_to(key, burst, rx.reach(), sent)) ++wrong;
        for (size_t n : sent)
          if (n == 0) ++wrong;
      }
    });
  for (auto& th : senders) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& d : rx.drain()) got.push_back(std::move(d));
    return got.size() >= owner.size();
  }));
  EXPECT_EQ(got.size(), owner.size());
  std::vector<int64_t> last(kSenders, -1);
  std::unordered_set<std::string> seen;
  for (const auto& d : got) {
    auto it = owner.find(text(d));
    ASSERT_NE(it, owner.end()) << "a datagram no package makes";
    EXPECT_TRUE(seen.insert(it->first).second) << "sent twice";
    const auto [t, pos] = it->second;
    EXPECT_GT(int64_t(pos), last[t]) << "sender " << t << " out of order";
    last[t] = int64_t(pos);
  }

  // A stop while senders send: each send went whole or failed "interface stopped", and
  // nothing hangs.
  Side b(Identity::make("udp-thread-b", secp_key()), "L4udp127.0.0.1:0", cfg);
  std::atomic<bool> go{true};
  std::atomic<size_t> stopped_sends{0}, bad{0};
  senders.clear();
  for (size_t t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      std::vector<SessionData> burst;
      for (size_t i = 0; i < kPerBurst; ++i) burst.push_back(package(t, i));
      while (go.load()) {
        std::vector<size_t> sent(burst.size(), 99);
        auto failure = b.iface->send_session_data_to(key, burst, rx.reach(), sent);
        if (!failure) continue;
        if (failure->msg() == "interface stopped")
          ++stopped_sends;
        else
          ++bad;
      }
    });
  ASSERT_TRUE(eventually([&] { return !rx.drain().empty(); }));
  b.iface->stop();
  ASSERT_TRUE(eventually([&] { return stopped_sends.load() >= kSenders; }));
  go = false;
  for (auto& th : senders) th.join();
  EXPECT_EQ(bad.load(), 0u);
  std::vector<size_t> sent(2, 99);
  std::vector<SessionData> two{package(0, 0), package(0, 1)};
  auto failure = b.iface->send_session_data_to(key, two, rx.reach(), sent);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->msg(), "interface stopped");
  EXPECT_EQ(sent, std::vector<size_t>(2, 0));
}

// The descriptor of this process's UDP socket bound to `port`, found among its open files.
int socket_of_port(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    if (ss.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

// The package a host sends for a datagram it received, numbered `pos`.
SessionData held_package(uint64_t pos) {
  SessionData d;
  d.session_id = IncreaseId{5};
  d.stream_pos = pos;
  d.flags = 0x0080;
  d.payload.data = Bytes(64 + pos % 50, uint8_t(pos));
  return d;
}

std::string bytes_text(const Bytes& x) { return std::string(x.begin(), x.end()); }

// Two interfaces on loopback, b holding a's key, and the catcher b's host sends to: for
// the cases where b's host sends packages while b hands it a receive batch.
struct HeldPair {
  HeldPair(const std::string& tag, const InterfaceConfig& cfg)
      : a(Identity::make(tag + "-a", secp_key()), "L4udp127.0.0.1:0", cfg),
        b(Identity::make(tag + "-b", secp_key()), "L4udp127.0.0.1:0", cfg) {
    b.id.keystore.add_key(key, a.id.id);
  }
  // The number of each of the first `n` packages, by its datagram.
  std::unordered_map<std::string, uint64_t> numbers(uint64_t n) const {
    std::unordered_map<std::string, uint64_t> out;
    for (uint64_t pos = 0; pos < n; ++pos) {
      PackageBox box(to, key);
      box.push(held_package(pos));
      out.emplace(bytes_text(encoded(box)), pos);
    }
    return out;
  }
  // Sends `n` raw datagrams from a to b while b's executor is busy, so that they arrive
  // in few receives, and waits until b's host has them all.
  void burst(size_t n) {
    std::vector<Bytes> raws(n, Bytes(8 + 4, 3));
    std::vector<std::span<uint8_t>> spans(raws.begin(), raws.end());
    ASSERT_TRUE(send_while_busy(a, b, key, spans));
    ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == n; }));
  }

  Side a, b;
  const SessionKey key = random_session_key();
  RawCatcher rx;
  const DeviceId to = synthetic_id(9);
};

// `got` is every package numbered in `numbers`, in the order of their numbers.
void expect_in_number_order(const std::vector<Bytes>& got, const std::unordered_map<std::string, uint64_t>& numbers) {
  ASSERT_EQ(got.size(), numbers.size());
  for (size_t i = 0; i < got.size(); ++i) {
    auto it = numbers.find(bytes_text(got[i]));
    ASSERT_NE(it, numbers.end()) << "a datagram no package makes";
    EXPECT_EQ(it->second, i) << "out of order";
  }
}

// What a host sends while the interface hands it a receive batch waits until the batch
// is handled, then leaves: each in the order sent, none lost. Here every datagram of a
// burst makes the host send one package; the catcher never holds one made in the batch
// being handled (the acknowledgements of many streams left one system call each). With
// the send thread too: they reach it at the batch's end.
TEST(UdpInterface, SendsMadeWhileABatchIsHandledLeaveAfterIt) {
  for (const auto& [thread, send_thread] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(thread ? "receive thread" : "receive on the executor") +
                 (send_thread ? ", send thread" : ""));
    auto cfg = receiving(thread);
    cfg.udp_offload = false;
    cfg.udp_send_thread = send_thread;
    HeldPair p("udp-held", cfg);
    constexpr size_t kBurst = 40;
    const auto pos_of = p.numbers(kBurst);
    // On the receiving thread: the batch each package was made in, and what had arrived.
    std::mutex mu;
    std::vector<uint64_t> made_in;
    std::vector<Bytes> got;
    size_t early = 0;
    p.b.host->raw_hook = [&] {
      const uint64_t batch = quil_base::async::RecvBatch::serial();
      std::vector<SessionData> one{held_package(made_in.size())};
      std::vector<size_t> sent(1, 0);
      EXPECT_FALSE(p.b.iface->send_session_data_to(p.key, one, p.rx.reach(), sent).has_value());
      EXPECT_GT(sent[0], 0u) << "counted as sent";
      std::lock_guard l(mu);
      made_in.push_back(batch);
      for (auto& d : p.rx.drain()) {
        auto it = pos_of.find(bytes_text(d));
        if (it != pos_of.end() && made_in[it->second] == batch) ++early;
        got.push_back(std::move(d));
      }
    };
    ASSERT_NO_FATAL_FAILURE(p.burst(kBurst));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      for (auto& d : p.rx.drain()) got.push_back(std::move(d));
      return got.size() >= kBurst;
    }));
    std::lock_guard l(mu);
    EXPECT_EQ(early, 0u) << "a package left while its batch was being handled";
    expect_in_number_order(got, pos_of);
  }
}

// With the send thread, what a batch's work holds leaves before a longer burst made
// after it, which the thread sends at once: each datagram of a burst makes the host send
// one package, every fourth a burst of four, and the catcher gets them all in the order
// made.
TEST(UdpInterface, HeldSendsLeaveBeforeALaterBurstOfTheSendThread) {
  auto cfg = receiving(false);
  cfg.udp_offload = false;
  cfg.udp_send_thread = true;
  HeldPair p("udp-held-thread", cfg);
  constexpr size_t kBurst = 40, kLong = 4;
  auto burst_len = [](size_t i) { return i % 4 == 3 ? kLong : size_t(1); };
  uint64_t made = 0;
  for (size_t i = 0; i < kBurst; ++i) made += burst_len(i);
  const auto pos_of = p.numbers(made);
  uint64_t next = 0;
  size_t seen = 0;
  p.b.host->raw_hook = [&] {
    std::vector<SessionData> burst;
    for (size_t j = 0; j < burst_len(seen); ++j) burst.push_back(held_package(next++));
    ++seen;
    std::vector<size_t> sent(burst.size(), 0);
    EXPECT_FALSE(p.b.iface->send_session_data_to(p.key, burst, p.rx.reach(), sent).has_value());
  };
  ASSERT_NO_FATAL_FAILURE(p.burst(kBurst));
  std::vector<Bytes> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& d : p.rx.drain()) got.push_back(std::move(d));
    return got.size() >= made;
  }));
  expect_in_number_order(got, pos_of);
}

// With the send thread, what a batch's work holds goes to that thread once it is a
// burst's worth (a crowd of streams answering one batch, a datagram each), in order;
// a lone answer to a lone datagram (one stream's acknowledgement) leaves on the
// receiving thread, which the thread's wake-up would cost more than the send.
TEST(UdpInterface, AHeldBurstLeavesOnTheSendThreadALoneAnswerStays) {
  struct Case {
    const char* name;
    size_t batches, per_batch;
    bool on_thread;
  };
  for (const Case c : {Case{"lone answers", 8, 1, false}, Case{"a batch of answers", 1, 40, true}}) {
    SCOPED_TRACE(c.name);
    auto cfg = receiving(false);
    cfg.udp_offload = false;
    cfg.udp_send_thread = true;
    HeldPair p("udp-held-handed", cfg);
    const size_t made = c.batches * c.per_batch;
    const auto pos_of = p.numbers(made);
    uint64_t next = 0;
    p.b.host->raw_hook = [&] {
      std::vector<SessionData> one{held_package(next++)};
      std::vector<size_t> sent(1, 0);
      EXPECT_FALSE(p.b.iface->send_session_data_to(p.key, one, p.rx.reach(), sent).has_value());
    };
    std::vector<Bytes> got;
    for (size_t k = 0; k < c.batches; ++k) {
      std::vector<Bytes> raws(c.per_batch, Bytes(8 + 4, 3));
      std::vector<std::span<uint8_t>> spans(raws.begin(), raws.end());
      ASSERT_TRUE(send_while_busy(p.a, p.b, p.key, spans));
      // Each batch answered before the next is sent: a lone datagram is a batch alone.
      ASSERT_TRUE(eventually([&] {
        for (auto& d : p.rx.drain()) got.push_back(std::move(d));
        return got.size() >= (k + 1) * c.per_batch;
      }));
    }
    expect_in_number_order(got, pos_of);
    if (c.on_thread)
      EXPECT_GT(p.b.iface->send_thread_bursts(), 0u);
    else
      EXPECT_EQ(p.b.iface->send_thread_bursts(), 0u);
  }
}

// A short burst joins the one waiting before it when both go to one address and the
// waiting one has room, datagrams and bytes; the joined burst holds both in order, byte
// for byte, each datagram after the one before it. Otherwise neither changes.
TEST(UdpInterface, ABurstJoinsTheOneBeforeItOnlyToOneAddressAndWithinItsRoom) {
  using interface::interface_udp::join_bursts;
  using interface::interface_udp::kSendBatch;
  using interface::interface_udp::kSendBatchBuffer;
  using interface::interface_udp::SendBurst;
  const asio::ip::udp::endpoint here(asio::ip::make_address("127.0.0.1"), 4000);
  const asio::ip::udp::endpoint there(asio::ip::make_address("127.0.0.1"), 4001);
  // `lens` datagrams to `to`, the i-th of bytes tag + i.
  auto burst = [](const asio::ip::udp::endpoint& to, std::vector<size_t> lens, uint8_t tag) {
    SendBurst b;
    b.to = to;
    size_t used = 0;
    for (size_t len : lens) {
      std::fill_n(b.bytes.begin() + used, len, uint8_t(tag + b.n));
      b.out[b.n++] = {b.bytes.data() + used, len};
      used += len;
    }
    return b;
  };
  auto contents = [](const SendBurst& b) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < b.n; ++i) {
      auto* p = static_cast<const uint8_t*>(b.out[i].data);
      out.emplace_back(p, p + b.out[i].len);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<size_t> into, from;
    bool same_address, joins;
  };
  const size_t big = kSendBatchBuffer / 2;
  const Case cases[] = {
      {"two short bursts", {1336, 1336}, {90}, true, true},
      {"into an empty burst", {}, {1336, 7}, true, true},
      {"to another address", {1336}, {90}, false, false},
      {"one datagram too many", std::vector<size_t>(kSendBatch - 1, 100), {100, 100}, true, false},
      {"exactly the datagrams left", std::vector<size_t>(kSendBatch - 2, 100), {100, 100}, true, true},
      {"one byte too many", {big, kSendBatchBuffer - big - 99}, {100}, true, false},
      {"exactly the bytes left", {big, kSendBatchBuffer - big - 100}, {100}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendBurst into = burst(here, c.into, 1);
    const SendBurst from = burst(c.same_address ? here : there, c.from, 101);
    auto want = contents(into);
    const auto before = want;
    if (c.joins)
      for (auto& d : contents(from)) want.push_back(d);
    EXPECT_EQ(join_bursts(into, from), c.joins);
    EXPECT_EQ(contents(into), want);
    if (!c.joins) EXPECT_EQ(contents(into), before);
    // Each datagram's bytes right after the one before, as the send thread's own are.
    for (size_t i = 1; i < into.n; ++i)
      EXPECT_EQ(static_cast<const uint8_t*>(into.out[i].data),
                static_cast<const uint8_t*>(into.out[i - 1].data) + into.out[i - 1].len);
    EXPECT_EQ(into.to, here);
  }
  // Appending takes as many as fit, in order, where a join takes all or none: the held
  // datagrams of a batch fill one burst and go on in the next.
  using interface::interface_udp::append_to_burst;
  SendBurst room = burst(here, std::vector<size_t>(kSendBatch - 2, 100), 1);
  const SendBurst three = burst(here, {100, 100, 100}, 101);
  EXPECT_EQ(append_to_burst(room, std::span(three.out).first(three.n)), 2u);
  ASSERT_EQ(room.n, kSendBatch);
  EXPECT_EQ(contents(room).back(), Bytes(100, 102));
  SendBurst full = burst(here, {big, kSendBatchBuffer - big - 150}, 1);
  EXPECT_EQ(append_to_burst(full, std::span(three.out).first(three.n)), 1u) << "only one fits the bytes left";
}

// Where the system refuses segmented sends (here: the socket sends without checksums,
// which segmentation needs), the interface sends the refused run again one datagram at a
// time, loses nothing, and sends one by one from then on.
TEST(UdpInterface, RefusedSegmentationSendsTheRunAgainOneByOne) {
  // One minute for the whole case, as above.
  quil_base::base::ScopedManualClock clock;
  Side a(Identity::make("udp-refused-a", secp_key()), "L4udp127.0.0.1:0");
  const int fd = socket_of_port(a.iface->bound_port());
  ASSERT_GE(fd, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  RawCatcher rx;
  const auto key = random_session_key();
  const DeviceId to = synthetic_id(6);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<PackageBox> boxes;
    std::vector<Bytes> want;
    for (size_t i = 0; i < 30; ++i) {
      boxes.push_back(data_box(to, key, i == 12 ? 100 : 1292, i));
      want.push_back(encoded(boxes.back()));
      ASSERT_FALSE(want.back().empty());
    }
    std::vector<size_t> sent(boxes.size(), 0);
    EXPECT_FALSE(a.iface->send_boxes_to({}, boxes, rx.reach(), sent).has_value());
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_EQ(sent[i], want[i].size()) << i;
    std::vector<Bytes> got;
    ASSERT_TRUE(eventually([&] {
      for (auto& d : rx.drain()) got.push_back(std::move(d));
      return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
  }
}

// Runs of raw data and of boxes, sent segmented to a receiver the kernel hands them to in
// coalesced receives, reach the host as the datagrams they were, in order, and none lost;
// with and without workers opening them.
TEST(UdpInterface, CoalescedRunsReachTheHostAsTheirDatagrams) {
 for (const size_t workers : kOpenWorkerCases)
 for (const bool thread : {false, true}) {
  SCOPED_TRACE(std::string(thread ? "receive thread" : "receive on the executor") + ", open workers " +
               std::to_string(workers));
  Side a(Identity::make("udp-gro-a", secp_key()), "L4udp127.0.0.1:0");
  Side b(Identity::make("udp-gro-b", secp_key()), "L4udp127.0.0.1:0", receiving(thread, workers));
  const auto key = random_session_key();
  b.id.keystore.add_key(key, a.id.id);
  std::vector<Bytes> raws;
  for (size_t i = 0; i < 90; ++i) {
    Bytes r(8 + (i == 44 || i == 89 ? 300 : 1200), uint8_t(i));
    raws.push_back(std::move(r));
  }
  std::vector<std::span<uint8_t>> spans;
  for (auto& r : raws) spans.emplace_back(r);
  ASSERT_TRUE(a.iface->send_raw_data_many(key, spans, b.reach("127.0.0.1")).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == raws.size(); }));
  {
    std::lock_guard l(b.host->mu);
    for (size_t i = 0; i < raws.size(); ++i)
      EXPECT_EQ(b.host->raws[i].data, Bytes(raws[i].begin() + 8, raws[i].end())) << i;
  }
  std::vector<PackageBox> boxes;
  for (size_t i = 0; i < 70; ++i) boxes.push_back(data_box(b.id.id, key, i == 69 ? 10 : 1292, i));
  std::vector<size_t> sent(boxes.size(), 0);
  ASSERT_FALSE(a.iface->send_boxes_to({}, boxes, b.reach("127.0.0.1"), sent).has_value());
  ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == boxes.size(); }));
  std::lock_guard l(b.host->mu);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto& d = b.host->udp_boxes[i].box.packages().front().as_ref<SessionData>();
    EXPECT_EQ(d.stream_pos, i);
    EXPECT_EQ(d.payload.data, Bytes(i == 69 ? 10 : 1292, uint8_t(i)));
  }
 }
}

// The payloads the host receives view the receive slots they arrived in, and a host that
// keeps them keeps their bytes: later receives into the same slots take fresh buffers
// while a payload still holds the old one. Rounds of datagrams (each in a slot of its
// own, several times as many as there are slots) with bytes that differ from round to
// round, all kept until the end; both receive modes.
TEST(UdpInterface, KeptPayloadsSurviveLaterReceivesIntoTheirSlots) {
  for (const size_t workers : kOpenWorkerCases)
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(std::string(thread ? "receive thread" : "receive on the executor") + ", open workers " +
                 std::to_string(workers));
    auto one_by_one = receiving(thread, workers);
    one_by_one.udp_offload = false;
    Side a(Identity::make("udp-keep-a", secp_key()), "L4udp127.0.0.1:0", one_by_one);
    Side b(Identity::make("udp-keep-b", secp_key()), "L4udp127.0.0.1:0", one_by_one);
    const auto key = random_session_key();
    b.id.keystore.add_key(key, a.id.id);
    constexpr size_t kRounds = 6, kPerRound = 24;
    for (size_t round = 0; round < kRounds; ++round) {
      std::vector<PackageBox> boxes;
      for (size_t i = 0; i < kPerRound; ++i) boxes.push_back(data_box(b.id.id, key, 1000, round * kPerRound + i));
      std::vector<size_t> sent(boxes.size(), 0);
      ASSERT_FALSE(a.iface->send_boxes_to({}, boxes, b.reach("127.0.0.1"), sent).has_value());
      ASSERT_TRUE(b.host->wait_for([&] { return b.host->udp_boxes.size() == (round + 1) * kPerRound; }));
    }
    std::lock_guard l(b.host->mu);
    for (size_t i = 0; i < b.host->udp_boxes.size(); ++i) {
      const auto& d = b.host->udp_boxes[i].box.packages().front().as_ref<SessionData>();
      EXPECT_TRUE(d.payload.data.is_view()) << i;
      EXPECT_EQ(d.payload.data, Bytes(1000, uint8_t(d.stream_pos))) << i;
    }
  }
}

// On the executor, a burst longer than one receive pass takes, queued whole while the
// executor was busy (so that it is one readiness), reaches the host whole and in order,
// each datagram handed on the executor's thread (on the interface's own thread in the
// other mode); a datagram that comes after a burst, once the host has taken it, is seen
// too (the wait for readiness is armed again).
TEST(UdpInterface, BurstsBeyondOnePassReachTheHostOnTheReceivingThread) {
  for (const size_t workers : kOpenWorkerCases)
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(std::string(thread ? "receive thread" : "receive on the executor") + ", open workers " +
                 std::to_string(workers));
    auto one_by_one = receiving(thread, workers);
    one_by_one.udp_offload = false;  // each datagram a receive slot of its own
    Side a(Identity::make("udp-burst-a", secp_key()), "L4udp127.0.0.1:0", one_by_one);
    Side b(Identity::make("udp-burst-b", secp_key()), "L4udp127.0.0.1:0", one_by_one);
    const auto key = random_session_key();
    b.id.keystore.add_key(key, a.id.id);
    std::vector<Bytes> raws;
    for (size_t i = 0; i < 300; ++i) {
      Bytes r(8 + 2, uint8_t(i));
      r[9] = uint8_t(i >> 8);
      raws.push_back(std::move(r));
    }
    std::vector<std::span<uint8_t>> spans;
    for (auto& r : raws) spans.emplace_back(r);
    ASSERT_TRUE(send_while_busy(a, b, key, spans));
    ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == raws.size(); }));
    Bytes last(8 + 2, 0xEE);
    ASSERT_TRUE(a.iface->send_raw_data(key, last, b.reach("127.0.0.1")).has_value());
    ASSERT_TRUE(b.host->wait_for([&] { return b.host->raws.size() == raws.size() + 1; }));
    std::lock_guard l(b.host->mu);
    for (size_t i = 0; i < raws.size(); ++i) {
      EXPECT_EQ(b.host->raws[i].data, Bytes(raws[i].begin() + 8, raws[i].end())) << i;
      EXPECT_EQ(b.host->raws[i].on_executor, !thread) << i;
    }
    EXPECT_EQ(b.host->raws.back().data, Bytes(2, 0xEE));
  }
}

// Once stop returns nothing more of the interface reaches the host: stopped from another
// thread while a datagram is being handed on, stop waits for it; stopped from inside
// the hand-off itself, it returns at once and the datagrams behind it are not handed
// on. Both modes, and the port is free afterwards.
TEST(UdpInterface, StopWaitsForTheHandOffInProgressAndMayComeFromIt) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "receive thread" : "receive on the executor");
    const auto key = random_session_key();
    auto send_ten = [&](Side& from, const Side& to) {
      std::vector<Bytes> raws(10, Bytes(8 + 4, 7));
      std::vector<std::span<uint8_t>> spans;
      for (auto& r : raws) spans.emplace_back(r);
      ASSERT_TRUE(from.iface->send_raw_data_many(key, spans, to.reach("127.0.0.1")).has_value());
    };
    {
      Side a(Identity::make("udp-stop-from-a", secp_key()), "L4udp127.0.0.1:0");
      Side b(Identity::make("udp-stop-from-b", secp_key()), "L4udp127.0.0.1:0", receiving(thread));
      b.id.keystore.add_key(key, a.id.id);
      std::atomic<bool> in_hand_off{false}, stop_returned{false}, saw_stop_return{false};
      bool first = true;
      b.host->raw_hook = [&] {
        if (!std::exchange(first, false)) return;
        in_hand_off = true;
        // Stays in the hand-off until stop returns or the bound passes: a stop that does
        // not wait returns in the meantime.
        for (auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;)
          if (stop_returned) {
            saw_stop_return = true;
            break;
          }
      };
      send_ten(a, b);
      ASSERT_TRUE(eventually([&] { return in_hand_off.load(); }));
      std::thread stopper([&] {
        b.iface->stop();
        stop_returned = true;
      });
      stopper.join();
      EXPECT_FALSE(saw_stop_return) << "stop returned while a datagram was being handed on";
      std::lock_guard l(b.host->mu);
      EXPECT_EQ(b.host->raws.size(), 1u) << "only the datagram handed on when stop came";
    }
    {
      Side a(Identity::make("udp-stop-in-a", secp_key()), "L4udp127.0.0.1:0");
      auto b = std::make_unique<Side>(Identity::make("udp-stop-in-b", secp_key()), "L4udp127.0.0.1:0",
                                      receiving(thread));
      b->id.keystore.add_key(key, a.id.id);
      const uint16_t port = b->iface->bound_port();
      std::atomic<int> hooks{0};
      b->host->raw_hook = [&, iface = b->iface.get()] {
        if (hooks++ == 0) iface->stop();
      };
      send_ten(a, *b);
      ASSERT_TRUE(b->host->wait_for([&] { return !b->host->raws.empty(); }));
      ASSERT_TRUE(b->host->settle());
      {
        std::lock_guard l(b->host->mu);
        EXPECT_EQ(b->host->raws.size(), 1u);
      }
      EXPECT_EQ(hooks.load(), 1);
      // Stopped from its own receive thread, that thread ends (and lets the socket go)
      // once it is back from the hand-off.
      b.reset();
      EXPECT_TRUE(eventually([&] {
        return UdpInterface::bind(endpoint("L4udp127.0.0.1:" + std::to_string(port)), std::nullopt, std::nullopt, {})
            .has_value();
      }));
    }
  }
}

TEST(UdpInterface, OuterUpdatesMultSendAndBinding) {
  auto iface = UdpInterface::bind(endpoint("D4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
  EXPECT_EQ(iface->local().addr().port(), 0);
  EXPECT_NE(iface->bound_port(), 0);
  EXPECT_EQ(iface->to_string(), "UdpInterface {local:D4udp127.0.0.1:0}");
  EXPECT_EQ(iface->update_outer(endpoint("W4udp1.2.3.4:5")), UpdateOuterResult::Update);
  EXPECT_EQ(iface->update_outer(endpoint("W4udp1.2.3.4:5")), UpdateOuterResult::None);
  EXPECT_EQ(iface->update_outer(endpoint("W4udp1.2.3.4:6")), UpdateOuterResult::Reset);
  EXPECT_EQ(*iface->outer(), endpoint("W4udp1.2.3.4:6"));

  Identity me = Identity::make("udp-mult", secp_key());
  PackageBox box(me.id, random_session_key());
  box.push(make_syn(me, me.id));
  int calls = 0;
  auto sent = iface->send_box_mult(box, {}, {endpoint("L4udp127.0.0.1:9"), endpoint("L6udp[::1]:9")},
                                   [&](const UdpInterface&, const Endpoint&, const quil_base::Result<size_t>&) {
                                     ++calls;
                                   });
  EXPECT_EQ(sent.value(), 1u);
  EXPECT_EQ(calls, 1);
}

TEST(UdpInterface, StopEndsTheReceiveAndFreesThePort) {
 for (const bool thread : {false, true}) {
  SCOPED_TRACE(thread ? "receive thread" : "receive on the executor");
  Identity me = Identity::make("udp-stop", secp_key());
  auto host = std::make_shared<FakeHost>(me);
  auto first = UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, receiving(thread)).value();
  first->start(host);
  const uint16_t port = first->bound_port();
  // A second bind of the bound port fails (no address reuse).
  EXPECT_FALSE(UdpInterface::bind(endpoint("L4udp127.0.0.1:" + std::to_string(port)), std::nullopt, std::nullopt, {})
                   .has_value());
  first->stop();
  EXPECT_FALSE(first->send_to(Bytes(4, 1), endpoint("L4udp127.0.0.1:9")).has_value());
  first.reset();
  auto again = UdpInterface::bind(endpoint("L4udp127.0.0.1:" + std::to_string(port)), std::nullopt, std::nullopt, {});
  EXPECT_TRUE(again.has_value());
 }
}

}  // namespace

}  // namespace interface_udp_iface_test
