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
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "quil_zav/stream/tcp.h"
#include "quil_zav/utils/timer.h"

namespace {

using namespace std::chrono_literals;
using namespace quil_zav::stream;
using quil_base::crypto::AesKey;
using Socket = asio::ip::tcp::socket;

struct Shell {
  int rc = -1;
  std::string out;
};
Shell sh(const std::string& cmd) {
  Shell r;
  r.rc = quil_testing::run(cmd, &r.out, true);
  return r;
}

// The reason no run can happen here, or empty.
std::string missing_prerequisite() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : {"ip", "tc", "iperf3"})
    if (sh(std::string("command -v ") + tool).rc != 0) return std::string("`") + tool + "` is not installed";
  return {};
}

bool long_runs_enabled() {
  const char* opt_in = std::getenv("QUIL_NETEM_RUNS");
  return opt_in && std::string(opt_in) == "1";
}

std::chrono::seconds run_time() {
  const char* s = std::getenv("QUIL_NETEM_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 30);
}

// Two namespaces "qzne-<pid>-<n>-a|b" joined by a veth pair, A 10.78.0.1 and B
// 10.78.0.2; deleted when dropped (namespaces of processes that died are swept first).
class VethPair {
 public:
  static constexpr const char* kAddrB = "10.78.0.2";

  VethPair() {
    sweep_stale();
    static int serial = 0;
    const auto tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    ns_[0] = "qzne-" + tag + "-a";
    ns_[1] = "qzne-" + tag + "-b";
    dev_[0] = "qn" + std::to_string(::getpid() % 100000) + "_" + std::to_string(serial) + "a";
    dev_[1] = dev_[0].substr(0, dev_[0].size() - 1) + "b";
    const std::string cmds[] = {
        "ip netns add " + ns_[0],
        "ip netns add " + ns_[1],
        "ip link add " + dev_[0] + " netns " + ns_[0] + " type veth peer name " + dev_[1] + " netns " + ns_[1],
        "ip -n " + ns_[0] + " addr add 10.78.0.1/24 dev " + dev_[0],
        "ip -n " + ns_[1] + " addr add " + std::string(kAddrB) + "/24 dev " + dev_[1],
        "ip -n " + ns_[0] + " link set " + dev_[0] + " up",
        "ip -n " + ns_[1] + " link set " + dev_[1] + " up",
        "ip -n " + ns_[0] + " link set lo up",
        "ip -n " + ns_[1] + " link set lo up",
    };
    for (const auto& c : cmds) {
      if (auto r = sh(c); r.rc != 0) {
        error_ = c + ": " + r.out;
        return;
      }
    }
  }
  ~VethPair() {
    for (const auto& n : ns_)
      if (!n.empty()) sh("ip netns del " + n);
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& error() const { return error_; }
  std::string exec(int i) const { return "ip netns exec " + ns_[i] + " "; }

  // Puts the root qdisc `spec` (e.g. "netem delay 25ms loss 1%") on both ends. nullopt
  // when it is in place; else tc's answer.
  std::optional<std::string> shape(const std::string& spec) const {
    for (int i = 0; i < 2; ++i) {
      auto r = sh(exec(i) + "tc qdisc replace dev " + dev_[i] + " root " + spec);
      while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
      if (r.rc != 0) return r.out.empty() ? std::string("tc failed") : r.out;
    }
    return std::nullopt;
  }

  // Runs `f` on a thread inside namespace `i`: the sockets it opens live there.
  template <class F>
  void inside(int i, F&& f) const {
    std::string err;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        err = "setns into " + ns_[i] + " failed: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      f();
    });
    t.join();
    if (!err.empty()) throw std::runtime_error(err);
  }

 private:
  static void sweep_stale() {
    const auto list = sh("ip netns list");
    size_t at = 0;
    while ((at = list.out.find("qzne-", at)) != std::string::npos) {
      const size_t end = list.out.find_first_of(" \n", at);
      const std::string name = list.out.substr(at, end - at);
      const std::string pid = name.substr(5, name.find('-', 5) - 5);
      if (!std::filesystem::exists("/proc/" + pid)) sh("ip netns del " + name);
      at = end;
    }
  }

  std::string ns_[2];
  std::string dev_[2];
  std::string error_;
};

// A tc answer that names a qdisc kind this kernel does not have.
bool unknown_kind(const std::string& tc_out) { return tc_out.find("qdisc kind is unknown") != std::string::npos; }

// A one-shot flag a waker sets.
struct Flag {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void fire() {
    {
      std::lock_guard l(mu);
      set = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return set; });
  }
};

