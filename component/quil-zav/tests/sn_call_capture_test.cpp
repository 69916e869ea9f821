// SN calls as they cross the loopback wire, captured by tcpdump and read from the pcap
// file by python: the UDP call's resends on a manual clock (spacing, the datagram that
// grows by an Exchange after the key reset, nothing after the time-out), and the TCP
// call's frames (each length word is the length of the box behind it). Needs root (a
// capture on lo), tcpdump and python; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "clock_support.h"
#include "fake_sn.h"
#include "lo_capture.h"
#include "quil_base/base/clock.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "sn_call_stack.h"

namespace sn_call_capture_test {

namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace cs = sn_call_test;
namespace it = iface_test;

struct Packet {
  int64_t t_us = 0;
  bool tcp = false;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0;
  Bytes payload;
};

// What a capture needs here: root, tcpdump and python (the pcap file is read with
// python's struct, so scapy is not needed).
std::optional<std::string> capture_unavailable() {
  if (::geteuid() != 0) return "capturing on lo needs root";
  if (quil_testing::run("command -v tcpdump >/dev/null") != 0) return "tcpdump is not installed";
  if (!std::filesystem::exists(QUIL_PYTHON)) return std::string("needs ") + QUIL_PYTHON;
  return std::nullopt;
}

// The IPv4 UDP and TCP packets of the capture so far, parsed by python from the pcap
// layout: capture time (microseconds), protocol, ports, TCP sequence, payload.
std::vector<Packet> read_packets(const it::LoCapture& cap) {
  static const char* script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "if len(d)<24: sys.exit(0)\n"
      "m=struct.unpack('<I',d[:4])[0]\n"
      "e='<' if m in (0xa1b2c3d4,0xa1b23c4d) else '>'\n"
      "nano=m in (0xa1b23c4d,0x4d3cb2a1)\n"
      "link={1:14,113:16,276:20,0:4}[struct.unpack(e+'I',d[20:24])[0]]\n"
      "o=24\n"
      "while o+16<=len(d):\n"
      "  s,us,il,ol=struct.unpack(e+'IIII',d[o:o+16]); p=d[o+16:o+16+il]; o+=16+il\n"
      "  if len(p)<il: break\n"
      "  ip=p[link:]\n"
      "  if len(ip)<20 or ip[0]>>4!=4: continue\n"
      "  hl=(ip[0]&15)*4; tot=struct.unpack('>H',ip[2:4])[0]; l4=ip[hl:tot]\n"
      "  sp,dp=struct.unpack('>HH',l4[:4]); t=s*1000000+(us//1000 if nano else us)\n"
      "  if ip[9]==17: print(t,'u',sp,dp,0,l4[8:].hex() or '-')\n"
      "  elif ip[9]==6: print(t,'t',sp,dp,struct.unpack('>I',l4[4:8])[0],l4[(l4[12]>>4)*4:].hex() or '-')\n";
  const std::string cmd = std::string(QUIL_PYTHON) + " -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " +
                          (cap.dir() / "lo.pcap").string();
  std::vector<Packet> packets;
  auto out = quil_testing::command_output(cmd);
  if (!out) return packets;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Packet p;
    std::string kind, hex;
    f >> p.t_us >> kind >> p.sport >> p.dport >> p.seq >> hex;
    p.tcp = kind == "t";
    if (hex != "-") p.payload = zav_test::unhex(hex);
    if (!p.tcp && cap.is_marker(p.dport)) continue;
    packets.push_back(std::move(p));
  }
  return packets;
}

