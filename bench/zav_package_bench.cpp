// One package stream between two in-process stacks on 127.0.0.1 (each stack with its
// own io thread and UDP receive thread; every segment a box of its own over the UDP
// tunnel), beside its anchors measured in the same run:
//  - BM_PackageStream: 256 MiB from the connecting end to the accepting one, bytes per
//    second from the first write to the last byte read. Beside it: the stream's smoothed
//    RTT (mean of samples taken while the flow runs) and the window bound
//    send buffer / RTT: the writer has at most its send buffer unacknowledged (the
//    buffer grows with the window up to send_buffer_max; the bound takes the size it had
//    at the end), and acknowledgements come every second full segment; the same with
//    the controller's mean cwnd in place of the send buffer (the window the sender
//    actually had). Udp RcvbufErrors of /proc/net/snmp before and after (the counter is the
//    machine's: other loopback traffic counts too) and the drops of the receiving
//    stack's own UDP socket (/proc/net/udp).
//  - BM_Iperf3/0, /1, /2: `iperf3 -c 127.0.0.1 [-u -b 0 [-l 1292]] -n 256M` against an
//    `iperf3 -s -1` started here on a free loopback port: the receiver's bytes per second
//    (for UDP what arrived, lost datagrams excluded).
//    (/2 sends datagrams of the package stream's segment size: what the kernel alone
//    moves at our datagram size, with no reliability and no cipher.)
//  - BM_PackageStream_vs_Iperf3Tcp: the same flow on a new pair each round beside
//    iperf3 TCP, alternating over five rounds after a warm-up of each: medians and the
//    per-round ratio with its spread.
//  - BM_PackageSummary: ours / bound (goal at least 0.8), ours / iperf3 TCP (the
//    alternating rounds' median ratio), ours / iperf3 UDP and ours / iperf3 UDP at our
//    segment size (one run of each).
//  - BM_RequestReply1B_vs_UdpEcho: one byte out, one byte back, over an established
//    package stream, beside two kernel UDP sockets doing the same (an echo thread);
//    alternating rounds, medians of the round trips per second.
// The cipher contexts the flow set up per data package (a key schedule each) are printed
// beside it.
// QUIL_PKG_BENCH_MIB overrides the 256 MiB of the flow; QUIL_PKG_BENCH_PACER=0 switches
// the streams' pacer off (on by default).
//
// The stacks are the test stacks of the transport tests (tests/stream_support.h).
#include <benchmark/benchmark.h>
#include <signal.h>

#include "zav_bench_stream_support.h"

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "paired.h"
#include "run_verdict.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/log/log.h"
#include "quil_zav/cc/bbr.h"
#include "quil_zav/stream/package/read.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/package/write.h"