template <class T, class F>
IoResult<T> block(F&& step, std::chrono::milliseconds limit = 60s) {
  for (;;) {
    auto flag = std::make_shared<Flag>();
    Waker w = [flag] { flag->fire(); };
    Poll<T> r = step(w);
    if (r) return std::move(*r);
    if (!flag->wait(limit)) return std::unexpected(tcp_io_failure(quil_base::IoErrorKind::TimedOut, "test wait"));
  }
}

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
Carried stream_flow(const VethPair& net, std::chrono::nanoseconds duration, uint64_t limit) {
  Carried c;
  asio::io_context io_a, io_b;
  auto wa = asio::make_work_guard(io_a);
  auto wb = asio::make_work_guard(io_b);
  std::unique_ptr<asio::ip::tcp::acceptor> acc;
  net.inside(1, [&] {
    acc = std::make_unique<asio::ip::tcp::acceptor>(
        io_b, asio::ip::tcp::endpoint(asio::ip::make_address(VethPair::kAddrB), 0));
  });
  auto sa = std::make_shared<Socket>(io_a);
  auto sb = std::make_shared<Socket>(io_b);
  std::error_code ec;
  net.inside(0, [&] { sa->connect(acc->local_endpoint(), ec); });
  if (ec) {
    c.error = "connect: " + ec.message();
    return c;
  }
  acc->accept(*sb, ec);
  if (ec) {
    c.error = "accept: " + ec.message();
    return c;
  }
  const AesKey key = AesKey::random();
  auto a = TcpStream::create_with(sa, key, StreamConfig{}, {}).value();
  auto b = TcpStream::create_with(sb, key, StreamConfig{}, {}).value();
  std::thread ta([&] { io_a.run(); });
  std::thread tb([&] { io_b.run(); });

  const auto start = quil_zav::utils::mono_now();
  std::thread writer([&] {
    std::mt19937_64 rng(0x5eed);
    std::vector<uint8_t> chunk(1 << 18);
    quil_base::crypto::Sha256Hasher h;
    const auto deadline = start + duration;
    while (c.sent < limit && quil_zav::utils::mono_now() < deadline) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      std::span<const uint8_t> rest(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), limit - c.sent)));
      while (!rest.empty()) {
        auto r = block<size_t>([&](const Waker& w) { return a->write(w, rest); });
        if (!r) return;
        h.update(rest.first(*r));
        rest = rest.subspan(*r);
        c.sent += *r;
      }
    }
    c.sent_hash = h.finish();
    (void)block<void>([&](const Waker& w) { return a->close_write(&w); });
  });
  quil_base::crypto::Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 18);
  for (;;) {
    auto r = block<size_t>([&](const Waker& w) { return b->read(w, buf); });
    if (!r) {
      c.error = "read: " + r.error().text;
      break;
    }
    if (*r == 0) break;
    h.update(std::span<const uint8_t>(buf).first(*r));
    c.received += *r;
  }
  c.seconds = std::chrono::duration<double>(quil_zav::utils::mono_now() - start).count();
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
std::optional<double> iperf3_flow(const VethPair& net, std::chrono::seconds seconds, std::string& why) {
  const std::string port = std::to_string(20000 + ::getpid() % 20000);
  const std::string pidfile = "/tmp/qzne-iperf3-" + std::to_string(::getpid()) + ".pid";
  auto srv = sh(net.exec(1) + "iperf3 -s -1 -D -B " + VethPair::kAddrB + " -p " + port + " --pidfile " + pidfile);
  if (srv.rc != 0) {
    why = "iperf3 -s: " + srv.out;
    return std::nullopt;
  }
  for (int i = 0; i < 50 && sh(net.exec(1) + "ss -ltn 'sport = :" + port + "' | grep -q LISTEN").rc != 0; ++i)
    std::this_thread::sleep_for(100ms);
  const auto out = sh(net.exec(0) + "iperf3 -c " + VethPair::kAddrB + " -p " + port + " -t " +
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
    quil_base::log::set_max_level(quil_base::log::Level::Warn);
    net_ = std::make_unique<VethPair>();
    ASSERT_TRUE(net_->error().empty()) << net_->error();
  }
  void TearDown() override { net_.reset(); }

  // Shapes both ends with `spec`; skips when the kernel lacks its qdisc kind. The
  // caller goes on only while `shaped()`.
  void shape_or_skip(const std::string& spec) {
    if (auto err = net_->shape(spec)) {
      if (unknown_kind(*err))
        GTEST_SKIP() << "this kernel has no `" << spec.substr(0, spec.find(' ')) << "` qdisc (tc: " << *err
                     << "); the simulated link carries these cases";
      FAIL() << "tc qdisc " << spec << ": " << *err;
    }
  }
  // The same, for the long comparison runs, which also need the opt-in.
  void shape_for_comparison_or_skip(const std::string& spec) {
    shape_or_skip(spec);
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

  std::unique_ptr<VethPair> net_;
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
