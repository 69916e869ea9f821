// TCP streams across a veth pair between two network namespaces whose qdiscs shape the
// path:
//  - tbf at 200 Mbit/s: 16 MiB of random bytes arrive exact (SHA-256 of both ends)
//    while the path holds the sender back, so writes wait on a full socket and the
//    receive loop reads short segments;
//  - netem delay 25 ms with 5 % of the segments reordered: 8 MiB arrive exact;
//  - beside `iperf3` over the same path and in the same run: netem delay 25 ms and
//    loss 1 % each way, and tbf at 200 Mbit/s; a TCP stream and iperf3 run for the run
//    time each (30 s by default) and the stream's goodput is at least 0.8 of iperf3's.
//    These take a minute and their figures only mean something in an optimised
//    build, so they run only when QUIL_NETEM_RUNS=1 is set (QUIL_NETEM_SECONDS sets
//    the run time).
// Every run needs root, `ip`, `tc` and `iperf3`, and the qdisc kind it shapes with; a
// machine without one of them makes the run skip, saying which is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/stream/tcp.h"
#include "quil_base/async/timer.h"
#include "netns_support.h"
#include "tcp_stream_support.h"

namespace stream_netem_test {

namespace {

using namespace std::chrono_literals;
using namespace quil_zav::stream;
using quil_base::crypto::AesKey;
using netns_test::NetnsPair;
using netns_test::sh;
using tcp_stream_test::block;
// A shaped path may hold one step back for long: a stall only past a minute.
constexpr auto kWait = std::chrono::milliseconds(60000);

// The reason no run can happen here, or empty.
std::string missing_prerequisite() { return netns_test::missing_root_or_tools({"ip", "tc", "iperf3", "ethtool"}); }

bool long_runs_enabled() {
  const char* opt_in = std::getenv("QUIL_NETEM_RUNS");
  return opt_in && std::string(opt_in) == "1";
}

std::chrono::seconds run_time() {
  const char* s = std::getenv("QUIL_NETEM_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 30);
}

// The namespaces of this suite: A is 10.78.0.1, B 10.78.0.2.
std::unique_ptr<NetnsPair> make_pair() { return std::make_unique<NetnsPair>("qzne-", "10.78.0", "qn"); }

// A tc answer that names a qdisc kind this kernel does not have.
bool unknown_kind(const std::string& tc_out) { return tc_out.find("qdisc kind is unknown") != std::string::npos; }

// What one direction of a flow carried.
struct Carried {
  uint64_t sent = 0, received = 0;
  quil_base::crypto::HashValue sent_hash, received_hash;
  double seconds = 0;
  std::string error;
  double rate() const { return seconds > 0 ? double(received) / seconds : 0; }
};

// One TcpStream in A writing to one in B over the veth pair: for `duration`, or until
// `limit` bytes were written, then the write side closes; B reads until the end.
Carried stream_flow(const NetnsPair& net, std::chrono::nanoseconds duration, uint64_t limit) {
  Carried c;
  asio::io_context io_a, io_b;
  auto wa = asio::make_work_guard(io_a);
  auto wb = asio::make_work_guard(io_b);
  auto pair = tcp_stream_test::socket_pair(
      io_a, io_b, net.addr(1), [&](const std::function<void()>& f) { net.inside(0, f); },
      [&](const std::function<void()>& f) { net.inside(1, f); });
  if (!pair.error.empty()) {
    c.error = pair.error;
    return c;
  }
  auto sa = pair.a, sb = pair.b;
  const AesKey key = AesKey::random();
  auto a = TcpStream::create_with(sa, key, StreamConfig{}, {}).value();
  auto b = TcpStream::create_with(sb, key, StreamConfig{}, {}).value();
  std::thread ta([&] { io_a.run(); });
  std::thread tb([&] { io_b.run(); });

  const auto start = quil_base::async::mono_now();
  std::thread writer([&] {
    std::mt19937_64 rng(0x5eed);
    std::vector<uint8_t> chunk(1 << 18);
    quil_base::crypto::Sha256Hasher h;
    const auto deadline = start + duration;
    while (c.sent < limit && quil_base::async::mono_now() < deadline) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      std::span<const uint8_t> rest(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), limit - c.sent)));
      while (!rest.empty()) {
        auto r = block<size_t>([&](const Waker& w) { return a->write(w, rest); }, kWait);
        if (!r) return;
        h.update(rest.first(*r));
        rest = rest.subspan(*r);
        c.sent += *r;
      }
    }
    c.sent_hash = h.finish();
    (void)block<void>([&](const Waker& w) { return a->close_write(&w); }, kWait);
  });
  quil_base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 18);
  for (;;) {
    auto r = block<size_t>([&](const Waker& w) { return b->read(w, buf); }, kWait);
    if (!r) {
      c.error = "read: " + r.error().text;
      break;
    }
    if (*r == 0) break;
    h.update(std::span<const uint8_t>(buf).first(*r));
    c.received += *r;
  }
  c.seconds = std::chrono::duration<double>(quil_base::async::mono_now() - start).count();
  c.received_hash = h.finish();
  writer.join();
  a->shutdown(ShutdownHow::Both, nullptr);
  b->shutdown(ShutdownHow::Both, nullptr);
  wa.reset();
  wb.reset();
  io_a.stop();
  io_b.stop();
  ta.join();
  tb.join();
  return c;
}