namespace {
using namespace stream_test;
using namespace tunnel_test;
using namespace iface_test;
using namespace zav_test;
using namespace quil_zav;
using namespace quil_zav::protocol;
using namespace std::chrono_literals;
using namespace zav_bench;
using quil_zav::stream::package::PackageStream;
using Clock = std::chrono::steady_clock;

struct Figures {
  double stream_bps = 0, iperf_tcp_bps = 0, iperf_udp_bps = 0, iperf_udp_seg_bps = 0, bound_bps = 0, rtt_us = 0;
  double mean_cwnd = 0, mean_on_air = 0, cwnd_bound_bps = 0;
  // The median of the per-round ratios of the stream to iperf3 TCP, alternating (0: it
  // did not run).
  double stream_over_iperf_tcp = 0;
  int64_t rcvbuf_errors = -1, socket_drops = -1;
} g_figures;

size_t flow_bytes() {
  if (const char* m = std::getenv("QUIL_PKG_BENCH_MIB")) return size_t(std::strtoull(m, nullptr, 10)) << 20;
  return size_t(256) << 20;
}

StreamStack::Options stack_options() {
  StreamStack::Options o;
  if (const char* v = std::getenv("QUIL_PKG_BENCH_PACER")) o.stream.pacer_enabled = std::string(v) != "0";
  // QUIL_PKG_BENCH_DRAIN_TO_TARGET=0 lets BBR's ProbeBw leave its draining phase on time
  // alone (an experiment; the shipped default drains to the target).
  if (const char* v = std::getenv("QUIL_PKG_BENCH_DRAIN_TO_TARGET"))
    if (auto* b = std::get_if<quil_zav::cc::BbrConfig>(&o.stream.cc.variant)) b->drain_to_target = std::string(v) != "0";
  return o;
}

// QUIL_PKG_BENCH_TRACE=1 prints the sender's controller every 20 ms while the flow runs.
bool trace_flow() {
  const char* v = std::getenv("QUIL_PKG_BENCH_TRACE");
  return v && std::string(v) != "0";
}

void print_flow_sample(const PackageStream& s, Clock::duration at, uint16_t rx_port, uint16_t tx_port) {
  const auto& w = s.writer();
  const uint64_t on_air = w.on_air(), confirmed = w.confirmed(), pacer = s.pacer_rate();
  const size_t held = s.held_packages();
  const int64_t rxq = udp_rx_queue(rx_port), txq = udp_rx_queue(tx_port);
  w.with_cc([&](const quil_zav::cc::CcState& st) {
    const auto* bbr = dynamic_cast<const quil_zav::cc::Bbr*>(&st.cc());
    if (!bbr) return;
    std::fprintf(stderr,
                 "trace t=%lldms mode=%s gain=%.2f max_bw=%llu paced=%llu cwnd=%llu on_air=%llu srtt=%lld "
                 "min_rtt=%lld confirmed=%llu pacer_rate=%llu held=%zu rxq_b=%lld rxq_a=%lld\n",
                 (long long)std::chrono::duration_cast<std::chrono::milliseconds>(at).count(),
                 quil_zav::cc::to_string(bbr->mode()), bbr->pacing_gain(), (unsigned long long)bbr->max_bw(),
                 (unsigned long long)bbr->paced_rate(), (unsigned long long)bbr->cwnd(),
                 (unsigned long long)on_air, (long long)st.srtt.count(),
                 (long long)bbr->min_rtt().count(), (unsigned long long)confirmed,
                 (unsigned long long)pacer, held, (long long)rxq, (long long)txq);
  });
}

// Two stacks joined by an active UDP tunnel, with one package stream between them
// (A connected to B's vport 80, B confirmed).
struct PackagePair {
  StreamStack a = StreamStack::open("pkg-bench-a", stack_options());
  StreamStack b = StreamStack::open("pkg-bench-b", stack_options());
  std::optional<UdpLink> link;
  std::optional<StreamListenerGuard> listener;
  StreamGuard connector, acceptor;
  std::shared_ptr<PackageStream> pa;
  std::string error;

  PackagePair() {
    link = connect_udp(a, b);
    if (!link) {
      error = "udp tunnel did not come up";
      return;
    }
    listener.emplace(b.streams->listen(80).value());
    auto connecting = a.connect_async(b, 80, bytes("q"));
    auto pre = next_incoming(b, *listener);
    if (!pre || !confirm(b, pre->stream, bytes("a")) || connecting.wait_for(10s) != std::future_status::ready) {
      error = "stream did not establish";
      return;
    }
    auto guard = connecting.get();
    if (!guard) {
      error = "connect: " + guard.error().to_string();
      return;
    }
    if (a.await(read_exact(*guard, 1)).value_or(0) != 1) {
      error = "no answer";
      return;
    }
    connector = std::move(*guard);
    acceptor = std::move(pre->stream);
    pa = std::dynamic_pointer_cast<PackageStream>(connector.stream()->provider());
    if (!pa) error = "not a package stream";
  }
  ~PackagePair() {
    (void)connector.shutdown(qs::ShutdownHow::Both);
    (void)acceptor.shutdown(qs::ShutdownHow::Both);
    connector = StreamGuard{};
    acceptor = StreamGuard{};
    listener.reset();
    link.reset();
  }
};

asio::awaitable<std::string> send_n(StreamGuard g, const Bytes* chunk, size_t total) {
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(chunk->size(), total - sent);
    auto op = g.write_all(std::span<const uint8_t>(chunk->data(), n));
    auto r = co_await std::move(op);
    if (!r) co_return "write: " + qs::to_string(r.error());
    sent += n;
  }
  co_return "ok";
}