// Reads the capture, once tcpdump has written what lo carried so far, until `done`
// holds for what it has (polled, up to 30 s: the receiving side may lag behind).
template <class Done>
std::vector<Packet> read_until(it::LoCapture& cap, Done done) {
  EXPECT_TRUE(cap.sync()) << cap.log_text();
  std::vector<Packet> packets;
  (void)quil_testing::eventually([&] { return done(packets = read_packets(cap)); });
  return packets;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A UDP call to a silent SN under a key the SN confirmed, ticked by the SN client's own
// timer on a manual clock that moves by a tick once the process is quiet: resends no
// closer than the resend interval, the same datagram until the key reset, then one
// larger by the Exchange that re-announces the key, and nothing once the session timed
// out. The SN notes each call's time on that clock, the time it was sent.
TEST(SnCallCapture, UdpResendsFollowTheIntervalAndGrowByTheExchangeAfterTheKeyReset) {
  if (auto why = capture_unavailable()) GTEST_SKIP() << *why;
  const auto resend = 80ms, reset = 400ms, timeout = 800ms;
  it::Identity sn_id = it::Identity::make("capture-call-sn", zav_test::secp_key());
  it::Identity a_id = it::Identity::make("capture-call-a", zav_test::fixture_rsa(1024));
  const auto b = zav_test::device_id("capture-call-b");
  auto sn = it::FakeSn::start(sn_id);
  sn->silent = true;
  it::SnTestStack::SnPingConfig ping;
  ping.timer_interval = 10ms;
  it::SnTestStack::SnCallConfig call;
  call.resend_interval = resend;
  call.second_stage_delay = reset;
  call.session_timeout = timeout;
  auto a = it::SnTestStack::open(a_id, {"L4udp127.0.0.1:0"}, ping, call);
  a->device_cache()->add_static(sn_id.id, sn->device());
  // A key the SN holds and has confirmed: the first sends carry no Exchange.
  auto k = a_id.keystore.create_key(sn->device(), true).value();
  (void)a_id.keystore.get_key_by_mix_hash(quil_zav::history::minute_mix_hash(k.key), true, true);
  sn_id.keystore.add_key(k.key, a_id.id);

  it::LoCapture cap("udp and dst port " + std::to_string(sn->iface()->bound_port()));
  if (!cap.ready()) GTEST_SKIP() << "tcpdump could not capture on lo: " << cap.log_text();
  quil_base::base::ScopedManualClock clock;
  const clock_test::SettledClock by_ticks{*clock, ping.timer_interval};
  const auto start = clock->mono_now();
  auto g = a->manager()->call()->call(std::nullopt, b, {sn_id.id}, {});
  ASSERT_TRUE(g) << g.error().to_string();
  auto f = asio::co_spawn(a->executor(), (*g)->next(), asio::use_future);
  ASSERT_TRUE(clock_test::SettledClock(by_ticks).wait(f)) << "the call never ended";
  auto session = f.get();
  ASSERT_TRUE(session);
  auto dev = session->remote_device();
  ASSERT_TRUE(dev && !*dev);
  EXPECT_EQ(dev->error().msg(), "session timeout");
  // Two more ticks of the SN client's timer: a send after the time-out would come on one.
  const auto ticks = a->manager()->ticks();
  ASSERT_TRUE(clock_test::SettledClock(by_ticks).until([&] { return a->manager()->ticks() >= ticks + 2; }));
  a->close();
  const auto seen = [&] {
    std::lock_guard l(sn->mu);
    return sn->calls.size();
  };
  auto packets = read_until(cap, [&](const auto& p) { return !p.empty() && p.size() == seen(); });
  cap.stop();
  ASSERT_EQ(packets.size(), seen()) << "every datagram captured reached the SN";
  ASSERT_GE(packets.size(), 4u);
  EXPECT_LE(packets.size(), size_t(timeout / resend) + 1) << "never faster than the resend interval";

  // Spacing on the manual clock, by the SN's times: each resend a whole interval after
  // the one before, nothing past the time-out (the tick that ends the session may come
  // after that tick's send).
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard l(sn->mu);
    for (const auto& c : sn->calls) at.push_back(c.at);
  }
  ASSERT_EQ(at.size(), packets.size());
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
  };
  std::vector<double> gaps;
  for (size_t i = 1; i < at.size(); ++i) {
    gaps.push_back(ms(at[i] - at[i - 1]));
    EXPECT_GE(at[i] - at[i - 1], resend) << "datagram " << i;
  }
  EXPECT_LT(median(gaps), 2.0 * double(resend.count())) << "resends follow the interval";
  const auto offset_ms = [&](size_t i) { return ms(at[i] - start); };
  EXPECT_LE(at.back() - start, timeout) << "nothing after the time-out";

  // Two sizes: the bare call, then the call behind the Exchange, from the reset on.
  const size_t small = packets.front().payload.size(), large = packets.back().payload.size();
  EXPECT_GT(large, small + 64) << "the Exchange carries a key block and the signed device";
  size_t first_large = packets.size();
  for (size_t i = 0; i < packets.size(); ++i) {
    const size_t n = packets[i].payload.size();
    EXPECT_TRUE(n == small || n == large) << "datagram " << i << ": " << n;
    if (n == large && first_large == packets.size()) first_large = i;
    if (first_large < i) {
      EXPECT_EQ(n, large) << "once reset, every resend carries the Exchange";
    }
  }
  ASSERT_LT(first_large, packets.size());
  EXPECT_GE(first_large, 1u);
  EXPECT_GE(offset_ms(first_large), double(reset.count())) << "not before the reset is due";
  {
    std::lock_guard l(sn->mu);
    for (size_t i = 0; i < sn->calls.size(); ++i)
      EXPECT_EQ(sn->calls[i].with_exchange, i >= first_large) << "the SN read datagram " << i;
  }
}