// iperf3 from A to B for `seconds`: the receiver's bytes per second (read with python's
// json module), or nothing with the reason in `why`.
std::optional<double> iperf3_flow(const NetnsPair& net, std::chrono::seconds seconds, std::string& why) {
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  const std::string pidfile = "/tmp/qzne-iperf3-" + std::to_string(::getpid()) + ".pid";
  auto srv = sh(net.exec(1) + "iperf3 -s -1 -D -B " + net.addr(1) + " -p " + port + " --pidfile " + pidfile);
  if (srv.rc != 0) {
    why = "iperf3 -s: " + srv.out;
    return std::nullopt;
  }
  // Polls for the server's listening socket, up to 30 s.
  (void)quil_testing::eventually([&] { return sh(net.exec(1) + "ss -ltn 'sport = :" + port + "' | grep -q LISTEN").rc == 0; });
  const auto out = sh(net.exec(0) + "iperf3 -c " + net.addr(1) + " -p " + port + " -t " +
                      std::to_string(seconds.count()) + " -J | " + QUIL_PYTHON +
                      " -c 'import json,sys; r=json.load(sys.stdin)[\"end\"][\"sum_received\"]; "
                      "print(r[\"bytes\"] / r[\"seconds\"])'");
  // A one-off server ends after its test; one that did not is stopped.
  sh("test -f " + pidfile + " && kill $(cat " + pidfile + "); rm -f " + pidfile);
  if (out.rc != 0) {
    why = "iperf3 -c: " + out.out;
    return std::nullopt;
  }
  return std::stod(out.out);
}

class StreamNetem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << "shaped-path runs skipped: " << why;
    // The shaped runs log every stream line at Info; the level is put back afterwards, since
    // the cases that follow in this process count Info lines.
    saved_level_ = quil_base::log::max_level();
    quil_base::log::set_max_level(quil_base::log::Level::Warn);
    net_ = make_pair();
    ASSERT_TRUE(net_->error().empty()) << net_->error();
  }
  void TearDown() override {
    net_.reset();
    if (saved_level_) quil_base::log::set_max_level(*saved_level_);
  }

  // Shapes both ends with `qdisc`; skips when the kernel lacks its qdisc kind. The
  // caller goes on only while `shaped()`.
  void shape_or_skip(const std::string& qdisc) {
    if (auto err = net_->shape(qdisc)) {
      if (unknown_kind(*err))
        GTEST_SKIP() << "this kernel has no `" << qdisc.substr(0, qdisc.find(' ')) << "` qdisc (tc: " << *err
                     << "); the simulated link carries these cases";
      FAIL() << "tc qdisc " << qdisc << ": " << *err;
    }
  }
  // The same, for the long comparison runs, which also need the opt-in.
  void shape_for_comparison_or_skip(const std::string& qdisc) {
    shape_or_skip(qdisc);
    if (shaped() && !long_runs_enabled())
      GTEST_SKIP() << "the comparison with iperf3 takes a minute and wants an optimised build: set "
                      "QUIL_NETEM_RUNS=1 to run it";
  }
  bool shaped() const { return !IsSkipped() && !HasFatalFailure(); }

  // `bytes` of random bytes over the shaped path arrive exact.
  void carries_exact(uint64_t bytes, const std::string& what) {
    const Carried c = stream_flow(*net_, 10min, bytes);
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.sent, bytes);
    EXPECT_EQ(c.received, bytes);
    EXPECT_EQ(c.received_hash, c.sent_hash) << "the bytes that arrived differ from those written";
    std::printf("%s: %llu bytes exact in %.1f s (%.2f MB/s)\n", what.c_str(),
                static_cast<unsigned long long>(c.received), c.seconds, c.rate() / 1e6);
  }

  // The TCP stream and iperf3 over the shaped path for the run time each.
  void stream_beside_iperf3(const std::string& what) {
    const auto t = run_time();
    const Carried c = stream_flow(*net_, t, UINT64_MAX);
    ASSERT_TRUE(c.error.empty()) << c.error;
    EXPECT_EQ(c.received, c.sent);
    EXPECT_EQ(c.received_hash, c.sent_hash) << "the bytes that arrived differ from those written";
    std::string why;
    const auto iperf = iperf3_flow(*net_, t, why);
    ASSERT_TRUE(iperf) << why;
    std::printf("%s: TcpStream %.2f MB/s (%llu bytes in %.1f s), iperf3 %.2f MB/s, ratio %.2f\n", what.c_str(),
                c.rate() / 1e6, static_cast<unsigned long long>(c.received), c.seconds, *iperf / 1e6,
                *iperf > 0 ? c.rate() / *iperf : 0.0);
    EXPECT_GE(c.rate(), 0.8 * *iperf) << "goal: at least 0.8 of iperf3 over the same path";
  }

  std::unique_ptr<NetnsPair> net_;
  std::optional<quil_base::log::Level> saved_level_;
};

constexpr const char* kTbf200 = "tbf rate 200mbit burst 256kb latency 50ms";

TEST_F(StreamNetem, RateCappedPathCarriesBytesExact) {
  shape_or_skip(kTbf200);
  if (!shaped()) return;
  carries_exact(uint64_t(16) << 20, "tbf 200 Mbit/s");
}

TEST_F(StreamNetem, ReorderedSegmentsArriveExact) {
  shape_or_skip("netem delay 25ms reorder 5% 50%");
  if (!shaped()) return;
  carries_exact(uint64_t(8) << 20, "netem reorder 5%");
}

TEST_F(StreamNetem, DelayAndLossTcpStreamBesideIperf3) {
  shape_for_comparison_or_skip("netem delay 25ms loss 1%");
  if (!shaped()) return;
  stream_beside_iperf3("netem delay 25ms loss 1% each way");
}

TEST_F(StreamNetem, RateCappedTcpStreamBesideIperf3) {
  shape_for_comparison_or_skip(kTbf200);
  if (!shaped()) return;
  stream_beside_iperf3("tbf 200 Mbit/s each way");
}

}  // namespace

}  // namespace stream_netem_test