asio::awaitable<size_t> recv_n(StreamGuard g, size_t total) {
  Bytes buf(size_t(256) << 10);
  size_t got = 0;
  while (got < total) {
    auto op = g.read_some(std::span<uint8_t>(buf));
    auto r = co_await std::move(op);
    if (!r || *r == 0) break;
    got += *r;
  }
  co_return got;
}

void BM_PackageStream(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  const size_t total = flow_bytes();
  double best = 0;
  for (auto _ : state) {
    PackagePair p;
    if (!p.error.empty()) {
      run_verdict::fail(state, p.error.c_str());
      return;
    }
    const auto& cfg = p.pa->config();
    const Bytes chunk(size_t(1) << 20, 0x5a);
    const int64_t errors_before = udp_rcvbuf_errors();
    const uint16_t rx_port = p.b->udp_endpoint()->port();
    const int64_t drops_before = udp_socket_drops(rx_port);
    const uint64_t setups_before = quil_base::crypto::AesKey::context_setups();
    const auto start = Clock::now();
    auto got = p.b->spawn(recv_n(p.acceptor, total));
    auto sent = p.a->spawn(send_n(p.connector, &chunk, total));
    // The smoothed RTT while the flow runs, sampled every 20 ms; a flow that confirms
    // nothing new for 20 s is a stall.
    double rtt_sum = 0, cwnd_sum = 0, on_air_sum = 0;
    int rtt_n = 0, samples = 0;
    uint64_t last = 0;
    auto last_move = Clock::now();
    bool stalled = false;
    while (got.wait_for(20ms) != std::future_status::ready) {
      const auto srtt = p.pa->writer().srtt().count();
      if (srtt > 0) {
        rtt_sum += double(srtt);
        ++rtt_n;
      }
      if (trace_flow()) print_flow_sample(*p.pa, Clock::now() - start, rx_port, p.a->udp_endpoint()->port());
      cwnd_sum += double(p.pa->writer().cwnd());
      on_air_sum += double(p.pa->writer().on_air());
      ++samples;
      const uint64_t c = p.pa->writer().confirmed();
      if (c != last) {
        last = c;
        last_move = Clock::now();
      } else if (Clock::now() - last_move > 20s) {
        stalled = true;
        (void)p.connector.shutdown(qs::ShutdownHow::Both);
        (void)p.acceptor.shutdown(qs::ShutdownHow::Both);
      }
    }
    const size_t received = got.get();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string send_result = sent.get();
    const int64_t errors_after = udp_rcvbuf_errors();
    const int64_t drops_after = udp_socket_drops(rx_port);
    const uint64_t setups = quil_base::crypto::AesKey::context_setups() - setups_before;
    state.SetIterationTime(secs);
    if (stalled || received != total || send_result != "ok") {
      run_verdict::fail(state, ("flow incomplete: " + std::to_string(received) + " " + send_result).c_str());
      return;
    }
    const double bps = double(total) / secs;
    const double rtt_us = rtt_n ? rtt_sum / rtt_n : double(p.pa->writer().srtt().count());
    const uint64_t send_capacity = p.pa->writer().send_capacity();
    const auto pb = std::dynamic_pointer_cast<PackageStream>(p.acceptor.stream()->provider());
    const uint64_t recv_window = pb ? pb->reader()->window() : 0;
    const double bound = double(send_capacity) / (rtt_us / 1e6);
    if (bps > best) {
      best = bps;
      g_figures.rtt_us = rtt_us;
      g_figures.bound_bps = bound;
    }
    if (errors_before >= 0 && errors_after >= 0)
      g_figures.rcvbuf_errors = std::max<int64_t>(g_figures.rcvbuf_errors, errors_after - errors_before);
    if (drops_before >= 0 && drops_after >= 0)
      g_figures.socket_drops = std::max<int64_t>(g_figures.socket_drops, drops_after - drops_before);
    const auto& w = p.pa->writer();
    w.with_cc([&](const quil_zav::cc::CcState& st) {
      if (const auto* bbr = dynamic_cast<const quil_zav::cc::Bbr*>(&st.cc()))
        std::fprintf(stderr, "--- BBR at the end: %s, max_bw %llu B/s, min RTT %lld us, pacer %s\n",
                     quil_zav::cc::to_string(bbr->mode()), (unsigned long long)bbr->max_bw(),
                     (long long)bbr->min_rtt().count(), cfg.pacer_enabled ? "on" : "off");
    });
    {
      const auto st = w.stats();
      std::fprintf(stderr,
                   "--- send stats: time-outs %llu, tail probes %llu, fast-lost %llu B, overdue-lost %llu B, "
                   "resent %llu blocks (again %llu), max cwnd %llu\n",
                   (unsigned long long)st.timeouts, (unsigned long long)st.probes, (unsigned long long)st.fast_lost,
                   (unsigned long long)st.overdue_lost, (unsigned long long)st.resent,
                   (unsigned long long)st.resent_again, (unsigned long long)st.max_cwnd);
    }
    // What held the writer back: mean cwnd and bytes on air beside send_buffer.
    const double mean_cwnd = samples ? cwnd_sum / samples : 0, mean_on_air = samples ? on_air_sum / samples : 0;
    g_figures.mean_cwnd = mean_cwnd;
    // The same bound with the controller's window in place of send_buffer.
    g_figures.cwnd_bound_bps = mean_cwnd / (rtt_us / 1e6);
    g_figures.mean_on_air = mean_on_air;
    std::fprintf(stderr,
                 "--- sender: mean cwnd %.0f (cwnd / RTT %.1f MB/s), mean on air %.0f (send buffer %llu at the end, "
                 "from %llu; receive window %llu at the end, from %llu); "
                 "at the end cwnd %llu, rto %lld us, confirmed %llu; receiver socket drops %lld\n",
                 mean_cwnd, g_figures.cwnd_bound_bps / 1e6, mean_on_air, (unsigned long long)send_capacity,
                 (unsigned long long)cfg.send_buffer, (unsigned long long)recv_window,
                 (unsigned long long)cfg.recv_buffer, (unsigned long long)w.cwnd(),
                 (long long)w.rto().count(), (unsigned long long)w.confirmed(), (long long)(drops_after - drops_before));
    std::fprintf(stderr,
                 "--- package stream: %zu bytes in %.3f s (%.1f MB/s), srtt %.0f us, send buffer %llu, "
                 "bound %.1f MB/s, RcvbufErrors %lld -> %lld\n",
                 total, secs, bps / 1e6, rtt_us, (unsigned long long)send_capacity, bound / 1e6,
                 (long long)errors_before, (long long)errors_after);
    // Cipher contexts set up (a key schedule each) beside the data packages of the flow.
    const double packages = double(total) / double(quil_zav::stream::package::kMss);
    std::fprintf(stderr, "--- cipher contexts set up during the flow: %llu, %.4f per data package\n",
                 (unsigned long long)setups, double(setups) / packages);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  state.counters["MBps"] = best / 1e6;
  state.counters["srtt_us"] = g_figures.rtt_us;
  state.counters["bound_MBps"] = g_figures.bound_bps / 1e6;
  state.counters["rcvbuf_errors_delta"] = double(g_figures.rcvbuf_errors);
  state.counters["rx_socket_drops"] = double(g_figures.socket_drops);
  state.counters["mean_cwnd"] = g_figures.mean_cwnd;
  state.counters["mean_on_air"] = g_figures.mean_on_air;
  state.counters["cwnd_bound_MBps"] = g_figures.cwnd_bound_bps / 1e6;
  g_figures.stream_bps = best;
}
BENCHMARK(BM_PackageStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The receiver's bytes per second of one iperf3 run (`udp`: -u -b 0; `datagram`, when
// not 0, the UDP datagram length), 0 when iperf3 gave no figure; `secs` gets the
// receiver's seconds.
double iperf3_once(bool udp, size_t datagram, double& secs, double& lost_fraction) {
  const int port = free_tcp_port();
  const int pid = start_iperf3_server(port, "-1");
  secs = 0;
  lost_fraction = 0;
  if (pid == 0) return 0;
  const std::string mib = std::to_string(flow_bytes() >> 20) + "M";
  const auto out = run_command("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + (udp ? " -u -b 0" : "") +
                               (udp && datagram ? " -l " + std::to_string(datagram) : std::string()) +
                               " -n " + mib + " -J 2>/dev/null");
  ::kill(pid, SIGTERM);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return 0;
  const auto& end = j["end"];
  if (!udp) {
    if (!end.contains("sum_received")) return 0;
    secs = end["sum_received"].value("seconds", 0.0);
    return secs > 0 ? end["sum_received"].value("bytes", 0.0) / secs : 0;
  }
  // UDP: what the receiver got is the bytes sent less the lost datagrams.
  const auto& sum = end.contains("sum_received") ? end["sum_received"] : end["sum"];
  secs = sum.value("seconds", 0.0);
  const double packets = sum.value("packets", 0.0), lost = sum.value("lost_packets", 0.0);
  const double sent_bytes = end.contains("sum_sent") ? end["sum_sent"].value("bytes", 0.0) : sum.value("bytes", 0.0);
  lost_fraction = packets > 0 ? lost / packets : 0;
  return secs > 0 ? sent_bytes * (1 - lost_fraction) / secs : 0;
}

void BM_Iperf3(benchmark::State& state) {
  const bool udp = state.range(0) != 0;
  const size_t datagram = state.range(0) == 2 ? size_t(quil_zav::stream::package::kMss) : 0;
  state.SetLabel(!udp ? "tcp" : datagram ? "udp -b 0 -l " + std::to_string(datagram) : "udp -b 0");
  if (::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    run_verdict::fail(state, "iperf3 is not installed (apt-get install -y iperf3): the stream has no anchor");
    return;
  }
  double best = 0, lost = 0;
  for (auto _ : state) {
    double secs = 0, lf = 0;
    const double bps = iperf3_once(udp, datagram, secs, lf);
    if (bps > best) {
      best = bps;
      lost = lf;
    }
    state.SetIterationTime(secs > 0 ? secs : 1e-3);
  }
  if (best == 0) {
    run_verdict::fail(state, std::string("iperf3 ") + (udp ? "UDP" : "TCP") + " gave no figure");
    return;
  }
  state.counters["MBps"] = best / 1e6;
  if (udp) state.counters["lost_fraction"] = lost;
  (!udp ? g_figures.iperf_tcp_bps : datagram ? g_figures.iperf_udp_seg_bps : g_figures.iperf_udp_bps) = best;
}
BENCHMARK(BM_Iperf3)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One flow of the bench's bytes over a new pair: its seconds from the first write to the
// last byte read, or a negative figure with the reason in `why`.
double package_flow_once(std::string& why) {
  PackagePair p;
  if (!p.error.empty()) {
    why = p.error;
    return -1;
  }
  const size_t total = flow_bytes();
  const Bytes chunk(size_t(1) << 20, 0x5a);
  const auto start = Clock::now();
  auto got = p.b->spawn(recv_n(p.acceptor, total));
  auto sent = p.a->spawn(send_n(p.connector, &chunk, total));
  // A bound only a hang reaches.
  if (got.wait_for(300s) != std::future_status::ready) {
    (void)p.connector.shutdown(qs::ShutdownHow::Both);
    (void)p.acceptor.shutdown(qs::ShutdownHow::Both);
  }
  const size_t received = got.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string send_result = sent.get();
  if (received != total || send_result != "ok") {
    why = "flow incomplete: " + std::to_string(received) + " " + send_result;
    return -1;
  }
  return secs;
}

// The package stream beside iperf3 TCP (the same bytes), alternating in five rounds
// after a warm-up of each (which one goes first alternates too): the medians and the
// spread of the per-round ratios.
void BM_PackageStream_vs_Iperf3Tcp(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  state.SetLabel("package stream | iperf3 tcp");
  if (::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    run_verdict::fail(state, "iperf3 is not installed (apt-get install -y iperf3): the stream has no anchor");
    return;
  }
  std::vector<double> ours, anchor;
  std::string why;
  for (auto _ : state) {
    paired::alternate(
        5, [](std::string& failed) { return package_flow_once(failed); },
        [](std::string& failed) {
          double secs = 0, lost = 0;
          const double bps = iperf3_once(false, 0, secs, lost);
          if (bps <= 0) failed = "iperf3 TCP gave no figure";
          return bps > 0 ? double(flow_bytes()) / bps : -1;
        },
        ours, anchor, why);
    state.SetIterationTime(ours.empty() ? 1 : paired::median(ours));
  }
  if (!why.empty()) {
    run_verdict::fail(state, why);
    return;
  }
  paired::report_rounds(state, ours, anchor, "s");
  g_figures.stream_over_iperf_tcp = state.counters["ratio"];
  state.counters["MBps"] = double(flow_bytes()) / paired::median(ours) / 1e6;
  state.counters["iperf3_MBps"] = double(flow_bytes()) / paired::median(anchor) / 1e6;
}
BENCHMARK(BM_PackageStream_vs_Iperf3Tcp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PackageSummary(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(1e-9);
  state.counters["stream_MBps"] = g_figures.stream_bps / 1e6;
  state.counters["bound_MBps"] = g_figures.bound_bps / 1e6;
  state.counters["iperf3_tcp_MBps"] = g_figures.iperf_tcp_bps / 1e6;
  state.counters["iperf3_udp_MBps"] = g_figures.iperf_udp_bps / 1e6;
  const auto ratio = [&](double a, double b, const char* anchor) { return run_verdict::ratio(state, a, b, anchor); };
  state.counters["ratio_to_bound"] = ratio(g_figures.stream_bps, g_figures.bound_bps, "the window bound");
  // Ours beside iperf3 TCP in alternating rounds; the UDP anchors ran once each.
  if (g_figures.stream_over_iperf_tcp <= 0)
    run_verdict::fail(state, "the stream beside iperf3 TCP did not run or failed: no ratio to iperf3 TCP");
  state.counters["ratio_to_iperf3_tcp"] = g_figures.stream_over_iperf_tcp;
  state.counters["ratio_to_iperf3_udp"] = ratio(g_figures.stream_bps, g_figures.iperf_udp_bps, "iperf3 UDP");
  state.counters["iperf3_udp_seg_MBps"] = g_figures.iperf_udp_seg_bps / 1e6;
  state.counters["ratio_to_iperf3_udp_seg"] =
      ratio(g_figures.stream_bps, g_figures.iperf_udp_seg_bps, "iperf3 UDP at our segment size");
  state.counters["rcvbuf_errors_delta"] = double(g_figures.rcvbuf_errors);
  std::fprintf(stderr,
               "--- summary: package stream %.1f MB/s | bound %.1f MB/s (ratio %.2f) | iperf3 TCP %.1f MB/s (ours / iperf3 "
               "TCP in alternating rounds %.3f) | iperf3 UDP -b 0 %.1f MB/s | iperf3 UDP at our segment size %.1f MB/s (ratio %.2f; it to TCP "
               "%.3f) | RcvbufErrors delta %lld | receiver socket drops %lld\n",
               g_figures.stream_bps / 1e6, g_figures.bound_bps / 1e6, state.counters["ratio_to_bound"].value,
               g_figures.iperf_tcp_bps / 1e6, state.counters["ratio_to_iperf3_tcp"].value,
               g_figures.iperf_udp_bps / 1e6, g_figures.iperf_udp_seg_bps / 1e6,
               state.counters["ratio_to_iperf3_udp_seg"].value,
               g_figures.iperf_udp_seg_bps / g_figures.iperf_tcp_bps, (long long)g_figures.rcvbuf_errors,
               (long long)g_figures.socket_drops);
}
BENCHMARK(BM_PackageSummary)->UseManualTime()->Iterations(1);

// ---- one-byte request and reply ----

// Sends one byte and reads one back, `n` times; the seconds it took (negative on error).
asio::awaitable<double> ping_pong(StreamGuard g, size_t n) {
  const uint8_t one[1] = {0x42};
  uint8_t buf[16];
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto w = g.write_all(std::span<const uint8_t>(one, 1));
    auto wr = co_await std::move(w);
    if (!wr) co_return -1.0;
    auto r = g.read_some(std::span<uint8_t>(buf, sizeof buf));
    auto rr = co_await std::move(r);
    if (!rr || *rr != 1) co_return -1.0;
  }
  co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A kernel UDP echo on loopback: a thread answers each datagram with itself.
struct UdpEcho {
  using udp = asio::ip::udp;
  asio::io_context io;
  udp::socket server{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket client{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stop{false};
  std::thread thread;
  UdpEcho() {
    thread = std::thread([this] {
      uint8_t buf[64];
      udp::endpoint from;
      while (!stop.load()) {
        std::error_code ec;
        const size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop.load()) continue;
        server.send_to(asio::buffer(buf, n), from, 0, ec);
      }
    });
    client.connect(server.local_endpoint());
  }
  ~UdpEcho() {
    stop.store(true);
    const uint8_t wake[1] = {0};
    client.send(asio::buffer(wake));
    thread.join();
  }
  // Seconds for `n` round trips (negative on error).
  double run(size_t n) {
    const uint8_t one[1] = {0x42};
    uint8_t buf[16];
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      std::error_code ec;
      client.send(asio::buffer(one), 0, ec);
      if (ec || client.receive(asio::buffer(buf), 0, ec) != 1 || ec) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// Round trips in about `seconds` of `once(n)`, found from a short first run.
template <class F>
size_t calls_for(F once, double seconds) {
  const double t = once(20);
  if (t <= 0) return 20;
  return std::max<size_t>(20, size_t(seconds / (t / 20)));
}

void BM_RequestReply1B_vs_UdpEcho(benchmark::State& state) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  PackagePair p;
  if (!p.error.empty()) {
    run_verdict::fail(state, p.error.c_str());
    return;
  }
  auto echoed = p.b->spawn(echo_reads(p.acceptor));
  UdpEcho kernel;
  auto ours = [&](size_t n) { return p.a.await(ping_pong(p.connector, n), 60000ms).value_or(-1.0); };
  const size_t n_ours = calls_for(ours, 0.5), n_kernel = calls_for([&](size_t n) { return kernel.run(n); }, 0.5);
  std::vector<double> o, k, r;
  bool ours_first = true;
  for (auto _ : state) {
    double to, tk;
    if (ours_first) {
      to = ours(n_ours);
      tk = kernel.run(n_kernel);
    } else {
      tk = kernel.run(n_kernel);
      to = ours(n_ours);
    }
    ours_first = !ours_first;
    if (to <= 0 || tk <= 0) {
      run_verdict::fail(state, "a round trip failed");
      return;
    }
    o.push_back(double(n_ours) / to);
    k.push_back(double(n_kernel) / tk);
    r.push_back(o.back() / k.back());
    state.SetIterationTime(to);
  }
  (void)p.connector.shutdown(qs::ShutdownHow::Write);
  echoed.wait_for(5s);
  state.counters["ours_rt_per_s"] = paired::median(o);
  state.counters["kernel_udp_rt_per_s"] = paired::median(k);
  state.counters["ours_us_per_rt"] = 1e6 / paired::median(o);
  state.counters["kernel_us_per_rt"] = 1e6 / paired::median(k);
  state.counters["ours_over_kernel"] = paired::median(r);
  state.counters["ours_rt_per_round"] = double(n_ours);
  state.counters["kernel_rt_per_round"] = double(n_kernel);
  std::fprintf(stderr, "--- 1-byte request/reply: package stream %.0f /s (%.1f us), kernel UDP echo %.0f /s (%.1f us)\n",
               paired::median(o), 1e6 / paired::median(o), paired::median(k), 1e6 / paired::median(k));
}
BENCHMARK(BM_RequestReply1B_vs_UdpEcho)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