// The TCP call's first box and the SN's answer: each is one frame whose big-endian
// length word is the length of the box behind it, a box (not raw data); the first box
// opening a new key is the larger by its Exchange.
TEST(SnCallCapture, TcpCallFramesCarryTheirBoxLength) {
  if (auto why = capture_unavailable()) GTEST_SKIP() << *why;
  cs::Identity sn_id = cs::signed_identity("capture-tcp-sn", zav_test::secp_key());
  cs::Identity a_id = cs::signed_identity("capture-tcp-a", zav_test::fixture_rsa(1024));
  cs::Identity b_id = cs::signed_identity("capture-tcp-b", zav_test::secp_key());
  auto sn = cs::CallSn::start(sn_id);
  sn->learn(b_id, zav_test::endpoint("L4udp127.0.0.1:9"));
  auto a = cs::CallStack::open(a_id);
  a->device_cache()->add_static(sn_id.id, sn->device());
  const uint16_t sn_port = sn->tcp_reach().port();
  it::LoCapture cap("tcp and port " + std::to_string(sn_port));
  if (!cap.ready()) GTEST_SKIP() << "tcpdump could not capture on lo: " << cap.log_text();

  std::vector<uint16_t> client_ports;
  for (int i = 0; i < 2; ++i) {
    cs::SnCall c{.seq = quil_zav::TempSeq(40 + i), .sn_peer_id = sn_id.id, .to_peer_id = b_id.id,
                 .from_peer_id = a_id.id, .peer_info = a_id.shared};
    auto s = cs::CallSession::create(a, a->cache(), c, {}).value();
    auto tcp = quil_zav::sn::client::call::TcpCall::create(s, sn->tcp_reach(), 3000ms);
    auto out = cs::run_on(a->executor(), tcp->call());
    ASSERT_TRUE(out && out->result) << (out ? out->result.error().to_string() : "no outcome");
    EXPECT_EQ(it::device_id_of(*out->result), b_id.id);
  }

  // Each connection's bytes per direction, in sequence order (a segment seen twice
  // counts once).
  struct Conn {
    std::map<uint32_t, Bytes> out, back;
  };
  auto streams = [&](const std::vector<Packet>& packets) {
    std::map<uint16_t, Conn> conns;
    for (const auto& p : packets) {
      if (!p.tcp || p.payload.empty()) continue;
      const bool to_sn = p.dport == sn_port;
      auto& conn = conns[to_sn ? p.sport : p.dport];
      (to_sn ? conn.out : conn.back).emplace(p.seq, p.payload);
    }
    std::vector<std::pair<Bytes, Bytes>> joined;
    for (auto& [port, conn] : conns) {
      std::pair<Bytes, Bytes> j;
      for (auto& [seq, b] : conn.out) j.first.insert(j.first.end(), b.begin(), b.end());
      for (auto& [seq, b] : conn.back) j.second.insert(j.second.end(), b.begin(), b.end());
      joined.push_back(std::move(j));
    }
    return joined;
  };
  auto whole = [](const Bytes& b) { return b.size() >= 2 && size_t(b[0] << 8 | b[1]) + 2 <= b.size(); };
  auto packets = read_until(cap, [&](const auto& p) {
    auto s = streams(p);
    return s.size() == 2 && std::all_of(s.begin(), s.end(), [&](auto& j) { return whole(j.first) && whole(j.second); });
  });
  cap.stop();
  auto conns = streams(packets);
  ASSERT_EQ(conns.size(), 2u) << "one connection per call";
  std::vector<size_t> first_box_len;
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(i);
    for (const Bytes* dir : {&conns[i].first, &conns[i].second}) {
      ASSERT_GE(dir->size(), 2u);
      const size_t word = size_t((*dir)[0] << 8 | (*dir)[1]);
      EXPECT_LE(word, size_t(quil_zav::interface::kRawFlag)) << "a box, not raw data";
      EXPECT_EQ(word + 2, dir->size()) << "one frame, its length word the box behind it";
    }
    first_box_len.push_back(conns[i].first.size() - 2);
  }
  // Which connection was which call: the SN read the Exchange in the first only.
  std::lock_guard l(sn->mu);
  ASSERT_EQ(sn->tcp_boxes_seen.size(), 2u);
  EXPECT_TRUE(sn->tcp_boxes_seen[0].starts_with_exchange()) << "the first call opens the key";
  EXPECT_FALSE(sn->tcp_boxes_seen[1].starts_with_exchange()) << "the answer confirmed it";
  std::sort(first_box_len.begin(), first_box_len.end());
  EXPECT_GT(first_box_len[1], first_box_len[0] + 64) << "the first box opening the key carries the Exchange";
}

}  // namespace

}  // namespace sn_call_capture_test
